// Fuzz target: settings keys built from outside text (line-separated groups, the name last).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "client/app/settings_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string_view::npos;
         end = text.find('\n', start)) {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::string_view name = text.substr(start);
    try {
        vorna::app::SettingsKey key(parts, name);
        // Each parent has one group less, down to the top level.
        for (size_t depth = key.groups().size(); !key.isTopLevel(); --depth) {
            key = key.parent();
            if (key.groups().size() != depth - 1 || key.name() != name) {
                std::abort();
            }
        }
    } catch (const std::runtime_error&) {
        // A malformed key is refused; nothing else may escape.
    }
    return 0;
}
