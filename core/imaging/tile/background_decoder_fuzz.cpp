// libFuzzer target: the background decoders, generic and vector, over the blocks of a 64x64
// slice in slice order, with the blocks' flags and explicit pixel modes from the input and
// new colours read by the cached colour decoder from the rest of it. The uniform fills
// depend on the modes earlier blocks left, which whole-slice inputs rarely vary. Input: a
// block count, then per block (slice order) a byte of flags (bit 0 background, bit 1 no mask,
// bits 2-7 the number of explicit modes) and a byte per explicit mode (position in the block
// in bits 0-5, mode in bits 6-7); then the colour sub-stream. The modes of a decoded block
// must stay predictable: 0, 1 or 2.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/imaging/tile/background_decoder.h"
#include "core/imaging/tile/decode_error.h"

namespace {

using namespace vorna::imaging::tile;

constexpr uint32_t kSide = 64;

struct BlockInput {
    uint8_t flags = 0;
    std::vector<uint64_t> exceptions;
};

// Reads the block records; returns where the colour sub-stream starts.
size_t readBlocks(const uint8_t* data, size_t size, SliceState& state,
                  std::vector<SliceBlock*>& order, std::vector<BlockInput>& blocks) {
    for (uint32_t c = 0; c < state.columnCount(); ++c) {
        SliceColumn& column = state.column(c);
        for (uint32_t k = 0; k < column.block_count; ++k) order.push_back(&column.blocks[k]);
    }
    size_t at = 1;
    const size_t count = std::min<size_t>(data[0], order.size());
    for (size_t b = 0; b < count && at < size; ++b) {
        BlockInput in;
        in.flags = data[at++];
        const uint32_t modes = in.flags >> 2;
        for (uint32_t m = 0; m < modes && at < size; ++m, ++at) {
            in.exceptions.push_back(static_cast<uint64_t>(data[at] >> 6) << 32 |
                                    (order[b]->position + (data[at] & 63)));
        }
        // The mask decoder lists a block's pixels once each, in raster order.
        std::sort(in.exceptions.begin(), in.exceptions.end(), [](uint64_t left, uint64_t right) {
            return static_cast<uint32_t>(left) < static_cast<uint32_t>(right);
        });
        blocks.push_back(std::move(in));
    }
    return at;
}

void checkModes(const BackgroundDecoder& d) {
    for (uint32_t i = 0; i < 16; ++i) {
        if (d.aboveMode(i) > 2) std::abort();
    }
    for (uint32_t r = 0; r < 64; ++r) {
        if (d.leftMode(r) > 2) std::abort();
    }
    if (d.cornerMode(0) > 2 || d.cornerMode(1) > 2) std::abort();
}

void run(BackgroundDecoder& d, const uint8_t* data, size_t size) {
    auto state = std::make_unique<SliceState>();
    state->setup(ColumnMask().set(0).set(1), kSide, kSide);
    std::vector<SliceBlock*> order;
    std::vector<BlockInput> blocks;
    const size_t colours_at = readBlocks(data, size, *state, order, blocks);
    // The colour bytes at the end of their own allocation, with the byte the reader may
    // look at past them.
    const size_t n = size - colours_at;
    auto bytes = std::make_unique<uint8_t[]>(n + 1);
    std::copy_n(data + colours_at, n, bytes.get());
    BitReader reader;
    if (n > 0) reader.append(static_cast<uint32_t>(n * 8), bytes.get());
    RasterCursor cursor;
    d.setColourDecoder(std::make_unique<CachedColourDecoder>());
    d.bind(&reader, &cursor, state.get());
    for (const BlockInput& in : blocks) {
        for (const uint64_t e : in.exceptions) state->bg_exception_list.push_back(e);
    }
    try {
        for (size_t b = 0; b < blocks.size(); ++b) {
            SliceBlock& block = *order[b];
            block.bg = (blocks[b].flags & 1) != 0;
            block.bg_nomask = (blocks[b].flags & 2) != 0;
            if (!block.bg) continue;
            d.decodeBlock(block);
            checkModes(d);
        }
    } catch (const DecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    BackgroundDecoder generic(false);
    run(generic, data, size);
    BackgroundDecoderSse2 vector;
    run(vector, data, size);
    return 0;
}
