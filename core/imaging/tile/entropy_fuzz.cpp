// libFuzzer target: a received slice goes through the whole entropy stage of the slice
// decoder (block flags, masks, background and colour decoders, raster data and insertion);
// the caches and the reconstruction do nothing. Input: a settings byte, a packet-header
// byte, a packet size, an entropy-settings byte, then the slice payload. The slice is decoded
// twice on the same band, so the second sees what the first (decoded or refused) left behind.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/passing_stages_testing.h"
#include "core/imaging/tile/slice_decoder.h"
#include "core/imaging/tile/slice_packet_list_testing.h"

namespace {

using namespace vorna::imaging::tile;

using testing::PassingStages;

EntropySettings entropySettings(uint8_t bits) {
    EntropySettings s;
    s.ctx_ordr_raw = bits & 1;
    s.bmask_raw = bits >> 1 & 1;
    s.lsmask_raw = bits >> 2 & 1;
    s.lymask_raw = bits >> 3 & 1;
    s.ctx_ordr_init_state = bits >> 4 & 3 ? 62 : 0;
    s.ctx_ordr_init_mps = bits >> 6 & 1;
    s.bmask_init_state = s.lsmask_init_state = s.lymask_init_state = s.ctx_ordr_init_state;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    DecoderSettings settings;
    settings.column_mask_coded = data[0] & 2;
    settings.offset_axes = (data[0] >> 3) & 3;
    settings.raster_allowed = data[0] & 0x80;
    settings.raster_insert = data[0] & 0x40;
    settings.raster_two_stage = data[0] & 0x20;
    const uint64_t header_word =
        static_cast<uint64_t>(data[1] & 1) << 52 | static_cast<uint64_t>((data[1] >> 1) & 1) << 38;
    const size_t packet_size = data[2] == 0 ? 256 : data[2];

    auto decoder = std::make_unique<SliceDecoder>(
        settings, std::make_unique<EntropyStages>(entropySettings(data[3]), (data[3] & 0x80) != 0,
                                                  std::make_unique<PassingStages>()));
    decoder->setSettingReader(nullptr);
    auto band = std::make_unique<BandBuffers>(0, 8, 1, 6);
    for (int pass = 0; pass < 2; ++pass) {
        testing::PacketList packets(data + 4, size - 4, packet_size, header_word);
        testing::decodeSlice(*decoder, packets, *band, ColumnMask().set(0).set(2), 1);
    }
    return 0;
}
