#include <gtest/gtest.h>

#include <random>

#include "core/imaging/tile/nonmasked_tile.h"

namespace vorna::imaging::tile {
namespace {

int16_t& lifted(WorkPlanes& block, uint32_t plane, uint32_t x, uint32_t y) {
    return block[plane * 256 + y * 16 + x];
}

TEST(NonMaskedTransformTest, LiftingRoundTripsOnTheLattice) {
    std::mt19937 random(5);
    for (int32_t range : {1, 255, 4000}) {
        SCOPED_TRACE(range);
        WorkPlanes block;
        for (int16_t& s : block) {
            s = static_cast<int16_t>(static_cast<int32_t>(random() % (2 * range + 1)) - range);
        }
        const WorkPlanes original = block;
        NonMaskedTile tile;
        tile.forwardTransform(block);
        WorkPlanes out{};
        tile.inverseTransform(out);
        EXPECT_EQ(out, original);
    }
}

// A constant block is its four corners and no detail; those corners alone give it back.
TEST(NonMaskedTransformTest, ConstantBlockGivesCornersOnly) {
    for (const int16_t v : {int16_t{0}, int16_t{-7}, int16_t{100}}) {
        WorkPlanes block;
        block.fill(v);
        NonMaskedTile tile;
        tile.forwardTransform(block);
        for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
            for (uint32_t c = 0; c < 3; ++c) {
                EXPECT_EQ(tile.coef(s)[c], s < 4 ? v : 0) << "slot " << s << " value " << v;
            }
        }
        NonMaskedTile corners;
        for (uint32_t s = 0; s < 4; ++s) corners.coef(s) = {v, v, v, 0};
        WorkPlanes out{};
        corners.inverseTransform(out);
        WorkPlanes want;
        want.fill(v);
        EXPECT_EQ(out, want) << "value " << v;
    }
}

// Worked by hand: a single luma sample 4 at (1, 0). Along row 0 the level-1 predict leaves
// 4 at x = 1 and the update adds (4 + 2) >> 2 = 1 to x = 0 and 2; along column 1 the predict
// turns (1, 1) into 0 - (4 >> 1) = -2, whose update gives (1, 0) back 4 + 0 = 4.
TEST(NonMaskedTransformTest, SingleSampleByHand) {
    WorkPlanes block{};
    lifted(block, 0, 1, 0) = 4;
    NonMaskedTile tile;
    tile.forwardTransform(block);
    EXPECT_EQ(tile.coef(NonMaskedTile::slotOf(1, 0))[0], 4);
    EXPECT_EQ(tile.coef(NonMaskedTile::slotOf(1, 1))[0], -2);
    EXPECT_EQ(tile.coef(NonMaskedTile::slotOf(0, 1))[0], 0);
    EXPECT_EQ(tile.coef(NonMaskedTile::slotOf(3, 0))[0], 0);
}

// Sample (15, 15) is lattice point (16, 16): untouched by level 1, so a change there alone
// changes only coefficients of level 2 and coarser.
TEST(NonMaskedTransformTest, LastSampleJoinsFromLevelTwo) {
    std::mt19937 random(9);
    WorkPlanes block;
    for (int16_t& s : block) s = static_cast<int16_t>(random() % 200);
    WorkPlanes changed = block;
    lifted(changed, 0, 15, 15) += 50;
    NonMaskedTile a;
    NonMaskedTile b;
    a.forwardTransform(block);
    b.forwardTransform(changed);
    bool coarse_changed = false;
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        if (s >= 82) {
            EXPECT_EQ(a.coef(s), b.coef(s)) << "level-1 slot " << s;
        } else {
            coarse_changed = coarse_changed || a.coef(s) != b.coef(s);
        }
    }
    EXPECT_TRUE(coarse_changed);
}

PlaneLimits limitsOf(uint8_t top, uint8_t bottom) {
    return {top, bottom, top, bottom, top, bottom};
}

struct ScaleCase {
    const char* name;
    uint32_t slot;
    uint32_t component;
    std::array<uint8_t, 26> shifts;
    PlaneLimits limits;
    int16_t in;
    int16_t out;
};

std::array<uint8_t, 26> shiftAt(uint32_t index, uint8_t value) {
    std::array<uint8_t, 26> s{};
    s[index] = value;
    return s;
}

