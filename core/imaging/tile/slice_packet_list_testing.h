// A slice's payload cut into packets, each in an allocation of its own exact size (so a
// read past a packet is caught), handed out as a packet source, and the decode of one such
// slice; for fuzz programs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/slice_decoder.h"
#include "core/imaging/tile/slice_packet.h"

namespace vorna::imaging::tile::testing {

class PacketList final : public ISlicePacketSource {
public:
    PacketList(const uint8_t* payload, size_t size, size_t packet_size, uint64_t header_word) {
        for (size_t start = 0; start < size || start == 0; start += packet_size) {
            const size_t n = std::min(packet_size, size - start);
            auto bytes = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
            std::copy_n(payload + start, n, bytes.get());
            packets_.push_back({static_cast<uint32_t>(n), 0, header_word, bytes.get()});
            storage_.push_back(std::move(bytes));
            if (size == 0) break;
        }
    }
    void lock() override {}
    void unlock() override {}
    SlicePacket* nextPacket(SliceTicket* ticket) override {
        if (ticket != nullptr) *ticket = {this, false};
        return cursor_ < packets_.size() ? &packets_[cursor_++] : nullptr;
    }
    void freePackets(void*) override {}

private:
    std::vector<SlicePacket> packets_;
    std::vector<std::unique_ptr<uint8_t[]>> storage_;
    size_t cursor_ = 0;
};

// Decodes the slice in `packets` into the band's bank for `columns`, as the decode driver
// does: a refused slice is aborted. The decoder's packets are reset for the next slice.
inline void decodeSlice(SliceDecoder& decoder, PacketList& packets, BandBuffers& band,
                        const ColumnMask& columns, int32_t sliceOrder) {
    decoder.init(&packets);
    decoder.bind(&band, columns, sliceOrder);
    try {
        decoder.receiveSlicePackets();
        (void)decoder.decodeSlice();
    } catch (const DecodeError&) {
        decoder.abortSlice();
    }
    decoder.packets().reset();
}

}  // namespace vorna::imaging::tile::testing
