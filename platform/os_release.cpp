#include "platform/os_release.h"

namespace vorna::platform {
namespace {

constexpr std::string_view kPrettyName = "PRETTY_NAME=";

std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

}  // namespace

std::optional<std::string> osReleasePrettyName(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.substr(0, kPrettyName.size()) == kPrettyName) {
            return unquoted(line.substr(kPrettyName.size()));
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace vorna::platform
