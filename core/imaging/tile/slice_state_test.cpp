#include "core/imaging/tile/slice_state.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace vorna::imaging::tile {
namespace {

ColumnMask allColumns() {
    return ColumnMask().set();
}

class SliceStateTest : public ::testing::Test {
protected:
    std::unique_ptr<SliceState> state = std::make_unique<SliceState>();
};

TEST(BlockPositionTest, ConversionsOfTheExamplePixel) {
    // Pixel (200, 37): macroblock (12, 2), block (25, 4); x 200 = 12 * 16 + 8 + 0,
    // y 37 = 2 * 16 + 0 + 5.
    const uint32_t p = 12u << 10 | 2u << 8 | 0u << 7 | 1u << 6 | 5u << 3 | 0u;
    EXPECT_EQ(position::pixelX(p), 200u);
    EXPECT_EQ(position::pixelY(p), 37u);
    EXPECT_EQ(position::mbX(p), 12u);
    EXPECT_EQ(position::mbY(p), 2u);
    EXPECT_EQ(position::blockX(p), 25u);
    EXPECT_EQ(position::blockY(p), 4u);
    EXPECT_EQ(position::fromBlock(25, 4), p & ~0x3Fu);
    EXPECT_EQ(position::fromMacroblock(12, 2), 0x3200u);
    EXPECT_EQ(position::column(p), 6u);
    EXPECT_EQ(position::fromColumn(6), 6u << 11);
    EXPECT_EQ(position::fromBlock(512 + 25, 4), position::fromBlock(25, 4));  // bx >> 1 mod 256
}

TEST_F(SliceStateTest, FullWidthIndexesBlocksDirectly) {
    state->setup(allColumns(), 4096, 64);
    EXPECT_EQ(state->columnCount(), 128u);
    EXPECT_EQ(state->mbRows(), 4u);
    EXPECT_EQ(state->blockRows(), 8u);
    EXPECT_EQ(state->blockCols(), 512u);
    for (uint32_t k : {0u, 77u, 127u}) {
        SliceColumn& c = state->column(k);
        EXPECT_EQ(c.position, k << 11);
        EXPECT_EQ(c.block_count, 32u);
        EXPECT_EQ(c.mb_count, 8u);
        for (uint32_t b = 0; b < 32; ++b) {
            EXPECT_EQ(state->findBlock(c.blocks[b].position), &c.blocks[b]);
        }
    }
    const uint32_t p = position::fromBlock(2 * 77 * 2 + 3, 5);
    SliceBlock* block = state->findBlock(p);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->position, p);
    EXPECT_EQ(block->left->position, position::fromBlock(2 * 77 * 2 + 2, 5));
    EXPECT_EQ(block->up->position, position::fromBlock(2 * 77 * 2 + 3, 4));
    EXPECT_EQ(block->left->left->position, position::fromBlock(2 * 77 * 2 + 1, 5));
    // The first block of a column links to the previous column's right block of its row.
    SliceBlock& first = state->column(77).blocks[6];  // macroblock column 0, block row 3, left
    EXPECT_EQ(first.left, &state->column(76).blocks[16 + 7]);
}

TEST_F(SliceStateTest, NarrowLastColumnHasOneMacroblockColumn) {
    state->setup(allColumns(), 40, 64);
    EXPECT_EQ(state->columnCount(), 2u);
    EXPECT_EQ(state->blockCols(), 6u);
    SliceColumn& last = state->column(1);
    EXPECT_EQ(last.pixel_width, 8u);
    EXPECT_EQ(last.block_count, 16u);
    EXPECT_EQ(last.mb_count, 4u);
    EXPECT_EQ(last.blocks[0].left, &state->column(0).blocks[16 + 1]);
    for (uint32_t m = 0; m < 4; ++m) EXPECT_EQ(last.mbs[m].edge, 1);  // x 32 + 15 >= 40
    EXPECT_NE(state->findBlock(position::fromBlock(5, 0)), nullptr);  // x 40..47
    EXPECT_EQ(state->findBlock(position::fromBlock(6, 0)), nullptr);
    ASSERT_NE(state->findBlock(position::fromBlock(4, 7)), nullptr);
}

TEST_F(SliceStateTest, LastColumnOf17To31PixelsKeepsTwoMacroblockColumns) {
    state->setup(allColumns(), 50, 64);
    SliceColumn& last = state->column(1);
    EXPECT_EQ(last.pixel_width, 32u);
    EXPECT_EQ(last.mb_count, 8u);
    for (uint32_t m = 0; m < 4; ++m) EXPECT_EQ(last.mbs[m].edge, 0) << m;  // x 32..47
    for (uint32_t m = 4; m < 8; ++m) EXPECT_EQ(last.mbs[m].edge, 1) << m;  // x 48..63
}

