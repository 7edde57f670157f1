#pragma once
// Small fixed values that other parts of the program take as given: the names under which the
// QML view publishes its objects, the branding image formats and one log text of the monitor code.

#include <array>
#include <string_view>
#include <utility>

namespace vorna::app {

// Context properties of the QML main view.
inline constexpr std::string_view kScreenInfoContextProperty = "screenInfo";
inline constexpr std::string_view kSwiftVersionContextProperty = "swiftVersion";

enum class BrandingImageFormat : int { Png = 0, Jpeg = 2, Invalid = 3 };

inline constexpr std::array<std::pair<BrandingImageFormat, std::string_view>, 3>
    kBrandingImageFormatNames{{
        {BrandingImageFormat::Png, "PNG"},
        {BrandingImageFormat::Jpeg, "JPEG"},
        {BrandingImageFormat::Invalid, "INVALID"},
    }};

// Empty for a number that names no format (1 names none).
constexpr std::string_view brandingImageFormatName(int format) {
    for (const auto& [value, name] : kBrandingImageFormatNames) {
        if (static_cast<int>(value) == format) {
            return name;
        }
    }
    return {};
}

// Written once per process by the local-screen code, as the message format itself.
inline constexpr char kUseDdcDefaultLogText[] = "Use quil_ddc default: 1";

// The pre-session machine's default for texts it was not given.
inline constexpr std::string_view kEmptyText{};

}  // namespace vorna::app
