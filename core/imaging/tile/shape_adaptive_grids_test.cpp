#include "core/imaging/tile/shape_adaptive_grids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace vorna::imaging::tile {
namespace {

int32_t at(int32_t row, int32_t column) {
    return row * 17 + column;
}

std::array<bool, 4> allBlocks() {
    return {true, true, true, true};
}

// A record whose mask rows come from `present(row, column)` and whose samples are random
// within +-range.
template <typename Present>
BlockState recordOf(Present present, uint32_t seed, int32_t range) {
    std::mt19937 random(seed);
    BlockState r;
    for (uint32_t j = 0; j < 16; ++j) {
        for (uint32_t k = 0; k < 16; ++k) {
            if (present(j, k)) r.mask_rows[j] = static_cast<uint16_t>(r.mask_rows[j] | 1u << k);
        }
    }
    for (int16_t& s : r.planes)
        s = static_cast<int16_t>(static_cast<int32_t>(random() % (2 * range + 1)) - range);
    return r;
}

TEST(ShapeAdaptiveGridsTest, ScanTableRows) {
    ShapeAdaptiveGrids g;
    const struct {
        uint32_t entry;
        int32_t pos;
        int32_t group;
        int32_t first;
    } rows[] = {
        {0, at(0, 0), 1, 1},   {1, at(0, 16), 1, 0},     {3, at(16, 16), 1, 0},
        {4, at(0, 8), 0, 1},   {5, at(16, 8), 0, 0},     {6, at(8, 0), 0, 0},
        {7, at(8, 16), 0, 0},  {8, at(8, 8), 0, 0},      {9, at(0, 4), 4, 1},
        {10, at(0, 12), 4, 0}, {11, at(8, 4), 4, 0},     {12, at(8, 12), 4, 0},
        {13, at(16, 4), 5, 1}, {14, at(16, 12), 5, 0},   {15, at(4, 0), 6, 1},
        {16, at(12, 0), 6, 0}, {17, at(4, 8), 6, 0},     {18, at(12, 8), 6, 0},
        {81, at(0, 1), 25, 1}, {288, at(15, 15), 80, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.entry);
        EXPECT_EQ(g.scan[r.entry].pos, r.pos);
        EXPECT_EQ(g.scan[r.entry].group, r.group);
        EXPECT_EQ(g.scan[r.entry].first, r.first);
    }
    // Group 8, the diagonal children of (8, 8).
    std::set<int32_t> group8;
    for (const auto& e : g.scan) {
        if (e.group == 8) group8.insert(e.pos);
    }
    EXPECT_EQ(group8, (std::set<int32_t>{at(4, 4), at(12, 4), at(4, 12), at(12, 12)}));
    std::set<int32_t> all;
    for (const auto& e : g.scan) all.insert(e.pos);
    EXPECT_EQ(all.size(), 289u) << "every position once";
    for (const auto& e : g.scan) EXPECT_NE(e.group, 2) << "groups 2 and 3 do not exist";
}

TEST(ShapeAdaptiveGridsTest, ShiftsByOrientationAndLevel) {
    ShapeAdaptiveGrids g;
    std::array<uint8_t, 26> w;
    for (uint8_t i = 0; i < 26; ++i) w[i] = i;
    g.configure(w);
    const struct {
        int32_t pos;
        int32_t y, uv;
    } rows[] = {
        {at(0, 0), 0, 1},   {at(16, 16), 0, 1},  {at(0, 8), 2, 6},   {at(8, 0), 10, 14},
        {at(8, 8), 18, 22}, {at(0, 4), 3, 7},    {at(2, 0), 12, 16}, {at(1, 1), 21, 25},
        {at(16, 1), 5, 9},  {at(3, 16), 13, 17},
    };
    for (const auto& r : rows) {
        for (const auto& e : g.scan) {
            if (e.pos != r.pos) continue;
            EXPECT_EQ(e.y_shift, r.y) << r.pos;
            EXPECT_EQ(e.uv_shift, r.uv) << r.pos;
        }
    }
}

// An isolated odd sample is carried by the updates to (0, 16) and back.
TEST(ShapeAdaptiveGridsTest, IsolatedPixelEndsAtTheCorner) {
    ShapeAdaptiveGrids g;
    BlockState record = recordOf([](uint32_t j, uint32_t k) { return j == 0 && k == 1; }, 1, 0);
    record.planes[1] = 100;
    record.planes[256 + 1] = -7;
    record.planes[512 + 1] = 33;
    g.loadSamples(record, allBlocks());
    g.forwardTransform();
    for (uint32_t p = 0; p < 289; ++p) {
        const bool corner = p == static_cast<uint32_t>(at(0, 16));
        EXPECT_EQ(g.presence[p] & 1, corner ? 1 : 0) << p;
        EXPECT_EQ(g.component[0][p], corner ? 100 : 0) << p;
    }
    EXPECT_EQ(g.component[1][at(0, 16)], -7);
    EXPECT_EQ(g.component[2][at(0, 16)], 33);
    g.inverseTransform();
    EXPECT_EQ(g.presence[at(0, 1)], 1);
    EXPECT_EQ(g.component[0][at(0, 1)], 100);
    EXPECT_EQ(g.component[1][at(0, 1)], -7);
    EXPECT_EQ(g.component[2][at(0, 1)], 33);
    EXPECT_EQ(g.component[0][at(0, 16)], 0);
}

// Without clamping the inverse gives back every present sample, whatever the shape.
TEST(ShapeAdaptiveGridsTest, InverseRestoresPresentSamples) {
    using Shape = bool (*)(uint32_t, uint32_t);
    const Shape shapes[] = {
        [](uint32_t, uint32_t) { return true; },
        [](uint32_t j, uint32_t k) { return (j + k) % 2 == 0; },
        [](uint32_t j, uint32_t k) { return j + k < 12; },
        [](uint32_t j, uint32_t k) { return (j * 7 + k * 3) % 5 != 0; },
        [](uint32_t j, uint32_t) { return j == 15; },
        [](uint32_t, uint32_t k) { return k == 14 || k == 15; },
    };
    for (uint32_t i = 0; i < std::size(shapes); ++i) {
        SCOPED_TRACE(i);
        ShapeAdaptiveGrids g;
        const BlockState record = recordOf(shapes[i], i, 255);
        g.loadSamples(record, allBlocks());
        const ShapeAdaptiveGrids::Map before = g.presence;
        g.forwardTransform();
        g.inverseTransform();
        EXPECT_EQ(g.presence, before) << "the map returns to the samples' presence";
        for (uint32_t j = 0; j < 16; ++j) {
            for (uint32_t k = 0; k < 16; ++k) {
                if (!shapes[i](j, k)) continue;
                const uint32_t p = static_cast<uint32_t>(ShapeAdaptiveGrids::position(j, k));
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(g.component[c][p], record.planes[c * 256 + j * 16 + k])
                        << j << "," << k;
            }
        }
    }
}

// A block that is not transform-coded contributes no sample even with its mask bits set;
// the fresh preparation gives the presence the forward transform would.
TEST(ShapeAdaptiveGridsTest, FreshPresenceMatchesTheForwardTransform) {
    const BlockState record =
        recordOf([](uint32_t j, uint32_t k) { return (j ^ k) % 3 != 0; }, 5, 200);
    const std::array<bool, 4> transform{true, false, true, true};
    ShapeAdaptiveGrids forward;
    forward.loadSamples(record, transform);
    EXPECT_EQ(forward.presence[at(0, 9)], 0) << "block 1 is not transform-coded";
    forward.forwardTransform();
    ShapeAdaptiveGrids fresh;
    fresh.component[0].fill(5);
    fresh.signs[1].fill(1);
    fresh.group_planes[3] = {1, 2, 3};
    fresh.buildPresence(record, transform);
    fresh.clearCoefficients();
    EXPECT_EQ(fresh.presence, forward.presence);
    EXPECT_EQ(fresh.component[0], ShapeAdaptiveGrids::Grid{});
    EXPECT_EQ(fresh.signs[1], (std::array<uint8_t, 289>{}));
    EXPECT_EQ(fresh.group_planes[3], (std::array<uint8_t, 3>{}));
}

// Each block's pixels are present only when that block is transform-coded: block 1 is the
// top-right quarter, block 2 the bottom-left one.
TEST(ShapeAdaptiveGridsTest, PresenceFollowsEachBlocksTransform) {
    const BlockState record = recordOf([](uint32_t, uint32_t) { return true; }, 1, 0);
    for (uint32_t only = 0; only < 4; ++only) {
        SCOPED_TRACE(only);
        std::array<bool, 4> transform{};
        transform[only] = true;
        ShapeAdaptiveGrids g;
        g.buildPresence(record, transform);
        for (uint32_t j = 0; j < 16; ++j) {
            for (uint32_t k = 0; k < 16; ++k) {
                const uint32_t block = 2 * (j / 8) + k / 8;
                EXPECT_EQ(g.presence[static_cast<uint32_t>(ShapeAdaptiveGrids::position(j, k))],
                          block == only ? 1 : 0)
                    << j << "," << k;
            }
        }
    }
}

// Six samples of grid row 0 (columns 0-2 and 4-6), by hand through the four levels. At step
// 1 column 2 takes update entry 29 (weights 1, 4, 0), column 4 entry 23 (0, 4, 1) and
// column 6 entry 28; at step 2 column 4 takes entry 30 and column 8, absent, copies column 6.
// Nothing else is present, so the column passes change nothing.
TEST(ShapeAdaptiveGridsTest, RowSamplesByHand) {
    const uint32_t columns[] = {0, 1, 2, 4, 5, 6};
    const int16_t samples[] = {10, 27, 31, 50, 68, 61};
    BlockState record =
        recordOf([](uint32_t j, uint32_t k) { return j == 0 && k <= 6 && k != 3; }, 1, 0);
    for (uint32_t i = 0; i < 6; ++i) record.planes[columns[i]] = samples[i];
    ShapeAdaptiveGrids g;
    g.loadSamples(record, allBlocks());
    g.forwardTransform();
    const int16_t want[17] = {16, 7, 1, 0, 15, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 68};
    const uint8_t present[17] = {1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int32_t c = 0; c < 17; ++c) {
        EXPECT_EQ(g.component[0][at(0, c)], want[c]) << "column " << c;
        EXPECT_EQ(g.presence[at(0, c)] & 1, present[c]) << "column " << c;
    }
    for (int32_t p = 17; p < 289; ++p) EXPECT_EQ(g.presence[p] & 1, 0) << p;
    g.inverseTransform();
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g.component[0][columns[i]], samples[i]);
}