TEST_F(SliceStateTest, HeightIsAtMostOneBand) {
    state->setup(allColumns(), 64, 100);
    EXPECT_EQ(state->height(), 64u);
    EXPECT_EQ(state->mbRows(), 4u);
}

TEST_F(SliceStateTest, ShortSliceMapsTheSecondMacroblockColumnsRows) {
    state->setup(allColumns(), 64, 20);
    EXPECT_EQ(state->mbRows(), 2u);
    SliceColumn& c = state->column(0);
    EXPECT_EQ(c.mb_count, 4u);
    EXPECT_EQ(c.block_count, 16u);
    EXPECT_EQ(state->findMb(position::fromMacroblock(1, 0)), &c.mbs[2]);
    EXPECT_EQ(state->findMb(position::fromMacroblock(1, 1)), &c.mbs[3]);
    EXPECT_EQ(state->findMb(position::fromMacroblock(0, 1)), &c.mbs[1]);
    EXPECT_EQ(c.mbs[1].edge, 1);  // rows 16..31 reach past row 19
    EXPECT_EQ(c.mbs[0].edge, 0);
    EXPECT_TRUE(state->inside(position::fromBlock(3, 2)));
    EXPECT_FALSE(state->inside(position::fromBlock(3, 3)));
}

// Macroblocks outside the slice have no record, also where the index reduction of a short
// slice would wrap (one or no macroblock row) or land on another macroblock.
TEST_F(SliceStateTest, MacroblockOutsideTheSliceIsNotFound) {
    struct Case {
        uint32_t width;
        uint32_t height;
        uint32_t mb_x;
        uint32_t mb_y;
    };
    const Case cases[] = {
        {64, 16, 0, 2}, {64, 16, 0, 1}, {64, 16, 1, 3}, {64, 0, 0, 1},
        {64, 0, 0, 3},  {64, 0, 1, 0},  {64, 20, 0, 2}, {64, 20, 0, 3},
        {64, 48, 0, 3}, {40, 64, 3, 0},  // the narrow last column has one macroblock column
    };
    for (const Case& c : cases) {
        state->setup(allColumns(), c.width, c.height);
        EXPECT_EQ(state->findMb(position::fromMacroblock(c.mb_x, c.mb_y)), nullptr)
            << c.width << "x" << c.height << " macroblock " << c.mb_x << "," << c.mb_y;
    }
    state->setup(allColumns(), 64, 16);
    EXPECT_EQ(state->findMb(position::fromMacroblock(1, 0)), &state->column(0).mbs[1]);
    EXPECT_EQ(state->findMb(position::fromMacroblock(3, 0)), &state->column(1).mbs[1]);
}

// A macroblock is an edge one when its 16x16 pixels reach past the slice's last pixel column
// or row; one that ends exactly on them is not.
TEST_F(SliceStateTest, EdgeMacroblocksReachTheLastPixelColumnOrRow) {
    struct Case {
        uint32_t width;
        uint32_t height;
        uint32_t mb_x;
        uint32_t mb_y;
        uint8_t edge;
    };
    const Case cases[] = {
        {64, 64, 1, 0, 0}, {64, 64, 3, 3, 0}, {32, 64, 1, 2, 0}, {31, 64, 1, 0, 1},
        {48, 64, 2, 0, 0}, {64, 15, 0, 0, 1}, {64, 16, 0, 0, 0}, {64, 31, 1, 1, 1},
        {64, 33, 0, 1, 0}, {64, 33, 0, 2, 1},
    };
    for (const Case& c : cases) {
        state->setup(allColumns(), c.width, c.height);
        const SliceMacroblock* mb = state->findMb(position::fromMacroblock(c.mb_x, c.mb_y));
        ASSERT_NE(mb, nullptr) << c.width << "x" << c.height;
        EXPECT_EQ(mb->edge, c.edge)
            << c.width << "x" << c.height << " macroblock " << c.mb_x << "," << c.mb_y;
    }
}

// A short slice has no blocks below its last block row; the search of such a column must not
// answer with the next block it holds.
TEST_F(SliceStateTest, BlockBelowAShortSliceIsNotFound) {
    state->setup(allColumns(), 64, 16);
    EXPECT_NE(state->findBlock(position::fromBlock(0, 1)), nullptr);
    EXPECT_EQ(state->findBlock(position::fromBlock(0, 2)), nullptr);
    EXPECT_EQ(state->findBlock(position::fromBlock(1, 7)), nullptr);
    EXPECT_EQ(state->findBlock(position::fromBlock(2, 0))->position, position::fromBlock(2, 0));
}

