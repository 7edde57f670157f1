// The operating system's name as its os-release file gives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::platform {

// The longest os-release text read: the file is a few lines of names and versions.
inline constexpr size_t kOsReleaseMaxBytes = 64 * 1024;

// The value of the first PRETTY_NAME line of an os-release text, without the quotes that
// enclose it; nothing when no line sets it. The name reaches the log's banner and the
// endpoint advertisement a host reads.
std::optional<std::string> osReleasePrettyName(std::string_view text);

}  // namespace vorna::platform
