#include "core/imaging/tile/packet_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/slice_intake_testing.h"
#include "testing/support/bytes.h"
#include "testing/support/event_log_capture.h"

namespace vorna::imaging::tile {
namespace {

using vorna::testing::bitsOf;

using testing::SliceIntake;
using testing::sliceWithContext;
namespace writer = vorna::testing::tile;

// A slice written out by hand, byte by byte, from the wire format (not by the test writer):
// packet header word, a context chunk, a marked sub-stream-1 chunk with its marker, a
// sub-stream-5 chunk and a sub-stream-7 chunk.
TEST(PacketManagerTest, HandWrittenSliceIsReadFieldByField) {
    // fsp 7 (bits 16-21), displayid 2 (22-23), f_seq 0x33 (24-31), frame_num 5 (32-37),
    // end_of_frame (38), slice_seq_id 0x44 (40-47), subsession 3 (48-51), no preamble.
    const uint64_t header_word = 0x0003444533870000ull;
    const std::vector<uint8_t> context = bitsOf(
        "01011010"  // f_seq_id 0x5A
        "01"
        "0"
        "0"              // content_mode 1, dly_off 0, has_offsets 0
        "0010"           // extension length 2
        "000"            // ref_vld, m1_vld, m2_vld
        "0000001100100"  // width 100
        "0"
        "0"  // p2_vld, p1_vld
        "00"
        "00"
        "00"        // ls_mask_model, ls_implied_mask_model, ly_mask_model
        "01000000"  // height 64
        "00001000"
        "00000000"  // ctx_flags 0x0008, little-endian
        "0001"
        "0010"
        "0011"
        "0100"
        "0101"
        "0110"
        "0111"
        "1000"                                 // q_step_high .. dly_count
        "01001");                              // ll_step 9: 101 bits in all
    std::vector<uint8_t> payload{0x00, 0x65};  // sub-stream 0, 101 bits
    payload.insert(payload.end(), context.begin(), context.end());
    payload.insert(payload.end(), {0x30, 0x04, 0x06, 0x05, 0xA0});  // sub-stream 1, marked, 4 bits,
                                                                    // marker column 5 row 3
    payload.insert(payload.end(), {0xA0, 0x10, 0xDE, 0xAD});        // sub-stream 5, 16 bits
    payload.insert(payload.end(), {0xE0, 0x08, 0xC1});              // sub-stream 7, 8 bits

    SliceIntake intake;
    ASSERT_TRUE(intake.channel.pushSlice({payload}, header_word));
    intake.manager.receivePackets(intake.context);
    const SliceContext& c = intake.context;
    EXPECT_EQ(c.header.fsp, 7);
    EXPECT_EQ(c.header.displayid, 2);
    EXPECT_EQ(c.header.f_seq, 0x33);
    EXPECT_EQ(c.header.frame_num, 5);
    EXPECT_TRUE(c.header.end_of_frame);
    EXPECT_EQ(c.header.slice_seq_id, 0x44);
    EXPECT_EQ(c.header.subsession_id, 3);
    EXPECT_FALSE(c.header.has_cache_preamble);
    EXPECT_EQ(c.f_seq_id, 0x5A);
    EXPECT_EQ(c.content_mode, 1);
    EXPECT_EQ(c.width, 100u);
    EXPECT_EQ(c.height, 64u);
    EXPECT_EQ(c.ctx_flags, 0x0008);
    EXPECT_EQ(c.q_step_high, 1);
    EXPECT_EQ(c.q_base, 7);
    EXPECT_EQ(c.dly_count, 8);
    EXPECT_EQ(c.ll_step, 9);
    EXPECT_EQ(c.column_mask.count(), 4u);  // ceil(100 / 32) columns
    EXPECT_EQ(c.tcache_pos, 0xFFFF);

    ASSERT_EQ(intake.manager.chunkMarkerCount(), 1u);
    EXPECT_EQ(intake.manager.chunkMarkers()[0].block_column, 5);
    EXPECT_EQ(intake.manager.chunkMarkers()[0].block_row, 3);
    BitSource& s1 = *intake.manager.subStreamReader(1);
    EXPECT_EQ(s1.markCount(), 1u);
    EXPECT_EQ(s1.mark(0), 1u);
    EXPECT_EQ(intake.manager.forwardReader(1).read(4), 0xAu);
    EXPECT_EQ(intake.manager.forwardReader(5).read(16), 0xDEADu);
    EXPECT_EQ(intake.manager.reverseReader().read(8), 0x83u);
    EXPECT_EQ(intake.manager.subStreamReader(8), nullptr);
}

// The two cache preambles written out by hand from the wire format, ahead of a context chunk:
// the count bytes, the source tiles' display id in the top two bits of the fsp byte, and the
// pair's row offset sent negated.
TEST(PacketManagerTest, HandWrittenPreamblesAreReadFieldByField) {
    const uint64_t header_word = 1ull << 52;  // has_cache_preamble
    const std::vector<uint8_t> context = bitsOf(
        "00000000"                          // f_seq_id
        "00"                                // content_mode
        "00"                                // dly_off, has_offsets
        "0010"                              // extension length 2
        "000"                               // ref_vld, m1_vld, m2_vld
        "0000000100000"                     // width 32
        "00"                                // p2_vld, p1_vld
        "000000"                            // mask models
        "00010000"                          // height 16
        "0000000000000000"                  // ctx_flags 0
        "00000000000000000000000000000000"  // q_step_high .. dly_count
        "00000");                           // ll_step: 101 bits in all
    std::vector<uint8_t> payload{
        0x01,                          // tile list: one entry
        0x09, 0x0C, 0xD5, 0x66, 0x77,  // to 9 from 12, displayid 3, fsp 0x15, fsid, extfsid
        0x01,                          // pair list: one entry
        0x04, 0xF9,                    // to 4, row offset 7 sent as -7
        0x02, 0x41, 0x10, 0x20,        // first: location 2, displayid 1, fsp 1, fsid, extfsid
        0x03, 0xBF, 0x11, 0x21,        // second: location 3, displayid 2, fsp 63, fsid, extfsid
        0x00, 0x65};                   // sub-stream 0, 101 bits
    payload.insert(payload.end(), context.begin(), context.end());

    SliceIntake intake;
    intake.settings.vertical_offset_caching = true;
    ASSERT_TRUE(intake.channel.pushSlice({payload}, header_word));
    intake.manager.receivePackets(intake.context);
    const SliceContext& c = intake.context;
    EXPECT_TRUE(c.header.has_cache_preamble);
    EXPECT_EQ(c.width, 32u);
    ASSERT_EQ(c.tile_count, 1u);
    const TileListEntry& t = c.tile_list[0];
    EXPECT_EQ(t.destination, 9);
    EXPECT_EQ(t.source.location, 12);
    EXPECT_EQ(t.source.displayid, 3);
    EXPECT_EQ(t.source.fsp, 0x15);
    EXPECT_EQ(t.source.fsid, 0x66);
    EXPECT_EQ(t.source.extfsid, 0x77);
    EXPECT_EQ(t.source.missing, 0);
    ASSERT_EQ(c.pair_count, 1u);
    const PairListEntry& p = c.pair_list[0];
    EXPECT_EQ(p.destination, 4);
    EXPECT_EQ(p.offset, 7);
    EXPECT_EQ(p.first.location, 2);
    EXPECT_EQ(p.first.displayid, 1);
    EXPECT_EQ(p.first.fsp, 1);
    EXPECT_EQ(p.first.fsid, 0x10);
    EXPECT_EQ(p.first.extfsid, 0x20);
    EXPECT_EQ(p.second.location, 3);
    EXPECT_EQ(p.second.displayid, 2);
    EXPECT_EQ(p.second.fsp, 63);
    EXPECT_EQ(p.second.fsid, 0x11);
    EXPECT_EQ(p.second.extfsid, 0x21);
}

// Every sub-stream written by the test writer comes back from its own reader, also when the
// slice is cut into small packets so that chunks and headers straddle packet boundaries.
TEST(PacketManagerTest, WrittenSubStreamsComeBackFromTheirReaders) {
    for (size_t packet_size : {1400u, 7u, 1u}) {
        SliceIntake intake(2048);
        writer::ContextFields fields;
        fields.width = 200;
        writer::SliceMuxer slice({});
        slice.stream(0, fields.write());
        std::vector<writer::BitWriter> streams(8);
        for (uint32_t s = 1; s < 8; ++s) {
            for (uint32_t i = 0; i < 40 * s; ++i) streams[s].put(i * 37 + s, 7);
            slice.stream(s, streams[s]);
        }
        intake.receive(slice, packet_size);
        EXPECT_EQ(intake.context.width, 200u);
        for (uint32_t s = 1; s < 7; ++s) {
            BitReader& r = intake.manager.forwardReader(s);
            for (uint32_t i = 0; i < 40 * s; ++i) {
                ASSERT_EQ(r.read(7), (i * 37 + s) & 0x7F) << "sub-stream " << s << " value " << i;
            }
        }
        ReverseBitReader& r7 = intake.manager.reverseReader();
        for (uint32_t i = 0; i < 280; ++i) {
            uint32_t expected = 0;
            const uint32_t v = (i * 37 + 7) & 0x7F;
            for (uint32_t b = 0; b < 7; ++b) expected |= (v >> (6 - b) & 1) << b;
            ASSERT_EQ(r7.read(7), expected) << "value " << i;
        }
    }
}

TEST(PacketManagerTest, ContextFieldsFollowTheSettings) {
    SliceIntake intake;
    intake.settings.offset_axes = 3;
    intake.settings.column_mask_coded = true;
    intake.settings.temporal_caching = true;
    intake.settings.tile_caching = true;
    intake.settings.raster_allowed = true;
    intake.settings.raster_insert = true;
    writer::ContextFields fields;
    fields.width = 4096;
    fields.ctx_flags = ctx_flag::kTemporalStore | ctx_flag::kTileCaching | ctx_flag::kRaster |
                       ctx_flag::kBandOffsets | ctx_flag::kDecimation;
    fields.band_offsets = 0x00020001;
    fields.tcache_pos = 0x1234;
    fields.decimation = 2;
    fields.p1_ref = 0x11;
    fields.m2_ref = 0x22;
    fields.has_offsets = true;
    fields.hor_offset = -3;
    fields.vert_offset = 5;
    fields.column_mask = std::vector<uint8_t>(16, 0);
    (*fields.column_mask)[0] = 0x05;
    (*fields.column_mask)[15] = 0x80;
    intake.receive(sliceWithContext(fields));
    const SliceContext& c = intake.context;
    EXPECT_EQ(c.p1_ref, 0x11);
    EXPECT_EQ(c.m2_ref, 0x22);
    EXPECT_EQ(c.p2_ref, 0);
    EXPECT_EQ(c.hor_offset, -3);
    EXPECT_EQ(c.vert_offset, 5);
    EXPECT_EQ(c.band_offsets, 0x00020001u);
    EXPECT_EQ(c.decimation, 2);
    EXPECT_TRUE(c.temporal_enabled);
    EXPECT_TRUE(c.temporal_store);
    EXPECT_EQ(c.tcache_pos, 0x1234);
    EXPECT_TRUE(c.tile_caching_enabled);
    EXPECT_TRUE(c.tile_caching_active);
    EXPECT_TRUE(c.raster_mode);
    EXPECT_TRUE(c.raster_insert);
    EXPECT_FALSE(c.raster_two_stage);
    // A width of 4096 takes 16 mask bytes; bit k is bit k mod 8 of byte k / 8.
    EXPECT_EQ(c.column_mask.count(), 3u);
    EXPECT_TRUE(c.column_mask[0]);
    EXPECT_TRUE(c.column_mask[2]);
    EXPECT_TRUE(c.column_mask[127]);
}

// Every reference field in its place, and switches whose setting or flag is missing: raster
// needs the setting that allows it, the cache position reads -1 without the store flag,
// tile caching is active only with its flag.
TEST(PacketManagerTest, ReferencesInOrderAndSwitchesWithoutTheirFlags) {
    SliceIntake intake;
    intake.settings.temporal_caching = true;
    intake.settings.tile_caching = true;
    intake.settings.raster_allowed = false;
    intake.settings.raster_insert = true;
    intake.settings.raster_two_stage = true;
    writer::ContextFields fields;
    fields.ctx_flags = ctx_flag::kRaster;
    fields.p2_ref = 0x21;
    fields.p1_ref = 0x22;
    fields.ref = 0x23;
    fields.m1_ref = 0x24;
    fields.m2_ref = 0x25;
    intake.receive(sliceWithContext(fields));
    const SliceContext& c = intake.context;
    EXPECT_EQ(c.p2_ref, 0x21);
    EXPECT_EQ(c.p1_ref, 0x22);
    EXPECT_EQ(c.ref, 0x23);
    EXPECT_EQ(c.m1_ref, 0x24);
    EXPECT_EQ(c.m2_ref, 0x25);
    EXPECT_FALSE(c.raster_mode);
    EXPECT_FALSE(c.raster_insert);
    EXPECT_FALSE(c.raster_two_stage);
    EXPECT_TRUE(c.temporal_enabled);
    EXPECT_FALSE(c.temporal_store);
    EXPECT_EQ(c.tcache_pos, 0xFFFF);
    EXPECT_TRUE(c.tile_caching_enabled);
    EXPECT_FALSE(c.tile_caching_active);
}

// Tile caching is active for a slice only when the settings allow it and the slice's flag
// asks for it.
TEST(PacketManagerTest, TileCachingIsActiveOnlyWithTheSettingAndTheFlag) {
    struct Case {
        bool setting;
        bool flag;
    };
    for (const Case& k :
         {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << "setting " << k.setting << " flag " << k.flag);
        SliceIntake intake;
        intake.settings.tile_caching = k.setting;
        writer::ContextFields fields;
        if (k.flag) fields.ctx_flags = ctx_flag::kTileCaching;
        intake.receive(sliceWithContext(fields));
        EXPECT_EQ(intake.context.tile_caching_enabled, k.setting);
        EXPECT_EQ(intake.context.tile_caching_active, k.setting && k.flag);
    }
}

// Without a coded column mask every 32-pixel column the width reaches is set, up to the
// 128 columns a band has.
TEST(PacketManagerTest, UncodedColumnMaskSetsEveryColumnOfTheWidth) {
    for (uint32_t width : {1u, 32u, 33u, 4064u, 4065u, 4096u}) {
        SCOPED_TRACE(width);
        SliceIntake intake;
        writer::ContextFields fields;
        fields.width = width;
        intake.receive(sliceWithContext(fields));
        const uint32_t columns = (width + 31) / 32;
        EXPECT_EQ(intake.context.column_mask.count(), columns);
        EXPECT_TRUE(intake.context.column_mask[columns - 1]);
    }
}

TEST(PacketManagerTest, OffsetsAbsentFromTheSettingsReadAsZero) {
    SliceIntake intake;
    intake.settings.offset_axes = 1;  // vertical only
    writer::ContextFields fields;
    fields.has_offsets = true;
    fields.vert_offset = -7;
    fields.q_step_high = 9;
    intake.receive(sliceWithContext(fields));
    EXPECT_EQ(intake.context.hor_offset, 0);
    EXPECT_EQ(intake.context.vert_offset, -7);
    EXPECT_EQ(intake.context.q_step_high, 9);
}

TEST(PacketManagerTest, ImplicitFrameHashAddsTheFlagAndAcceptsLeftOverBytes) {
    SliceIntake intake;
    intake.settings.implicit_frame_hash = 1;
    writer::ContextFields fields;
    fields.frame_hash = 0xCAFEF00D;
    fields.extension_extra = {9, 9, 9};
    writer::PacketHeaderFields header;
    header.end_of_frame = true;
    intake.receive(sliceWithContext(fields, header));
    EXPECT_EQ(intake.context.ctx_flags, ctx_flag::kFrameHash);
    EXPECT_EQ(intake.context.frame_hash, 0xCAFEF00Du);
}

TEST(PacketManagerTest, TileAndPairListPreambles) {
    const writer::TileListItem tile{3, {7, 2, 33, 0x44, 0x55}};
    const writer::PairListItem pair{6, 5, {1, 1, 2, 3, 4}, {9, 3, 63, 5, 6}};
    SliceIntake intake;
    intake.settings.vertical_offset_caching = true;
    writer::PacketHeaderFields header;
    header.has_cache_preamble = true;
    writer::SliceMuxer slice(header);
    slice.tileList({tile, tile}).pairList({pair});
    slice.stream(0, writer::ContextFields{}.write());
    intake.receive(slice, 4);
    const SliceContext& c = intake.context;
    ASSERT_EQ(c.tile_count, 2u);
    EXPECT_EQ(c.tile_list[1].destination, 3);
    EXPECT_EQ(c.tile_list[1].source.location, 7);
    EXPECT_EQ(c.tile_list[1].source.displayid, 2);
    EXPECT_EQ(c.tile_list[1].source.fsp, 33);
    EXPECT_EQ(c.tile_list[1].source.fsid, 0x44);
    EXPECT_EQ(c.tile_list[1].source.extfsid, 0x55);
    ASSERT_EQ(c.pair_count, 1u);
    EXPECT_EQ(c.pair_list[0].destination, 6);
    EXPECT_EQ(c.pair_list[0].offset, 5);
    EXPECT_EQ(c.pair_list[0].second.displayid, 3);
    EXPECT_EQ(c.pair_list[0].second.fsp, 63);
    EXPECT_EQ(c.pair_list[0].second.extfsid, 6);
    EXPECT_EQ(c.pair_list[0].second.location, 9);
    EXPECT_EQ(c.pair_list[0].second.fsid, 5);
    EXPECT_EQ(c.pair_list[0].first.location, 1);
    EXPECT_EQ(c.pair_list[0].first.displayid, 1);
    EXPECT_EQ(c.pair_list[0].first.fsp, 2);
    EXPECT_EQ(c.pair_list[0].first.fsid, 3);
    EXPECT_EQ(c.pair_list[0].first.extfsid, 4);
}

TEST(PacketManagerTest, TileListCountZeroMeans256WithoutVerticalOffsetCaching) {
    for (bool vertical : {false, true}) {
        SliceIntake intake;
        intake.settings.vertical_offset_caching = vertical;
        writer::PacketHeaderFields header;
        header.has_cache_preamble = true;
        writer::SliceMuxer slice(header);
        slice.tileList(std::vector<writer::TileListItem>(vertical ? 0 : 256), 0);
        if (vertical) slice.pairList({});
        slice.stream(0, writer::ContextFields{}.write());
        intake.receive(slice);
        EXPECT_EQ(intake.context.tile_count, vertical ? 0u : 256u);
    }
}

// A context chunk over 1024 bits is too long, and the flag belongs to its slice: the next
// slice read into the same context clears it.
TEST(PacketManagerTest, ContextChunkOver1024BitsIsTooLongForItsSliceOnly) {
    SliceIntake intake;
    for (uint32_t bits : {1024u, 1025u, 1024u}) {
        writer::BitWriter context = writer::ContextFields{}.write();
        context.put(0, bits - static_cast<uint32_t>(context.bitCount()));
        writer::SliceMuxer slice({});
        slice.chunk(0, context.data(), bits);
        intake.receive(slice);
        EXPECT_EQ(intake.context.ctx_too_long, bits > 1024) << bits;
    }
}

// A context chunk's length is the low 11 bits of its header: bits 11 and 12 are not part of
// it, so the chunk after it is still found where it starts.
TEST(PacketManagerTest, ContextChunkLengthIgnoresHeaderBitsElevenAndTwelve) {
    SliceIntake intake;
    const writer::BitWriter context = writer::ContextFields{}.write();
    const auto bits = static_cast<uint16_t>(context.bitCount());
    writer::SliceMuxer slice({});
    slice.rawHeader(static_cast<uint16_t>(0x1800 | bits)).rawBytes(context.data());
    slice.chunk(5, {0xA5}, 8);
    intake.receive(slice);
    EXPECT_EQ(intake.manager.forwardReader(0).totalBits(), bits);
    EXPECT_EQ(intake.manager.forwardReader(5).read(8), 0xA5u);
}

// Header words laid out by hand from the field positions: fsp bits 16-21, displayid 22-23,
// f_seq 24-31, frame_num 32-37, end_of_frame 38, slice_seq_id 40-47, subsession 48-51, cache
// preamble 52. Bits outside the fields are ignored, and the fields give the word back.
TEST(PacketHeaderTest, FieldsAtTheirBitPositions) {
    struct Case {
        uint64_t word;
        PacketHeader fields;
    };
    const Case cases[] = {
        {0x001FFF7FFFFF0000ull, {63, 3, 0xFF, 63, true, 0xFF, 15, true}},
        {0x00097E21816A0000ull, {0x2A, 1, 0x81, 0x21, false, 0x7E, 9, false}},
        {0x0016015E18950000ull, {0x15, 2, 0x18, 0x1E, true, 0x01, 6, true}},
        {0xFFE000800000FFFFull, {}},
    };
    for (const Case& c : cases) {
        const PacketHeader h = PacketHeader::parse(c.word);
        const PacketHeader& e = c.fields;
        EXPECT_EQ(h.fsp, e.fsp) << std::hex << c.word;
        EXPECT_EQ(h.displayid, e.displayid) << std::hex << c.word;
        EXPECT_EQ(h.f_seq, e.f_seq) << std::hex << c.word;
        EXPECT_EQ(h.frame_num, e.frame_num) << std::hex << c.word;
        EXPECT_EQ(h.end_of_frame, e.end_of_frame) << std::hex << c.word;
        EXPECT_EQ(h.slice_seq_id, e.slice_seq_id) << std::hex << c.word;
        EXPECT_EQ(h.subsession_id, e.subsession_id) << std::hex << c.word;
        EXPECT_EQ(h.has_cache_preamble, e.has_cache_preamble) << std::hex << c.word;
        EXPECT_EQ(e.word(), c.word & 0x001FFF7FFFFF0000ull) << std::hex << c.word;
    }
}

// The chunk markers belong to the slice that reset drops.
TEST(PacketManagerTest, ResetDropsTheChunkMarkers) {
    SliceIntake intake;
    writer::SliceMuxer slice = sliceWithContext({});
    slice.chunk(1, {0x80}, 1, true, 4, 1);
    intake.receive(slice);
    ASSERT_EQ(intake.manager.chunkMarkerCount(), 1u);
    intake.manager.reset();
    EXPECT_EQ(intake.manager.chunkMarkerCount(), 0u);
}

// A manager without a packet source refuses the slice instead of reading through nothing.
TEST(PacketManagerTest, ReceivingWithoutAPacketSourceIsRefused) {
    DecoderSettings settings;
    PacketManager manager(settings);
    SliceContext context;
    try {
        manager.receivePackets(context);
        FAIL() << "a slice was received without a source";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.check, check::kNoContext);
    }
}

// With no slice to take, the reception is refused for want of a context, and the header
// fields it leaves are no header's, not those of the slice before.
TEST(PacketManagerTest, ReceivingWhenNoSliceArrivedIsRefusedWithEmptyHeaderFields) {
    SliceIntake intake;
    writer::PacketHeaderFields header;
    header.fsp = 9;
    intake.receive(sliceWithContext({}, header));
    ASSERT_EQ(intake.context.header.fsp, 9);
    try {
        intake.manager.receivePackets(intake.context);
        FAIL() << "a slice was received from an empty channel";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.check, check::kNoContext);
    }
    EXPECT_EQ(intake.context.header.fsp, 0);
    EXPECT_EQ(intake.queue.unreadPacketCount(), 0u);
}

