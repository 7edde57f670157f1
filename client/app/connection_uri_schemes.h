#pragma once
// Schemes that mark a command-line argument as a connection URI.

#include <array>
#include <string_view>

namespace vorna::app {

inline constexpr std::string_view kVornaUriScheme = "vorna://";
inline constexpr std::string_view kFileVornaUriScheme = "file:vorna://";
inline constexpr std::string_view kQuillmarVornaUriScheme = "quillmar-vorna://";

inline constexpr std::array<std::string_view, 3> kConnectionUriSchemes{
    kVornaUriScheme, kFileVornaUriScheme, kQuillmarVornaUriScheme};

// The scheme `argument` begins with, letter case ignored; empty when it begins with none.
std::string_view connectionUriSchemeOf(std::string_view argument);

}  // namespace vorna::app
