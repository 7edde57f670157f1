// Colour output of reconstructed macroblocks: the integer conversion of a luma sample and
// two colour-difference samples into a 32-bit pixel (blue in byte 0, green 1, red 2), with
// the red and blue gains of the decoder settings. Byte 3 is never written.
#pragma once

#include <cstdint>

namespace vorna::imaging::tile {

// Each gain is taken as the 11-bit two's-complement value of its low bits.
struct ColourGains {
    int16_t blue = 0;  // applied to the blue difference (U)
    int16_t red = 0;   // applied to the red difference (V)
};

// Sets bytes 0-2 of `pixel`; byte 3 keeps its value.
void convertPixel(int16_t y, int16_t u, int16_t v, const ColourGains& gains, uint32_t& pixel);
// 256 samples of each plane in raster order into 256 consecutive pixels (16 rows of 16).
void convertBlock(const int16_t* y, const int16_t* u, const int16_t* v, const ColourGains& gains,
                  uint32_t* out);
// 16 samples of each plane into 16 consecutive pixels.
void convertRow(const int16_t* y, const int16_t* u, const int16_t* v, const ColourGains& gains,
                uint32_t* out);
// Complements bytes 0-2 of 256 pixels.
void invertColours(uint32_t* pixels);

// The vector forms: eight pixels at a time in 16-bit saturating arithmetic with the gains
// scaled by 32. They equal the generic forms wherever the intermediate values fit in 16 bits,
// and write byte 3 of every pixel as 0.
void convertBlockVector(const int16_t* y, const int16_t* u, const int16_t* v,
                        const ColourGains& gains, uint32_t* out);
void convertRowVector(const int16_t* y, const int16_t* u, const int16_t* v,
                      const ColourGains& gains, uint32_t* out);
// Rows held as [s0..s7, t0..t7] (even columns, then odd ones) become [s0, t0, s1, t1, ...]:
// the raster order, for a transform that leaves its rows split that way. 48 rows of 16.
void interleaveRowHalves(int16_t* planes);

}  // namespace vorna::imaging::tile
