// Everything known about the slice being decoded: the packet header's fields, the cache
// preambles, the context header and the switches derived from them and the settings.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

namespace vorna::imaging::tile {

// The decoder settings the slice intake, the decoder's reset and the stages at every slice
// start read (shared by all decoders).
struct DecoderSettings {
    bool vertical_offset_caching = false;
    uint32_t implicit_frame_hash = 0;
    bool column_mask_coded = false;
    bool raster_allowed = false;
    bool raster_insert = false;
    bool raster_two_stage = false;
    bool bypass_slices = false;
    uint32_t offset_axes = 0;  // bit 1: horizontal offset coded, bit 0: vertical offset coded
    bool tile_caching = false;
    bool temporal_caching = false;
    // The coefficient shift record; the reconstruction takes it anew at every reset.
    std::array<uint8_t, 26> coef_weights{};

    // Taken by the reconstruction at the start of every slice.
    int16_t gain_cb = 128;    // blue-difference gain
    int16_t gain_cr = 128;    // red-difference gain
    int32_t dc_offset_y = 0;  // plane offsets of the low-pass coefficients
    int32_t dc_offset_uv = 0;
    uint32_t recon_offset = 8;  // sixteenths of the lowest decoded plane's weight
    // Highest planes of the detail and low-pass significance roots.
    int32_t cap_y = 15;
    int32_t cap_uv = 15;
    int32_t cap_dc_y = 15;
    int32_t cap_dc_uv = 15;
    uint32_t residual_k = 0;  // 0: adaptive residual parameter, n: fixed parameter 2n
    bool invert_lossy_image = false;
};

// A cached 32x32 tile named by where it was decoded.
struct TileSource {
    uint8_t location = 0;
    uint8_t displayid = 0;  // 0-3
    uint8_t fsp = 0;        // 0-63
    uint8_t fsid = 0;
    uint8_t extfsid = 0;
    uint8_t missing = 0;  // set when a recall does not find it
};

struct TileListEntry {
    uint8_t destination = 0;
    TileSource source;
};

struct PairListEntry {
    uint8_t destination = 0;
    int16_t offset = 0;  // row offset o; the wire carries -o in one byte
    TileSource first;
    TileSource second;
};

struct ChunkMarker {
    uint16_t block_column = 0;  // 9 bits
    uint8_t block_row = 0;      // 3 bits
};

using ColumnMask = std::bitset<128>;  // one bit per 32-pixel column

// Fields of the 64-bit packet header word; the packet manager reads and writes it
// (packet_manager.cpp).
struct PacketHeader {
    uint8_t fsp = 0;
    uint8_t displayid = 0;
    uint8_t f_seq = 0;
    uint8_t frame_num = 0;
    bool end_of_frame = false;
    uint8_t slice_seq_id = 0;
    uint8_t subsession_id = 0;
    bool has_cache_preamble = false;

    static PacketHeader parse(uint64_t word);
    uint64_t word() const;
    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

namespace ctx_flag {
inline constexpr uint16_t kFrameHash = 0x4;
inline constexpr uint16_t kChangedContent = 0x8;
inline constexpr uint16_t kBandOffsets = 0x10;
inline constexpr uint16_t kRaster = 0x20;
inline constexpr uint16_t kResetRasterDecompressor = 0x80;
inline constexpr uint16_t kTileCaching = 0x100;
inline constexpr uint16_t kFlushTiles = 0x200;
inline constexpr uint16_t kFlushTilesOnWrap = 0x400;
inline constexpr uint16_t kTemporalStore = 0x800;
inline constexpr uint16_t kDecimation = 0x2000;
}  // namespace ctx_flag

struct SliceContext {
    PacketHeader header;
    bool bypass = false;
    bool ctx_too_long = false;

    // Cache preambles.
    uint32_t tile_count = 0;
    std::array<TileListEntry, 256> tile_list{};
    uint32_t pair_count = 0;
    std::array<PairListEntry, 255> pair_list{};

    // Context header.
    uint8_t f_seq_id = 0;
    uint8_t content_mode = 0;
    bool dly_off = false;
    bool has_offsets = false;
    uint8_t extension_length = 0;
    bool ref_vld = false, m1_vld = false, m2_vld = false, p1_vld = false, p2_vld = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t ls_mask_model = 0;
    uint8_t ls_implied_mask_model = 0;
    uint8_t ly_mask_model = 0;
    std::array<uint8_t, 15> extension{};  // the extension block in stream order
    uint16_t ctx_flags = 0;
    uint32_t frame_hash = 0;
    uint32_t band_offsets = 0;
    uint8_t decimation = 0;
    uint8_t p2_ref = 0, p1_ref = 0, ref = 0, m1_ref = 0, m2_ref = 0;
    int8_t hor_offset = 0;
    int8_t vert_offset = 0;
    uint8_t q_step_high = 0, q_step_low = 0, q_knee = 0, q_dly_base_alt = 0, q_dly_base = 0;
    uint8_t q_base_alt = 0, q_base = 0, dly_count = 0, ll_step = 0;
    std::array<uint8_t, 16> column_mask_bytes{};  // as coded, in stream order
    ColumnMask column_mask;

    // Derived switches.
    bool raster_mode = false;
    bool raster_insert = false;
    bool raster_two_stage = false;
    bool tile_caching_enabled = false;
    bool tile_caching_active = false;
    bool temporal_enabled = false;
    bool temporal_store = false;
    uint16_t tcache_pos = 0xFFFF;

    uint32_t chunk_marker_count = 0;
};

}  // namespace vorna::imaging::tile
