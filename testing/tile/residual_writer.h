// The writing side of pixel refinement for tests: the residual of each pixel (true minus
// lossy, byte by byte) as Golomb-Rice codes on the residual sub-stream, with the writer's own
// copy of the parameter adaptation, in the order the blocks' refinement steps visit pixels.
#pragma once

#include <array>
#include <cstdint>

#include "testing/tile/bit_writer.h"

namespace vorna::testing::tile {

class ResidualWriter {
public:
    // fixed_k: 0 adapts the parameter as the decoder does; n > 0 uses parameter 2n.
    explicit ResidualWriter(uint32_t fixed_k = 0) : fixed_k_(fixed_k) {}

    // One residual value; only its low 8 bits matter. Returns the parameter used.
    uint32_t value(BitWriter& out, int32_t residual);
    // The residuals of one pixel (blue, green, red) from the lossy to the true colour word.
    void pixel(BitWriter& out, uint32_t lossy, uint32_t exact);
    // The pixels one block refinement step from level `from` to level `to` visits, for block
    // q of a macroblock (tiles of 16x16 words); `mask` are the 16 rows of pixels still to be
    // refined, whose bits this clears.
    void block(BitWriter& out, uint32_t q, uint32_t from, uint32_t to, const uint32_t* lossy,
               const uint32_t* exact, std::array<uint16_t, 16>& mask);

private:
    uint32_t fixed_k_ = 0;
    int32_t count_ = 0;
    int32_t sum_ = 0;
    uint32_t k_now_ = 0;
    uint32_t k_next_ = 0;
};

// A Golomb-Rice code of the residual sub-stream: up to six zeros of quotient, or seven zeros
// and the value in 8 bits.
void writeResidualCode(BitWriter& out, uint32_t value, uint32_t k);

}  // namespace vorna::testing::tile
