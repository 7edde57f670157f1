#include "core/imaging/tile/slice_state.h"

#include <algorithm>
#include <cstring>

namespace vorna::imaging::tile {

namespace {

constexpr uint32_t kColumnPositionMask = 0x3F800;
constexpr uint32_t kRowStride = 16;  // pixels per row of a macroblock and of the work pixels

}  // namespace

SliceState::SliceState() {
    sentinel_.position = position::kSentinel;
    sentinel_.left = &sentinel_;
    sentinel_.up = &sentinel_;
}

void SliceState::setup(const ColumnMask& column_mask, uint32_t width, uint32_t height) {
    const uint32_t columns_total = (width + 31) / 32;
    const uint32_t n = std::min(columns_total, kMaxColumns);
    width_ = width;
    height_ = std::min(height, 64u);
    mb_rows_ = (height_ + 15) / 16;
    block_rows_ = 2 * mb_rows_;
    block_cols_ = 2 * ((width + 15) / 16);
    active_columns_.reset();
    for (uint32_t k = 0; k < n; ++k) active_columns_[k] = column_mask[k];
    column_count_ = static_cast<uint32_t>(active_columns_.count());

    for (uint32_t i = 0; i < column_count_; ++i) columns_[i] = SliceColumn{};
    uint32_t built = 0;
    for (uint32_t k = 0; k < n && built < column_count_; ++k) {
        if (!active_columns_[k]) continue;
        SliceColumn* previous = nullptr;
        if (built > 0 && k > 0 && columns_[built - 1].position == position::fromColumn(k - 1)) {
            previous = &columns_[built - 1];
        }
        buildColumn(columns_[built], k, 32, previous);
        ++built;
    }

    // A last column of 1-16 pixels has a single macroblock column.
    const uint32_t narrow = width % 32;
    if (narrow >= 1 && narrow <= 16 && columns_total <= kMaxColumns &&
        active_columns_[columns_total - 1] && column_count_ > 0) {
        SliceColumn& last = columns_[column_count_ - 1];
        const bool linked = block_rows_ > 0 && last.blocks[0].left != &sentinel_;
        SliceColumn* previous = linked ? &columns_[column_count_ - 2] : nullptr;
        last = SliceColumn{};
        buildColumn(last, columns_total - 1, narrow, previous);
    }

    bg_list.clear();
    ls_list.clear();
    ly_list.clear();
    bg_exception_list.clear();
}

void SliceState::buildColumn(SliceColumn& record, uint32_t k, uint32_t w, SliceColumn* previous) {
    const uint32_t mb_columns = (w + 15) / 16;
    record.position = position::fromColumn(k);
    record.block_count = 2 * mb_columns * block_rows_;
    record.mb_count = mb_columns * mb_rows_;
    record.pixel_width = w;
    if (block_rows_ == 0) return;

    SliceBlock* left = &sentinel_;
    if (previous != nullptr) left = &previous->blocks[previous->block_count - block_rows_ * 2 + 1];
    for (uint32_t i = 0; i < mb_columns; ++i) {
        uint32_t e = record.position + i * 1024;
        for (uint32_t j = 0; j < block_rows_; ++j, e += 128) {
            const uint32_t b = (i * block_rows_ + j) * 2;
            SliceBlock& l = record.blocks[b];
            SliceBlock& r = record.blocks[b + 1];
            uint32_t* quadrant_row = work_pixels.data() + 8 * (j & 1) * kRowStride;
            if (j % 2 == 0) {
                SliceMacroblock& mb = record.mbs[i * mb_rows_ + j / 2];
                mb.position = e;
                const bool right_out = position::pixelX(e) + 15 >= width_;
                const bool bottom_out = position::pixelY(e) + 15 >= height_;
                mb.edge = right_out || bottom_out ? 1 : 0;
                mb.pixels = work_pixels.data();
                mb.blocks = &l;
            }
            l.position = e;
            l.left = left;
            l.up = j == 0 ? &sentinel_ : &record.blocks[b - 2];
            l.pixels = quadrant_row;
            r.position = e + 64;
            r.left = &l;
            r.up = j == 0 ? &sentinel_ : &record.blocks[b - 1];
            r.pixels = quadrant_row + 8;
            if (left != &sentinel_) left += 2;
        }
        left = &record.blocks[i * block_rows_ * 2 + 1];
    }
}

SliceColumn* SliceState::findColumn(uint32_t position) {
    const uint32_t wanted = position & kColumnPositionMask;
    auto* begin = columns_.data();
    auto* end = begin + column_count_;
    auto* found = std::lower_bound(begin, end, wanted,
                                   [](const SliceColumn& c, uint32_t p) { return c.position < p; });
    return found != end && found->position == wanted ? found : nullptr;
}

SliceBlock* SliceState::findBlockIn(SliceColumn& column, uint32_t position) {
    if (column.block_count == 32) return &column.blocks[position >> 6 & 0x1F];
    auto* begin = column.blocks.data();
    auto* end = begin + column.block_count;
    auto* found = std::lower_bound(begin, end, position,
                                   [](const SliceBlock& b, uint32_t p) { return b.position < p; });
    return found != end && found->position == position ? found : nullptr;
}

SliceBlock* SliceState::findBlock(uint32_t position) {
    SliceColumn* column = findColumn(position);
    return column == nullptr ? nullptr : findBlockIn(*column, position);
}

// Index c is mb_y plus 4 for the column's second macroblock column, drawn together when the
// slice has fewer than four macroblock rows. A macroblock row below the slice, or a second
// macroblock column the column lacks, has no record: without the bound the reduction wraps
// or names another macroblock.
SliceMacroblock* SliceState::findMb(uint32_t position) {
    SliceColumn* column = findColumn(position);
    if (column == nullptr || position::mbY(position) >= mb_rows_) return nullptr;
    uint32_t c = position >> 8 & 7;
    if (mb_rows_ != 4 && c > mb_rows_) c -= 4 - mb_rows_;
    return c < column->mb_count ? &column->mbs[c] : nullptr;
}

void SliceState::copyBlock(const uint32_t* src, uint32_t* dst) const {
    for (uint32_t row = 0; row < 8; ++row) {
        std::memcpy(dst + row * kRowStride, src + row * kRowStride, 8 * sizeof(uint32_t));
    }
}

void SliceState::copyMaskedRow(const uint32_t* src, uint32_t* dst, uint32_t mask) const {
    if ((mask & 0xFF) == 0xFF) {
        std::memcpy(dst, src, 8 * sizeof(uint32_t));
        return;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        if (mask >> i & 1) dst[i] = src[i];
    }
}

}  // namespace vorna::imaging::tile