// Slots 0-3 are the corners in the order (0,0), (16,0), (0,16), (16,16), x first: slot 1
// alone comes back as the top-right sample, and the bottom-left one stays 0.
TEST(NonMaskedTransformTest, CornerSlotsFollowTheSeedOrder) {
    const struct {
        uint32_t slot;
        uint32_t sample;  // row * 16 + column
    } corners[] = {{0, 0}, {1, 15}, {2, 15 * 16}, {3, 255}};
    for (const auto& c : corners) {
        SCOPED_TRACE(c.slot);
        NonMaskedTile tile;
        tile.clearCoefs();
        tile.coef(c.slot)[1] = 64;
        WorkPlanes block{};
        tile.inverseTransform(block);
        for (const auto& other : corners) {
            EXPECT_EQ(block[256 + other.sample], other.slot == c.slot ? 64 : 0)
                << "sample " << other.sample;
        }
    }
}

TEST(NonMaskedTransformTest, ScaleQuantKeepsThePlanesAboveTheWindow) {
    const ScaleCase cases[] = {
        {"top 11 clears", 20, 0, {}, limitsOf(11, 1), 2047, 0},
        {"top 0 keeps 11 bits", 20, 0, {}, limitsOf(0, 1), 0x1FFF, 0x7FF},
        {"top 3 drops three planes", 20, 0, {}, limitsOf(3, 1), 0x2F, 0x28},
        {"negative keeps its sign", 20, 1, {}, limitsOf(3, 1), -0x2F, -0x28},
        // Level-1 x-detail luma (slot 82) uses shift byte 5, its chroma byte 9.
        {"level-1 x luma shift", 82, 0, shiftAt(5, 2), limitsOf(0, 1), 40, 10},
        {"level-1 x chroma shift", 82, 2, shiftAt(9, 3), limitsOf(0, 1), 40, 5},
        {"level-1 x luma ignores chroma byte", 82, 0, shiftAt(9, 3), limitsOf(0, 1), 40, 40},
        // LL luma uses the luma DC top.
        {"dc luma top", 0, 0, {}, {2, 1, 0, 1, 0, 1}, 7, 4},
        {"dc chroma top", 1, 1, {}, {0, 1, 1, 1, 0, 1}, 7, 6},
        // Level-4 slots (4-8) take the top, not the DC tops.
        {"level-4 detail uses the top", 4, 0, {}, {0, 1, 0, 1, 3, 1}, 0x2F, 0x28},
        {"level-4 diagonal chroma uses the top", 8, 2, {}, {0, 1, 0, 1, 3, 1}, 0x2F, 0x28},
        // Planes above the eleventh are dropped whatever the top.
        {"top 3 keeps no plane above 11 bits", 20, 0, {}, limitsOf(3, 1), 0x1FFF, 0x7F8},
        {"level-1 x U takes the chroma byte", 82, 1, shiftAt(9, 3), limitsOf(0, 1), 40, 5},
        // All four corners are DC: the last one takes the DC top as well.
        {"dc luma top of the last corner", 3, 0, {}, {2, 1, 0, 1, 0, 1}, 7, 4},
        // The corners' chroma takes shift byte 1, their luma byte 0.
        {"dc chroma shift", 0, 1, shiftAt(1, 2), limitsOf(0, 1), 40, 10},
        {"dc luma ignores the chroma shift", 0, 0, shiftAt(1, 2), limitsOf(0, 1), 40, 40},
        // A shift of 32 or more leaves nothing rather than wrapping.
        {"shift of 32", 82, 0, shiftAt(5, 32), limitsOf(0, 1), 40, 0},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        NonMaskedTile tile;
        tile.configureScaling(c.shifts);
        tile.coef(c.slot)[c.component] = c.in;
        tile.scaleQuant(c.limits);
        EXPECT_EQ(tile.coef(c.slot)[c.component], c.out);
    }
}

