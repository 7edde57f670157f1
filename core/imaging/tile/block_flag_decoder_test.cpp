#include "core/imaging/tile/block_flag_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/imaging/tile/flag_rig_testing.h"

namespace vorna::imaging::tile {
namespace {

using testing::expectDecodedAsWritten;
using testing::fieldsFor;
using testing::FlagRig;
using testing::randomBlocks;
using testing::sliceFor;
using testing::sliceOf;
namespace writer = vorna::testing::tile;

TEST(BlockFlagDecoderTest, FlagsListsAndMasksDecodeAsWrittenInEveryContentMode) {
    for (uint32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE("content mode " + std::to_string(mode));
        std::mt19937 random(100 + mode);
        writer::EntropySliceWriter w(96, 64);
        w.content_mode = mode;
        w.ls_mask_model = mode;
        w.ls_implied_mask_model = 3 - mode;
        w.ly_mask_model = (mode + 1) % 4;
        w.ranges = {{0, 0, 3, 5}, {4, 2, 11, 7}};
        w.markers = {{1, 3}, {3, 5}, {6, 1}, {9, 6}, {11, 7}};
        randomBlocks(w, mode, random);
        writer::ContextFields f = fieldsFor(96, 64, mode);
        f.ls_mask_model = w.ls_mask_model;
        f.ls_implied_mask_model = w.ls_implied_mask_model;
        f.ly_mask_model = w.ly_mask_model;
        FlagRig rig;
        ASSERT_NO_THROW(rig.run(sliceOf(f, w)));

        expectDecodedAsWritten(rig, w);
    }
}

// The macroblock summaries of four macroblocks written for them.
TEST(BlockFlagDecoderTest, MacroblockSummaries) {
    writer::EntropySliceWriter w(64, 32);
    auto set = [&w](uint32_t bx, uint32_t by, auto change) {
        writer::TestBlock& b = w.block(bx, by);
        b.coded = true;
        change(b);
    };
    set(0, 0, [](auto& b) { b.ly = b.ly_full = true; });
    set(1, 1, [](auto& b) { b.ly = b.ly_full = true; });
    set(2, 0, [](auto& b) { b.copy = true; });
    set(3, 1, [](auto& b) { b.ly = true; });
    set(4, 0, [](auto& b) { b.alt = true; });
    w.content_mode = 1;
    FlagRig rig;
    ASSERT_NO_THROW(rig.run(sliceOf(fieldsFor(64, 32, 1), w)));
    SliceColumn& c0 = rig.state->column(0);
    EXPECT_EQ(c0.mbs[0].present_mask, 0b1001);
    EXPECT_EQ(c0.mbs[0].ly_full_mask, 0b1001);
    EXPECT_EQ(c0.mbs[2].present_mask, 0b1001);  // macroblock column 1
    EXPECT_EQ(c0.mbs[2].copy_mask, 0b0001);
    EXPECT_EQ(c0.mbs[2].ly_full_mask, 16) << "an explicit mask";
    SliceColumn& c1 = rig.state->column(1);
    EXPECT_EQ(c1.mbs[0].implied_ly, 1);
    EXPECT_EQ(c1.mbs[0].ly_full_mask, 16);
    EXPECT_EQ(rig.block(0, 0).ly_mask,
              (std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// In a macroblock past the slice's right edge: a copy block outside the slice is present
// but not copied, and a full transform block makes the full mask 16.
TEST(BlockFlagDecoderTest, EdgeMacroblockSummaries) {
    writer::EntropySliceWriter w(40, 32);
    w.block(4, 0).coded = w.block(4, 0).ly = w.block(4, 0).ly_full = true;
    w.block(5, 0).coded = w.block(5, 0).copy = true;
    FlagRig rig;
    ASSERT_NO_THROW(rig.run(sliceOf(fieldsFor(40, 32, 1), w)));
    const SliceMacroblock& mb = rig.state->column(1).mbs[0];
    ASSERT_EQ(mb.position, position::fromMacroblock(2, 0));
    ASSERT_NE(mb.edge, 0);
    EXPECT_EQ(mb.present_mask, 0b0011);
    EXPECT_EQ(mb.copy_mask, 0) << "the copy block lies right of the slice";
    EXPECT_EQ(mb.ly_full_mask, 16) << "a full transform block of an edge macroblock";
}

// Plain bits, worked by hand: one range of blocks (0,0)..(1,0) of a 32x16 slice; block
// (0,0) is coded 1 copy 0 bg 1 ls 1 ly 0 alt 1, then bg_nomask 1, ls_single 0; block (1,0)
// is coded 0. In content mode 0 `alt` makes an implied colour mask.
TEST(BlockFlagDecoderTest, RawFlagsReadAsPlainBits) {
    EntropySettings settings;
    settings.ctx_ordr_raw = 1;
    FlagRig rig(settings);
    writer::ContextFields f = fieldsFor(32, 16, 0);
    writer::BitWriter header = f.write();
    header.put(0, 3).put(0, 9).put(0, 3).put(1, 9);
    writer::SliceMuxer slice({});
    slice.stream(0, header);
    writer::BitWriter flags;
    flags.put(0b10110110, 8).put(0, 1);
    slice.chunk(1, flags.data(), 9, true, 1, 0);
    slice.chunk(3, {0xFF}, 8, true);  // the colour mask decoder reads its first row
    rig.settings.lsmask_raw = 1;
    EXPECT_THROW(rig.run(slice), DecodeError) << "64 plain mask bits are not there";
    SliceBlock& b = rig.block(0, 0);
    EXPECT_TRUE(b.coded && !b.copy && b.bg && b.ls && !b.ly && b.alt && b.bg_nomask &&
                !b.ls_single && !b.ly_full);
    EXPECT_TRUE(b.ls_implied);
    EXPECT_FALSE(rig.block(1, 0).coded);
    EXPECT_EQ(rig.ls_list, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(rig.bg_list.empty()) << "no mask for the background";
}

// Plain mask bits by hand: the transform mask row by row from column 0; background
// pixel 0 queued (bit 0) with code 10b, read high bit first.
TEST(BlockFlagDecoderTest, RawMasksReadAsPlainBits) {
    EntropySettings settings;
    settings.ctx_ordr_raw = 1;
    settings.lymask_raw = 1;
    settings.bmask_raw = 1;
    FlagRig rig(settings);
    writer::ContextFields f = fieldsFor(32, 16, 1);
    writer::BitWriter header = f.write();
    header.put(0, 3).put(0, 9).put(0, 3).put(0, 9);
    writer::SliceMuxer slice({});
    slice.stream(0, header);
    // coded 1 copy 0 bg 1 ls 0 ly 1 alt 0, bg_nomask 0, ly_full 0.
    slice.chunk(1, {0b10101000}, 8, true, 0, 0);
    writer::BitWriter bmask;
    bmask.put(0, 1).put(~0ull, 63).put(0b10, 2);
    slice.stream(2, bmask);
    writer::BitWriter lymask;
    lymask.put(0b10000000, 8).put(0b11000000, 8).put(0, 40).put(0b00000001, 8);
    slice.stream(4, lymask);
    ASSERT_NO_THROW(rig.run(slice));
    EXPECT_EQ(rig.block(0, 0).ly_mask, (std::array<uint8_t, 8>{0x01, 0x03, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_FALSE(rig.block(0, 0).ly_mask_full);
    ASSERT_EQ(rig.state->bg_exception_list.size(), 1u);
    EXPECT_EQ(rig.state->bg_exception_list.front(), uint64_t{2} << 32 | 0);
}

// A block with only `alt` set takes the mask its content mode implies: a colour mask in
// mode 0, a transform mask in mode 1; plain bits, row 0 = pixel 0 only.
TEST(BlockFlagDecoderTest, AltAloneImpliesTheMaskOfTheContentMode) {
    for (const uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE("content mode " + std::to_string(mode));
        EntropySettings settings;
        settings.ctx_ordr_raw = settings.lsmask_raw = settings.lymask_raw = 1;
        FlagRig rig(settings);
        writer::BitWriter header = fieldsFor(32, 16, mode).write();
        header.put(0, 3).put(0, 9).put(0, 3).put(0, 9);
        writer::SliceMuxer slice({});
        slice.stream(0, header);
        // coded 1 copy 0 bg 0 ls 0 ly 0 alt 1.
        slice.chunk(1, {0b10000100}, 6, true, 0, 0);
        writer::BitWriter mask;
        mask.put(0b10000000, 8).put(0, 56);
        slice.stream(mode == 0 ? 3 : 4, mask);
        ASSERT_NO_THROW(rig.run(slice));
        const SliceBlock& b = rig.block(0, 0);
        const std::array<uint8_t, 8> first_pixel{0x01, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(b.ls_implied, mode == 0);
        EXPECT_EQ(b.ly_implied, mode == 1);
        EXPECT_EQ(rig.ls_list, mode == 0 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
        EXPECT_EQ(rig.ly_list, mode == 1 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
        EXPECT_EQ(mode == 0 ? b.ls_mask : b.ly_mask, first_pixel);
        EXPECT_TRUE(rig.bg_list.empty());
    }
}

// Bins 1 then 0 of a queued pixel make code 1; a block of 64 one-bins queues nothing.
TEST(BlockFlagDecoderTest, BackgroundCodesTakeTheLowBitFirst) {
    writer::EntropySliceWriter w(32, 16);
    w.block(0, 0).coded = w.block(0, 0).bg = true;
    w.block(0, 0).bg_code[9] = 1;
    w.block(1, 0).coded = w.block(1, 0).bg = true;
    FlagRig rig;
    ASSERT_NO_THROW(rig.run(sliceOf(fieldsFor(32, 16, 0), w)));
    ASSERT_EQ(rig.state->bg_exception_list.size(), 1u);
    EXPECT_EQ(rig.state->bg_exception_list.front(), uint64_t{1} << 32 | 9);
    EXPECT_EQ(rig.bg.previousBin(), 1u) << "the last bin carries over";
}

// Only the counted markers bound the sections: a block past the last of them fails even when
// the table holds a later entry beyond the count, as one left from an earlier slice would.
TEST(BlockFlagDecoderTest, BlockPastTheLastCountedMarkerFails) {
    writer::EntropySliceWriter w(64, 32);
    w.ranges = {{0, 0, 1, 0}};
    w.markers = {{0, 0}};
    FlagRig rig;
    rig.intake.receive(sliceOf(fieldsFor(64, 32, 0), w));
    const SliceContext& c = rig.intake.context;
    rig.state->setup(c.column_mask, c.width, c.height);
    PacketManager& m = rig.intake.manager;
    rig.flags.bindStreams(&m.forwardReader(0), &m.forwardReader(1), rig.state.get());
    const ChunkMarker markers[2] = {{0, 0}, {7, 3}};
    std::optional<int32_t> check;
    try {
        rig.flags.decode(c, 1, markers);
    } catch (const DecodeError& e) {
        check = e.check;
    }
    EXPECT_EQ(check, 253);
}

TEST(BlockFlagDecoderTest, SliceWithoutMarkersOrHeadersHasNoFlags) {
    FlagRig rig;
    writer::SliceMuxer slice({});
    slice.stream(0, fieldsFor(64, 32, 0).write());
    ASSERT_NO_THROW(rig.run(slice));
    EXPECT_FALSE(rig.block(0, 0).coded);
    EXPECT_TRUE(rig.bg_list.empty() && rig.ls_list.empty() && rig.ly_list.empty());
}

// With contexts kept, a second slice starts from the states the first ended with.
TEST(BlockFlagDecoderTest, KeptContextsCarryOverToTheNextSlice) {
    writer::EntropySliceWriter w(64, 32);
    for (uint32_t bx = 0; bx < 8; ++bx) w.block(bx, 2).coded = true;
    EntropySettings settings;
    FlagRig rig(settings);
    ASSERT_NO_THROW(rig.run(sliceOf(fieldsFor(64, 32, 0), w)));
    const auto after_first = rig.flags.neighbourContexts().state;
    EXPECT_NE(after_first[0], 0) << "the coded contexts adapted";
    rig.settings.ctx_ordr_keep = 1;
    rig.settings.ctx_ordr_init_state = 20;  // not used while kept
    writer::SliceMuxer empty({});
    writer::BitWriter header = fieldsFor(64, 32, 0).write();
    header.put(0, 3).put(0, 9).put(0, 3).put(0, 9);
    empty.stream(0, header);
    empty.chunk(1, {0x00}, 8, true, 0, 0);
    ASSERT_NO_THROW(rig.run(empty));
    EXPECT_EQ(rig.flags.topRowContexts().state[0] != 20, true);
    EXPECT_EQ(rig.flags.neighbourContexts().state, after_first)
        << "a slice of one top-row block leaves the kept neighbour contexts as they were";
    rig.settings.ctx_ordr_keep = 0;
    ASSERT_NO_THROW(rig.run(empty));
    EXPECT_EQ(rig.flags.neighbourContexts().state[0], 20) << "initialised again";
}

// A slice refused in the middle of an arithmetic section leaves the engine started; the next
// slice starts it afresh from its own first section.
TEST(BlockFlagDecoderTest, NextSliceRestartsTheEngineAfterARefusedOne) {
    writer::EntropySliceWriter refused(64, 32);
    refused.block(0, 0).coded = refused.block(0, 0).copy = true;
    writer::ContextFields no_offsets = fieldsFor(64, 32, 0);
    no_offsets.has_offsets = false;
    FlagRig rig;
    try {
        rig.run(sliceOf(no_offsets, refused));
        ADD_FAILURE() << "a copy without offsets was taken";
    } catch (const DecodeError& e) {
        ASSERT_EQ(e.check, 662);
    }
    ASSERT_TRUE(rig.flags.engine().started());

    std::mt19937 random(33);
    writer::EntropySliceWriter w(64, 32);
    randomBlocks(w, 0, random);
    ASSERT_NO_THROW(rig.run(sliceFor(w, 64, 32)));
    expectDecodedAsWritten(rig, w);
}

// Fewer than 24 bits after the context header hold no sub-context header: a slice without
// markers then has no flags; 24 bits make a header, which needs markers.
TEST(BlockFlagDecoderTest, SubContextHeaderNeedsTwentyFourBits) {
    for (const uint32_t bits : {23u, 24u}) {
        FlagRig rig;
        writer::BitWriter header = fieldsFor(64, 32, 0).write();
        header.put(0, bits);
        writer::SliceMuxer slice({});
        slice.stream(0, header);
        if (bits == 23) {
            EXPECT_NO_THROW(rig.run(slice));
            EXPECT_FALSE(rig.block(0, 0).coded);
        } else {
            try {
                rig.run(slice);
                ADD_FAILURE() << "a header without markers was taken";
            } catch (const DecodeError& e) {
                EXPECT_EQ(e.check, 169);
            }
        }
    }
}

// Each arithmetic decoder starts its contexts from its own initial state and symbol: the
// layer that is not in the slice gets settings the writer does not share.
TEST(BlockFlagDecoderTest, InitialStatesAndSymbolsComeFromEachDecodersSettings) {
    for (const bool colour_layer : {true, false}) {
        SCOPED_TRACE(colour_layer ? "colour layer" : "transform layer");
        const uint32_t mode = colour_layer ? 0 : 1;
        std::mt19937 random(40 + mode);
        writer::EntropySliceWriter w(64, 32);
        w.content_mode = mode;
        w.initial_state = 10;
        w.initial_mps = 1;
        randomBlocks(w, mode, random);
        for (const auto& [bx, by] : w.sliceOrder()) {
            writer::TestBlock& b = w.block(bx, by);
            if (colour_layer) {
                b.ly = b.ly_full = false;
            } else {
                b.ls = b.ls_single = false;
            }
        }
        EntropySettings s;
        s.ctx_ordr_init_state = s.bmask_init_state = 10;
        s.ctx_ordr_init_mps = s.bmask_init_mps = 1;
        (colour_layer ? s.lsmask_init_state : s.lymask_init_state) = 10;
        (colour_layer ? s.lsmask_init_mps : s.lymask_init_mps) = 1;
        FlagRig rig(s);
        ASSERT_NO_THROW(rig.run(sliceFor(w, 64, 32)));
        expectDecodedAsWritten(rig, w);
        EXPECT_FALSE(colour_layer ? rig.ls_list.empty() : rig.ly_list.empty());
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
