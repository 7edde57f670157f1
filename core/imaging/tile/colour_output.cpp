#include "core/imaging/tile/colour_output.h"

#include <algorithm>

namespace vorna::imaging::tile {

namespace {

uint32_t clampByte(int32_t value) {
    return static_cast<uint32_t>(std::clamp(value, 0, 255));
}

}  // namespace

// Green comes from luma less a weighted sum of the unclamped red and blue, so a colour that
// leaves the byte range still pulls green the way the encoder expects.
void convertPixel(int16_t y, int16_t u, int16_t v, const ColourGains& gains, uint32_t& pixel) {
    const int32_t r = (2 * v * gains.red + 128 * y + 32768) >> 8;
    const int32_t b = (2 * u * gains.blue + 128 * y + 32768) >> 8;
    const int32_t x = (30 * b + 77 * r + 32) >> 6;
    const int32_t g = ((2 * y + 510 - x) * 55 + 64) >> 7;
    pixel = (pixel & 0xFF000000u) | clampByte(r) << 16 | clampByte(g) << 8 | clampByte(b);
}

void convertRow(const int16_t* y, const int16_t* u, const int16_t* v, const ColourGains& gains,
                uint32_t* out) {
    for (uint32_t i = 0; i < 16; ++i) convertPixel(y[i], u[i], v[i], gains, out[i]);
}

void convertBlock(const int16_t* y, const int16_t* u, const int16_t* v, const ColourGains& gains,
                  uint32_t* out) {
    for (uint32_t row = 0; row < 16; ++row) {
        convertRow(y + row * 16, u + row * 16, v + row * 16, gains, out + row * 16);
    }
}

void invertColours(uint32_t* pixels) {
    for (uint32_t i = 0; i < 256; ++i) pixels[i] ^= 0x00FFFFFFu;
}

}  // namespace vorna::imaging::tile
