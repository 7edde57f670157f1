#include "core/imaging/tile/nonmasked_tile.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "testing/tile/bit_writer.h"
#include "testing/tile/coefficient_writer.h"

namespace vorna::imaging::tile {
namespace {

// A reverse reader over the bits of `text`, '0' and '1' in stream order (anything else
// separates); the bytes live in `storage`.
struct CoefficientBits {
    explicit CoefficientBits(const std::string& text) {
        vorna::testing::tile::BitWriter bits;
        for (char c : text) {
            if (c == '0' || c == '1') bits.bit(c == '1');
        }
        storage = bits.data();
        if (bits.bitCount() > 0)
            reader.append(static_cast<uint32_t>(bits.bitCount()), storage.data());
    }
    std::vector<uint8_t> storage;
    ReverseBitReader reader;
};

PlaneLimits window(uint8_t top, uint8_t bottom) {
    return {top, bottom, top, bottom, top, bottom};
}

TEST(NonMaskedTileTest, LatticeOrderRunsCoarseToFine) {
    NonMaskedTile tile;
    std::set<int32_t> seen;
    auto levelOf = [](int32_t x, int32_t y) {
        const int32_t bits = x | y;
        return bits == 0 || bits == 16 ? 5 : __builtin_ctz(static_cast<uint32_t>(bits));
    };
    const int32_t seeds[9][2] = {{0, 0},  {16, 0}, {0, 16}, {16, 16}, {8, 0},
                                 {8, 16}, {0, 8},  {16, 8}, {8, 8}};
    for (uint32_t i = 0; i < NonMaskedTile::kLatticePoints; ++i) {
        const auto& e = tile.lattice(i);
        EXPECT_EQ(e.pos, e.y * 17 + e.x);
        seen.insert(e.pos);
        if (i < 9) {
            EXPECT_EQ(e.x, seeds[i][0]);
            EXPECT_EQ(e.y, seeds[i][1]);
        } else {
            const int32_t want = i <= 24 ? 2 : (i <= 80 ? 1 : 0);  // levels 3, 2, 1
            EXPECT_EQ(levelOf(e.x, e.y), want) << "entry " << i;
        }
    }
    EXPECT_EQ(seen.size(), 289u) << "every lattice point once";
}

// Within each level the points come x-detail first, then y-detail, then diagonal, each in the
// order of their parents; the level-3 entries are the children of the five level-4 points,
// and the entries of levels 3 and 2 take the slots one past their index.
TEST(NonMaskedTileTest, LatticeOrderWithinALevel) {
    NonMaskedTile tile;
    const int32_t level3[16][2] = {{4, 0}, {12, 0}, {4, 8},  {12, 8}, {4, 16}, {12, 16},
                                   {0, 4}, {0, 12}, {8, 4},  {8, 12}, {16, 4}, {16, 12},
                                   {4, 4}, {4, 12}, {12, 4}, {12, 12}};
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(tile.lattice(9 + i).x, level3[i][0]) << "entry " << 9 + i;
        EXPECT_EQ(tile.lattice(9 + i).y, level3[i][1]) << "entry " << 9 + i;
    }
    // First entry of each orientation run, per level: x-detail, y-detail, diagonal, end.
    const struct {
        int32_t step;
        uint32_t runs[4];
    } levels[] = {{4, {9, 15, 21, 25}}, {2, {25, 45, 65, 81}}, {1, {81, 153, 225, 289}}};
    for (const auto& level : levels) {
        for (uint32_t kind = 0; kind < 3; ++kind) {
            for (uint32_t i = level.runs[kind]; i < level.runs[kind + 1]; ++i) {
                const auto& e = tile.lattice(i);
                const bool x_odd = (e.x / level.step) % 2 == 1;
                const bool y_odd = (e.y / level.step) % 2 == 1;
                const uint32_t got = x_odd && y_odd ? 2 : (y_odd ? 1 : 0);
                EXPECT_EQ(got, kind) << "entry " << i << " (" << e.x << "," << e.y << ")";
                if (i < 81) {
                    EXPECT_EQ(NonMaskedTile::slotOf(static_cast<uint32_t>(e.x),
                                                    static_cast<uint32_t>(e.y)),
                              static_cast<int32_t>(i + 1));
                }
            }
        }
    }
}

TEST(NonMaskedTileTest, SlotsFollowTheLatticeAndLeaveTheSparesFree) {
    std::set<int32_t> used;
    uint32_t without = 0;
    for (uint32_t y = 0; y <= 16; ++y) {
        for (uint32_t x = 0; x <= 16; ++x) {
            const int32_t slot = NonMaskedTile::slotOf(x, y);
            if (x == 15 || y == 15) {
                EXPECT_EQ(slot, -1);
                ++without;
                continue;
            }
            EXPECT_TRUE(used.insert(slot).second) << "slot " << slot << " taken twice";
        }
    }
    EXPECT_EQ(without, 33u);
    EXPECT_EQ(used.size(), 256u);
    for (const int32_t spare : {9, 145, 209, 259}) EXPECT_EQ(used.count(spare), 0u);
    const struct {
        uint32_t x, y;
        int32_t slot;
    } points[] = {{0, 0, 0},  {16, 0, 1},  {0, 16, 2},  {16, 16, 3},   {8, 0, 4},
                  {8, 16, 5}, {0, 8, 6},   {16, 8, 7},  {8, 8, 8},     {4, 0, 10},
                  {1, 0, 82}, {0, 1, 146}, {1, 1, 210}, {13, 16, 144}, {16, 13, 208}};
    for (const auto& p : points) {
        EXPECT_EQ(NonMaskedTile::slotOf(p.x, p.y), p.slot) << p.x << "," << p.y;
    }
}

// A point off the 17x17 lattice, in either coordinate, has no slot.
TEST(NonMaskedTileTest, PointsOffTheLatticeHaveNoSlot) {
    const struct { uint32_t x, y; } points[] = {{17, 0}, {0, 17}, {16, 17}, {17, 16}, {0, 1000}};
    for (const auto& p : points)
        EXPECT_EQ(NonMaskedTile::slotOf(p.x, p.y), -1) << p.x << "," << p.y;
}

// A group past a width row's four entries, or past the last row, is empty.
TEST(NonMaskedTileTest, GroupsOutsideTheTableAreEmpty) {
    EXPECT_EQ(NonMaskedTile::group(4, 4).count, 0u);
    EXPECT_EQ(NonMaskedTile::group(NonMaskedTile::kWidthRows, 0).count, 0u);
}

// The decoder's groups against the layout table of the format, as the test writer holds it:
// the four corners in row 0, the five level-4 points in row 1, nothing in rows 2 and 3.
TEST(NonMaskedTileTest, GroupsMatchTheLayoutTable) {
    for (uint32_t row = 0; row < NonMaskedTile::kWidthRows; ++row) {
        for (uint32_t e = 0; e < 4; ++e) {
            const auto want = vorna::testing::tile::coefficientGroup(row, e);
            const auto got = NonMaskedTile::group(row, e);
            EXPECT_EQ(got.count, want.count) << "row " << row << " entry " << e;
            if (want.count != 0) {
                EXPECT_EQ(got.first, want.first) << "row " << row;
            }
        }
    }
}

// A luma-only group of four with reduced width 2 and the bits 1,0,0,1,1,1,0,0: the fields are
// read first bit least significant, giving 1, 2, 3 and 0; three sign bits follow.
TEST(NonMaskedTileTest, BitOrderOfTheMagnitudeFields) {
    NonMaskedTile tile;
    tile.width(4, 0) = {2, 0, 0, 0};
    CoefficientBits bits("10 01 11 00 1 0 1");
    tile.decodeCoefs(window(15, 1), bits.reader);
    EXPECT_EQ(tile.coef(10)[0], -1);
    EXPECT_EQ(tile.coef(11)[0], 2);
    EXPECT_EQ(tile.coef(12)[0], -3);
    EXPECT_EQ(tile.coef(13)[0], 0);
    EXPECT_EQ(bits.reader.remainingBits(), 0u);
    EXPECT_EQ(tile.newSignificantCount(), 3u);
}

struct WindowCase {
    const char* name;
    NonMaskedTile::WidthEntry widths;  // of slots 10-13 (row 4, entry 0)
    PlaneLimits limits;
    std::array<int16_t, 3> before;  // slot 10 before the decode
    std::string bits;
    std::array<int16_t, 3> after;  // slot 10 after it
    uint32_t left;                 // bits left unread
};

TEST(NonMaskedTileTest, WindowReadsAndMerges) {
    const WindowCase cases[] = {
        {"all widths 0 read nothing", {0, 0, 0, 0}, window(15, 1), {5, 0, 0}, "1111", {5, 0, 0}, 4},
        {"a top of 0 reduces to nothing",
         {3, 3, 3, 0},
         window(0, 1),
         {0, 0, 0},
         "11",
         {0, 0, 0},
         2},
        {"widths below the window", {2, 2, 2, 0}, window(15, 4), {0, 0, 0}, "1", {0, 0, 0}, 1},
        // Width 4, window planes 3..1: three bits per field, placed from bit 1.
        {"fields land at the bottom",
         {4, 0, 0, 0},
         window(15, 2),
         {0, 0, 0},
         "110 000 000 000 0",
         {6, 0, 0},
         0},
        // A known magnitude takes the new bits by OR, keeps its sign and reads no sign bit.
        {"merge keeps the sign",
         {2, 0, 0, 0},
         window(15, 1),
         {-4, 0, 0},
         "10 00 00 00 1",
         {-5, 0, 0},
         1},
        // Only U and V: per slot the U field, then the V field.
        {"chroma only",
         {0, 1, 2, 0},
         window(15, 1),
         {0, 0, 0},
         "1 01 0 00 0 00 0 00 1 0",
         {0, -1, 2},
         0},
        // The top caps the width: width 5 under top 3 reads three bits.
        {"top caps the width",
         {5, 0, 0, 0},
         window(3, 1),
         {0, 0, 0},
         "111 000 000 000 0",
         {7, 0, 0},
         0},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        NonMaskedTile tile;
        tile.width(4, 0) = c.widths;
        for (uint32_t k = 0; k < 3; ++k) tile.coef(10)[k] = c.before[k];
        CoefficientBits bits(c.bits);
        tile.decodeCoefs(c.limits, bits.reader);
        for (uint32_t k = 0; k < 3; ++k)
            EXPECT_EQ(tile.coef(10)[k], c.after[k]) << "component " << k;
        EXPECT_EQ(bits.reader.remainingBits(), c.left);
    }
}

TEST(NonMaskedTileTest, DcFieldsUseTheirOwnLimits) {
    NonMaskedTile tile;
    tile.width(0, 0) = {3, 2, 0, 0};
    // Luma DC window planes 2..1 (top 3, bottom 2): two bits from bit 1; chroma DC window
    // planes 1..0: two bits from bit 0.
    const PlaneLimits limits{3, 2, 2, 1, 0, 1};
    CoefficientBits bits("11 10 | 00 00 | 00 00 | 00 01 | 0 0 0");
    tile.decodeCoefs(limits, bits.reader);
    EXPECT_EQ(tile.coef(0)[0], 6);
    EXPECT_EQ(tile.coef(0)[1], 1);
    EXPECT_EQ(tile.coef(3)[1], 2);
    EXPECT_EQ(tile.width(0, 0)[0], 2) << "the reduced width replaces the width";
    EXPECT_EQ(bits.reader.remainingBits(), 0u);
}

// A DC top of 0 leaves nothing to read for the corners it governs, whatever their widths:
// with both at 0 no corner reads a bit; with the luma one alone, each corner reads its U and
// V fields.
TEST(NonMaskedTileTest, DcTopOfZeroReadsNothing) {
    const struct {
        const char* name;
        PlaneLimits limits;
        std::string bits;
        std::array<int16_t, 3> corner;  // slot 0 after the decode
        NonMaskedTile::WidthEntry reduced;
        uint32_t left;
    } cases[] = {
        {"both DC tops 0", {0, 1, 0, 1, 15, 1}, "1111", {0, 0, 0}, {0, 0, 0, 0}, 4},
        {"luma DC top 0",
         {0, 1, 1, 1, 15, 1},
         "1 0 | 0 0 | 0 0 | 0 0 | 0",
         {0, 1, 0},
         {0, 1, 1, 0},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NonMaskedTile tile;
        tile.width(0, 0) = {3, 3, 3, 0};
        CoefficientBits bits(c.bits);
        tile.decodeCoefs(c.limits, bits.reader);
        for (uint32_t k = 0; k < 3; ++k)
            EXPECT_EQ(tile.coef(0)[k], c.corner[k]) << "component " << k;
        for (uint32_t s = 1; s < 4; ++s) EXPECT_EQ(tile.coef(s), NonMaskedTile::Slot{}) << s;
        EXPECT_EQ(tile.width(0, 0), c.reduced);
        EXPECT_EQ(bits.reader.remainingBits(), c.left);
    }
}

// The chroma DC widths are capped by the chroma DC top, whatever the luma one allows: U width
// 4 under chroma top 2 reads two bits per corner.
TEST(NonMaskedTileTest, ChromaDcWidthsTakeTheChromaTop) {
    NonMaskedTile tile;
    tile.width(0, 0) = {0, 4, 0, 0};
    const PlaneLimits limits{6, 1, 2, 1, 0, 1};
    CoefficientBits bits("11 10 00 01 | 0 1 0");
    tile.decodeCoefs(limits, bits.reader);
    EXPECT_EQ(tile.coef(0)[1], 3);
    EXPECT_EQ(tile.coef(1)[1], -1);
    EXPECT_EQ(tile.coef(2)[1], 0);
    EXPECT_EQ(tile.coef(3)[1], 2);
    EXPECT_EQ(tile.width(0, 0)[1], 2);
    EXPECT_EQ(bits.reader.remainingBits(), 0u);
}

// Nine coefficients become nonzero: the first eight signs come as one byte, least
// significant bit first, which equals one bit per coefficient in list order.
TEST(NonMaskedTileTest, SignsOfManyNewCoefficients) {
    NonMaskedTile tile;
    tile.width(7, 0) = {1, 0, 0, 0};
    tile.width(7, 1) = {1, 0, 0, 0};
    tile.width(7, 2) = {1, 0, 0, 0};
    CoefficientBits bits("1111 1111 1000 | 10110010 1");
    tile.decodeCoefs(window(15, 1), bits.reader);
    const int16_t want[12] = {-1, 1, -1, -1, 1, 1, -1, 1, -1, 0, 0, 0};
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(tile.coef(26 + i)[0], want[i]) << "slot " << 26 + i;
    EXPECT_EQ(bits.reader.remainingBits(), 0u);
}

TEST(NonMaskedTileTest, RunningOutInTheSignPassKeepsTheMagnitudes) {
    NonMaskedTile tile;
    tile.width(4, 0) = {2, 0, 0, 0};
    CoefficientBits bits("11 11 11 11 1");
    try {
        tile.decodeCoefs(window(15, 1), bits.reader);
        ADD_FAILURE() << "the sign pass ran out of bits";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.check, check::kReverseReaderDepleted);
    }
    EXPECT_EQ(tile.coef(10)[0], -3) << "merged and signed before the stream ran out";
    EXPECT_EQ(tile.coef(11)[0], 3);
}

// Every group at full width reads every slot once; the spare slots and spare values stay.
TEST(NonMaskedTileTest, SparesAreNeverWritten) {
    NonMaskedTile tile;
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) tile.coef(s)[3] = 77;
    for (const uint32_t s : {9u, 145u, 209u, 259u}) tile.coef(s) = {55, 55, 55, 77};
    for (int32_t row = 0; row < 26; ++row) {
        for (uint32_t e = 0; e < 4; ++e) tile.width(row, e) = {1, 1, 1, 0};
    }
    std::string all(256 * 3 * 2, '1');
    CoefficientBits bits(all);
    tile.decodeCoefs(window(15, 1), bits.reader);
    EXPECT_EQ(tile.newSignificantCount(), 768u);
    EXPECT_EQ(bits.reader.remainingBits(), 0u);
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        EXPECT_EQ(tile.coef(s)[3], 77);
        const bool spare = s == 9 || s == 145 || s == 209 || s == 259;
        EXPECT_EQ(tile.coef(s)[0], spare ? 55 : -1) << "slot " << s;
    }
}

