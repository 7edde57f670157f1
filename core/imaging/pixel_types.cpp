#include "core/imaging/pixel_types.h"

#include <array>

namespace vorna::imaging {
namespace {

struct PixelFormatInfo {
    PixelFormat format;
    std::string_view name;
    uint8_t bytes;
};

constexpr std::array kPixelFormats{
    PixelFormatInfo{PixelFormat::BGRA_8888, "BGRA 8|8|8|8", 4},
    PixelFormatInfo{PixelFormat::ARGB_8888, "ARGB 8|8|8", 4},
    PixelFormatInfo{PixelFormat::RGB_888, "RGB 8|8|8", 3},
    PixelFormatInfo{PixelFormat::RGBA_8888, "RGBA 8|8|8|8", 4},
    PixelFormatInfo{PixelFormat::LUMA_8, "LUMA 8", 1},
    PixelFormatInfo{PixelFormat::RGB_565, "RGB 5|6|5", 0},
    PixelFormatInfo{PixelFormat::RGB_666, "RGB 6|6|6", 0},
    PixelFormatInfo{PixelFormat::RGB_101010, "RGB 10|10|10", 4},
    PixelFormatInfo{PixelFormat::BGR_101010, "BGR 10|10|10", 4},
    PixelFormatInfo{PixelFormat::RGB_161616, "RGB 16|16|16", 0},
    PixelFormatInfo{PixelFormat::YUV444_888, "YUV444 8|8|8", 0},
    PixelFormatInfo{PixelFormat::AYUV444_8888, "AYUV444 8|8|8|8", 0},
    PixelFormatInfo{PixelFormat::UYVY422_888, "UYVY422 8|8|8", 0},
    PixelFormatInfo{PixelFormat::YUY2_422_888, "YUY2_422 8|8|8", 0},
    PixelFormatInfo{PixelFormat::YUV411_888, "YUV411 8|8|8", 0},
    PixelFormatInfo{PixelFormat::BGR_888, "BGR 8|8|8", 3},
    PixelFormatInfo{PixelFormat::Planar, "Planar", 0},
    PixelFormatInfo{PixelFormat::ARGB_2101010, "ARGB 2|10|10|10", 4},
};

struct PlanarFormatInfo {
    PlanarFormat format;
    std::string_view name;
};

constexpr std::array kPlanarFormats{
    PlanarFormatInfo{PlanarFormat::NonPlanar, "Non Planar"},
    PlanarFormatInfo{PlanarFormat::YUV420, "YUV 4|2|0 Planar"},
    PlanarFormatInfo{PlanarFormat::YUVJ420, "YUVJ 4|2|0 Planar"},
    PlanarFormatInfo{PlanarFormat::YUV444, "YUV 4|4|4 Planar"},
    PlanarFormatInfo{PlanarFormat::YUVJ444, "YUVJ 4|4|4 Planar"},
    PlanarFormatInfo{PlanarFormat::NV12, "NV12 Planar"},
};

constexpr std::string_view kUnknown = "Unknown";

const PixelFormatInfo* findPixelFormat(PixelFormat format) {
    for (const auto& info : kPixelFormats) {
        if (info.format == format) return &info;
    }
    return nullptr;
}

}  // namespace

uint8_t bytesPerPixel(PixelFormat format) {
    const auto* info = findPixelFormat(format);
    return info ? info->bytes : 0;
}

bool is32BitFormat(PixelFormat format) {
    return bytesPerPixel(format) == 4;
}

std::string_view displayName(PixelFormat format) {
    const auto* info = findPixelFormat(format);
    return info ? info->name : kUnknown;
}

std::string_view displayName(PlanarFormat format) {
    for (const auto& info : kPlanarFormats) {
        if (info.format == format) return info.name;
    }
    return kUnknown;
}

}  // namespace vorna::imaging
