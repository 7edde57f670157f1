// Pixel refinement of blocks past their last lossy picture: each pixel gets one residual
// triple (blue, green, red, added byte-wise modulo 256 to the lossy pixel) once the block's
// level passes the pixel's rank in a 4x4 ordered-dither table, so every level step refines
// an evenly spread share of the block.
//
// Residuals are Golomb-Rice codes on the residual sub-stream. The parameter adapts to the
// mean magnitude seen so far in the slice, with a lag of two values; a nonzero fixed
// parameter setting replaces the adaptation.
#pragma once

#include <array>
#include <cstdint>

#include "core/imaging/tile/band.h"
#include "core/imaging/tile/bit_reader.h"

namespace vorna::imaging::tile {

class LosslessResidual {
public:
    // `fixed_k`: 0 adapts the parameter; n > 0 reads every value with parameter 2n.
    explicit LosslessResidual(uint32_t fixed_k = 0) : fixed_k_(fixed_k) {}

    void setReader(BitReader* reader) { reader_ = reader; }
    // `fixed_k` as at construction; the settings may change it between slices.
    void setFixedParameter(uint32_t fixed_k) { fixed_k_ = fixed_k; }
    uint32_t fixedParameter() const { return fixed_k_; }
    // The adaptation restarts with every slice.
    void reset();
    // One triple: the first value read goes to out[2] (blue), then out[1], then out[0].
    void decodeTriple(std::array<int16_t, 3>& out);

    uint32_t parameter() const { return k_now_; }
    int32_t count() const { return res_count_; }
    int32_t magnitudeSum() const { return magnitude_sum_; }

private:
    int16_t decodeValue(uint32_t k);
    int16_t decodeAdaptive();

    uint32_t fixed_k_ = 0;
    BitReader* reader_ = nullptr;
    int32_t res_count_ = 0;
    int32_t magnitude_sum_ = 0;
    uint32_t k_now_ = 0;
    uint32_t k_next_ = 0;
};

// The rank (1..16) of a macroblock pixel in the ordered-dither table.
uint32_t ditherRank(uint32_t row, uint32_t column);

// What pixel refinement needs of one macroblock.
struct LosslessBlocks {
    std::array<QuadrantState, 4> previous{};
    std::array<QuadrantState, 4> current{};
    uint8_t present_mask = 0;  // blocks coded in this slice, which are not refined
    bool invert_lossy_image = false;
};

// Refines the mode-2 blocks whose level rises: each pixel whose rank the step passes and
// whose mask bit is set gets its residual added to the reference pixel into the target
// (tiles of 16x16 words) and leaves the mask. True when some block was refined.
bool refineLossless(const LosslessBlocks& blocks, const uint32_t* reference, uint32_t* target,
                    std::array<uint16_t, 16>& mask_rows, LosslessResidual& residual);

}  // namespace vorna::imaging::tile
