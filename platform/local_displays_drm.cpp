// EDIDs as the kernel's DRM connectors and the X server's output properties store them.
#include <system_error>

#include "platform/local_displays.h"
#include "platform/regular_file.h"

namespace vorna::platform {

namespace {

// RandR's modesetting driver names the kernel's "HDMI-A-n" connector "HDMI-n".
std::string randrNameOf(std::string_view connector) {
    constexpr std::string_view kKernelHdmi = "HDMI-A-";
    if (connector.substr(0, kKernelHdmi.size()) == kKernelHdmi) {
        return "HDMI-" + std::string(connector.substr(kKernelHdmi.size()));
    }
    return std::string(connector);
}

}  // namespace

bool drmConnectorMatches(std::string_view folderName, std::string_view output) {
    // "card<digits>-<connector>"
    constexpr std::string_view kCard = "card";
    if (output.empty() || folderName.substr(0, kCard.size()) != kCard) return false;
    size_t at = kCard.size();
    const size_t digits = at;
    while (at < folderName.size() && folderName[at] >= '0' && folderName[at] <= '9') ++at;
    if (at == digits || at >= folderName.size() || folderName[at] != '-') return false;
    const std::string_view connector = folderName.substr(at + 1);
    return connector == output || randrNameOf(connector) == output;
}

std::optional<std::vector<uint8_t>> readDrmEdid(const std::filesystem::path& root,
                                                std::string_view output) {
    // A step of the walk that fails ends the folder, as a failed open does: the step of a
    // range-for would throw, and nothing above catches it.
    std::error_code error;
    for (std::filesystem::directory_iterator entry(root, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (!drmConnectorMatches(entry->path().filename().string(), output)) continue;
        const std::string edid = (entry->path() / "edid").string();
        const std::optional<std::string> bytes = readRegularFile(edid.c_str(), kMaxEdidBytes);
        if (bytes && !bytes->empty()) return std::vector<uint8_t>(bytes->begin(), bytes->end());
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> edidFromProperty(int format, bool integerType,
                                                     const uint8_t* data, size_t items) {
    if (format != 8 || !integerType || data == nullptr || items == 0 || items > kMaxEdidBytes) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(data, data + items);
}

}  // namespace vorna::platform
