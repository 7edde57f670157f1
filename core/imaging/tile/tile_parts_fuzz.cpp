// libFuzzer target: a run of received slices decoded one after another into the same band by
// a slice decoder with this module's reconstruction parts, so that the masked grids and bit
// planes, the significance trees and the lossless residuals all read slice bytes, and each
// slice refines what the ones before it left (decoded or refused) in the block states.
// Input: a settings byte (bit 0 inverted lossy image, bit 1 coded column mask, bits 3-4 the
// offset axes, bit 5 the vector forms), two bytes of significance caps (a nibble each: detail
// Y, detail U/V, low-pass Y, low-pass U/V), a byte of residual parameter (low nibble, 0-7)
// and reconstruction offset (high nibble), a byte of low-pass plane offsets (signed nibbles,
// Y low), a shift byte, a packet size, then up to four slices, each a packet-header byte and
// a two-byte big-endian length before its payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/fuzz_input_testing.h"
#include "core/imaging/tile/passing_stages_testing.h"
#include "core/imaging/tile/reconstruction_stages.h"
#include "core/imaging/tile/slice_decoder.h"
#include "core/imaging/tile/slice_packet_list_testing.h"
#include "core/imaging/tile/tile_parts.h"
#include "core/imaging/tile/tile_parts_decoder_testing.h"

namespace {

using namespace vorna::imaging::tile;

constexpr size_t kHeader = 7;
constexpr int kMaxSlices = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const DecoderSettings settings = vorna::imaging::tile::testing::decoderSettingsOf(data);
    const bool vector = (data[0] & 0x20) != 0;
    const size_t packet_size = data[6] == 0 ? 256 : data[6];

    auto decoder = vorna::imaging::tile::testing::tilePartsDecoder(settings, vector);
    auto band = std::make_unique<BandBuffers>(0, 8, 1, 6);

    size_t at = kHeader;
    for (int slice = 0; slice < kMaxSlices && at + 3 <= size; ++slice) {
        const uint8_t header = data[at];
        const size_t length = std::min<size_t>(data[at + 1] << 8 | data[at + 2], size - at - 3);
        at += 3;
        const uint64_t header_word = static_cast<uint64_t>(header & 1) << 52 |
                                     static_cast<uint64_t>((header >> 1) & 1) << 38;
        vorna::imaging::tile::testing::PacketList packets(data + at, length, packet_size,
                                                          header_word);
        at += length;
        // Alternate banks, so each slice's reference is the picture the one before made.
        testing::decodeSlice(*decoder, packets, *band,
                             slice % 2 == 0 ? ColumnMask().set() : ColumnMask(), slice + 1);
    }
    return 0;
}
