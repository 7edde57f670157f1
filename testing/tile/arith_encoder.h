// The encoding side of the tile decoder's binary arithmetic coder, for test slices: the
// usual 64-state coder whose transitions differ in two places (state 62 moves to 63 on the
// most probable symbol, state 63 to 38 on the least probable one). finish() ends a section
// with the fewest bits that, followed by the ones a decoder reads past a section's end,
// still decode every bin.
#pragma once

#include <cstdint>

#include "testing/tile/bit_writer.h"

namespace vorna::testing::tile {

class ArithEncoder {
public:
    void encode(uint8_t& state, uint8_t& mps, uint32_t bin);
    bool started() const { return started_; }
    // The section's bits; the encoder starts afresh.
    BitWriter finish();

private:
    void putBit(uint32_t bit);

    uint32_t low_ = 0;
    uint32_t range_ = 510;
    uint32_t outstanding_ = 0;
    bool first_ = true;
    bool started_ = false;
    BitWriter out_;
};

}  // namespace vorna::testing::tile
