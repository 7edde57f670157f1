// Pieces of a fuzz input that the tile decoder's fuzz programs (and the tests that read their
// seeds) share: decoder settings, plane limits in the ranges the reconstruction keeps, and a
// sub-stream read least significant bit first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/bit_reader.h"
#include "core/imaging/tile/nonmasked_tile.h"
#include "core/imaging/tile/slice_context.h"

namespace vorna::imaging::tile::testing {

// Six bytes as decoder settings: bit 0 inverted lossy image, bit 1 coded column mask, bits 3-4
// the offset axes; a nibble each of significance caps (detail Y, detail U/V, low-pass Y,
// low-pass U/V); the residual parameter (low nibble, 0-7) and reconstruction offset (high
// nibble); the low-pass plane offsets (signed nibbles, Y low); the coefficient weights.
inline DecoderSettings decoderSettingsOf(const uint8_t* d) {
    auto signedNibble = [](uint8_t n) { return static_cast<int32_t>(n & 15) - (n & 8 ? 16 : 0); };
    DecoderSettings s;
    s.invert_lossy_image = d[0] & 1;
    s.column_mask_coded = d[0] & 2;
    s.offset_axes = (d[0] >> 3) & 3;
    s.cap_y = d[1] & 15;
    s.cap_uv = d[1] >> 4;
    s.cap_dc_y = d[2] & 15;
    s.cap_dc_uv = d[2] >> 4;
    s.residual_k = d[3] & 7;
    s.recon_offset = d[3] >> 4;
    s.dc_offset_y = signedNibble(d[4]);
    s.dc_offset_uv = signedNibble(d[4] >> 4);
    s.coef_weights.fill(static_cast<uint8_t>(d[5] % 8));
    return s;
}

// Six bytes as tops 0..15 and bottoms 1..15 of the three planes.
inline PlaneLimits planeLimitsOf(const uint8_t* d) {
    auto top = [](uint8_t b) { return static_cast<uint8_t>(b % 16); };
    auto bottom = [](uint8_t b) { return static_cast<uint8_t>(b % 15 + 1); };
    return {top(d[0]), bottom(d[1]), top(d[2]), bottom(d[3]), top(d[4]), bottom(d[5])};
}

// The input's remaining bytes as a sub-stream at the end of its own allocation (plus the one
// byte the reader may look at), so a read past its end is the sanitizer's to see.
class FuzzSubStream {
    std::unique_ptr<uint8_t[]> bytes_;

public:
    FuzzSubStream(const uint8_t* data, size_t size)
        : bytes_(std::make_unique<uint8_t[]>(size + 1)) {
        std::copy_n(data, size, bytes_.get());
        if (size > 0) {
            reader.append(static_cast<uint32_t>(std::min<size_t>(size, 1 << 20) * 8), bytes_.get());
        }
    }

    ReverseBitReader reader;
};

}  // namespace vorna::imaging::tile::testing
