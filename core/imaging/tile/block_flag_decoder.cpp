#include "core/imaging/tile/block_flag_decoder.h"

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"

namespace vorna::imaging::tile {

namespace {

constexpr bool SliceBlock::*kFlagMembers[kBlockFlagCount] = {
    &SliceBlock::coded,     &SliceBlock::copy,      &SliceBlock::bg,
    &SliceBlock::ls,        &SliceBlock::alt,       &SliceBlock::ly,
    &SliceBlock::bg_nomask, &SliceBlock::ls_single, &SliceBlock::ly_full,
};

uint32_t markerPosition(const ChunkMarker& m) {
    return position::fromBlock(m.block_column, m.block_row);
}

constexpr uint32_t kDecimationAllowsLayers = ctx_flag::kDecimation;  // bit 0x2000

}  // namespace

bool& blockFlag(SliceBlock& block, BlockFlag flag) {
    return block.*kFlagMembers[static_cast<uint32_t>(flag)];
}

bool blockFlag(const SliceBlock& block, BlockFlag flag) {
    return block.*kFlagMembers[static_cast<uint32_t>(flag)];
}

FlagNeighbours flagNeighbours(SliceState& state, const SliceBlock& block) {
    const SliceBlock* left = block.left;
    if (position::blockY(block.position) != 0) {
        return {left, block.up, left->up, false};
    }
    const uint32_t bx = position::blockX(block.position);
    const SliceBlock* second = state.sentinel();
    if (bx % 2 == 1) {
        second = left->left;
    } else if (bx > 0) {
        const SliceBlock* found = state.findBlock(position::fromBlock(bx - 1, 1));
        if (found != nullptr) second = found;
    }
    return {left, second, state.sentinel(), true};
}

uint32_t flagContext(const FlagNeighbours& n, BlockFlag flag) {
    const uint32_t g = static_cast<uint32_t>(flag);
    const uint32_t l = blockFlag(*n.left, flag) ? 1 : 0;
    const uint32_t a = blockFlag(*n.up, flag) ? 1 : 0;
    if (n.top_row) return 4 * g + l + 2 * a;
    const uint32_t c = blockFlag(*n.corner, flag) ? 1 : 0;
    return 8 * g + l + 2 * a + 4 * c;
}

void BlockFlagDecoder::bindStreams(BitReader* header, BitReader* flags, SliceState* state) {
    header_ = header;
    flags_ = flags;
    state_ = state;
    engine_.setReader(flags);
}

void BlockFlagDecoder::updateSubContext(bool first) {
    if (header_->remainingBits() < 24) {
        done_ = true;
        return;
    }
    start_row_ = header_->read(3);
    start_col_ = header_->read(9);
    end_row_ = header_->read(3);
    end_col_ = header_->read(9);
    const uint32_t start = position::fromBlock(start_col_, start_row_);
    if (!first && start <= range_end_)
        raiseDecodeError(where::kSubContext, check::kSubContextOrder);
    range_start_ = start;
    range_end_ = position::fromBlock(end_col_, end_row_);
    if (range_start_ > range_end_ || start_row_ >= state_->blockRows() ||
        end_row_ >= state_->blockRows() || end_col_ >= state_->blockCols()) {
        raiseDecodeError(where::kSubContext, check::kSubContextRange);
    }
    for (uint32_t c = start_col_ / 4; c <= end_col_ / 4; ++c) {
        if (c >= 128 || !state_->activeColumns()[c]) {
            raiseDecodeError(where::kSubContext, check::kSubContextColumn);
        }
    }
    done_ = false;
}

void BlockFlagDecoder::decode(const SliceContext& context, uint32_t marker_count,
                              const ChunkMarker* markers) {
    context_ = &context;
    start_col_ = start_row_ = end_col_ = end_row_ = 0;
    range_start_ = range_end_ = current_ = 0;
    done_ = false;
    if (marker_count == 0) {
        updateSubContext(true);
        if (done_) return;  // no arithmetic sections: no block flags
        raiseDecodeError(where::kBlockFlags, check::kSubContextWithoutMarkers);
    }
    engine_.clearStarted();
    markers_ = markers;
    marker_count_ = marker_count;
    marker_index_ = 0;
    next_marker_ = markerPosition(markers[0]);
    if (settings_.ctx_ordr_raw == 0 && settings_.ctx_ordr_keep == 0) {
        const auto initial = static_cast<uint8_t>(settings_.ctx_ordr_init_state & 0xFF);
        neighbour_.init(initial, settings_.ctx_ordr_init_mps != 0);
        top_row_.init(initial, settings_.ctx_ordr_init_mps != 0);
    }
    updateSubContext(true);
    if (done_) raiseDecodeError(where::kBlockFlags, check::kNoFirstSubContext);

    for (uint32_t ci = 0; ci < state_->columnCount(); ++ci) {
        SliceColumn& column = state_->column(ci);
        for (uint32_t k = 0; k < column.block_count; ++k) {
            SliceBlock& block = column.blocks[k];
            current_ = block.position;
            if (current_ < range_start_ || current_ > range_end_) continue;
            if (settings_.ctx_ordr_raw != 0) {
                readRawFlags(block);
            } else {
                decodeSectionBlock(block);
            }
            updateMaskLists(block);
            if (current_ == range_end_) {
                updateSubContext(false);
                if (done_) break;
            }
        }
        macroblockPass(column);
    }
}

// Raw flags: one bit a flag, straight from the flag stream.
void BlockFlagDecoder::readRawFlags(SliceBlock& block) {
    if (flags_->remainingBits() == 0)
        raiseDecodeError(where::kBlockFlags, check::kRawFlagsDepleted);
    walkBlockFlags(block, [&](BlockFlag f) { return blockFlag(block, f) = flags_->read(1) != 0; });
}

// An arithmetic-coded block; the block a chunk marker names ends its section.
void BlockFlagDecoder::decodeSectionBlock(SliceBlock& block) {
    engine_.start();
    decodeBlock(block);
    if (current_ == next_marker_) {
        engine_.finish();
        if (++marker_index_ < marker_count_) next_marker_ = markerPosition(markers_[marker_index_]);
    } else if (current_ > next_marker_) {
        raiseDecodeError(where::kBlockFlags, check::kBlockPastMarker);
    }
}

void BlockFlagDecoder::decodeBlock(SliceBlock& block) {
    const FlagNeighbours n = flagNeighbours(*state_, block);
    walkBlockFlags(block, [&](BlockFlag f) {
        const uint32_t c = flagContext(n, f);
        const uint32_t bin = n.top_row
                                 ? engine_.decodeDecision(top_row_.state[c], top_row_.mps[c])
                                 : engine_.decodeDecision(neighbour_.state[c], neighbour_.mps[c]);
        return blockFlag(block, f) = bin != 0;
    });
}

void BlockFlagDecoder::updateMaskLists(SliceBlock& block) {
    if (!block.coded) return;
    if (block.copy) {
        if (!context_->has_offsets && state_->inside(block.position)) {
            raiseDecodeError(where::kMaskLists, check::kCopyWithoutOffsets);
        }
        return;
    }
    const uint32_t mode = context_->content_mode;
    const bool ls_implied = mode == 0 && block.alt;
    const bool ly_implied = mode != 0 && block.alt;
    const bool bg_barred = mode == 3 && block.bg;
    const bool ls_barred = mode >= 2 && block.ls;
    if ((context_->ctx_flags & kDecimationAllowsLayers) == 0 && (bg_barred || ls_barred)) {
        raiseDecodeError(where::kMaskLists, check::kLayerBarred);
    }
    if (block.ly && ly_implied) raiseDecodeError(where::kMaskLists, check::kLayerAndImpliedLayer);
    if (block.bg && !block.bg_nomask) state_->bg_list.push_back(&block);
    if (block.ls || ls_implied) {
        block.ls_implied = ls_implied;
        state_->ls_list.push_back(&block);
    }
    if ((block.ly && !block.ly_full) || ly_implied) {
        block.ly_implied = ly_implied;
        state_->ly_list.push_back(&block);
    }
}

void BlockFlagDecoder::macroblockPass(SliceColumn& column) {
    for (uint32_t mi = 0; mi < column.mb_count; ++mi) sumMacroblock(column.mbs[mi]);
}

// A coded block of an edge macroblock, unless a copy, lies inside the slice.
void BlockFlagDecoder::checkEdgeBlock(const SliceBlock& b) const {
    if (position::pixelX(b.position) >= state_->width()) {
        raiseDecodeError(where::kBlockFlags, check::kEdgeBlockRightOfSlice);
    }
    if (position::pixelY(b.position) >= state_->height()) {
        raiseDecodeError(where::kBlockFlags, check::kEdgeBlockBelowSlice);
    }
}

// The macroblock's masks of present, copied and fully layered blocks, and its implied layer.
void BlockFlagDecoder::sumMacroblock(SliceMacroblock& mb) {
    // The full-layer mask once the layers are mixed (an edge or a partly layered block): no
    // block bit is added after it, so it never reads as all blocks full.
    constexpr uint8_t kLayersMixed = 16;
    bool last_layer = false;
    bool last_implied = false;
    for (uint32_t q = 0; q < 4; ++q) {
        SliceBlock& b = mb.blocks[q];
        if (!b.coded) continue;
        if (mb.edge != 0 && !b.copy) checkEdgeBlock(b);
        const auto bit = static_cast<uint8_t>(1u << q);
        mb.present_mask |= bit;
        if (b.copy && state_->inside(b.position)) mb.copy_mask |= bit;
        if (b.ly_full) {
            if (mb.edge != 0) {
                mb.ly_full_mask = kLayersMixed;
            } else if (mb.ly_full_mask != kLayersMixed) {
                mb.ly_full_mask |= bit;
            }
            b.ly_mask.fill(0xFF);
            last_layer = true;
        } else if (b.ly || b.ly_implied) {
            mb.ly_full_mask = kLayersMixed;
            last_layer = b.ly;
            last_implied = b.ly_implied;
        }
    }
    if (last_layer && last_implied) {
        raiseDecodeError(where::kBlockFlags, check::kImpliedAndExplicitLayer);
    }
    mb.implied_ly = last_implied ? 1 : 0;
}

}  // namespace vorna::imaging::tile
