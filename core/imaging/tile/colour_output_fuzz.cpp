// libFuzzer target: the vector forms of the colour conversion over sample planes from the
// input, held against the one-pixel conversion: wherever every intermediate value of the
// 16-bit arithmetic fits, the bytes must agree, and byte 3 is always 0. The split-row order
// that interleaveRowHalves undoes is checked as well.
// Input: two bytes per gain (blue, then red; little-endian 16-bit settings words, of which
// both forms take the low 11 bits as a two's-complement value), then the samples of the Y, U
// and V planes as little-endian 16-bit values, repeated to fill all 768.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/imaging/tile/colour_output.h"

namespace {

using namespace vorna::imaging::tile;

constexpr size_t kHeader = 4;
constexpr uint32_t kSamples = 768;

int16_t gainOf(const uint8_t* d) {
    return static_cast<int16_t>(d[0] | d[1] << 8);
}

int32_t elevenBits(int16_t gain) {
    const int32_t low = static_cast<uint16_t>(gain) & 0x7FF;
    return low >= 0x400 ? low - 0x800 : low;
}

bool fits(int32_t v) {
    return v >= -32768 && v <= 32767;
}

// Whether the 16-bit lanes of the vector form hold every intermediate value of this pixel
// without saturating or wrapping.
bool fitsSixteenBits(int32_t y, int32_t u, int32_t v, const ColourGains& gains) {
    const int32_t gb = elevenBits(gains.blue) * 32, gr = elevenBits(gains.red) * 32;
    if (!fits(u * 32) || !fits(v * 32) || !fits(gb) || !fits(gr) || !fits(y + 256)) return false;
    const int32_t hr = (v * 32 * gr) >> 16, hb = (u * 32 * gb) >> 16;
    if (!fits(hr + y + 256) || !fits(hb + y + 256)) return false;
    const int32_t r = (hr + y + 256) >> 1, b = (hb + y + 256) >> 1;
    const int32_t weighted = 30 * b + 13 * r;
    if (!fits(30 * b) || !fits(13 * r) || !fits(weighted) || !fits(weighted + 32)) return false;
    const int32_t x = r + ((weighted + 32) >> 6);
    const int32_t luma = 2 * y + 510;
    if (!fits(x) || !fits(2 * y) || !fits(luma) || !fits(luma - x)) return false;
    const int32_t g2 = 2 * (luma - x);
    if (!fits(g2)) return false;
    return fits(((g2 * 28160) >> 16) + 1);
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader + 2) return 0;
    const ColourGains gains{gainOf(data), gainOf(data + 2)};
    const size_t count = (size - kHeader) / 2;
    alignas(16) std::array<int16_t, kSamples> planes;
    for (uint32_t i = 0; i < kSamples; ++i) {
        const uint8_t* s = data + kHeader + 2 * (i % count);
        planes[i] = static_cast<int16_t>(s[0] | s[1] << 8);
    }
    const int16_t* y = planes.data();
    const int16_t* u = y + 256;
    const int16_t* v = y + 512;

    std::array<uint32_t, 256> vector;
    vector.fill(0xA5A5A5A5u);
    convertBlockVector(y, u, v, gains, vector.data());
    std::array<uint32_t, 256> rows;
    for (uint32_t row = 0; row < 16; ++row)
        convertRowVector(y + row * 16, u + row * 16, v + row * 16, gains, rows.data() + row * 16);
    std::array<uint32_t, 256> generic;
    generic.fill(0x5A000000u);
    convertBlock(y, u, v, gains, generic.data());
    for (uint32_t i = 0; i < 256; ++i) {
        check(vector[i] == rows[i]);
        check((vector[i] >> 24) == 0);
        check((generic[i] >> 24) == 0x5A);
        if (fitsSixteenBits(y[i], u[i], v[i], gains))
            check((vector[i] & 0xFFFFFF) == (generic[i] & 0xFFFFFF));
    }

    // Each row split into even then odd columns comes back in raster order.
    alignas(16) std::array<int16_t, kSamples> split;
    for (uint32_t r = 0; r < 48; ++r) {
        for (uint32_t k = 0; k < 16; ++k)
            split[r * 16 + (k % 2 == 0 ? k / 2 : 8 + k / 2)] = planes[r * 16 + k];
    }
    interleaveRowHalves(split.data());
    check(split == planes);
    return 0;
}