TEST(PacketManagerTest, MarkedSubStreamTwoCarriesNoMarkerBytes) {
    SliceIntake intake;
    writer::SliceMuxer slice = sliceWithContext({});
    slice.chunk(2, {0xF0}, 4, true);
    slice.chunk(2, {0x0F}, 8);
    intake.receive(slice);
    EXPECT_EQ(intake.manager.chunkMarkerCount(), 0u);
    BitReader& r = intake.manager.forwardReader(2);
    EXPECT_EQ(r.markCount(), 1u);
    EXPECT_EQ(r.read(12), 0xF0Fu);
}

TEST(PacketManagerTest, BypassTakesTheSliceWithoutReadingIt) {
    SliceIntake intake;
    intake.settings.bypass_slices = true;
    writer::PacketHeaderFields header;
    header.fsp = 9;
    writer::SliceMuxer slice(header);
    slice.rawBytes(std::vector<uint8_t>(3000, 0xFF));  // nothing a reader could accept
    intake.receive(slice, 1000);
    EXPECT_TRUE(intake.context.bypass);
    EXPECT_EQ(intake.context.header.fsp, 9);
    EXPECT_EQ(intake.queue.unreadPacketCount(), 0u);
}

TEST(PacketManagerTest, HeldPacketsAreReleasedByTheNextSliceAndByReset) {
    SliceIntake intake;
    const uint32_t free_before = testing::DescriptorPools::freeLarge();
    intake.receive(sliceWithContext({}), 10);
    const uint32_t held = free_before - testing::DescriptorPools::freeLarge();
    EXPECT_GT(held, 1u);
    intake.receive(sliceWithContext({}), 10);
    EXPECT_EQ(free_before - testing::DescriptorPools::freeLarge(), held);
    intake.manager.reset();
    EXPECT_EQ(testing::DescriptorPools::freeLarge(), free_before);
}

