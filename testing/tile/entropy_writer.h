// The writing side of a slice's entropy stage for tests: block flags with their
// sub-context headers and chunk markers, the background exceptions, and the colour-layer
// and transform-layer masks, arithmetic-coded with contexts chosen the way the decoder
// chooses them, worked out here from a grid of blocks rather than from the decoder's
// records. The slice carries every 32-pixel column.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "testing/tile/bit_writer.h"
#include "testing/tile/slice_writer.h"

namespace vorna::testing::tile {

struct TestBlock {
    bool coded = false;
    bool copy = false;
    bool bg = false;
    bool ls = false;
    bool ly = false;
    bool alt = false;
    bool bg_nomask = false;
    bool ls_single = false;
    bool ly_full = false;
    std::array<uint8_t, 8> ls_mask{};  // bit j of row i: pixel (i, j)
    std::array<uint8_t, 8> ly_mask{};
    std::array<int8_t, 64> bg_code = filledCodes();  // -1: the mode is predicted

    static std::array<int8_t, 64> filledCodes() {
        std::array<int8_t, 64> codes;
        codes.fill(-1);
        return codes;
    }
};

struct BlockRange {
    uint32_t start_col, start_row, end_col, end_row;
};

class EntropySliceWriter {
public:
    EntropySliceWriter(uint32_t width, uint32_t height);

    uint32_t blockCols() const { return block_cols_; }
    uint32_t blockRows() const { return block_rows_; }
    TestBlock& block(uint32_t bx, uint32_t by) { return blocks_[by * block_cols_ + bx]; }
    const TestBlock& block(uint32_t bx, uint32_t by) const {
        return blocks_[by * block_cols_ + bx];
    }
    // The packed position of block (bx, by).
    static uint32_t position(uint32_t bx, uint32_t by);

    // Ranges of blocks that carry flags (default: the whole slice), in order.
    std::vector<BlockRange> ranges;
    // Blocks that end an arithmetic section (default: the last block of the last range).
    std::vector<std::array<uint32_t, 2>> markers;
    uint32_t content_mode = 0;
    uint32_t ls_mask_model = 3;
    uint32_t ls_implied_mask_model = 3;
    uint32_t ly_mask_model = 3;
    uint8_t initial_state = 0;  // of every context
    uint8_t initial_mps = 0;

    // Appends the sub-context headers to `header` (sub-stream 0 after the context header)
    // and writes sub-streams 1-4 into the slice.
    void write(BitWriter& header, SliceMuxer& slice) const;

    // The block positions in slice order.
    std::vector<std::array<uint32_t, 2>> sliceOrder() const;
    // The blocks as coded: flags that are not coded read as 0, blocks outside the ranges
    // carry none, and a block full of transform pixels has a full mask.
    std::vector<TestBlock> codedGrid() const;

private:
    struct Section {
        BitWriter bits;
        bool marked = false;
        uint16_t marker_col = 0;
        uint8_t marker_row = 0;
    };
    using Sections = std::vector<Section>;

    bool inRange(uint32_t bx, uint32_t by) const;
    std::vector<std::array<uint32_t, 2>> markerList() const;
    Sections flagSections(const std::vector<TestBlock>& grid) const;
    // The mask sections of one list; kind 0 background, 1 colour layer, 2 transform layer.
    Sections maskSections(const std::vector<TestBlock>& grid, uint32_t kind) const;
    static void mux(SliceMuxer& slice, uint32_t stream, const Sections& sections);

    uint32_t block_cols_;
    uint32_t block_rows_;
    std::vector<TestBlock> blocks_;
};

}  // namespace vorna::testing::tile
