// libFuzzer target: a received slice goes through the packet manager (preambles,
// demultiplexing, context header) and every sub-stream is then read to its end. Input: a
// settings byte, a packet-header byte, a packet size, then the slice payload; each packet
// sits in an allocation of its own exact size, so a read past a packet is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/packet_manager.h"
#include "core/imaging/tile/slice_packet_list_testing.h"

namespace {

using namespace vorna::imaging::tile;
using testing::PacketList;

void drain(BitReader& r, uint32_t step) {
    try {
        for (uint32_t i = 0;; ++i) {
            if (i % 7 == 3) r.nextSection();
            (void)r.availableBits(64);
            (void)r.read(1 + (step + i) % 32);
        }
    } catch (const DecodeError&) {
    }
}

void drain(ReverseBitReader& r) {
    try {
        for (uint32_t i = 0;; ++i) {
            (void)r.bitScan(i % 32);
            (void)r.readShifted(i % 17, i % 16);
        }
    } catch (const DecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    DecoderSettings settings;
    settings.vertical_offset_caching = data[0] & 1;
    settings.column_mask_coded = data[0] & 2;
    settings.implicit_frame_hash = (data[0] >> 2) & 1;
    settings.offset_axes = (data[0] >> 3) & 3;
    settings.tile_caching = data[0] & 0x20;
    settings.temporal_caching = data[0] & 0x40;
    settings.raster_allowed = data[0] & 0x80;
    const uint64_t header_word =
        static_cast<uint64_t>(data[1] & 1) << 52 | static_cast<uint64_t>((data[1] >> 1) & 1) << 38;
    const size_t packet_size = data[2] == 0 ? 256 : data[2];
    PacketList packets(data + 3, size - 3, packet_size, header_word);

    auto manager = std::make_unique<PacketManager>(settings);
    manager->setPacketSource(&packets);
    SliceContext context;
    try {
        manager->receivePackets(context);
    } catch (const DecodeError&) {
    }
    for (uint32_t s = 0; s < 7; ++s) drain(manager->forwardReader(s), s);
    drain(manager->reverseReader());
    std::vector<uint8_t> gathered(4096);
    (void)manager->subStreamReader(5)->copyBytesOut(gathered.data(), gathered.size());
    return 0;
}
