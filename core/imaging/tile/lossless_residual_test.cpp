#include "core/imaging/tile/lossless_residual.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/tile/bit_writer.h"
#include "testing/tile/residual_writer.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;

// A forward reader over exactly the bits written, and a residual decoder on it.
struct ResidualStream {
    ResidualStream(const writer::BitWriter& bits, uint32_t fixed_k)
        : bytes(bits.data()), residual(fixed_k) {
        if (bits.bitCount() > 0)
            reader.append(static_cast<uint32_t>(bits.bitCount()), bytes.data());
        residual.setReader(&reader);
        residual.reset();
    }
    int16_t next() {
        std::array<int16_t, 3> out{};
        residual.decodeTriple(out);
        return out[2];
    }
    std::vector<uint8_t> bytes;
    BitReader reader;
    LosslessResidual residual;
};

// The parameter schedule: the first two values of a slice use 0, value n the parameter
// worked out before value n - 2 (the smallest c with count * 2^c >= sum).
TEST(LosslessResidualTest, ParameterLagsTwoValues) {
    const struct {
        int32_t residual;
        uint32_t k;  // parameter the value is coded with
    } schedule[] = {{5, 0}, {5, 0}, {5, 0}, {0, 3}, {0, 3}, {0, 3},
                    {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 1}, {0, 1}};
    writer::BitWriter bits;
    writer::ResidualWriter w;
    for (const auto& s : schedule) {
        writer::writeResidualCode(bits, s.residual == 5 ? 9 : 0, s.k);
        writer::BitWriter scratch;
        EXPECT_EQ(w.value(scratch, s.residual), s.k) << "the test writer's own schedule";
    }
    ResidualStream stream(bits, 0);
    for (uint32_t i = 0; i < 12; i += 3) {
        EXPECT_EQ(stream.residual.parameter(), schedule[i].k) << i;
        std::array<int16_t, 3> out{};
        stream.residual.decodeTriple(out);
        EXPECT_EQ(out, (std::array<int16_t, 3>{static_cast<int16_t>(schedule[i + 2].residual),
                                               static_cast<int16_t>(schedule[i + 1].residual),
                                               static_cast<int16_t>(schedule[i].residual)}));
    }
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
}

// Values above 255 lose one before the sign mapping; a fixed parameter leaves the adaptive
// state alone.
TEST(LosslessResidualTest, ValueMapping) {
    const struct {
        uint32_t coded;
        int16_t residual;
    } cases[] = {{0, 0},     {1, 1},     {2, -1},     {3, 2},     {4, -2},
                 {255, 128}, {256, 128}, {257, -128}, {300, 150}, {447, -223}};
    writer::BitWriter bits;
    for (const auto& c : cases) {
        writer::writeResidualCode(bits, c.coded, 6);
        writer::writeResidualCode(bits, 0, 6);  // the triple's other two values
        writer::writeResidualCode(bits, 0, 6);
    }
    ResidualStream stream(bits, 3);
    for (const auto& c : cases) {
        EXPECT_EQ(stream.next(), c.residual) << "coded " << c.coded;
        EXPECT_EQ(stream.residual.count(), 0);
        EXPECT_EQ(stream.residual.magnitudeSum(), 0);
    }
}

// Large magnitudes halve the state; a count of 1 is not halved.
TEST(LosslessResidualTest, StateHalvesOnLargeSums) {
    writer::BitWriter bits;
    writer::ResidualWriter w;
    for (int32_t r : {128, 100, -90, 3, 0, 0, 0, 0, 0}) w.value(bits, r);
    ResidualStream stream(bits, 0);
    std::array<int16_t, 3> out{};
    stream.residual.decodeTriple(out);
    EXPECT_EQ(out, (std::array<int16_t, 3>{-90, 100, 128}));
    // 128: count 1 sum 128 -> sum 64, count stays 1; 100: count 2 sum 164 -> 1, 82;
    // -90: count 2 sum 172 -> 1, 86.
    EXPECT_EQ(stream.residual.count(), 1);
    EXPECT_EQ(stream.residual.magnitudeSum(), 86);
    stream.residual.decodeTriple(out);
    stream.residual.decodeTriple(out);
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
}