struct Malformed {
    const char* name;
    std::function<void(SliceIntake&)> configure;
    std::function<writer::SliceMuxer()> slice;
    const char* function;
    int32_t check;
};

writer::ContextFields withExtension(std::vector<uint8_t> extension) {
    writer::ContextFields f;
    f.extension = std::move(extension);
    return f;
}

writer::SliceMuxer withPreamble(std::vector<uint8_t> bytes) {
    writer::PacketHeaderFields header;
    header.has_cache_preamble = true;
    writer::SliceMuxer slice(header);
    slice.rawBytes(bytes);
    return slice;
}

std::vector<Malformed> malformedSlices() {
    const char* receive = "KIC2::cSW_CLIENT_PACKET_MANAGER::receive_packets";
    const char* context = "KIC2::cSW_CLIENT_PACKET_MANAGER::retrieve_context";
    auto none = [](SliceIntake&) {};
    auto vertical = [](SliceIntake& i) { i.settings.vertical_offset_caching = true; };
    auto implicit = [](SliceIntake& i) { i.settings.implicit_frame_hash = 1; };
    auto coded = [](SliceIntake& i) { i.settings.column_mask_coded = true; };
    return {
        {"tile list count missing", none, [] { return withPreamble({}); }, receive, 1084},
        {"tile list entries cut short", none,
         [] {
             return withPreamble({2, 1, 2, 3, 4, 5, 6});
         },
         receive, 1084},
        {"pair list count missing", vertical, [] { return withPreamble({0}); }, receive, 1084},
        {"pair list entries cut short", vertical,
         [] {
             return withPreamble({0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9});
         },
         receive, 1084},
        {"no context bits", none,
         [] {
             writer::SliceMuxer s({});
             s.chunk(5, {1, 2});
             return s;
         },
         receive, 1084},
        {"empty slice", none, [] { return writer::SliceMuxer({}); }, receive, 1084},
        {"extension of one byte", none, [] { return sliceWithContext(withExtension({0})); },
         context, 1180},
        {"extension of no bytes", none, [] { return sliceWithContext(withExtension({})); }, context,
         1180},
        {"frame hash missing", none,
         [] {
             return sliceWithContext(withExtension({0x04, 0}));
         },
         context, 1191},
        {"implicit frame hash missing", implicit,
         [] {
             writer::PacketHeaderFields h;
             h.end_of_frame = true;
             return sliceWithContext(withExtension({0, 0}), h);
         },
         context, 1191},
        {"band offsets missing", none,
         [] {
             return sliceWithContext(withExtension({0x10, 0, 1, 2}));
         },
         context, 1198},
        {"cache position missing", none,
         [] {
             return sliceWithContext(withExtension({0x00, 0x08, 1}));
         },
         context, 1205},
        {"decimation missing", none,
         [] {
             return sliceWithContext(withExtension({0x00, 0x20}));
         },
         context, 1212},
        {"extension bytes left over", none,
         [] {
             return sliceWithContext(withExtension({0x00, 0x20, 1, 7}));
         },
         context, 1219},
        {"delay switched off", none,
         [] {
             writer::ContextFields f;
             f.dly_off = true;
             return sliceWithContext(f);
         },
         context, 1331},
        {"width over 4096 with a coded mask", coded,
         [] {
             writer::ContextFields f;
             f.width = 4097;
             f.column_mask = std::vector<uint8_t>(32, 0xFF);
             return sliceWithContext(f);
         },
         context, 1226},
        {"width 8191", none,
         [] {
             writer::ContextFields f;
             f.width = 8191;
             return sliceWithContext(f);
         },
         context, 1226},
        {"context cut short", none,
         [] {
             writer::SliceMuxer s({});
             s.chunk(0, {0x12, 0x34}, 12);
             return s;
         },
         "KIC2::cSW_CLIENT_FIFO::bit_register_depleted", 174},
        {"301 chunk markers", none,
         [] {
             writer::SliceMuxer s = sliceWithContext({});
             for (int i = 0; i < 301; ++i) s.chunk(1, {0x80}, 1, true, 3, 1);
             return s;
         },
         receive, 1085},
        {"4001 segments of one reader", none,
         [] {
             writer::SliceMuxer s = sliceWithContext({});
             for (int i = 0; i < 4001; ++i) s.chunk(5, {0x80}, 1);
             return s;
         },
         "KIC2::cSW_CLIENT_FIFO::append", 175},
        {"301 marks of one reader", none,
         [] {
             writer::SliceMuxer s = sliceWithContext({});
             for (int i = 0; i < 301; ++i) s.chunk(3, {0x80}, 1, true);
             return s;
         },
         "KIC2::cSW_CLIENT_FIFO::mark", 176},
    };
}