// Random coefficients written by the test writer decode to themselves, in two windows.
TEST(NonMaskedTileTest, WriterWindowsDecodeToTheCoefficients) {
    namespace writer = vorna::testing::tile;
    writer::CoefSlots coefs{};
    uint32_t seed = 7;
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        if (s == 9 || s == 145 || s == 209 || s == 259) continue;
        for (uint32_t c = 0; c < 3; ++c) {
            seed = seed * 1103515245 + 12345;
            const int32_t magnitude = static_cast<int32_t>(seed >> 16 & 0x3FF) >> (s % 7);
            coefs[s][c] = static_cast<int16_t>((seed >> 30 & 1) != 0 ? -magnitude : magnitude);
        }
    }
    const writer::GroupWidthTable widths = writer::widthsOf(coefs);
    // Window one: planes 14..4; window two: planes 3..0.
    writer::CoefSlots high{};
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        for (uint32_t c = 0; c < 3; ++c) {
            const int32_t m = std::abs(coefs[s][c]) >> 4 << 4;
            high[s][c] = static_cast<int16_t>(coefs[s][c] < 0 ? -m : m);
        }
    }
    writer::ReverseBitWriter out;
    writer::writeCoefficientWindow(out, coefs, {}, widths, {15, 5, 15, 5, 15, 5});
    writer::writeCoefficientWindow(out, coefs, high, widths, {4, 1, 4, 1, 4, 1});
    ReverseBitReader reader;
    reader.append(static_cast<uint32_t>(out.bitCount()), out.data().data());
    NonMaskedTile tile;
    auto setWidths = [&] {
        for (uint32_t row = 0; row < 26; ++row) {
            for (uint32_t e = 0; e < 4; ++e)
                tile.width(static_cast<int32_t>(row), e) = widths[row][e];
        }
    };
    setWidths();
    tile.decodeCoefs({15, 5, 15, 5, 15, 5}, reader);
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(tile.coef(s)[c], high[s][c]) << "slot " << s;
    }
    setWidths();
    tile.decodeCoefs({4, 1, 4, 1, 4, 1}, reader);
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(tile.coef(s)[c], coefs[s][c]) << "slot " << s;
    }
    EXPECT_EQ(reader.remainingBits(), 0u);
}

}  // namespace
}  // namespace vorna::imaging::tile