// A fully present macroblock still leaves grid row and column 15 absent. Every row holds 8 at
// pixel column 13 and 40 at pixel column 15 (grid column 16), so the column passes change no
// even row. At step 1 grid column 14 takes update entry 29, weights (1, 4, 0), from its left
// neighbour only: (8 + 2) >> 2 = 2; grid column 16 takes entry 20, weights (0, 4, 0), and
// keeps 40. The coarser steps, by hand: step 2 gives 10: -1, 14: -19, 12: -3, 16: 35; step 4
// gives 12: -20, 8: -5, 16: 30; step 8 gives 8: -20, 0: -5, 16: 25. Were column 15 present,
// step 1 would predict it as -20 and leave 14 at -3 and 16 at 35.
TEST(ShapeAdaptiveGridsTest, FullMacroblockLeavesRowAndColumnFifteenAbsent) {
    BlockState record = recordOf([](uint32_t, uint32_t) { return true; }, 1, 0);
    for (uint32_t j = 0; j < 16; ++j) {
        record.planes[j * 16 + 13] = 8;
        record.planes[j * 16 + 15] = 40;
    }
    ShapeAdaptiveGrids g;
    g.loadSamples(record, allBlocks());
    g.forwardTransform();
    const int16_t want[17] = {-5, 0, 0, 0, 0, 0, 0, 0, -20, 0, -1, 0, -20, 8, -19, 0, 25};
    for (int32_t c = 0; c < 17; ++c) {
        EXPECT_EQ(g.component[0][at(0, c)], want[c]) << "row 0, column " << c;
        EXPECT_EQ(g.component[0][at(16, c)], want[c]) << "row 16, column " << c;
        EXPECT_EQ(g.presence[at(0, c)] & 1, c == 15 ? 0 : 1) << "column " << c;
    }
    for (int32_t i = 0; i < 17; ++i) {
        EXPECT_EQ(g.presence[at(15, i)] & 1, 0) << "row 15, column " << i;
        EXPECT_EQ(g.presence[at(i, 15)] & 1, 0) << "column 15, row " << i;
    }
    g.inverseTransform();
    for (uint32_t j = 0; j < 16; ++j) {
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t p = static_cast<uint32_t>(ShapeAdaptiveGrids::position(j, k));
            ASSERT_EQ(g.component[0][p], record.planes[j * 16 + k]) << j << "," << k;
        }
    }
}