// Each malformed slice is refused with its check, leaves nothing of itself in the queue,
// and the next slice is read normally.
TEST(PacketManagerTest, MalformedSlicesAreRefusedWithTheirCheck) {
    for (const Malformed& m : malformedSlices()) {
        SCOPED_TRACE(m.name);
        SliceIntake intake(512);
        m.configure(intake);
        std::optional<DecodeError> error = intake.refusal(m.slice(), 64);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, 1);
        EXPECT_STREQ(error->function, m.function);
        EXPECT_EQ(error->check, m.check);
        EXPECT_EQ(intake.queue.unreadPacketCount(), 0u);

        writer::ContextFields good;
        good.f_seq_id = 0x77;
        writer::PacketHeaderFields header;
        header.has_cache_preamble = intake.settings.vertical_offset_caching;
        writer::SliceMuxer next(header);
        if (header.has_cache_preamble) next.tileList({}).pairList({});
        next.stream(0, good.write());
        if (intake.settings.column_mask_coded) continue;
        intake.receive(next);
        EXPECT_EQ(intake.context.f_seq_id, 0x77);
    }
}

// A refused slice still names itself: its header fields replace the previous slice's, so
// the failure is logged and acknowledged as this slice's, whichever check refused it.
TEST(PacketManagerTest, RefusedSliceLeavesItsOwnHeaderFields) {
    for (const Malformed& m : malformedSlices()) {
        SCOPED_TRACE(m.name);
        SliceIntake intake(512);
        m.configure(intake);
        writer::PacketHeaderFields before;
        before.fsp = 3;
        before.displayid = 1;
        before.f_seq = 9;
        before.frame_num = 5;
        before.slice_seq_id = 40;
        before.subsession_id = 2;
        before.has_cache_preamble = intake.settings.vertical_offset_caching;
        writer::SliceMuxer good(before);
        if (before.has_cache_preamble) good.tileList({}).pairList({});
        good.stream(0, writer::ContextFields{}.write());
        if (!intake.settings.column_mask_coded) intake.receive(good);

        const writer::SliceMuxer bad = m.slice();
        PacketHeader header = PacketHeader::parse(bad.headerWord());
        header.fsp = 5;
        header.displayid = 2;
        header.f_seq = 10;
        header.frame_num = 6;
        header.slice_seq_id = 41;
        header.subsession_id = 3;
        ASSERT_TRUE(intake.channel.pushSlice(bad.packets(64), header.word()));
        EXPECT_THROW(intake.manager.receivePackets(intake.context), DecodeError);

        EXPECT_EQ(intake.context.header, header);
    }
}

