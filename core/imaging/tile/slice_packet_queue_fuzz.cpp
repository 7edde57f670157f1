// libFuzzer target: slices pushed into the imaging channel as descriptor chains of sizes the
// input chooses (up to more packets than the queue holds records for), interleaved with
// slice-ready signals, queries, receptions by a packet manager (which demultiplexes them and
// whose sub-streams are then read to their end) and receptions that take a slice's packets
// one by one. Afterwards every descriptor must be back in its pool.
// Input: a settings byte (bit 0 coded column mask, bits 1-2 the offset axes, bit 3 raster
// data allowed, bit 4 an event queue with the receive callback, bit 5 a queue that never
// waits), then operations, each a byte whose low three bits choose it:
//   0 push a slice: a packet-header byte, a two-byte little-endian packet count (modulo
//     1100), then per packet a size byte (255: 255 plus five times the next byte) and the
//     packet's bytes, for as long as the input lasts (packets past its end are empty);
//   1 a packet manager receives a slice; 2 the packets of a slice are taken one by one and
//   freed; 3 a slice-ready signal, the next byte the posts that fail first; 4 the queries;
//   5 the queue stops waiting.
// A reception runs only when a slice is waiting or the queue no longer waits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/imaging_channel_fake.h"
#include "core/imaging/tile/packet_manager.h"
#include "core/imaging/tile/slice_packet_queue.h"

namespace {

using namespace vorna::imaging::tile;
using vorna::imaging::tile::testing::DescriptorPools;
using vorna::imaging::tile::testing::FakeImagingChannel;
using vorna::imaging::tile::testing::FakeSliceReadyPoster;

constexpr uint32_t kDescriptors = 1100;
constexpr size_t kDescriptorBytes = 1600;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::vector<std::vector<uint8_t>> packetsOf(Input& in, uint32_t count) {
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t i = 0; i < count; ++i) {
        if (in.empty()) {
            packets.emplace_back();
            continue;
        }
        size_t n = in.byte();
        if (n == 255) n += 5u * in.byte();
        packets.push_back(in.bytes(std::min(n, kDescriptorBytes)));
    }
    return packets;
}

void readToEnd(PacketManager& manager) {
    for (uint32_t s = 0; s < 7; ++s) {
        BitReader& r = manager.forwardReader(s);
        try {
            for (uint32_t i = 0; i < 1u << 16; ++i) (void)r.read(1 + (s + i) % 32);
        } catch (const DecodeError&) {
        }
    }
    ReverseBitReader& r = manager.reverseReader();
    try {
        for (uint32_t i = 0; i < 1u << 16; ++i) (void)r.readShifted(1 + i % 16, i % 16);
    } catch (const DecodeError&) {
    }
}

void takePacketByPacket(SlicePacketQueue& queue) {
    SliceTicket ticket;
    volatile uint8_t seen = 0;
    {
        std::lock_guard<ISlicePacketSource> reception(queue);
        for (SlicePacket* p = queue.nextPacket(&ticket); p != nullptr;
             p = queue.nextPacket(nullptr)) {
            // Every byte a record claims must lie in its descriptor.
            for (uint32_t i = 0; i < p->end; ++i) seen = static_cast<uint8_t>(seen ^ p->buffer[i]);
        }
    }
    if (ticket.handle != nullptr) queue.freePackets(ticket.handle);
}

void run(Input& in) {
    const uint8_t flags = in.byte();
    DecoderSettings settings;
    settings.column_mask_coded = flags & 1;
    settings.offset_axes = (flags >> 1) & 3;
    settings.raster_allowed = flags & 8;
    FakeImagingChannel channel;
    FakeSliceReadyPoster poster;
    const uint8_t message[2] = {0x5E, 0x11};
    auto queue = std::make_unique<SlicePacketQueue>(channel);
    if (flags & 0x10) queue->attach(&poster, message, sizeof message, true);
    bool waits = (flags & 0x20) == 0;
    if (!waits) queue->stopWaiting();
    auto manager = std::make_unique<PacketManager>(settings);
    manager->setPacketSource(queue.get());
    SliceContext context;

    while (!in.empty()) {
        switch (in.byte() % 8) {
            case 0: {
                const uint8_t header = in.byte();
                const uint32_t count = (in.byte() | in.byte() << 8) % kDescriptors;
                const uint64_t word = static_cast<uint64_t>(header & 1) << 52 |
                                      static_cast<uint64_t>((header >> 1) & 1) << 38 |
                                      static_cast<uint64_t>(header) << 24;
                if (channel.pushSlice(packetsOf(in, count), word)) channel.deliverCallback();
                break;
            }
            case 1:
                if (waits && queue->availableSlices() == 0) break;
                try {
                    manager->receivePackets(context);
                    readToEnd(*manager);
                } catch (const DecodeError&) {
                }
                break;
            case 2:
                if (waits && queue->availableSlices() == 0) break;
                takePacketByPacket(*queue);
                break;
            case 3:
                poster.failures_left = in.byte() % 4;
                queue->signalSliceReady();
                break;
            case 4:
                (void)queue->unreadPacketCount();
                (void)queue->transmitQueueUsed();
                (void)queue->pendingMessages();
                break;
            case 5:
                queue->stopWaiting();
                waits = false;
                break;
            default:
                break;
        }
    }
    manager->reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DescriptorPools pools(kDescriptors);
    if (!pools.ok()) std::abort();
    const uint32_t free_before = DescriptorPools::freeLarge();
    {
        Input in(data, size);
        run(in);
    }
    // The channel frees the slices nobody received; the rest must have gone back already.
    if (DescriptorPools::freeLarge() != free_before) std::abort();
    return 0;
}
