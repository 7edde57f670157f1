// Value types shared by every pixel container: formats, orders, geometry, frame origin.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorna::imaging {

// One bit per packed layout; a container has exactly one.
enum class PixelFormat : uint32_t {
    BGRA_8888 = 1,
    ARGB_8888 = 2,
    RGB_888 = 4,
    RGBA_8888 = 8,
    LUMA_8 = 16,
    RGB_565 = 32,
    RGB_666 = 64,
    RGB_101010 = 128,
    BGR_101010 = 256,
    RGB_161616 = 512,
    YUV444_888 = 1024,
    AYUV444_8888 = 2048,
    UYVY422_888 = 4096,
    YUY2_422_888 = 8192,
    YUV411_888 = 16384,
    BGR_888 = 32768,
    Planar = 65536,
    ARGB_2101010 = 131072,
};

// Layout of a picture whose pixel format is PixelFormat::Planar.
enum class PlanarFormat : uint32_t {
    NonPlanar = 0,
    YUV420 = 1,
    YUVJ420 = 2,
    YUV444 = 4,
    YUVJ444 = 8,
    NV12 = 16,
};

enum class MemoryLocality : uint32_t {
    System = 1,
    CUDA = 2,
    D3D11 = 8,
    VAAPI = 16,
};

enum class PixelOrder : uint32_t {
    TopDown = 1,
    BottomUp = 2,
};

// Plane numbers: 0 is the picture as a whole, then the sample planes.
inline constexpr uint32_t kPlaneWhole = 0;
inline constexpr uint32_t kPlaneY = 1;
inline constexpr uint32_t kPlaneU = 2;
inline constexpr uint32_t kPlaneV = 3;
inline constexpr uint32_t kPlaneUV = 4;

struct Dimensions {
    // "Unset" is the 32-bit all-ones value held in the 64-bit field, as peers write it.
    static constexpr uint64_t UNSET = 0xFFFFFFFFull;

    uint64_t width = 0;
    uint64_t height = 0;

    static constexpr Dimensions unset() { return {UNSET, UNSET}; }
    // (0, 0) and (UNSET, UNSET) are empty; any other pair, (0, 5) included, is set.
    constexpr bool isEmpty() const {
        return (width == 0 && height == 0) || (width == UNSET && height == UNSET);
    }
    friend constexpr bool operator==(const Dimensions&, const Dimensions&) = default;
};

// Where a frame came from: copied from the data tag it was decoded from, carried along by copies.
struct FrameOrigin {
    uint64_t first = 0;
    uint32_t second = 0;

    constexpr bool isEmpty() const { return first == 0 && second == 0; }
    friend constexpr bool operator==(const FrameOrigin&, const FrameOrigin&) = default;
};

// Bytes of one packed pixel; 0 for formats whose pixels are not held packed.
uint8_t bytesPerPixel(PixelFormat format);
// True for the formats held as one 32-bit word per pixel.
bool is32BitFormat(PixelFormat format);

std::string_view displayName(PixelFormat format);
std::string_view displayName(PlanarFormat format);

// ((w + 1) / 2, (h + 1) / 2): the chroma size of 4:2:0 layouts, rounded up.
constexpr Dimensions halfSize(Dimensions d) {
    return {(d.width + 1) / 2, (d.height + 1) / 2};
}

}  // namespace vorna::imaging
