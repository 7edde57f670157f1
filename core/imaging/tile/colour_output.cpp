#include "core/imaging/tile/colour_output.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorna::imaging::tile {

namespace {

uint32_t clampByte(int32_t value) {
    return static_cast<uint32_t>(std::clamp(value, 0, 255));
}

// A gain is the 11-bit two's-complement value in the low bits of its settings word; the
// vector forms, which scale it by 32 in 16 bits, keep exactly those bits too. It also keeps
// 2 * sample * gain well inside 32 bits.
int32_t elevenBitGain(int16_t gain) {
    const int32_t low = static_cast<int32_t>(static_cast<uint16_t>(gain) & 0x7FF);
    return low >= 0x400 ? low - 0x800 : low;
}

}  // namespace

// Green comes from luma less a weighted sum of the unclamped red and blue, so a colour that
// leaves the byte range still pulls green the way the encoder expects.
void convertPixel(int16_t y, int16_t u, int16_t v, const ColourGains& gains, uint32_t& pixel) {
    const int32_t r = (2 * v * elevenBitGain(gains.red) + 128 * y + 32768) >> 8;
    const int32_t b = (2 * u * elevenBitGain(gains.blue) + 128 * y + 32768) >> 8;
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

namespace {

#if defined(__SSE2__)

// Eight pixels from eight samples of each plane.
void convertEight(const int16_t* y, const int16_t* u, const int16_t* v, __m128i gain_b,
                  __m128i gain_r, uint32_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
    const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    const __m128i bias = _mm_adds_epi16(ys, _mm_set1_epi16(256));
    auto difference = [&](__m128i d, __m128i gain) {
        const __m128i product = _mm_mulhi_epi16(_mm_slli_epi16(d, 5), gain);
        return _mm_srai_epi16(_mm_adds_epi16(product, bias), 1);
    };
    const __m128i r = difference(vs, gain_r);
    const __m128i b = difference(us, gain_b);
    const __m128i weighted = _mm_adds_epi16(_mm_adds_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(30)),
                                                           _mm_mullo_epi16(r, _mm_set1_epi16(13))),
                                            _mm_set1_epi16(32));
    const __m128i x = _mm_adds_epi16(r, _mm_srai_epi16(weighted, 6));
    const __m128i luma = _mm_adds_epi16(_mm_adds_epi16(ys, ys), _mm_set1_epi16(510));
    __m128i g = _mm_subs_epi16(luma, x);
    g = _mm_mulhi_epi16(_mm_adds_epi16(g, g), _mm_set1_epi16(28160));
    g = _mm_srai_epi16(_mm_adds_epi16(g, _mm_set1_epi16(1)), 1);
    const __m128i b8 = _mm_packus_epi16(_mm_max_epi16(b, zero), zero);
    const __m128i g8 = _mm_packus_epi16(_mm_max_epi16(g, zero), zero);
    const __m128i r8 = _mm_packus_epi16(_mm_max_epi16(r, zero), zero);
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i r0 = _mm_unpacklo_epi8(r8, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg, r0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(bg, r0));
}

void convertRun(const int16_t* y, const int16_t* u, const int16_t* v, const ColourGains& gains,
                uint32_t* out, uint32_t count) {
    const __m128i gain_b = _mm_set1_epi16(static_cast<int16_t>(gains.blue * 32));
    const __m128i gain_r = _mm_set1_epi16(static_cast<int16_t>(gains.red * 32));
    for (uint32_t i = 0; i < count; i += 8) {
        convertEight(y + i, u + i, v + i, gain_b, gain_r, out + i);
    }
}

#else

int32_t saturate(int32_t v) {
    return std::clamp(v, -32768, 32767);
}

int16_t high(int32_t a, int32_t b) {
    return static_cast<int16_t>((static_cast<int16_t>(a) * static_cast<int16_t>(b)) >> 16);
}

// The same arithmetic as the vector instructions, one lane at a time.
void convertRun(const int16_t* y, const int16_t* u, const int16_t* v, const ColourGains& gains,
                uint32_t* out, uint32_t count) {
    const int16_t gain_b = static_cast<int16_t>(gains.blue * 32);
    const int16_t gain_r = static_cast<int16_t>(gains.red * 32);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t bias = saturate(y[i] + 256);
        const int32_t r = saturate(high(v[i] * 32, gain_r) + bias) >> 1;
        const int32_t b = saturate(high(u[i] * 32, gain_b) + bias) >> 1;
        const int32_t weighted =
            saturate(saturate(static_cast<int16_t>(b * 30) + static_cast<int16_t>(r * 13)) + 32);
        const int32_t x = saturate(r + (weighted >> 6));
        int32_t g = saturate(saturate(2 * y[i]) + 510);
        g = saturate(g - x);
        g = high(saturate(2 * g), 28160);
        g = saturate(g + 1) >> 1;
        auto byte = [](int32_t c) { return static_cast<uint32_t>(std::clamp(c, 0, 255)); };
        out[i] = byte(r) << 16 | byte(g) << 8 | byte(b);
    }
}

#endif

}  // namespace

void convertRowVector(const int16_t* y, const int16_t* u, const int16_t* v,
                      const ColourGains& gains, uint32_t* out) {
    convertRun(y, u, v, gains, out, 16);
}

void convertBlockVector(const int16_t* y, const int16_t* u, const int16_t* v,
                        const ColourGains& gains, uint32_t* out) {
    convertRun(y, u, v, gains, out, 256);
}

void interleaveRowHalves(int16_t* planes) {
    for (uint32_t row = 0; row < 48; ++row) {
        int16_t* r = planes + row * 16;
        std::array<int16_t, 16> split;
        std::copy_n(r, 16, split.begin());
        for (uint32_t i = 0; i < 8; ++i) {
            r[2 * i] = split[i];
            r[2 * i + 1] = split[8 + i];
        }
    }
}

}  // namespace vorna::imaging::tile