// Packets that end inside a chunk end the demultiplexing and nothing more: the slice is
// read, and the readers keep what was appended before the end. A sub-stream-1 marker cut
// short is not recorded, and neither is the section mark of its chunk.
TEST(PacketManagerTest, PacketsEndingInsideAChunkEndTheSplit) {
    struct Case {
        const char* name;
        std::vector<uint8_t> tail;  // raw bytes after a sub-stream-5 chunk of 8 bits
        uint32_t stream5_bits;
        uint32_t markers;
        uint32_t stream1_marks;
    };
    const Case cases[] = {
        {"half a chunk header", {0xA0}, 8, 1, 1},
        {"marker cut short", {0x30, 0x08, 0x06}, 8, 1, 1},
        {"payload cut short", {0xA0, 0x20, 0x12, 0x34}, 24, 1, 1},
        {"payload of a marked chunk cut short", {0x30, 0x10, 0x06, 0x05, 0xFF}, 8, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SliceIntake intake;
        writer::ContextFields fields;
        fields.f_seq_id = 0x21;
        writer::SliceMuxer slice = sliceWithContext(fields);
        slice.chunk(1, {0x80}, 1, true, 4, 2);
        slice.chunk(5, {0xC3}, 8);
        slice.rawBytes(c.tail);
        for (size_t packet_size : {size_t{1400}, size_t{3}}) {
            intake.receive(slice, packet_size);
            EXPECT_EQ(intake.context.f_seq_id, 0x21);
            EXPECT_EQ(intake.manager.forwardReader(5).totalBits(), c.stream5_bits);
            EXPECT_EQ(intake.manager.forwardReader(5).read(8), 0xC3u);
            EXPECT_EQ(intake.context.chunk_marker_count, c.markers);
            EXPECT_EQ(intake.manager.chunkMarkers()[0].block_column, 4);
            EXPECT_EQ(intake.manager.subStreamReader(1)->markCount(), c.stream1_marks);
            EXPECT_EQ(intake.queue.unreadPacketCount(), 0u);
        }
    }
}

TEST(PacketManagerTest, LimitsThemselvesAreAccepted) {
    SliceIntake intake(128);
    writer::SliceMuxer s = sliceWithContext({});
    for (int i = 0; i < 300; ++i) s.chunk(1, {0x80}, 1, true, static_cast<uint16_t>(i), 2);
    for (int i = 0; i < 3999; ++i) s.chunk(5, {0x80}, 1);
    intake.receive(s, 1000);
    EXPECT_EQ(intake.context.chunk_marker_count, 300u);
    EXPECT_EQ(intake.manager.chunkMarkers()[299].block_column, 299);
    EXPECT_EQ(intake.manager.forwardReader(5).segmentCount(), 3999u);
}

TEST(PacketManagerTest, SliceOfMoreThan1024PacketsIsRefused) {
    for (uint32_t packets : {1024u, 1025u}) {
        SliceIntake intake(1100);
        writer::SliceMuxer s = sliceWithContext({});
        const size_t context_bytes = s.payload().size();
        s.rawBytes(std::vector<uint8_t>(packets - context_bytes, 0));  // empty sub-stream-0 chunks
        std::optional<DecodeError> error = intake.refusal(s, 1);
        if (packets == 1024) {
            EXPECT_FALSE(error.has_value());
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->check, check::kTooManyPackets);
        }
        EXPECT_EQ(intake.queue.unreadPacketCount(), 0u);
    }
}

TEST(PacketManagerTest, RefusalIsLoggedWithFunctionAndCheck) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
    SliceIntake intake;
    writer::ContextFields f;
    f.dly_off = true;
    ASSERT_TRUE(intake.refusal(sliceWithContext(f)).has_value());
    log.close();
    EXPECT_TRUE(log.contains(
        "KIC2::cSW_CLIENT_PACKET_MANAGER::retrieve_context:1331 Bad Slice Information. Exception "
        "thrown."));
}

}  // namespace
}  // namespace vorna::imaging::tile
