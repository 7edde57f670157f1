// The packet manager of a decoder: takes the packets of one slice from the packet source,
// reads the packet header word and the cache preambles, splits the rest of the payload into
// the eight sub-streams and reads the context header from sub-stream 0.
//
// Slice payload: [tile list preamble] [pair list preamble] chunks. A chunk is a 16-bit
// big-endian header h (sub-stream h >> 13, a length in bits, for sub-streams 1-4 bit 12 marks
// the end of an arithmetic-coded section, and a marked sub-stream-1 chunk carries two
// chunk-marker bytes), then its payload from the next byte on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/bit_reader.h"
#include "core/imaging/tile/slice_context.h"
#include "core/imaging/tile/slice_packet.h"

namespace vorna::imaging::tile {

class PacketManager {
public:
    static constexpr uint32_t kMaxChunkMarkers = 300;
    static constexpr uint32_t kSubStreams = 8;

    explicit PacketManager(const DecoderSettings& settings);
    ~PacketManager();
    PacketManager(const PacketManager&) = delete;
    PacketManager& operator=(const PacketManager&) = delete;

    // The source of packets, which also releases a slice's packets.
    void setPacketSource(ISlicePacketSource* source) { source_ = source; }

    // Reads one slice into context; malformed data leaves through DecodeError, with every
    // packet of the slice taken from the source.
    void receivePackets(SliceContext& context);
    // Empties the readers and the marker table and releases the held slice.
    void reset();

    // The reader of sub-stream 0-7 (null for other ids): 0-5 forward readers 0-5, sub-stream
    // 6 forward reader 7, sub-stream 7 the reverse reader.
    BitSource* subStreamReader(uint32_t id);
    BitReader& forwardReader(uint32_t subStream);  // sub-streams 0-6
    ReverseBitReader& reverseReader() { return readers_->reverse; }

    const ChunkMarker* chunkMarkers() const { return markers_.data(); }
    uint32_t chunkMarkerCount() const { return marker_count_; }

    // Reads of the slice's payload across packet boundaries (with a slice being received).
    size_t readAcrossPackets(uint8_t* dst, size_t n);
    bool peekByte(uint8_t* out);
    int32_t extractTileListPreamble(SliceContext& context);
    int32_t extractCachePairPreamble(SliceContext& context);
    // Reads the context header from sub-stream 0.
    void retrieveContext(SliceContext& context);

private:
    struct Readers {
        std::array<BitReader, 6> forward;  // sub-streams 0-5
        ReverseBitReader reverse;          // sub-stream 7
        BitReader forward7;                // sub-stream 6
    };

    SlicePacket* currentPacket();
    void demultiplex(SliceContext& context);
    void appendMarker(uint16_t m);
    void drainSlice();
    void releaseHeldSlice();
    void resetReaders();

    const DecoderSettings& settings_;
    ISlicePacketSource* source_ = nullptr;
    std::unique_ptr<Readers> readers_;
    std::array<ChunkMarker, kMaxChunkMarkers> markers_{};
    uint32_t marker_count_ = 0;
    void* held_slice_ = nullptr;
    SlicePacket* current_ = nullptr;
    bool packets_ended_ = true;
};

}  // namespace vorna::imaging::tile
