#include "testing/tile/slice_writer.h"

#include <algorithm>

namespace vorna::testing::tile {

uint64_t PacketHeaderFields::word() const {
    return static_cast<uint64_t>(fsp & 0x3F) << 16 | static_cast<uint64_t>(displayid & 3) << 22 |
           static_cast<uint64_t>(f_seq & 0xFF) << 24 |
           static_cast<uint64_t>(frame_num & 0x3F) << 32 |
           static_cast<uint64_t>(end_of_frame ? 1 : 0) << 38 |
           static_cast<uint64_t>(slice_seq_id & 0xFF) << 40 |
           static_cast<uint64_t>(subsession_id & 0xF) << 48 |
           static_cast<uint64_t>(has_cache_preamble ? 1 : 0) << 52;
}

namespace {

void littleEndian(std::vector<uint8_t>& out, uint32_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void tileRef(std::vector<uint8_t>& out, const TileRef& t) {
    out.push_back(t.location);
    out.push_back(static_cast<uint8_t>((t.displayid & 3) << 6 | (t.fsp & 0x3F)));
    out.push_back(t.fsid);
    out.push_back(t.extfsid);
}

}  // namespace

std::vector<uint8_t> ContextFields::extensionBytes() const {
    if (extension) return *extension;
    std::vector<uint8_t> out;
    littleEndian(out, ctx_flags, 2);
    if (frame_hash) littleEndian(out, *frame_hash, 4);
    if (band_offsets) littleEndian(out, *band_offsets, 4);
    if (tcache_pos) littleEndian(out, *tcache_pos, 2);
    if (decimation) out.push_back(*decimation);
    out.insert(out.end(), extension_extra.begin(), extension_extra.end());
    return out;
}

BitWriter ContextFields::write() const {
    const std::vector<uint8_t> ext = extensionBytes();
    BitWriter w;
    w.put(f_seq_id, 8).put(content_mode, 2).bit(dly_off).bit(has_offsets);
    w.put(extension_length.value_or(static_cast<uint32_t>(ext.size())), 4);
    w.bit(ref.has_value()).bit(m1_ref.has_value()).bit(m2_ref.has_value());
    w.put(width, 13).bit(p2_ref.has_value()).bit(p1_ref.has_value());
    w.put(ls_mask_model, 2).put(ls_implied_mask_model, 2).put(ly_mask_model, 2);
    w.put(height, 8);
    w.bytes(ext);
    for (const auto& r : {p2_ref, p1_ref, ref, m1_ref, m2_ref}) {
        if (r) w.put(*r, 8);
    }
    if (hor_offset) w.put(static_cast<uint8_t>(*hor_offset), 8);
    if (vert_offset) w.put(static_cast<uint8_t>(*vert_offset), 8);
    w.put(q_step_high, 4).put(q_step_low, 4).put(q_knee, 4).put(q_dly_base_alt, 4);
    w.put(q_dly_base, 4).put(q_base_alt, 4).put(q_base, 4).put(dly_count, 4).put(ll_step, 5);
    if (column_mask) w.bytes(*column_mask);
    return w;
}

SliceMuxer& SliceMuxer::tileList(const std::vector<TileListItem>& items,
                                 std::optional<uint8_t> count) {
    payload_.push_back(count.value_or(static_cast<uint8_t>(items.size())));
    for (const TileListItem& item : items) {
        payload_.push_back(item.destination);
        tileRef(payload_, item.source);
    }
    return *this;
}

SliceMuxer& SliceMuxer::pairList(const std::vector<PairListItem>& items,
                                 std::optional<uint8_t> count) {
    payload_.push_back(count.value_or(static_cast<uint8_t>(items.size())));
    for (const PairListItem& item : items) {
        payload_.push_back(item.destination);
        payload_.push_back(static_cast<uint8_t>(-static_cast<int32_t>(item.offset)));
        tileRef(payload_, item.first);
        tileRef(payload_, item.second);
    }
    return *this;
}

uint32_t SliceMuxer::maxChunkBits(uint32_t stream) {
    if (stream == 0) return 0x7FF;
    return stream <= 4 ? 0xFFF : 0x1FFF;
}

SliceMuxer& SliceMuxer::chunk(uint32_t stream, const std::vector<uint8_t>& data,
                              std::optional<uint32_t> bits, bool marked, uint16_t marker_column,
                              uint8_t marker_row) {
    const uint32_t length = bits.value_or(static_cast<uint32_t>(data.size() * 8));
    uint32_t h = (stream & 7) << 13 | (length & maxChunkBits(stream));
    if (marked && stream >= 1 && stream <= 4) h |= 0x1000;
    rawHeader(static_cast<uint16_t>(h));
    if (marked && stream == 1) {
        const uint32_t m = static_cast<uint32_t>(marker_row & 7) << 9 | (marker_column & 0x1FF);
        payload_.push_back(static_cast<uint8_t>(m >> 8));
        payload_.push_back(static_cast<uint8_t>(m));
    }
    const size_t bytes = (length + 7) / 8;
    for (size_t i = 0; i < bytes; ++i) payload_.push_back(i < data.size() ? data[i] : 0);
    return *this;
}

SliceMuxer& SliceMuxer::stream(uint32_t id, const BitWriter& bits) {
    const std::vector<uint8_t>& data = bits.data();
    const size_t total = bits.bitCount();
    // Whole bytes per chunk, so every chunk after the first starts on a byte of the stream.
    const size_t per_chunk = maxChunkBits(id) / 8 * 8;
    for (size_t start = 0; start < total; start += per_chunk) {
        const size_t n = std::min(per_chunk, total - start);
        std::vector<uint8_t> piece(data.begin() + static_cast<ptrdiff_t>(start / 8),
                                   data.begin() + static_cast<ptrdiff_t>((start + n + 7) / 8));
        chunk(id, piece, static_cast<uint32_t>(n));
    }
    return *this;
}

SliceMuxer& SliceMuxer::rawHeader(uint16_t h) {
    payload_.push_back(static_cast<uint8_t>(h >> 8));
    payload_.push_back(static_cast<uint8_t>(h));
    return *this;
}

SliceMuxer& SliceMuxer::rawBytes(const std::vector<uint8_t>& bytes) {
    payload_.insert(payload_.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<std::vector<uint8_t>> SliceMuxer::packets(size_t max_packet) const {
    std::vector<std::vector<uint8_t>> out;
    for (size_t start = 0; start < payload_.size(); start += max_packet) {
        const size_t n = std::min(max_packet, payload_.size() - start);
        out.emplace_back(payload_.begin() + static_cast<ptrdiff_t>(start),
                         payload_.begin() + static_cast<ptrdiff_t>(start + n));
    }
    if (out.empty()) out.emplace_back();
    return out;
}

}  // namespace vorna::testing::tile
