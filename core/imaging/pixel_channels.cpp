#include "core/imaging/pixel_channels.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace vorna::imaging {
namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

// One struct per format: its pixel size and where each channel sits. Formats without a
// channel read it as 0. Everything is known at compile time so each format pair compiles
// to its own tight loop.
// The 32-bit formats also name the byte position of red, green, blue and alpha, so that a
// reorder between two of them becomes shifts and masks on whole words.
struct Bgra {
    static constexpr unsigned bytes = 4;
    static constexpr unsigned position[4] = {2, 1, 0, 3};
    static Rgba load(const uint8_t* p) { return {p[2], p[1], p[0], p[3]}; }
    static void store(uint8_t* p, Rgba c) { p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a; }
};
struct Argb {
    static constexpr unsigned bytes = 4;
    static constexpr unsigned position[4] = {1, 2, 3, 0};
    static Rgba load(const uint8_t* p) { return {p[1], p[2], p[3], p[0]}; }
    static void store(uint8_t* p, Rgba c) { p[0] = c.a, p[1] = c.r, p[2] = c.g, p[3] = c.b; }
};
struct RgbaFmt {
    static constexpr unsigned bytes = 4;
    static constexpr unsigned position[4] = {0, 1, 2, 3};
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

// Four pixels at a time, whatever vector unit the target has.
using PixelQuad = uint32_t __attribute__((vector_size(16)));

// Every shift is a constant, so each channel costs a shift pair and a mask.
template <class S, class D, typename Word, unsigned... C>
inline Word reorderWord(Word in, std::integer_sequence<unsigned, C...>) {
    return (... | (((in >> (8 * S::position[C])) & 0xFF) << (8 * D::position[C])));
}

template <class S, class D, typename Word>
inline Word reorderWord(Word in) {
    return reorderWord<S, D>(in, std::make_integer_sequence<unsigned, 4>{});
}

// For each byte of a destination pixel, the source byte it takes.
template <class S, class D>
constexpr PixelByteOrder byteOrder() {
    PixelByteOrder order{};
    for (unsigned c = 0; c < 4; ++c) order[D::position[c]] = static_cast<uint8_t>(S::position[c]);
    return order;
}

// The vector path takes what it can of each row; the word loops finish the row, and do all of
// it on processors without a byte shuffle.
template <class S, class D>
void reorderWords(const PixelRows& rows, ShufflePath path) {
    constexpr PixelByteOrder order = byteOrder<S, D>();
    const uint8_t* in = rows.source;
    uint8_t* out = rows.destination;
    const uint64_t width = rows.width;
    for (uint64_t y = 0; y < rows.height; ++y) {
        uint64_t x = shufflePixelsHead(path, in, out, width, order);
        for (; x + 4 <= width; x += 4) {
            PixelQuad quad;
            std::memcpy(&quad, in + x * 4, sizeof quad);
            quad = reorderWord<S, D>(quad);
            std::memcpy(out + x * 4, &quad, sizeof quad);
        }
        for (; x < width; ++x) {
            uint32_t word;
            std::memcpy(&word, in + x * 4, 4);
            word = reorderWord<S, D>(word);
            std::memcpy(out + x * 4, &word, 4);
        }
        in += rows.sourceStep;
        out += rows.destinationPitch;
    }
}

template <class S, class D>
void convertRows(const PixelRows& rows, ShufflePath path) {
    if constexpr (S::bytes == 4 && D::bytes == 4) {
        return reorderWords<S, D>(rows, path);
    }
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

[[noreturn]] void unsupported() {
    throw std::invalid_argument("Unsupported pixel Format");
}

template <class S>
void toDestination(PixelFormat destinationFormat, const PixelRows& rows, ShufflePath path) {
    switch (destinationFormat) {
        case PixelFormat::BGRA_8888:
            return convertRows<S, Bgra>(rows, path);
        case PixelFormat::ARGB_8888:
            return convertRows<S, Argb>(rows, path);
        case PixelFormat::RGB_888:
            return convertRows<S, Rgb>(rows, path);
        case PixelFormat::RGBA_8888:
            return convertRows<S, RgbaFmt>(rows, path);
        case PixelFormat::BGR_888:
            return convertRows<S, Bgr>(rows, path);
        default:
            unsupported();
    }
}

}  // namespace

void convertPixelRows(PixelFormat sourceFormat, PixelFormat destinationFormat,
                      const PixelRows& rows) {
    convertPixelRows(sourceFormat, destinationFormat, rows, bestShufflePath());
}

void convertPixelRows(PixelFormat sourceFormat, PixelFormat destinationFormat,
                      const PixelRows& rows, ShufflePath path) {
    switch (sourceFormat) {
        case PixelFormat::BGRA_8888:
            return toDestination<Bgra>(destinationFormat, rows, path);
        case PixelFormat::ARGB_8888:
            return toDestination<Argb>(destinationFormat, rows, path);
        case PixelFormat::RGB_888:
            return toDestination<Rgb>(destinationFormat, rows, path);
        case PixelFormat::RGBA_8888:
            return toDestination<RgbaFmt>(destinationFormat, rows, path);
        case PixelFormat::LUMA_8:
            return toDestination<Luma>(destinationFormat, rows, path);
        case PixelFormat::BGR_888:
            return toDestination<Bgr>(destinationFormat, rows, path);
        default:
            unsupported();
    }
}

}  // namespace vorna::imaging
