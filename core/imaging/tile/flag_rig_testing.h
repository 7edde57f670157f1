// The block-flag decoder and the three mask decoders of one slice, run as the driver runs
// them on a slice written with the test entropy writer, and the pieces tests build such a
// slice from.
#pragma once

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "core/imaging/tile/block_flag_decoder.h"
#include "core/imaging/tile/mask_decoders.h"
#include "core/imaging/tile/slice_intake_testing.h"
#include "testing/tile/entropy_writer.h"

namespace vorna::imaging::tile::testing {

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

inline writer::ContextFields fieldsFor(uint32_t width, uint32_t height, uint32_t mode) {
    writer::ContextFields f;
    f.width = width;
    f.height = height;
    f.content_mode = mode;
    f.ctx_flags = ctx_flag::kDecimation;  // lets every mode carry background and colours
    f.decimation = 0;
    f.has_offsets = true;  // copies inside the slice are allowed
    return f;
}

inline writer::SliceMuxer sliceOf(const writer::ContextFields& fields,
                                  const writer::EntropySliceWriter& blocks) {
    writer::SliceMuxer slice({});
    writer::BitWriter header = fields.write();
    blocks.write(header, slice);
    slice.stream(0, header);
    return slice;
}

// Random flags and masks; in modes 1-3 `alt` (an implied transform mask) only in
// macroblocks without other transform content, as a valid slice has it.
inline void randomBlocks(writer::EntropySliceWriter& w, uint32_t mode, std::mt19937& random) {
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

// The slice the writer's blocks make, with the writer's content mode and mask models.
inline writer::SliceMuxer sliceFor(const writer::EntropySliceWriter& w, uint32_t width,
                                   uint32_t height) {
    writer::ContextFields f = fieldsFor(width, height, w.content_mode);
    f.ls_mask_model = w.ls_mask_model;
    f.ls_implied_mask_model = w.ls_implied_mask_model;
    f.ly_mask_model = w.ly_mask_model;
    return sliceOf(f, w);
}

// The flags, lists, masks and background exceptions the rig decoded are those written.
inline void expectDecodedAsWritten(FlagRig& rig, const writer::EntropySliceWriter& w) {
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
        const bool ls_implied = w.content_mode == 0 && t.alt;
        const bool ly_implied = w.content_mode != 0 && t.alt;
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

}  // namespace vorna::imaging::tile::testing
