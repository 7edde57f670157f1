// The context header of a slice, read from sub-stream 0 most significant bit first.
#include <algorithm>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/packet_manager.h"

namespace vorna::imaging::tile {

namespace {

constexpr uint32_t kMaxWidth = 4096;

[[noreturn]] void refuse(int32_t check) {
    raiseDecodeError(where::kRetrieveContext, check);
}

uint32_t littleEndian(const uint8_t* bytes, uint32_t n) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

// Splits the extension block into its fields; what each flag announces must be there.
void readExtension(SliceContext& c, const DecoderSettings& settings, uint16_t* tcache_pos) {
    const uint32_t length = c.extension_length;
    if (length < 2) refuse(check::kExtensionTooShort);
    c.ctx_flags = static_cast<uint16_t>(littleEndian(c.extension.data(), 2));
    if (settings.implicit_frame_hash == 1 && c.header.end_of_frame)
        c.ctx_flags |= ctx_flag::kFrameHash;
    uint32_t pos = 2;
    auto take = [&](uint32_t n, int32_t missing) {
        if (length - pos < n) refuse(missing);
        const uint32_t value = littleEndian(c.extension.data() + pos, n);
        pos += n;
        return value;
    };
    if (c.ctx_flags & ctx_flag::kFrameHash) c.frame_hash = take(4, check::kFrameHashMissing);
    if (c.ctx_flags & ctx_flag::kBandOffsets) c.band_offsets = take(4, check::kBandOffsetsMissing);
    if (c.ctx_flags & ctx_flag::kTemporalStore) {
        *tcache_pos = static_cast<uint16_t>(take(2, check::kCachePositionMissing));
    }
    if (c.ctx_flags & ctx_flag::kDecimation) {
        c.decimation = static_cast<uint8_t>(take(1, check::kDecimationMissing));
    }
    if (pos < length && settings.implicit_frame_hash != 1) refuse(check::kExtensionLeftOver);
}

void deriveSwitches(SliceContext& c, const DecoderSettings& settings, uint16_t tcache_pos) {
    const uint16_t flags = c.ctx_flags;
    c.raster_mode = settings.raster_allowed && (flags & ctx_flag::kRaster) != 0;
    c.raster_insert = settings.raster_allowed && settings.raster_insert;
    c.raster_two_stage = settings.raster_allowed && settings.raster_two_stage;
    c.tile_caching_enabled = settings.tile_caching;
    c.tile_caching_active = settings.tile_caching && (flags & ctx_flag::kTileCaching) != 0;
    if (settings.temporal_caching) {
        c.temporal_enabled = true;
        c.temporal_store = (flags & ctx_flag::kTemporalStore) != 0;
        c.tcache_pos = c.temporal_store ? tcache_pos : 0xFFFF;
    } else {
        c.temporal_enabled = false;
    }
}

void readColumnMask(SliceContext& c, BitReader& r, const DecoderSettings& settings) {
    // Checked first: a wider slice would name more columns than a band has.
    if (c.width > kMaxWidth) refuse(check::kWidthTooLarge);
    const uint32_t columns = (c.width + 31) / 32;
    c.column_mask.reset();
    c.column_mask_bytes.fill(0);
    if (!settings.column_mask_coded) {
        for (uint32_t k = 0; k < std::min(columns, 128u); ++k) c.column_mask.set(k);
        return;
    }
    const uint32_t bytes = (columns + 7) / 8;
    for (uint32_t i = 0; i < bytes; ++i) {
        c.column_mask_bytes[i] = static_cast<uint8_t>(r.read(8));
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if (c.column_mask_bytes[i] >> bit & 1) c.column_mask.set(i * 8 + bit);
        }
    }
}

}  // namespace

void PacketManager::retrieveContext(SliceContext& c) {
    BitReader& r = readers_->forward[0];
    auto bit = [&r] { return r.read(1) != 0; };
    auto u8 = [&r](uint32_t n) { return static_cast<uint8_t>(r.read(n)); };

    c.f_seq_id = u8(8);
    c.content_mode = u8(2);
    c.dly_off = bit();
    c.has_offsets = bit();
    c.extension_length = u8(4);
    c.ref_vld = bit();
    c.m1_vld = bit();
    c.m2_vld = bit();
    c.width = r.read(13);
    c.p2_vld = bit();
    c.p1_vld = bit();
    c.ls_mask_model = u8(2);
    c.ls_implied_mask_model = u8(2);
    c.ly_mask_model = u8(2);
    c.height = r.read(8);

    c.extension.fill(0);
    if (c.extension_length < 2) refuse(check::kExtensionTooShort);
    for (uint32_t i = 0; i < c.extension_length; ++i) c.extension[i] = u8(8);
    c.frame_hash = 0;
    c.band_offsets = 0;
    c.decimation = 0;
    uint16_t tcache_pos = 0xFFFF;
    readExtension(c, settings_, &tcache_pos);
    deriveSwitches(c, settings_, tcache_pos);

    c.p2_ref = c.p1_ref = c.ref = c.m1_ref = c.m2_ref = 0;
    c.hor_offset = c.vert_offset = 0;
    if (c.p2_vld) c.p2_ref = u8(8);
    if (c.p1_vld) c.p1_ref = u8(8);
    if (c.ref_vld) c.ref = u8(8);
    if (c.m1_vld) c.m1_ref = u8(8);
    if (c.m2_vld) c.m2_ref = u8(8);
    if (c.has_offsets && (settings_.offset_axes & 2)) c.hor_offset = static_cast<int8_t>(u8(8));
    if (c.has_offsets && (settings_.offset_axes & 1)) c.vert_offset = static_cast<int8_t>(u8(8));
    c.q_step_high = u8(4);
    c.q_step_low = u8(4);
    c.q_knee = u8(4);
    c.q_dly_base_alt = u8(4);
    c.q_dly_base = u8(4);
    c.q_base_alt = u8(4);
    c.q_base = u8(4);
    c.dly_count = u8(4);
    c.ll_step = u8(5);
    if (c.dly_off) refuse(check::kDelayOff);
    readColumnMask(c, r, settings_);
}

}  // namespace vorna::imaging::tile