// Extreme samples push lifting results (predictions of 4094) past +-2047; they are clamped
// at that step.
TEST(ShapeAdaptiveGridsTest, LiftingResultsAreClamped) {
    ShapeAdaptiveGrids g;
    BlockState record = recordOf([](uint32_t, uint32_t) { return true; }, 0, 0);
    for (uint32_t i = 0; i < 768; ++i)
        record.planes[i] = static_cast<int16_t>((i + i / 16) % 2 ? 2047 : -2047);
    g.loadSamples(record, allBlocks());
    g.forwardTransform();
    int16_t highest = 0;
    int16_t lowest = 0;
    for (const auto& grid : g.component) {
        for (const int16_t v : grid) {
            EXPECT_LE(v, 2047);
            EXPECT_GE(v, -2047);
            highest = std::max(highest, v);
            lowest = std::min(lowest, v);
        }
    }
    EXPECT_EQ(highest, 2047) << "a clamped result takes the bound itself";
    EXPECT_EQ(lowest, -2047);
    g.inverseTransform();
    uint32_t changed = 0;
    for (uint32_t j = 0; j < 16; ++j) {
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t p = static_cast<uint32_t>(ShapeAdaptiveGrids::position(j, k));
            changed += g.component[0][p] != record.planes[j * 16 + k] ? 1 : 0;
        }
    }
    EXPECT_GT(changed, 0u) << "a clamped transform is no longer exactly invertible";
}

