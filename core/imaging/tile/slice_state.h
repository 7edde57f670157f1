// The geometry of the slice being decoded: one record per 32-pixel column present in the
// slice, one per 16x16 macroblock and one per 8x8 block, with each block linked to its left
// and upper neighbours, and the work lists through which the block-flag decoder hands blocks
// to the mask decoders. Rebuilt for every slice.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "core/imaging/tile/block_position.h"
#include "core/imaging/tile/slice_context.h"

namespace vorna::imaging::tile {

struct SliceBlock {
    uint32_t position = 0;
    SliceBlock* left = nullptr;
    SliceBlock* up = nullptr;
    uint32_t* pixels = nullptr;  // its 8x8 quadrant of the shared work pixels (stride 16)
    // Block flags, decoded by the block-flag decoder (a flag not decoded stays false).
    bool coded = false;
    bool copy = false;
    bool bg = false;
    bool ls = false;
    bool ly = false;
    bool alt = false;
    bool bg_nomask = false;
    bool ls_single = false;
    bool ly_full = false;
    // Set when the block joins a mask list because of `alt`.
    bool ls_implied = false;
    bool ly_implied = false;
    bool complete = false;  // background and colour pixels cover the block
    bool ly_mask_full = false;
    // Row masks, one byte per pixel row (top first), bit j = pixel column j.
    std::array<uint8_t, 8> bg_mask{};
    std::array<uint8_t, 8> ls_mask{};
    std::array<uint8_t, 8> ly_mask{};
};

struct SliceMacroblock {
    uint32_t position = 0;
    uint8_t changed = 0;
    uint8_t edge = 0;  // not wholly inside the slice
    uint32_t decimation_mark = 0;
    uint32_t* pixels = nullptr;
    SliceBlock* blocks = nullptr;  // upper-left, upper-right, lower-left, lower-right
    // Summaries of the four blocks (bit q = block q); 16 marks "not for every block".
    uint8_t present_mask = 0;
    uint8_t copy_mask = 0;
    uint8_t ly_full_mask = 0;
    uint8_t complete_mask = 0;
    uint8_t implied_ly = 0;
};

struct SliceColumn {
    uint32_t position = 0;
    std::array<SliceBlock, 32> blocks{};
    uint32_t block_count = 0;
    std::array<SliceMacroblock, 8> mbs{};
    uint32_t mb_count = 0;
    uint32_t pixel_width = 0;  // 32, or 1-16 for a narrow last column
};

class SliceState {
public:
    static constexpr uint32_t kMaxColumns = 128;

    SliceState();
    virtual ~SliceState() = default;
    SliceState(const SliceState&) = delete;
    SliceState& operator=(const SliceState&) = delete;

    void setup(const ColumnMask& column_mask, uint32_t width, uint32_t height);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t mbRows() const { return mb_rows_; }
    uint32_t blockRows() const { return block_rows_; }
    uint32_t blockCols() const { return block_cols_; }
    const ColumnMask& activeColumns() const { return active_columns_; }
    uint32_t columnCount() const { return column_count_; }
    SliceColumn& column(uint32_t index) { return columns_[index]; }
    const SliceBlock* sentinel() const { return &sentinel_; }
    SliceBlock* sentinel() { return &sentinel_; }

    // The look-ups give null for a position outside the slice.
    SliceColumn* findColumn(uint32_t position);
    SliceBlock* findBlock(uint32_t position);
    static SliceBlock* findBlockIn(SliceColumn& column, uint32_t position);
    SliceMacroblock* findMb(uint32_t position);
    bool inside(uint32_t position) const {
        return position::pixelX(position) < width_ && position::pixelY(position) < height_;
    }

    // Copies 8 rows of 8 pixels, one macroblock row (64 bytes) apart on both sides.
    virtual void copyBlock(const uint32_t* src, uint32_t* dst) const;
    // Copies the pixels of one 8-pixel row whose mask bits are set (bit 0 leftmost).
    virtual void copyMaskedRow(const uint32_t* src, uint32_t* dst, uint32_t mask) const;

    std::deque<SliceBlock*> bg_list;
    std::deque<SliceBlock*> ls_list;
    std::deque<SliceBlock*> ly_list;
    // Background pixels with an explicit mode: pixel position in bits 0-31, code in 32-33.
    std::deque<uint64_t> bg_exception_list;
    std::array<uint32_t, 256> work_pixels{};  // the macroblock being assembled, 16x16

private:
    void buildColumn(SliceColumn& record, uint32_t k, uint32_t w, SliceColumn* previous);

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t mb_rows_ = 0;
    uint32_t block_rows_ = 0;
    uint32_t block_cols_ = 0;
    ColumnMask active_columns_;
    uint32_t column_count_ = 0;
    std::array<SliceColumn, kMaxColumns + 1> columns_{};
    SliceBlock sentinel_;
};

}  // namespace vorna::imaging::tile
