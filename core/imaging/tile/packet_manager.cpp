#include "core/imaging/tile/packet_manager.h"

#include <algorithm>
#include <mutex>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/runtime/quil_result.h"

namespace vorna::imaging::tile {

PacketHeader PacketHeader::parse(uint64_t word) {
    PacketHeader h;
    h.fsp = static_cast<uint8_t>(word >> 16 & 0x3F);
    h.displayid = static_cast<uint8_t>(word >> 22 & 0x3);
    h.f_seq = static_cast<uint8_t>(word >> 24 & 0xFF);
    h.frame_num = static_cast<uint8_t>(word >> 32 & 0x3F);
    h.end_of_frame = (word >> 38 & 1) != 0;
    h.slice_seq_id = static_cast<uint8_t>(word >> 40 & 0xFF);
    h.subsession_id = static_cast<uint8_t>(word >> 48 & 0xF);
    h.has_cache_preamble = (word >> 52 & 1) != 0;
    return h;
}

uint64_t PacketHeader::word() const {
    return static_cast<uint64_t>(fsp & 0x3F) << 16 | static_cast<uint64_t>(displayid & 0x3) << 22 |
           static_cast<uint64_t>(f_seq) << 24 | static_cast<uint64_t>(frame_num & 0x3F) << 32 |
           static_cast<uint64_t>(end_of_frame) << 38 | static_cast<uint64_t>(slice_seq_id) << 40 |
           static_cast<uint64_t>(subsession_id & 0xF) << 48 |
           static_cast<uint64_t>(has_cache_preamble) << 52;
}

PacketManager::PacketManager(const DecoderSettings& settings)
    : settings_(settings), readers_(std::make_unique<Readers>()) {}

PacketManager::~PacketManager() {
    releaseHeldSlice();
}

BitSource* PacketManager::subStreamReader(uint32_t id) {
    if (id < 6) return &readers_->forward[id];
    if (id == 6) return &readers_->forward7;
    if (id == 7) return &readers_->reverse;
    return nullptr;
}

BitReader& PacketManager::forwardReader(uint32_t subStream) {
    return subStream == 6 ? readers_->forward7 : readers_->forward[std::min(subStream, 5u)];
}

void PacketManager::resetReaders() {
    for (uint32_t id = 0; id < kSubStreams; ++id) subStreamReader(id)->reset();
}

void PacketManager::releaseHeldSlice() {
    if (held_slice_ != nullptr && source_ != nullptr) source_->freePackets(held_slice_);
    held_slice_ = nullptr;
    current_ = nullptr;
    packets_ended_ = true;
}

void PacketManager::reset() {
    resetReaders();
    marker_count_ = 0;
    releaseHeldSlice();
}

// The packet holding the next payload byte; moves on past exhausted or empty packets.
SlicePacket* PacketManager::currentPacket() {
    while (!packets_ended_) {
        if (current_ != nullptr && current_->buffer != nullptr &&
            current_->read_pos < current_->end) {
            return current_;
        }
        current_ = source_->nextPacket(nullptr);
        if (current_ == nullptr) packets_ended_ = true;
    }
    return nullptr;
}

size_t PacketManager::readAcrossPackets(uint8_t* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        SlicePacket* packet = currentPacket();
        if (packet == nullptr) break;
        const size_t take = std::min<size_t>(n - done, packet->end - packet->read_pos);
        std::copy_n(packet->buffer + packet->read_pos, take, dst + done);
        packet->read_pos += static_cast<uint32_t>(take);
        done += take;
    }
    return done;
}

bool PacketManager::peekByte(uint8_t* out) {
    SlicePacket* packet = currentPacket();
    if (packet == nullptr) return false;
    *out = packet->buffer[packet->read_pos];
    return true;
}

// Takes the slice's remaining packets, so the source's next slice starts clean.
void PacketManager::drainSlice() {
    while (!packets_ended_) {
        if (source_->nextPacket(nullptr) == nullptr) packets_ended_ = true;
    }
    current_ = nullptr;
}

namespace {

TileSource tileSource(const uint8_t* b) {
    TileSource s;
    s.location = b[0];
    s.displayid = static_cast<uint8_t>(b[1] >> 6);
    s.fsp = static_cast<uint8_t>(b[1] & 0x3F);
    s.fsid = b[2];
    s.extfsid = b[3];
    return s;
}

}  // namespace

