// The block-flag decoder: decides per 8x8 block of the slice what it carries (nothing, a
// copy, background, colour-coded or transform-coded pixels, and which masks follow), puts
// the blocks on the mask lists and sums the flags up per macroblock. The flags are
// arithmetic-coded on sub-stream 1, each flag with contexts chosen by the same flag of the
// block's left, upper and upper-left neighbours; sub-stream 0 names the ranges of blocks
// (sub-contexts) that carry flags, and the chunk markers end the arithmetic sections.
#pragma once

#include <cstdint>

#include "core/imaging/tile/arith_decoder.h"
#include "core/imaging/tile/entropy_settings.h"
#include "core/imaging/tile/slice_context.h"
#include "core/imaging/tile/slice_state.h"

namespace vorna::imaging::tile {

// The nine decoded flags by their context group.
enum class BlockFlag : uint32_t {
    Coded = 0,
    Copy = 1,
    Bg = 2,
    Ls = 3,
    Alt = 4,
    Ly = 5,
    BgNoMask = 6,
    LsSingle = 7,
    LyFull = 8,
};
inline constexpr uint32_t kBlockFlagCount = 9;

// The block's byte of a flag.
bool& blockFlag(SliceBlock& block, BlockFlag flag);
bool blockFlag(const SliceBlock& block, BlockFlag flag);

// The decoding order of a block's flags: `next` decodes one flag and returns it.
template <class Next>
void walkBlockFlags(const SliceBlock& block, Next&& next) {
    if (!next(BlockFlag::Coded)) return;
    if (next(BlockFlag::Copy)) return;
    next(BlockFlag::Bg);
    next(BlockFlag::Ls);
    next(BlockFlag::Ly);
    next(BlockFlag::Alt);
    if (block.bg) next(BlockFlag::BgNoMask);
    if (block.ls) next(BlockFlag::LsSingle);
    if (block.ly) next(BlockFlag::LyFull);
}

// The neighbours whose flags choose a block's contexts.
struct FlagNeighbours {
    const SliceBlock* left;
    const SliceBlock* up;      // upper neighbour, or (block row 0) the second-left block
    const SliceBlock* corner;  // upper-left (unused in block row 0)
    bool top_row;
};
FlagNeighbours flagNeighbours(SliceState& state, const SliceBlock& block);
// The context of a flag: an index into the neighbour set, or into the top-row set.
uint32_t flagContext(const FlagNeighbours& n, BlockFlag flag);

class BlockFlagDecoder {
public:
    static constexpr uint32_t kNeighbourContexts = 72;
    static constexpr uint32_t kTopRowContexts = 36;

    explicit BlockFlagDecoder(const EntropySettings& settings) : settings_(settings) {}

    void bindStreams(BitReader* header, BitReader* flags, SliceState* state);
    // Once per slice; malformed data leaves through DecodeError.
    void decode(const SliceContext& context, uint32_t marker_count, const ChunkMarker* markers);

    ContextSet<kNeighbourContexts>& neighbourContexts() { return neighbour_; }
    ContextSet<kTopRowContexts>& topRowContexts() { return top_row_; }
    ArithDecoder& engine() { return engine_; }

private:
    void updateSubContext(bool first);
    void readRawFlags(SliceBlock& block);
    void decodeSectionBlock(SliceBlock& block);
    void decodeBlock(SliceBlock& block);
    void updateMaskLists(SliceBlock& block);
    void macroblockPass(SliceColumn& column);
    void checkEdgeBlock(const SliceBlock& b) const;
    void sumMacroblock(SliceMacroblock& mb);

    const EntropySettings& settings_;
    const SliceContext* context_ = nullptr;
    ArithDecoder engine_;
    ContextSet<kNeighbourContexts> neighbour_;
    ContextSet<kTopRowContexts> top_row_;
    uint32_t start_col_ = 0;
    uint32_t start_row_ = 0;
    uint32_t end_col_ = 0;
    uint32_t end_row_ = 0;
    uint32_t range_start_ = 0;
    uint32_t range_end_ = 0;
    uint32_t current_ = 0;
    bool done_ = false;
    // The chunk markers of the slice, and the position of the next one.
    const ChunkMarker* markers_ = nullptr;
    uint32_t marker_count_ = 0;
    uint32_t marker_index_ = 0;
    uint32_t next_marker_ = 0;
    BitReader* header_ = nullptr;
    BitReader* flags_ = nullptr;
    SliceState* state_ = nullptr;
};

}  // namespace vorna::imaging::tile
