// The context-adaptive binary arithmetic decoding engine shared by the block-flag decoder
// and the mask decoders. Its tables are the usual 64-state ones with two changes to the
// state transitions: state 62 moves to 63 on the most probable symbol, and state 63 moves
// to 38 on the least probable one, so state 63 (LPS range 2) is an ordinary state.
//
// The arithmetic-coded data of a sub-stream is cut into sections; the engine restarts at
// each, and code bits missing at a section's end read as ones.
#pragma once

#include <array>
#include <cstdint>

#include "core/imaging/tile/bit_reader.h"

namespace vorna::imaging::tile {

namespace arith {
// LPS range by state and by bits 6-7 of the range.
extern const std::array<std::array<uint8_t, 4>, 64> kLpsRange;
// Successor states after the least and the most probable symbol.
extern const std::array<uint8_t, 64> kNextOnLps;
extern const std::array<uint8_t, 64> kNextOnMps;
}  // namespace arith

// A set of contexts: states and most probable symbols in two parallel byte arrays.
template <uint32_t N>
struct ContextSet {
    alignas(16) std::array<uint8_t, N> state{};
    alignas(16) std::array<uint8_t, N> mps{};

    void init(uint8_t initial_state, bool initial_mps) {
        state.fill(initial_state);
        mps.fill(initial_mps ? 1 : 0);
    }
};

class ArithDecoder {
public:
    void setReader(BitReader* reader) { reader_ = reader; }
    BitReader* reader() const { return reader_; }
    bool started() const { return started_; }
    uint32_t range() const { return range_; }
    uint32_t offset() const { return offset_; }
    void clearStarted() { started_ = false; }

    // Reads the 9-bit offset of a section (once; nothing while started).
    void start();
    // One binary decision on the context (state, mps); adapts the context.
    uint32_t decodeDecision(uint8_t& state, uint8_t& mps) {
        const uint32_t lps = arith::kLpsRange[state & 63][(range_ >> 6) & 3];
        range_ -= lps;
        uint32_t bin;
        if (offset_ < range_) {
            bin = mps;
            state = arith::kNextOnMps[state & 63];
        } else {
            offset_ -= range_;
            range_ = lps;
            bin = 1u - mps;
            if ((state & 63) == 0) mps = static_cast<uint8_t>(1u - mps);
            state = arith::kNextOnLps[state & 63];
        }
        if (range_ < 256) renormalise();
        return bin;
    }
    // Skips the rest of the section, if started.
    void finish();

private:
    void renormalise();
    // k code bits, missing ones read as ones.
    uint32_t readRenormBits(uint32_t k);

    uint32_t range_ = 510;
    uint32_t offset_ = 0;
    bool started_ = false;
    BitReader* reader_ = nullptr;
};

}  // namespace vorna::imaging::tile