int32_t PacketManager::extractTileListPreamble(SliceContext& context) {
    uint8_t count = 0;
    if (readAcrossPackets(&count, 1) != 1) return QUIL_ERR_FAILURE;
    uint32_t n = count;
    if (n == 0) n = settings_.vertical_offset_caching ? 0 : 256;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t entry[5];
        if (readAcrossPackets(entry, sizeof entry) != sizeof entry) return QUIL_ERR_FAILURE;
        TileListEntry& e = context.tile_list[i];
        e.destination = entry[0];
        e.source = tileSource(entry + 1);
    }
    context.tile_count = n;
    return QUIL_OK;
}

int32_t PacketManager::extractCachePairPreamble(SliceContext& context) {
    uint8_t count = 0;
    if (readAcrossPackets(&count, 1) != 1) return QUIL_ERR_FAILURE;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t entry[10];
        if (readAcrossPackets(entry, sizeof entry) != sizeof entry) return QUIL_ERR_FAILURE;
        PairListEntry& e = context.pair_list[i];
        e.destination = entry[0];
        e.offset = static_cast<int16_t>(-static_cast<int8_t>(entry[1]));
        e.first = tileSource(entry + 2);
        e.second = tileSource(entry + 6);
    }
    context.pair_count = count;
    return QUIL_OK;
}

void PacketManager::appendMarker(uint16_t m) {
    if (marker_count_ == kMaxChunkMarkers) {
        raiseDecodeError(where::kReceivePackets, check::kTooManyChunkMarkers);
    }
    markers_[marker_count_++] = {static_cast<uint16_t>(m & 0x1FF),
                                 static_cast<uint8_t>(m >> 9 & 7)};
}

void PacketManager::demultiplex(SliceContext& context) {
    for (;;) {
        uint8_t header[2];
        if (readAcrossPackets(header, 2) != 2) return;
        const uint32_t h = static_cast<uint32_t>(header[0]) << 8 | header[1];
        const uint32_t stream = h >> 13;
        bool marked = false;
        uint32_t length;
        if (stream == 0) {
            length = h & 0x7FF;
            if (length > 1024) context.ctx_too_long = true;
        } else if (stream <= 4) {
            marked = (h & 0x1000) != 0;
            length = h & 0xFFF;
            uint8_t marker[2];
            if (marked && stream == 1 && readAcrossPackets(marker, 2) == 2) {
                appendMarker(static_cast<uint16_t>(marker[0] << 8 | marker[1]));
            }
        } else {
            length = h & 0x1FFF;
        }
        BitSource& reader = *subStreamReader(stream);
        uint32_t remaining = length;
        while (remaining > 0) {
            SlicePacket* packet = currentPacket();
            if (packet == nullptr) return;
            const uint64_t readable = 8ull * (packet->end - packet->read_pos);
            const auto bits = static_cast<uint32_t>(std::min<uint64_t>(remaining, readable));
            reader.append(bits, packet->buffer + packet->read_pos);
            packet->read_pos += (bits + 7) / 8;
            remaining -= bits;
        }
        if (marked) reader.mark();
    }
}

void PacketManager::receivePackets(SliceContext& context) {
    marker_count_ = 0;
    resetReaders();
    releaseHeldSlice();
    context.tile_count = 0;
    context.pair_count = 0;
    context.ctx_too_long = false;
    context.chunk_marker_count = 0;

    if (source_ == nullptr) raiseDecodeError(where::kReceivePackets, check::kNoContext);
    bool preamble_failed = false;
    SliceTicket ticket;
    PacketHeader header;
    {
        std::lock_guard<ISlicePacketSource> reception(*source_);
        current_ = source_->nextPacket(&ticket);
        packets_ended_ = current_ == nullptr;
        held_slice_ = ticket.handle;
        if (current_ != nullptr) header = PacketHeader::parse(current_->header_word);
        // Before anything can refuse the slice: a refusal is logged and acknowledged by
        // these fields, which must then name this slice, not the one before it.
        context.header = header;
        context.bypass = settings_.bypass_slices;
        try {
            if (!context.bypass && !ticket.truncated) {
                if (header.has_cache_preamble) {
                    preamble_failed = extractTileListPreamble(context) != QUIL_OK;
                    if (!preamble_failed && settings_.vertical_offset_caching) {
                        preamble_failed = extractCachePairPreamble(context) != QUIL_OK;
                    }
                }
                if (!preamble_failed) demultiplex(context);
            }
        } catch (const DecodeError&) {
            drainSlice();
            throw;
        }
        drainSlice();
    }
    context.chunk_marker_count = marker_count_;
    if (context.bypass) return;

    if (ticket.truncated) raiseDecodeError(where::kReceivePackets, check::kTooManyPackets);
    if (preamble_failed || readers_->forward[0].totalBits() == 0) {
        raiseDecodeError(where::kReceivePackets, check::kNoContext);
    }
    retrieveContext(context);
}

}  // namespace vorna::imaging::tile