// The clamp follows each pass, so the column pass lifts the clamped row results. Pixels
// (1, 1), (1, 2), (2, 1), (2, 2) by hand: the row passes give (1, 1) = 2047 + 2047 = 4094 and
// (2, 1) = 1500 + 1500 = 3000 (prediction entry 3), both clamped to 2047; the column pass
// then predicts (1, 1) from (2, 1) with entry 3 again: 2047 - 2047 = 0 (unclamped rows would
// leave 4094 - 3000 = 1094), and updates (2, 1) with entry 12 to 2047. Everything else is 0.
TEST(ShapeAdaptiveGridsTest, RowResultsAreClampedBeforeTheColumnPass) {
    BlockState record =
        recordOf([](uint32_t j, uint32_t k) { return j >= 1 && j <= 2 && k >= 1 && k <= 2; }, 0, 0);
    record.planes[1 * 16 + 1] = 2047;
    record.planes[1 * 16 + 2] = -2047;
    record.planes[2 * 16 + 1] = 1500;
    record.planes[2 * 16 + 2] = -1500;
    ShapeAdaptiveGrids g;
    g.loadSamples(record, allBlocks());
    g.forwardTransform();
    EXPECT_EQ(g.presence[at(1, 1)] & 1, 1);
    EXPECT_EQ(g.component[0][at(1, 1)], 0);
    EXPECT_EQ(g.component[0][at(2, 1)], 2047);
    for (int32_t p = 0; p < 289; ++p) {
        if (p == at(2, 1)) continue;
        EXPECT_EQ(g.component[0][static_cast<uint32_t>(p)], 0) << p;
    }
}

// The inverse clamps after its column pass and after its row pass. The same 2x2 picture
// with the coefficients of its last level set by hand (h at (1, 1), v at (2, 1), x at
// (1, 2), all else 0; a coefficient scaled back by its shift may exceed the bound). The
// column passes give (2, 1) = (4v - 2h + 1) >> 2, (1, 1) = h + (2, 1),
// (2, 2) = (-2x + 1) >> 2 and (1, 2) = x + (2, 2); clamped, the row passes then give
// (1, 2) = (4 (1, 2) - 2 (1, 1) + 1) >> 2 and (1, 1) + (1, 2), likewise in row 2, clamped
// again. Unclamped columns would give 1535 at (1, 1) in the first row and 2047 at (1, 2) in
// the second; unclamped rows 3070 at (1, 1) and -2559 at (2, 2) in the second.
TEST(ShapeAdaptiveGridsTest, InverseClampsAfterEachPass) {
    const struct {
        int16_t h, v, x;
        std::array<int16_t, 4> want;  // (1, 1), (1, 2), (2, 1), (2, 2)
    } rows[] = {
        {2047, 2047, 0, {1023, -1024, 511, -512}},
        {2047, 2047, 8000, {2047, 1023, -1536, -2047}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.x);
        const BlockState record = recordOf(
            [](uint32_t j, uint32_t k) { return j >= 1 && j <= 2 && k >= 1 && k <= 2; }, 0, 0);
        ShapeAdaptiveGrids g;
        g.loadSamples(record, allBlocks());
        g.forwardTransform();
        for (auto& component : g.component) component.fill(0);
        g.component[0][at(1, 1)] = r.h;
        g.component[0][at(2, 1)] = r.v;
        g.component[0][at(1, 2)] = r.x;
        g.inverseTransform();
        EXPECT_EQ(g.component[0][at(1, 1)], r.want[0]);
        EXPECT_EQ(g.component[0][at(1, 2)], r.want[1]);
        EXPECT_EQ(g.component[0][at(2, 1)], r.want[2]);
        EXPECT_EQ(g.component[0][at(2, 2)], r.want[3]);
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