// The count halves when it reaches 128, even with nothing in the sum.
TEST(LosslessResidualTest, CountHalvesAtOneHundredTwentyEight) {
    writer::BitWriter bits;
    writer::ResidualWriter w;
    for (uint32_t i = 0; i < 129; ++i) w.value(bits, 0);
    ResidualStream stream(bits, 0);
    std::array<int16_t, 3> out{};
    for (uint32_t i = 0; i < 43; ++i) stream.residual.decodeTriple(out);
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
    EXPECT_EQ(stream.residual.count(), 65) << "128 -> 64, then one more";
    EXPECT_EQ(stream.residual.magnitudeSum(), 0);
}

LosslessBlocks allBlocks(const QuadrantState& before, const QuadrantState& now) {
    LosslessBlocks b;
    b.previous.fill(before);
    b.current.fill(now);
    return b;
}

// A step from level 0 to 4 refines the pixels of ranks 1..4: four in every 4x4 cell.
TEST(LosslessResidualTest, StepRefinesItsRanks) {
    std::array<uint32_t, 256> reference{};
    for (uint32_t i = 0; i < 256; ++i) reference[i] = 0x11000000u | (i % 200) * 0x010101u;
    std::array<uint32_t, 256> target = reference;
    writer::BitWriter bits;
    for (uint32_t i = 0; i < 64 * 3; ++i) writer::writeResidualCode(bits, 1, 2);  // +1 each
    ResidualStream stream(bits, 1);
    std::array<uint16_t, 16> mask;
    mask.fill(0xFFFF);
    const LosslessBlocks blocks = allBlocks({1, 15, 0, 0, 0, 0}, {2, 4, 0, 0, 0, 0});
    EXPECT_TRUE(refineLossless(blocks, reference.data(), target.data(), mask, stream.residual));
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
    uint32_t refined = 0;
    for (uint32_t row = 0; row < 16; ++row) {
        for (uint32_t col = 0; col < 16; ++col) {
            const bool step = ditherRank(row, col) <= 4;
            const uint32_t i = row * 16 + col;
            EXPECT_EQ(target[i], step ? reference[i] + 0x010101u : reference[i]) << i;
            EXPECT_EQ((mask[row] >> col & 1) == 0, step) << i;
            refined += step ? 1 : 0;
        }
    }
    EXPECT_EQ(refined, 64u);
}

// A later step refines the ranks above its start only: 4 -> 8 takes ranks 5..8, and a pixel
// of rank 4 is left even while its mask bit is still set.
TEST(LosslessResidualTest, LaterStepStartsAboveItsLevel) {
    std::array<uint32_t, 256> reference{};
    std::array<uint32_t, 256> target{};
    writer::BitWriter bits;
    for (uint32_t i = 0; i < 64 * 3; ++i) writer::writeResidualCode(bits, 1, 2);  // +1 each
    ResidualStream stream(bits, 1);
    std::array<uint16_t, 16> mask;
    mask.fill(0xFFFF);
    const LosslessBlocks blocks = allBlocks({2, 4, 0, 0, 0, 0}, {2, 8, 0, 0, 0, 0});
    EXPECT_TRUE(refineLossless(blocks, reference.data(), target.data(), mask, stream.residual));
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t rank = ditherRank(i / 16, i % 16);
        const bool step = rank > 4 && rank <= 8;
        EXPECT_EQ(target[i], step ? 0x010101u : 0u) << "rank " << rank;
        EXPECT_EQ((mask[i / 16] >> (i % 16) & 1) == 0, step) << "rank " << rank;
    }
}

// The ranks as a table: every rank appears once per 4x4 cell.
TEST(LosslessResidualTest, DitherRanks) {
    const uint32_t rows[4][4] = {{1, 9, 3, 11}, {13, 5, 15, 7}, {4, 12, 2, 10}, {16, 8, 14, 6}};
    for (uint32_t r = 0; r < 16; ++r) {
        for (uint32_t c = 0; c < 16; ++c) EXPECT_EQ(ditherRank(r, c), rows[r % 4][c % 4]);
    }
}

