// libFuzzer target: the three mask decoders over the sub-streams and chunk markers of a
// received slice, with mask lists made from the input rather than from decoded flags.
// Input: a settings byte (bits 0-2 plain bits for the background, colour and transform
// masks, bits 3-4 the content mode), 32 block bytes for a 64x32 slice in slice order (bit 0
// background, 1 colour layer, 2 implied mask, 3 transform layer, 4 full transform), then
// the slice payload in packets of 256 bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/mask_decoders.h"
#include "core/imaging/tile/packet_manager.h"
#include "core/imaging/tile/slice_packet_list_testing.h"

namespace {

using namespace vorna::imaging::tile;

constexpr size_t kBlocks = 32;

// Lists as the block-flag decoder would make them from these flags.
void listBlocks(SliceState& state, const uint8_t* kinds, uint32_t mode) {
    uint32_t k = 0;
    for (uint32_t ci = 0; ci < state.columnCount(); ++ci) {
        SliceColumn& column = state.column(ci);
        for (uint32_t b = 0; b < column.block_count && k < kBlocks; ++b, ++k) {
            SliceBlock& block = column.blocks[b];
            const uint8_t kind = kinds[k];
            block.coded = kind != 0;
            block.bg = kind & 1;
            block.ls = kind & 2;
            block.alt = kind & 4;
            block.ly = kind & 8;
            block.ly_full = block.ly && (kind & 16);
            block.ls_implied = mode == 0 && block.alt;
            block.ly_implied = mode != 0 && block.alt;
            if (block.ly_full) block.ly_mask.fill(0xFF);
            if (block.bg) state.bg_list.push_back(&block);
            if (block.ls || block.ls_implied) state.ls_list.push_back(&block);
            if ((block.ly && !block.ly_full) || block.ly_implied) state.ly_list.push_back(&block);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + kBlocks) return 0;
    EntropySettings entropy;
    entropy.bmask_raw = data[0] & 1;
    entropy.lsmask_raw = data[0] >> 1 & 1;
    entropy.lymask_raw = data[0] >> 2 & 1;
    const uint32_t mode = data[0] >> 3 & 3;

    DecoderSettings settings;
    testing::PacketList packets(data + 1 + kBlocks, size - 1 - kBlocks, 256, 0);
    auto manager = std::make_unique<PacketManager>(settings);
    manager->setPacketSource(&packets);
    SliceContext context;
    try {
        manager->receivePackets(context);
    } catch (const DecodeError&) {
        return 0;
    }
    context.content_mode = static_cast<uint8_t>(mode);
    auto state = std::make_unique<SliceState>();
    state->setup(ColumnMask().set(0).set(1), 64, 32);
    listBlocks(*state, data + 1, mode);

    BackgroundMaskDecoder bg(entropy);
    LayerMaskDecoder ly(entropy);
    ColourMaskDecoder ls(entropy);
    bg.bindStreams(&manager->forwardReader(2), state.get());
    ly.bindStreams(&manager->forwardReader(4), state.get());
    ls.bindStreams(&manager->forwardReader(3), state.get());
    const uint32_t n = manager->chunkMarkerCount();
    const ChunkMarker* markers = manager->chunkMarkers();
    try {
        bg.decode(context, n, markers, state->bg_list);
    } catch (const DecodeError&) {
    }
    try {
        ly.decode(context, n, markers, state->ly_list);
    } catch (const DecodeError&) {
    }
    try {
        ls.decode(context, n, markers, state->ls_list);
    } catch (const DecodeError&) {
    }
    return 0;
}
