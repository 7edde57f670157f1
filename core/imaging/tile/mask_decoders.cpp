#include "core/imaging/tile/mask_decoders.h"

#include <algorithm>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"

namespace vorna::imaging::tile {

namespace {

constexpr std::array<uint8_t, 8> kNoMask{};

const uint8_t* maskOrZero(const SliceBlock* block, bool same_kind,
                          const std::array<uint8_t, 8> SliceBlock::*mask) {
    return same_kind ? (block->*mask).data() : kNoMask.data();
}

}  // namespace

MaskTemplate maskTemplate(uint32_t model) {
    static constexpr MaskTemplate kTemplates[4] = {{2, 2}, {26, 3}, {91, 3}, {127, 3}};
    return kTemplates[model & 3];
}

void MaskDecoder::bindStreams(BitReader* reader, SliceState* state) {
    reader_ = reader;
    state_ = state;
    engine_.setReader(reader);
}

void MaskDecoder::decode(const SliceContext& context, uint32_t marker_count,
                         const ChunkMarker* markers, std::deque<SliceBlock*>& list) {
    context_ = &context;
    if (list.empty()) return;
    if (marker_count == 0) raiseDecodeError(where::kMaskDecode, check::kMaskListWithoutMarkers);
    engine_.clearStarted();
    initContexts();
    auto marker = [markers](uint32_t i) {
        return position::fromBlock(markers[i].block_column, markers[i].block_row);
    };
    uint32_t next_marker = marker(0);
    uint32_t i = 0;
    while (!list.empty()) {
        SliceBlock& block = *list.front();
        list.pop_front();
        if (block.position > next_marker) {
            engine_.finish();
            while (block.position > next_marker && i + 1 < marker_count) next_marker = marker(++i);
            if (block.position > next_marker) {
                raiseDecodeError(where::kMaskDecode, check::kMaskBlockPastMarkers);
            }
        }
        decodeBlock(block);
    }
    engine_.finish();
}

// A row's eight bits come in one read; its first bit, column 0, is the lowest of the row.
void MaskDecoder::readRawMask(std::array<uint8_t, 8>& out) {
    for (uint8_t& row : out) {
        const uint32_t bits = reader_->read(8);
        uint32_t columns = 0;
        for (uint32_t x = 0; x < 8; ++x) columns |= (bits >> (7 - x) & 1) << x;
        row = static_cast<uint8_t>(columns);
    }
}

void MaskDecoder::decodePixelMask(SliceBlock& block, const uint8_t* left, const uint8_t* up,
                                  const uint8_t* corner, std::array<uint8_t, 8>& out) {
    uint32_t above = static_cast<uint32_t>(up[7]) << 2 | corner[7] >> 6;
    uint32_t above2 = static_cast<uint32_t>(up[6]) << 1 | corner[6] >> 7;
    engine_.start();
    const uint32_t row_base = 128 * bank_;
    const uint32_t first_base = 4 * bank_;
    const bool band_top = position::pixelY(block.position) == 0;
    for (uint32_t r = 0; r < 8; ++r) {
        uint32_t cur = left[r] >> 6;
        uint8_t row = 0;
        for (uint32_t x = 0; x < 8; ++x) {
            uint32_t bin;
            if (band_top && r == 0) {
                const uint32_t c = first_base + ((cur >> x) & first_row_template_);
                bin = engine_.decodeDecision(first_row_.state[c], first_row_.mps[c]);
            } else {
                const uint32_t index = ((((above >> x) << 2) & 0x1C) | ((cur >> x) & 3) |
                                        (((above2 >> x) << 5) & 0x60)) &
                                       row_template_;
                const uint32_t c = row_base + index;
                bin = engine_.decodeDecision(row_.state[c], row_.mps[c]);
            }
            if (bin != 0) {
                row |= static_cast<uint8_t>(1u << x);
                cur |= 1u << (x + 2);
            }
        }
        out[r] = row;
        above2 = above >> 1;
        above = cur;
    }
}

void BackgroundMaskDecoder::initContexts() {
    if (settings_.bmask_raw != 0 || settings_.bmask_keep != 0) return;
    const auto state = static_cast<uint8_t>(settings_.bmask_init_state & 0xFF);
    for (uint32_t c = 0; c < 4; ++c) {
        first_row_.state[c] = state;
        first_row_.mps[c] = settings_.bmask_init_mps != 0 ? 1 : 0;
    }
    bank_ = 0;
}

void BackgroundMaskDecoder::decodeBlock(SliceBlock& block) {
    std::array<uint32_t, 64> queued;
    uint32_t count = 0;
    const bool raw = settings_.bmask_raw != 0;
    uint64_t raw_bits = 0;  // the 64 plain bits, pixel 0 highest
    if (raw) {
        raw_bits = static_cast<uint64_t>(reader_->read(32)) << 32;
        raw_bits |= reader_->read(32);
    }
    for (uint32_t p = 0; p < 64; ++p) {
        uint32_t bin;
        if (raw) {
            bin = static_cast<uint32_t>(raw_bits >> (63 - p) & 1);
        } else {
            engine_.start();
            bin = engine_.decodeDecision(first_row_.state[bank_], first_row_.mps[bank_]);
            bank_ = bin;
        }
        if (bin == 0) queued[count++] = block.position + 8 * (p / 8) + p % 8;
    }
    for (uint32_t k = 0; k < count; ++k) {
        uint64_t code;
        if (raw) {
            code = reader_->read(2);
        } else {
            const uint32_t low = engine_.decodeDecision(first_row_.state[2], first_row_.mps[2]);
            const uint32_t high = engine_.decodeDecision(first_row_.state[2], first_row_.mps[2]);
            code = high << 1 | low;
        }
        state_->bg_exception_list.push_back(code << 32 | queued[k]);
    }
}

void ColourMaskDecoder::initContexts() {
    if (settings_.lsmask_raw != 0 || settings_.mask_keep != 0) return;
    const auto state = static_cast<uint8_t>(settings_.lsmask_init_state & 0xFF);
    row_.init(state, settings_.lsmask_init_mps != 0);
    first_row_.init(state, settings_.lsmask_init_mps != 0);
}

void ColourMaskDecoder::decodeBlock(SliceBlock& block) {
    if (settings_.lsmask_raw != 0) {
        readRawMask(block.ls_mask);
        return;
    }
    // A block that is both counts as a colour block.
    const bool implied = !block.ls && block.ls_implied;
    const auto kind = implied ? &SliceBlock::ls_implied : &SliceBlock::ls;
    const SliceBlock* left = block.left;
    const SliceBlock* up = block.up;
    const SliceBlock* corner = left->up;
    const MaskTemplate t =
        maskTemplate(implied ? context_->ls_implied_mask_model : context_->ls_mask_model);
    bank_ = implied ? 1 : 0;
    row_template_ = t.row;
    first_row_template_ = t.first_row;
    decodePixelMask(block, maskOrZero(left, left->*kind, &SliceBlock::ls_mask),
                    maskOrZero(up, up->*kind, &SliceBlock::ls_mask),
                    maskOrZero(corner, corner->*kind, &SliceBlock::ls_mask), block.ls_mask);
}

void LayerMaskDecoder::initContexts() {
    if (settings_.lymask_raw != 0 || settings_.mask_keep != 0) return;
    const auto state = static_cast<uint8_t>(settings_.lymask_init_state & 0xFF);
    row_.init(state, settings_.lymask_init_mps != 0);
    first_row_.init(state, settings_.lymask_init_mps != 0);
    bank_ = 0;
    const MaskTemplate t = maskTemplate(context_->ly_mask_model);
    row_template_ = t.row;
    first_row_template_ = t.first_row;
}

void LayerMaskDecoder::decodeBlock(SliceBlock& block) {
    if (settings_.lymask_raw != 0) {
        readRawMask(block.ly_mask);
    } else {
        auto layered = [](const SliceBlock* b) { return b->ly || b->ly_implied; };
        const SliceBlock* left = block.left;
        const SliceBlock* up = block.up;
        const SliceBlock* corner = left->up;
        decodePixelMask(block, maskOrZero(left, layered(left), &SliceBlock::ly_mask),
                        maskOrZero(up, layered(up), &SliceBlock::ly_mask),
                        maskOrZero(corner, layered(corner), &SliceBlock::ly_mask), block.ly_mask);
    }
    block.ly_mask_full = std::all_of(block.ly_mask.begin(), block.ly_mask.end(),
                                     [](uint8_t row) { return row == 0xFF; });
}

}  // namespace vorna::imaging::tile
