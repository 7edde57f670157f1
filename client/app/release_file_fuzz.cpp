// Fuzz target: lines of the device's release file, read for its image version. A short line
// gets the answer of the regular expression the line is meant to match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "client/app/platform_capabilities.h"

namespace {

// std::regex recurses per character; the lines it is asked about stay well within the stack.
constexpr size_t kLongestReferenceLine = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const auto version = vorna::app::imageVersionOf(line);
    if (line.size() > kLongestReferenceLine) return 0;
    static const std::regex reference(R"re(^[\s]*IMAGE_VERSION="([^"]+)"$)re");
    std::smatch match;
    const bool matched = std::regex_match(line, match, reference);
    if (matched != version.has_value() || (matched && match[1].str() != *version)) std::abort();
    return 0;
}