// The shift record's layout: LL Y, LL C, x-detail Y of levels 4..1, x-detail C 4..1, then the
// same for y-detail and diagonal. Each byte alone, set to 1, halves exactly its group's
// component in the quantisation and doubles it in the inverse scaling; every other value,
// the spare slots and the spare fourth values included, keeps its 6.
TEST(NonMaskedTransformTest, EveryShiftByteScalesItsOwnGroup) {
    const struct {
        uint32_t first, last;   // slots
        uint32_t luma, chroma;  // shift bytes
    } groups[] = {
        {0, 3, 0, 1},       {4, 5, 2, 6},     {6, 7, 10, 14},   {8, 8, 18, 22},
        {10, 15, 3, 7},     {16, 21, 11, 15}, {22, 25, 19, 23}, {26, 45, 4, 8},
        {46, 65, 12, 16},   {66, 81, 20, 24}, {82, 144, 5, 9},  {146, 208, 13, 17},
        {210, 258, 21, 25},
    };
    for (uint32_t byte = 0; byte < 26; ++byte) {
        SCOPED_TRACE(::testing::Message() << "shift byte " << byte);
        auto scaled = [&](uint32_t slot, uint32_t component) {
            if (component == 3) return false;
            for (const auto& g : groups) {
                if (slot < g.first || slot > g.last) continue;
                return (component == 0 ? g.luma : g.chroma) == byte;
            }
            return false;
        };
        NonMaskedTile tile(0);
        tile.configureScaling(shiftAt(byte, 1));
        for (uint32_t slot = 0; slot < NonMaskedTile::kSlots; ++slot) tile.coef(slot).fill(6);
        tile.scaleQuant(limitsOf(0, 1));
        uint32_t hits = 0;
        for (uint32_t slot = 0; slot < NonMaskedTile::kSlots; ++slot) {
            for (uint32_t c = 0; c < 4; ++c) {
                const bool own = scaled(slot, c);
                hits += own ? 1 : 0;
                ASSERT_EQ(tile.coef(slot)[c], own ? 3 : 6) << "slot " << slot << " value " << c;
            }
        }
        EXPECT_GT(hits, 0u);
        for (uint32_t slot = 0; slot < NonMaskedTile::kSlots; ++slot) tile.coef(slot).fill(6);
        tile.invScaleQuantFirst(limitsOf(15, 1));
        for (uint32_t slot = 0; slot < NonMaskedTile::kSlots; ++slot) {
            for (uint32_t c = 0; c < 4; ++c) {
                ASSERT_EQ(tile.coef(slot)[c], scaled(slot, c) ? 12 : 6)
                    << "slot " << slot << " value " << c;
            }
        }
    }
}

TEST(NonMaskedTransformTest, InverseScalingTakesTheIntervalMiddle) {
    const ScaleCase cases[] = {
        {"zero stays zero", 30, 0, {}, limitsOf(15, 1), 0, 0},
        {"magnitude 1, offset 8, bottom 1", 30, 0, {}, limitsOf(15, 1), 1, 1},
        // Bottom 3: offset 8 << 2 = 32; (16 * 4 + 32) >> 4 = 6.
        {"bottom 3", 30, 0, {}, limitsOf(15, 3), 4, 6},
        {"negative", 30, 0, {}, limitsOf(15, 3), -4, -6},
        // Shift 2 on level-2 diagonal luma (slot 66, byte 20): (16 * 4 + 32) << 2 >> 4 = 24.
        {"scaled by the group's shift", 66, 0, shiftAt(20, 2), limitsOf(15, 3), 4, 24},
        // Corners use the DC bottoms: luma DC bottom 2 gives offset 16; (16 * 2 + 16) >> 4 = 3.
        {"dc bottom", 0, 0, {}, {15, 2, 15, 1, 15, 1}, 2, 3},
        // Their U and V use the chroma DC bottom: offset 16 again, with the luma one at 8.
        {"dc chroma bottom", 2, 1, {}, {15, 1, 15, 2, 15, 1}, 2, 3},
        {"dc chroma bottom for V", 3, 2, {}, {15, 1, 15, 2, 15, 1}, 2, 3},
        // A shift of 32 or more leaves nothing rather than wrapping.
        {"shift beyond the word", 30, 0, shiftAt(4, 40), limitsOf(15, 1), 9, 0},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        NonMaskedTile tile(8);
        tile.configureScaling(c.shifts);
        tile.coef(c.slot)[c.component] = c.in;
        tile.invScaleQuantFirst(c.limits);
        EXPECT_EQ(tile.coef(c.slot)[c.component], c.out);
        tile.coef(c.slot)[c.component] = c.in;
        tile.invScaleQuantRefine(c.limits);
        EXPECT_EQ(tile.coef(c.slot)[c.component], c.out) << "refine scales the same";
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
