#include "testing/tile/residual_writer.h"

#include <cstdlib>

namespace vorna::testing::tile {

namespace {

// Refinement rank of a pixel by its position in a 4x4 cell (the Bayer matrix plus one).
constexpr uint32_t kRank[4][4] = {{1, 9, 3, 11}, {13, 5, 15, 7}, {4, 12, 2, 10}, {16, 8, 14, 6}};

}  // namespace

void writeResidualCode(BitWriter& out, uint32_t value, uint32_t k) {
    const uint32_t q = value >> k;
    if (q <= 6) {
        out.put(0, q).put(1, 1).put(value, k);
    } else {
        out.put(0, 7).put(1, 1).put(value, 8);
    }
}

uint32_t ResidualWriter::value(BitWriter& out, int32_t residual) {
    int32_t r = residual & 0xFF;
    if (r > 128) r -= 256;  // -127..128
    const uint32_t v = r > 0 ? static_cast<uint32_t>(2 * r - 1) : static_cast<uint32_t>(-2 * r);
    if (fixed_k_ != 0) {
        writeResidualCode(out, v, 2 * fixed_k_);
        return 2 * fixed_k_;
    }
    uint32_t c = 0;
    while (c < 31 && (static_cast<int64_t>(count_) << c) < sum_) ++c;
    const uint32_t k = k_now_;
    writeResidualCode(out, v, k);
    k_now_ = k_next_;
    k_next_ = c;
    ++count_;
    sum_ += std::abs(r);
    if (count_ >= 128 || sum_ >= 128 || k_now_ > 5) {
        sum_ >>= 1;
        if (count_ != 1) count_ /= 2;
    }
    return k;
}

void ResidualWriter::pixel(BitWriter& out, uint32_t lossy, uint32_t exact) {
    for (uint32_t byte = 0; byte < 3; ++byte) {
        const int32_t want = static_cast<int32_t>(exact >> (8 * byte) & 0xFF);
        const int32_t have = static_cast<int32_t>(lossy >> (8 * byte) & 0xFF);
        value(out, want - have);
    }
}

void ResidualWriter::block(BitWriter& out, uint32_t q, uint32_t from, uint32_t to,
                           const uint32_t* lossy, const uint32_t* exact,
                           std::array<uint16_t, 16>& mask) {
    const uint32_t top = q >= 2 ? 8 : 0;
    const uint32_t left = (q & 1) * 8;
    for (uint32_t y = top; y < top + 8; ++y) {
        for (uint32_t x = left; x < left + 8; ++x) {
            const uint32_t rank = kRank[y % 4][x % 4];
            if (rank <= from || rank > to || (mask[y] >> x & 1) == 0) continue;
            pixel(out, lossy[y * 16 + x], exact[y * 16 + x]);
            mask[y] = static_cast<uint16_t>(mask[y] & ~(1u << x));
        }
    }
}

}  // namespace vorna::testing::tile
