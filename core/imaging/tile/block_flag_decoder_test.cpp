#include "core/imaging/tile/block_flag_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "core/imaging/tile/mask_decoders.h"
#include "core/imaging/tile/slice_intake_testing.h"
#include "testing/tile/entropy_writer.h"

namespace vorna::imaging::tile {
namespace {

using testing::SliceIntake;
namespace writer = vorna::testing::tile;

// The block flags and the three masks of one slice, decoded as the driver runs them; the
// mask lists are recorded before the mask decoders take them.
class FlagRig {
public:
    explicit FlagRig(const EntropySettings& s = {}) : settings(s) {}

    void run(const writer::SliceMuxer& slice) {
        intake.receive(slice);
        state->setup(intake.context.column_mask, intake.context.width, intake.context.height);
        PacketManager& m = intake.manager;
        flags.bindStreams(&m.forwardReader(0), &m.forwardReader(1), state.get());
        flags.decode(intake.context, m.chunkMarkerCount(), m.chunkMarkers());
        bg_list = positions(state->bg_list);
        ls_list = positions(state->ls_list);
        ly_list = positions(state->ly_list);
        bg.bindStreams(&m.forwardReader(2), state.get());
        ly.bindStreams(&m.forwardReader(4), state.get());
        ls.bindStreams(&m.forwardReader(3), state.get());
        bg.decode(intake.context, m.chunkMarkerCount(), m.chunkMarkers(), state->bg_list);
        ly.decode(intake.context, m.chunkMarkerCount(), m.chunkMarkers(), state->ly_list);
        ls.decode(intake.context, m.chunkMarkerCount(), m.chunkMarkers(), state->ls_list);
    }

    SliceBlock& block(uint32_t bx, uint32_t by) {
        return *state->findBlock(position::fromBlock(bx, by));
    }

    static std::vector<uint32_t> positions(const std::deque<SliceBlock*>& list) {
        std::vector<uint32_t> out;
        for (const SliceBlock* b : list) out.push_back(b->position);
        return out;
    }

    EntropySettings settings;
    SliceIntake intake;
    std::unique_ptr<SliceState> state = std::make_unique<SliceState>();
    BlockFlagDecoder flags{settings};
    BackgroundMaskDecoder bg{settings};
    LayerMaskDecoder ly{settings};
    ColourMaskDecoder ls{settings};
    std::vector<uint32_t> bg_list, ls_list, ly_list;
};

writer::ContextFields fieldsFor(uint32_t width, uint32_t height, uint32_t mode) {
    writer::ContextFields f;
    f.width = width;
    f.height = height;
    f.content_mode = mode;
    f.ctx_flags = ctx_flag::kDecimation;  // lets every mode carry background and colours
    f.decimation = 0;
    f.has_offsets = true;  // copies inside the slice are allowed
    return f;
}

writer::SliceMuxer sliceOf(const writer::ContextFields& fields,
                           const writer::EntropySliceWriter& blocks) {
    writer::SliceMuxer slice({});
    writer::BitWriter header = fields.write();
    blocks.write(header, slice);
    slice.stream(0, header);
    return slice;
}

// Random flags and masks; in modes 1-3 `alt` (an implied transform mask) only in
// macroblocks without other transform content, as a valid slice has it.
void randomBlocks(writer::EntropySliceWriter& w, uint32_t mode, std::mt19937& random) {
    auto chance = [&random](uint32_t percent) { return random() % 100 < percent; };
    for (uint32_t mbx = 0; mbx < w.blockCols() / 2; ++mbx) {
        for (uint32_t mby = 0; mby < w.blockRows() / 2; ++mby) {
            const bool implied_mb = mode != 0 && chance(30);
            for (uint32_t q = 0; q < 4; ++q) {
                writer::TestBlock& b = w.block(2 * mbx + q % 2, 2 * mby + q / 2);
                b.coded = chance(75);
                b.copy = chance(10);
                b.bg = chance(50);
                b.ls = chance(40);
                b.ly = !implied_mb && chance(40);
                b.alt = mode == 0 ? chance(30) : implied_mb && chance(60);
                b.bg_nomask = chance(40);
                b.ls_single = chance(30);
                b.ly_full = chance(25);
                for (uint32_t i = 0; i < 8; ++i) {
                    // Rows that mostly repeat, so the contexts have something to learn.
                    b.ls_mask[i] = static_cast<uint8_t>(chance(50) ? 0x0F : random());
                    b.ly_mask[i] = static_cast<uint8_t>(chance(50) ? 0xF0 : random());
                }
                for (auto& code : b.bg_code)
                    code = chance(15) ? static_cast<int8_t>(random() % 4) : -1;
            }
        }
    }
}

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

        const std::vector<writer::TestBlock> grid = w.codedGrid();
        std::vector<uint32_t> bg_list, ls_list, ly_list;
        std::vector<uint64_t> exceptions;
        for (const auto& [bx, by] : w.sliceOrder()) {
            const writer::TestBlock& t = grid[by * w.blockCols() + bx];
            SliceBlock& b = rig.block(bx, by);
            const bool flags[9] = {b.coded, b.copy,      b.bg,        b.ls,     b.alt,
                                   b.ly,    b.bg_nomask, b.ls_single, b.ly_full};
            const bool wanted[9] = {t.coded, t.copy,      t.bg,        t.ls,     t.alt,
                                    t.ly,    t.bg_nomask, t.ls_single, t.ly_full};
            for (uint32_t g = 0; g < 9; ++g) {
                ASSERT_EQ(flags[g], wanted[g]) << "block " << bx << "," << by << " flag " << g;
            }
            if (!t.coded || t.copy) continue;
            const uint32_t p = position::fromBlock(bx, by);
            if (t.bg && !t.bg_nomask) {
                bg_list.push_back(p);
                for (uint32_t px = 0; px < 64; ++px) {
                    if (t.bg_code[px] < 0) continue;
                    exceptions.push_back(static_cast<uint64_t>(t.bg_code[px]) << 32 |
                                         (p + 8 * (px / 8) + px % 8));
                }
            }
            const bool ls_implied = mode == 0 && t.alt;
            const bool ly_implied = mode != 0 && t.alt;
            EXPECT_EQ(b.ls_implied, ls_implied && (t.ls || ls_implied));
            if (t.ls || ls_implied) {
                ls_list.push_back(p);
                EXPECT_EQ(b.ls_mask, t.ls_mask) << "block " << bx << "," << by;
            }
            if ((t.ly && !t.ly_full) || ly_implied) {
                ly_list.push_back(p);
                EXPECT_EQ(b.ly_mask, t.ly_mask) << "block " << bx << "," << by;
            }
            if (t.ly_full) {
                EXPECT_EQ(b.ly_mask, t.ly_mask) << "full transform blocks";
            }
        }
        EXPECT_EQ(rig.bg_list, bg_list);
        EXPECT_EQ(rig.ls_list, ls_list);
        EXPECT_EQ(rig.ly_list, ly_list);
        EXPECT_EQ(std::vector<uint64_t>(rig.state->bg_exception_list.begin(),
                                        rig.state->bg_exception_list.end()),
                  exceptions);
        EXPECT_TRUE(rig.state->ls_list.empty() && rig.state->ly_list.empty() &&
                    rig.state->bg_list.empty());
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
    rig.settings.ctx_ordr_keep = 0;
    ASSERT_NO_THROW(rig.run(empty));
    EXPECT_EQ(rig.flags.neighbourContexts().state[0], 20) << "initialised again";
}

}  // namespace
}  // namespace vorna::imaging::tile
