#include "core/imaging/tile/lossless_residual.h"

#include <cstdlib>

namespace vorna::imaging::tile {

namespace {

constexpr uint8_t kLosslessMode = 2;

// Ranks 1..16: the 4x4 Bayer matrix plus one.
constexpr uint8_t kDitherRanks[4][4] = {
    {1, 9, 3, 11}, {13, 5, 15, 7}, {4, 12, 2, 10}, {16, 8, 14, 6}};

// The smallest c with count * 2^c >= sum.
uint32_t parameterFor(int32_t count, int32_t sum) {
    uint32_t c = 0;
    while (c < 31 && (static_cast<int64_t>(count) << c) < sum) ++c;
    return c;
}

uint8_t addByte(uint32_t pixel, uint32_t byte, int16_t residual, bool invert) {
    uint32_t p = pixel >> (8 * byte) & 0xFF;
    if (invert) p = ~p & 0xFF;
    return static_cast<uint8_t>(p + static_cast<uint32_t>(residual));
}

void refineQuadrant(uint32_t q, uint32_t from, uint32_t to, const LosslessBlocks& blocks,
                    const uint32_t* reference, uint32_t* target,
                    std::array<uint16_t, 16>& mask_rows, LosslessResidual& residual) {
    const uint32_t row0 = q >= 2 ? 8 : 0;
    const uint32_t col0 = 8 * (q & 1);
    for (uint32_t row = row0; row < row0 + 8; ++row) {
        for (uint32_t col = col0; col < col0 + 8; ++col) {
            const uint32_t t = ditherRank(row, col);
            if (t <= from || t > to || (mask_rows[row] >> col & 1) == 0) continue;
            std::array<int16_t, 3> out{};
            residual.decodeTriple(out);
            const uint32_t p = reference[row * 16 + col];
            uint32_t& pixel = target[row * 16 + col];
            pixel = (pixel & 0xFF000000u) | addByte(p, 0, out[2], blocks.invert_lossy_image) |
                    static_cast<uint32_t>(addByte(p, 1, out[1], blocks.invert_lossy_image)) << 8 |
                    static_cast<uint32_t>(addByte(p, 2, out[0], blocks.invert_lossy_image)) << 16;
            mask_rows[row] = static_cast<uint16_t>(mask_rows[row] & ~(1u << col));
        }
    }
}

}  // namespace

uint32_t ditherRank(uint32_t row, uint32_t column) {
    return kDitherRanks[row & 3][column & 3];
}

void LosslessResidual::reset() {
    res_count_ = 0;
    magnitude_sum_ = 0;
    k_now_ = 0;
    k_next_ = 0;
}

// v - floor(v / 256), then odd values are positive and even ones zero or negative.
int16_t LosslessResidual::decodeValue(uint32_t k) {
    uint32_t v = decodeGolombRice(*reader_, k);
    v -= v / 256;
    const int32_t r =
        (v & 1) != 0 ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
    return static_cast<int16_t>(r);
}

// The parameter worked out before a value is used two values later.
int16_t LosslessResidual::decodeAdaptive() {
    const uint32_t c = parameterFor(res_count_, magnitude_sum_);
    const int16_t r = decodeValue(k_now_);
    k_now_ = k_next_;
    k_next_ = c;
    res_count_ += 1;
    magnitude_sum_ += std::abs(r);
    if (res_count_ >= 128 || magnitude_sum_ >= 128 || k_now_ > 5) {
        magnitude_sum_ >>= 1;
        if (res_count_ != 1) res_count_ /= 2;
    }
    return r;
}

void LosslessResidual::decodeTriple(std::array<int16_t, 3>& out) {
    for (uint32_t i = 3; i-- > 0;)
        out[i] = fixed_k_ != 0 ? decodeValue(2 * fixed_k_) : decodeAdaptive();
}

bool refineLossless(const LosslessBlocks& blocks, const uint32_t* reference, uint32_t* target,
                    std::array<uint16_t, 16>& mask_rows, LosslessResidual& residual) {
    bool changed = false;
    for (uint32_t q = 0; q < 4; ++q) {
        const QuadrantState& now = blocks.current[q];
        const QuadrantState& before = blocks.previous[q];
        if (now.mode != kLosslessMode || (blocks.present_mask >> q & 1) != 0) continue;
        const uint32_t from = before.mode == kLosslessMode ? before.quality : 0;
        const uint32_t to = now.quality;
        if (to <= from) continue;
        changed = true;
        refineQuadrant(q, from, to, blocks, reference, target, mask_rows, residual);
    }
    return changed;
}

}  // namespace vorna::imaging::tile