// The block flags and masks of one slice do not carry into the next.
TEST_F(SliceStateTest, SetupClearsTheBlocksOfTheLastSlice) {
    state->setup(allColumns(), 64, 64);
    SliceBlock* block = state->findBlock(position::fromBlock(3, 5));
    block->coded = block->bg_nomask = block->complete = true;
    block->bg_mask.fill(0x5A);
    state->setup(allColumns(), 64, 64);
    block = state->findBlock(position::fromBlock(3, 5));
    EXPECT_FALSE(block->coded);
    EXPECT_FALSE(block->bg_nomask);
    EXPECT_FALSE(block->complete);
    EXPECT_EQ(block->bg_mask, (std::array<uint8_t, 8>{}));
}

TEST_F(SliceStateTest, ColumnAfterAGapLinksToTheSentinel) {
    ColumnMask mask;
    mask.set(0).set(2).set(3);
    state->setup(mask, 128, 64);
    EXPECT_EQ(state->columnCount(), 3u);
    EXPECT_EQ(state->column(1).position, 2u << 11);
    for (uint32_t row = 0; row < 8; ++row) {
        EXPECT_EQ(state->column(1).blocks[row * 2].left, state->sentinel());
        EXPECT_EQ(state->column(2).blocks[row * 2].left,
                  &state->column(1).blocks[16 + row * 2 + 1]);
    }
    EXPECT_EQ(state->findColumn(1u << 11), nullptr);
    EXPECT_EQ(state->findBlock(position::fromBlock(4, 0)), nullptr);
    const SliceBlock* s = state->sentinel();
    EXPECT_EQ(s->position, position::kSentinel);
    EXPECT_EQ(s->left, s);
    EXPECT_EQ(s->up, s);
}

TEST_F(SliceStateTest, MacroblocksPointAtTheirBlocksAndTheWorkPixels) {
    state->setup(allColumns(), 32, 64);
    SliceColumn& c = state->column(0);
    SliceMacroblock& mb = c.mbs[5];  // macroblock column 1, row 1
    EXPECT_EQ(mb.position, position::fromMacroblock(1, 1));
    EXPECT_EQ(mb.blocks[0].position, mb.position);
    EXPECT_EQ(mb.blocks[1].position, mb.position + 64);
    EXPECT_EQ(mb.blocks[2].position, mb.position + 128);
    EXPECT_EQ(mb.blocks[3].position, mb.position + 192);
    EXPECT_EQ(mb.pixels, state->work_pixels.data());
    EXPECT_EQ(mb.blocks[3].pixels, state->work_pixels.data() + 8 * 16 + 8);
    EXPECT_EQ(mb.blocks[0].up, &c.blocks[16 + 2 * 1]);  // lower-left block of the row above
}

TEST_F(SliceStateTest, SetupEmptiesTheWorkLists) {
    state->setup(allColumns(), 32, 64);
    state->bg_list.push_back(&state->column(0).blocks[0]);
    state->bg_exception_list.push_back(7);
    state->setup(allColumns(), 32, 64);
    EXPECT_TRUE(state->bg_list.empty());
    EXPECT_TRUE(state->bg_exception_list.empty());
}

TEST_F(SliceStateTest, PixelCopies) {
    std::vector<uint32_t> src(256), dst(256, 0);
    for (uint32_t i = 0; i < 256; ++i) src[i] = i;
    state->copyBlock(src.data() + 8, dst.data() + 8);
    EXPECT_EQ(dst[8], 8u);
    EXPECT_EQ(dst[7 * 16 + 15], 7u * 16 + 15);
    EXPECT_EQ(dst[7], 0u);
    EXPECT_EQ(dst[8 * 16 + 8], 0u);
    std::vector<uint32_t> row(8, 0);
    state->copyMaskedRow(src.data(), row.data(), 0x05);
    EXPECT_EQ(row, (std::vector<uint32_t>{0, 0, 2, 0, 0, 0, 0, 0}));
    state->copyMaskedRow(src.data() + 8, row.data(), 0xFF);
    EXPECT_EQ(row, (std::vector<uint32_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    state->copyMaskedRow(src.data() + 16, row.data(), 0x7F);  // all but the last pixel
    EXPECT_EQ(row, (std::vector<uint32_t>{16, 17, 18, 19, 20, 21, 22, 15}));
}

}  // namespace
}  // namespace vorna::imaging::tile
