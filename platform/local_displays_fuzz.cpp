// Fuzz target: what the kernel and the X server hand over about displays: DRM connector
// folder names matched against output names, "EDID" property values, and EDID files.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/local_displays.h"
#include "testing/support/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vorna::testing::TempFolder root("local_displays_fuzz");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\n');
    const std::string_view folder = text.substr(0, split);
    const std::string_view output = split == std::string_view::npos ? "" : text.substr(split + 1);
    const bool matches = vorna::platform::drmConnectorMatches(folder, output);
    if (matches && (output.empty() || folder.substr(0, 4) != "card")) std::abort();

    for (int format : {8, 16, 32}) {
        const auto bytes = vorna::platform::edidFromProperty(format, true, data, size);
        if (bytes && (format != 8 || bytes->size() != size)) std::abort();
    }

    const auto connector = root.path() / "card0-DP-1";
    std::filesystem::create_directories(connector);
    {
        std::ofstream file(connector / "edid", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto edid = vorna::platform::readDrmEdid(root.path(), "DP-1");
    if (edid.has_value() != (size != 0)) std::abort();
    if (edid && edid->size() != std::min(size, vorna::platform::kMaxEdidBytes)) std::abort();
    return 0;
}
