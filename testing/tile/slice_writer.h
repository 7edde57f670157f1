// The writing side of test slices: the packet header word, the cache preambles, the chunks
// of the eight sub-streams and the context header, split into packets. Built from the
// slice wire format alone; malformed slices come from the raw forms (rawHeader, rawBytes,
// explicit field values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "testing/tile/bit_writer.h"

namespace vorna::testing::tile {

struct PacketHeaderFields {
    uint32_t fsp = 0;
    uint32_t displayid = 0;
    uint32_t f_seq = 0;
    uint32_t frame_num = 0;
    bool end_of_frame = false;
    uint32_t slice_seq_id = 0;
    uint32_t subsession_id = 0;
    bool has_cache_preamble = false;

    uint64_t word() const;
};

struct TileRef {
    uint8_t location = 0;
    uint8_t displayid = 0;
    uint8_t fsp = 0;
    uint8_t fsid = 0;
    uint8_t extfsid = 0;
};

struct TileListItem {
    uint8_t destination = 0;
    TileRef source;
};

struct PairListItem {
    uint8_t destination = 0;
    uint8_t offset = 0;  // the row offset o; the wire carries -o
    TileRef first;
    TileRef second;
};

// The context header's fields. The extension block is written from its parts unless
// `extension` gives its bytes as they are; optional fields are written when they hold a
// value (the reader's settings decide which the reader expects).
struct ContextFields {
    uint32_t f_seq_id = 0;
    uint32_t content_mode = 0;
    bool dly_off = false;
    uint32_t width = 64;
    uint32_t height = 64;
    uint32_t ls_mask_model = 0;
    uint32_t ls_implied_mask_model = 0;
    uint32_t ly_mask_model = 0;

    uint16_t ctx_flags = 0;
    std::optional<uint32_t> frame_hash;
    std::optional<uint32_t> band_offsets;
    std::optional<uint16_t> tcache_pos;
    std::optional<uint8_t> decimation;
    std::vector<uint8_t> extension_extra;           // bytes after the fields
    std::optional<std::vector<uint8_t>> extension;  // the whole block, as given
    std::optional<uint32_t> extension_length;       // the 4-bit length as given

    std::optional<uint8_t> p2_ref, p1_ref, ref, m1_ref, m2_ref;
    bool has_offsets = false;
    std::optional<int8_t> hor_offset;   // written when set
    std::optional<int8_t> vert_offset;  // written when set

    uint32_t q_step_high = 0, q_step_low = 0, q_knee = 0, q_dly_base_alt = 0, q_dly_base = 0;
    uint32_t q_base_alt = 0, q_base = 0, dly_count = 0, ll_step = 0;
    std::optional<std::vector<uint8_t>> column_mask;  // written when set

    // The header as sub-stream 0 bits.
    BitWriter write() const;
    std::vector<uint8_t> extensionBytes() const;
};

class SliceMuxer {
public:
    explicit SliceMuxer(PacketHeaderFields header) : header_(header) {}

    // count: the count byte; by default the number of items.
    SliceMuxer& tileList(const std::vector<TileListItem>& items, std::optional<uint8_t> count = {});
    SliceMuxer& pairList(const std::vector<PairListItem>& items, std::optional<uint8_t> count = {});
    // One chunk of `bits` bits of data (bits defaults to all of data). For sub-streams 1-4
    // `marked` ends an arithmetic-coded section; a marked sub-stream-1 chunk carries the
    // chunk marker of block (column, row).
    SliceMuxer& chunk(uint32_t stream, const std::vector<uint8_t>& data,
                      std::optional<uint32_t> bits = {}, bool marked = false,
                      uint16_t marker_column = 0, uint8_t marker_row = 0);
    // A whole sub-stream, cut into as many chunks as its lengths need.
    SliceMuxer& stream(uint32_t stream, const BitWriter& bits);
    // A chunk header as given, and bytes as given.
    SliceMuxer& rawHeader(uint16_t h);
    SliceMuxer& rawBytes(const std::vector<uint8_t>& bytes);

    uint64_t headerWord() const { return header_.word(); }
    const std::vector<uint8_t>& payload() const { return payload_; }
    // The payload cut into packets of at most max_packet bytes (at least one packet).
    std::vector<std::vector<uint8_t>> packets(size_t max_packet = 1400) const;

    // The longest chunk payload of a sub-stream, in bits.
    static uint32_t maxChunkBits(uint32_t stream);

private:
    PacketHeaderFields header_;
    std::vector<uint8_t> payload_;
};

}  // namespace vorna::testing::tile
