// libFuzzer target: a received slice goes through the entropy and reconstruction stages of
// the slice decoder twice, on the same band, so that the second pass refines what the first
// left; the parts of other decoders do nothing, and the group widths come from the input.
// Input: a settings byte, a packet-header byte, a packet size, a width byte (luma widths in
// the low half, chroma in the high half), then the slice payload.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/passing_stages_testing.h"
#include "core/imaging/tile/reconstruction_stages.h"
#include "core/imaging/tile/slice_decoder.h"
#include "core/imaging/tile/slice_packet_list_testing.h"

namespace {

using namespace vorna::imaging::tile;

class InputWidthParts final : public IReconstructionParts {
public:
    explicit InputWidthParts(uint8_t widths) : widths_(widths) {}
    int32_t refineLossless(MacroblockWork&, bool* changed) override {
        *changed = false;
        return QUIL_OK;
    }
    int32_t decodeSignificance(MacroblockWork&, NonMaskedTile& tile, ReverseBitReader&) override {
        const uint8_t luma = widths_ & 15;
        const uint8_t chroma = widths_ >> 4;
        for (int32_t row = 0; row < static_cast<int32_t>(NonMaskedTile::kWidthRows); ++row) {
            for (uint32_t e = 0; e < 4; ++e) tile.width(row, e) = {luma, chroma, chroma, 0};
        }
        return QUIL_OK;
    }
    int32_t decodeMasked(MacroblockWork&, ReverseBitReader&, MaskedGrids&) override {
        return QUIL_OK;
    }
    int32_t copyDisplaced(MacroblockWork&, uint32_t) override { return QUIL_OK; }

private:
    uint8_t widths_;
};

void decodeOnce(const uint8_t* data, size_t size, BandBuffers& band) {
    DecoderSettings settings;
    settings.column_mask_coded = data[0] & 2;
    settings.offset_axes = (data[0] >> 3) & 3;
    const uint64_t header_word =
        static_cast<uint64_t>(data[1] & 1) << 52 | static_cast<uint64_t>((data[1] >> 1) & 1) << 38;
    const size_t packet_size = data[2] == 0 ? 256 : data[2];
    testing::PacketList packets(data + 4, size - 4, packet_size, header_word);
    settings.invert_lossy_image = data[0] & 1;
    settings.dc_offset_y = static_cast<int8_t>(data[0] & 0xE0) >> 5;
    auto rest = std::make_unique<ReconstructionStages>(ReconstructionSettings{},
                                                       std::make_unique<InputWidthParts>(data[3]),
                                                       std::make_unique<testing::PassingStages>());
    auto decoder = std::make_unique<SliceDecoder>(
        settings, std::make_unique<EntropyStages>(EntropySettings{}, false, std::move(rest)));
    decoder->setSettingReader(nullptr);
    testing::decodeSlice(*decoder, packets, band, ColumnMask().set(0).set(2), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    auto band = std::make_unique<BandBuffers>(0, 8, 1, 6);
    decodeOnce(data, size, *band);
    decodeOnce(data, size, *band);
    return 0;
}