// With inverted lossy pictures the reference byte is complemented first: 0x10 + 5 -> 0xF4.
TEST(LosslessResidualTest, InvertedReference) {
    std::array<uint32_t, 256> reference;
    reference.fill(0x55101010u);
    std::array<uint32_t, 256> target{};
    writer::BitWriter bits;
    for (int32_t r : {5, -3, 0}) writer::ResidualWriter(1).value(bits, r);
    ResidualStream stream(bits, 1);
    std::array<uint16_t, 16> mask{};
    mask[0] = 1;  // only pixel (0, 0)
    LosslessBlocks blocks = allBlocks({2, 0, 0, 0, 0, 0}, {2, 1, 0, 0, 0, 0});
    blocks.invert_lossy_image = true;
    EXPECT_TRUE(refineLossless(blocks, reference.data(), target.data(), mask, stream.residual));
    EXPECT_EQ(target[0], 0x00EFECF4u) << "blue first, the fourth byte untouched";
    EXPECT_EQ(mask[0], 0);
}

// Blocks already lossless, not in pixel refinement, or coded in this slice read nothing.
TEST(LosslessResidualTest, BlocksWithoutAStepReadNothing) {
    const struct {
        QuadrantState before, now;
        uint8_t present;
    } cases[] = {
        {{2, 16, 0, 0, 0, 0}, {2, 16, 0, 0, 0, 0}, 0},
        {{1, 12, 0, 0, 0, 0}, {1, 14, 0, 0, 0, 0}, 0},
        {{2, 4, 0, 0, 0, 0}, {2, 4, 0, 0, 0, 0}, 0},
        {{1, 15, 0, 0, 0, 0}, {2, 4, 0, 0, 0, 0}, 15},
        {{3, 15, 0, 0, 0, 0}, {3, 15, 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        std::array<uint32_t, 256> tile{};
        std::array<uint16_t, 16> mask;
        mask.fill(0xFFFF);
        LosslessResidual residual;  // no reader: any read would fail
        LosslessBlocks blocks = allBlocks(c.before, c.now);
        blocks.present_mask = c.present;
        EXPECT_FALSE(refineLossless(blocks, tile.data(), tile.data(), mask, residual));
        EXPECT_EQ(mask[0], 0xFFFF);
    }
}

// Each block is judged by its own bit of the coded blocks: with only block 1 (the top-right
// quarter) coded in this slice, blocks 0, 2 and 3 take their step and block 1 is left.
TEST(LosslessResidualTest, OnlyTheCodedBlockIsLeftOut) {
    std::array<uint32_t, 256> reference{};
    std::array<uint32_t, 256> target{};
    writer::BitWriter bits;
    for (uint32_t i = 0; i < 3 * 4 * 3; ++i) writer::writeResidualCode(bits, 1, 2);  // +1 each
    ResidualStream stream(bits, 1);
    std::array<uint16_t, 16> mask;
    mask.fill(0xFFFF);
    LosslessBlocks blocks = allBlocks({2, 0, 0, 0, 0, 0}, {2, 1, 0, 0, 0, 0});
    blocks.present_mask = 0b0010;
    EXPECT_TRUE(refineLossless(blocks, reference.data(), target.data(), mask, stream.residual));
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t row = i / 16, col = i % 16;
        const bool block1 = row < 8 && col >= 8;
        const bool step = ditherRank(row, col) == 1 && !block1;
        EXPECT_EQ(target[i], step ? 0x010101u : 0u) << i;
        EXPECT_EQ((mask[row] >> col & 1) == 0, step) << i;
    }
}

// The triples follow the blocks in order (upper-left, upper-right, lower-left, lower-right)
// and inside a block its rows top to bottom, each row left to right. A step from level 0 to
// 2 takes ranks 1 and 2: eight pixels per block, the n-th read getting blue n + 1, green
// 40 + n and red -(n + 1).
TEST(LosslessResidualTest, PixelsAreRefinedBlockByBlockInRasterOrder) {
    const uint32_t origins[4][2] = {{0, 0}, {0, 8}, {8, 0}, {8, 8}};
    const uint32_t ranked[8][2] = {{0, 0}, {0, 4}, {2, 2}, {2, 6}, {4, 0}, {4, 4}, {6, 2}, {6, 6}};
    writer::BitWriter bits;
    for (int32_t n = 0; n < 32; ++n) {
        writer::ResidualWriter w(1);
        for (int32_t r : {n + 1, 40 + n, -(n + 1)}) w.value(bits, r);
    }
    ResidualStream stream(bits, 1);
    std::array<uint32_t, 256> reference{};
    std::array<uint32_t, 256> target{};
    std::array<uint16_t, 16> mask;
    mask.fill(0xFFFF);
    const LosslessBlocks blocks = allBlocks({2, 0, 0, 0, 0, 0}, {2, 2, 0, 0, 0, 0});
    EXPECT_TRUE(refineLossless(blocks, reference.data(), target.data(), mask, stream.residual));
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
    std::array<uint32_t, 256> want{};
    uint32_t n = 0;
    for (const auto& o : origins) {
        for (const auto& p : ranked) {
            want[(o[0] + p[0]) * 16 + o[1] + p[1]] =
                (n + 1) | (40 + n) << 8 | ((0u - (n + 1)) & 0xFF) << 16;
            ++n;
        }
    }
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(target[i], want[i]) << i / 16 << "," << i % 16;
}

// The adaptive parameter runs on from one macroblock to the next within a slice: the second
// macroblock's residuals, written with the state the first one left, decode exactly.
TEST(LosslessResidualTest, AdaptationRunsOnAcrossMacroblocks) {
    std::array<std::array<uint32_t, 256>, 2> exact{};
    for (uint32_t m = 0; m < 2; ++m) {
        for (uint32_t i = 0; i < 256; ++i) exact[m][i] = (i * 2654435761u + m * 977u) & 0x3F3F3Fu;
    }
    const std::array<uint32_t, 256> lossy{};
    writer::BitWriter bits;
    writer::ResidualWriter w;
    for (uint32_t m = 0; m < 2; ++m) {
        std::array<uint16_t, 16> mask;
        mask.fill(0xFFFF);
        for (uint32_t q = 0; q < 4; ++q)
            w.block(bits, q, 0, 16, lossy.data(), exact[m].data(), mask);
    }
    ResidualStream stream(bits, 0);
    const LosslessBlocks blocks = allBlocks({1, 15, 0, 0, 0, 0}, {2, 16, 0, 0, 0, 0});
    for (uint32_t m = 0; m < 2; ++m) {
        SCOPED_TRACE(m);
        std::array<uint32_t, 256> target{};
        std::array<uint16_t, 16> mask;
        mask.fill(0xFFFF);
        EXPECT_TRUE(refineLossless(blocks, lossy.data(), target.data(), mask, stream.residual));
        EXPECT_EQ(target, exact[m]);
        EXPECT_EQ(mask, (std::array<uint16_t, 16>{}));
    }
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
}

// A block whose level rises counts as refined even when none of its pixels is left in the
// mask: nothing is read, and the macroblock is reported changed.
TEST(LosslessResidualTest, RisingLevelIsAChangeWithoutPixels) {
    std::array<uint32_t, 256> tile{};
    std::array<uint16_t, 16> mask{};
    LosslessResidual residual;  // no reader: any read would fail
    const LosslessBlocks blocks = allBlocks({2, 4, 0, 0, 0, 0}, {2, 8, 0, 0, 0, 0});
    EXPECT_TRUE(refineLossless(blocks, tile.data(), tile.data(), mask, residual));
    EXPECT_EQ(tile, (std::array<uint32_t, 256>{}));
}

}  // namespace
}  // namespace vorna::imaging::tile
