#include "core/imaging/pixel_channels.h"

#include <cstring>
#include <stdexcept>

namespace vorna::imaging {
namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

// One struct per format: its pixel size and where each channel sits. Formats without a
// channel read it as 0. Everything is known at compile time so each format pair compiles
// to its own tight loop.
struct Bgra {
    static constexpr unsigned bytes = 4;
    static Rgba load(const uint8_t* p) { return {p[2], p[1], p[0], p[3]}; }
    static void store(uint8_t* p, Rgba c) { p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a; }
};
struct Argb {
    static constexpr unsigned bytes = 4;
    static Rgba load(const uint8_t* p) { return {p[1], p[2], p[3], p[0]}; }
    static void store(uint8_t* p, Rgba c) { p[0] = c.a, p[1] = c.r, p[2] = c.g, p[3] = c.b; }
};
struct RgbaFmt {
    static constexpr unsigned bytes = 4;
    static Rgba load(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }
    static void store(uint8_t* p, Rgba c) { p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a; }
};
struct Rgb {
    static constexpr unsigned bytes = 3;
    static Rgba load(const uint8_t* p) { return {p[0], p[1], p[2], 0}; }
    static void store(uint8_t* p, Rgba c) { p[0] = c.r, p[1] = c.g, p[2] = c.b; }
};
struct Bgr {
    static constexpr unsigned bytes = 3;
    static Rgba load(const uint8_t* p) { return {p[2], p[1], p[0], 0}; }
    static void store(uint8_t* p, Rgba c) { p[0] = c.b, p[1] = c.g, p[2] = c.r; }
};
struct Luma {
    static constexpr unsigned bytes = 1;
    static Rgba load(const uint8_t* p) { return {p[0], p[0], p[0], 0}; }
};

template <class S, class D>
void convertRows(const PixelRows& rows) {
    const uint8_t* in = rows.source;
    uint8_t* out = rows.destination;
    for (uint64_t y = 0; y < rows.height; ++y) {
        const uint8_t* __restrict s = in;
        uint8_t* __restrict d = out;
        for (uint64_t x = 0; x < rows.width; ++x) {
            D::store(d + x * D::bytes, S::load(s + x * S::bytes));
        }
        in += rows.sourceStep;
        out += rows.destinationPitch;
    }
}

[[noreturn]] void unsupported() { throw std::invalid_argument("Unsupported pixel Format"); }

template <class S>
void toDestination(PixelFormat destinationFormat, const PixelRows& rows) {
    switch (destinationFormat) {
        case PixelFormat::BGRA_8888: return convertRows<S, Bgra>(rows);
        case PixelFormat::ARGB_8888: return convertRows<S, Argb>(rows);
        case PixelFormat::RGB_888: return convertRows<S, Rgb>(rows);
        case PixelFormat::RGBA_8888: return convertRows<S, RgbaFmt>(rows);
        case PixelFormat::BGR_888: return convertRows<S, Bgr>(rows);
        default: unsupported();
    }
}

}  // namespace

void convertPixelRows(PixelFormat sourceFormat, PixelFormat destinationFormat,
                      const PixelRows& rows) {
    switch (sourceFormat) {
        case PixelFormat::BGRA_8888: return toDestination<Bgra>(destinationFormat, rows);
        case PixelFormat::ARGB_8888: return toDestination<Argb>(destinationFormat, rows);
        case PixelFormat::RGB_888: return toDestination<Rgb>(destinationFormat, rows);
        case PixelFormat::RGBA_8888: return toDestination<RgbaFmt>(destinationFormat, rows);
        case PixelFormat::LUMA_8: return toDestination<Luma>(destinationFormat, rows);
        case PixelFormat::BGR_888: return toDestination<Bgr>(destinationFormat, rows);
        default: unsupported();
    }
}

}  // namespace vorna::imaging
