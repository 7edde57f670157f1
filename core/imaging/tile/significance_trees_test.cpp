#include "core/imaging/tile/significance_trees.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/tile/coefficient_writer.h"
#include "testing/tile/significance_writer.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;

// A reverse reader over exactly the bits written; the bytes live in `bytes`.
struct TreeStream {
    explicit TreeStream(const writer::BitWriter& bits) : bytes(bits.data()) {
        if (bits.bitCount() > 0)
            reader.append(static_cast<uint32_t>(bits.bitCount()), bytes.data());
    }
    std::vector<uint8_t> bytes;
    ReverseBitReader reader;
};

// Coefficients whose magnitudes shrink from the coarse groups to the fine ones, with many
// zeros among the fine ones, as a smooth picture gives; the spare slots stay empty.
writer::CoefSlots sparseCoefficients(uint32_t seed) {
    std::mt19937 random(seed);
    writer::CoefSlots coefs{};
    for (uint32_t slot = 0; slot < 260; ++slot) {
        if (slot == 9 || slot == 145 || slot == 209 || slot == 259) continue;  // no coefficient
        const uint32_t bits = slot < 9 ? 11 : (slot < 42 ? 7 : (slot < 138 ? 5 : 3));
        for (uint32_t c = 0; c < 3; ++c) {
            if (random() % 3 == 0) continue;
            const int32_t m = static_cast<int32_t>(random() % (1u << (random() % (bits + 1))));
            coefs[slot][c] = static_cast<int16_t>(random() % 2 ? -m : m);
        }
    }
    return coefs;
}

PlaneLimits limitsOf(const writer::CoefficientLimits& l) {
    return {l.luma_dc_top, l.luma_dc_bottom, l.chroma_dc_top, l.chroma_dc_bottom, l.top, l.bottom};
}

// The planes of the coefficients from `top` upwards, as the decoder keeps them before a
// refinement.
writer::CoefSlots planesFrom(const writer::CoefSlots& coefs, uint32_t top, uint32_t dc_top) {
    writer::CoefSlots known{};
    for (uint32_t slot = 0; slot < 260; ++slot) {
        const uint32_t t = slot < 4 ? dc_top : top;
        for (uint32_t c = 0; c < 3; ++c) {
            const int32_t m = std::abs(coefs[slot][c]) >> t << t;
            known[slot][c] = static_cast<int16_t>(coefs[slot][c] < 0 ? -m : m);
        }
    }
    return known;
}

void loadCoefs(NonMaskedTile& tile, const writer::CoefSlots& coefs) {
    for (uint32_t slot = 0; slot < 260; ++slot) {
        for (uint32_t c = 0; c < 3; ++c) tile.coef(slot)[c] = coefs[slot][c];
    }
}

struct TreeCase {
    uint32_t seed;
    writer::CoefficientLimits limits;
};

// Fresh trees give every group the planes its subtree reaches inside the window, and the
// window that follows then decodes to the coefficients.
TEST(SignificanceTreesTest, FreshTreesGiveTheSubtreeWidths) {
    const TreeCase cases[] = {
        {1, {15, 1, 15, 1, 15, 1}}, {2, {15, 1, 15, 1, 15, 1}}, {3, {15, 4, 15, 3, 15, 3}},
        {4, {12, 2, 13, 2, 9, 2}},  {5, {15, 9, 15, 9, 15, 6}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.seed);
        const writer::CoefSlots coefs = sparseCoefficients(c.seed);
        const writer::GroupWidthTable widths = writer::treeWidthsOf(coefs);
        writer::ReverseBitWriter out;
        writer::writeSignificanceTrees(out, coefs, {}, true, c.limits);
        const size_t tree_bits = out.bitCount();
        writer::writeCoefficientWindow(out, coefs, {}, widths, c.limits);
        TreeStream stream(out);

        NonMaskedTile tile;
        tile.clearCoefs();
        tile.clearGroupWidths();
        const PlaneLimits limits = limitsOf(c.limits);
        decodeFirstTrees(tile, limits, {}, stream.reader);
        EXPECT_EQ(stream.reader.remainingBits(), out.bitCount() - tree_bits);
        for (uint32_t row = 0; row < 26; ++row) {
            const bool dc = row == 0;
            for (uint32_t e = 0; e < 4; ++e) {
                for (uint32_t k = 0; k < 3; ++k) {
                    const int32_t top =
                        dc ? (k == 0 ? c.limits.luma_dc_top : c.limits.chroma_dc_top)
                           : c.limits.top;
                    const int32_t bottom =
                        dc ? (k == 0 ? c.limits.luma_dc_bottom : c.limits.chroma_dc_bottom)
                           : c.limits.bottom;
                    const int32_t reach = std::min<int32_t>(widths[row][e][k], top);
                    EXPECT_EQ(tile.width(static_cast<int32_t>(row), e)[k],
                              reach >= bottom ? reach : 0)
                        << "row " << row << " entry " << e << " component " << k;
                }
            }
        }
        tile.decodeCoefsFirst(limits, stream.reader);
        EXPECT_EQ(stream.reader.remainingBits(), 0u);
    }
}

// A refinement rebuilds the widths from what is known, decodes the open groups only, and
// the window that follows completes the coefficients.
TEST(SignificanceTreesTest, RefinementTreesCompleteTheCoefficients) {
    for (uint32_t seed = 10; seed < 16; ++seed) {
        SCOPED_TRACE(seed);
        const writer::CoefSlots coefs = sparseCoefficients(seed);
        const uint8_t top = static_cast<uint8_t>(2 + seed % 4);
        const writer::CoefficientLimits window{top, 1, top, 1, top, 1};
        const writer::CoefSlots known = planesFrom(coefs, top, top);
        writer::ReverseBitWriter out;
        writer::writeSignificanceTrees(out, coefs, known, false, window);
        writer::writeCoefficientWindow(out, coefs, known, writer::treeWidthsOf(coefs), window);
        TreeStream stream(out);

        NonMaskedTile tile;
        loadCoefs(tile, known);
        NonMaskedNodeCounts counts;
        const PlaneLimits limits = limitsOf(window);
        planeStatistics(tile, limits, counts);
        decodeRefinementTrees(tile, limits, {}, counts, stream.reader);
        tile.decodeCoefs(limits, stream.reader);
        EXPECT_EQ(stream.reader.remainingBits(), 0u);
        for (uint32_t slot = 0; slot < 260; ++slot) {
            for (uint32_t c = 0; c < 3; ++c)
                ASSERT_EQ(tile.coef(slot)[c], coefs[slot][c])
                    << "slot " << slot << " component " << c;
        }
    }
}

// Nothing significant in the window: each root reads its full run of zeros per component
// and no node below reads anything.
TEST(SignificanceTreesTest, EmptyRootsReadOneRunPerComponent) {
    const struct {
        PlaneLimits limits;
        SignificanceCaps caps;
        uint32_t bits;
    } cases[] = {
        {{15, 1, 15, 1, 15, 1}, {}, 6 * 15},
        {{15, 4, 12, 4, 10, 3}, {}, 12 + 2 * 9 + 3 * 8},
        {{15, 1, 15, 1, 15, 1}, {15, 2, 15, 15}, 15 + 2 * 2 + 3 * 15},
        {{15, 1, 15, 1, 15, 3}, {2, 2, 0, 0}, 0},  // caps below the bottom plane
    };
    for (const auto& c : cases) {
        writer::BitWriter zeros;
        zeros.put(0, 120);
        TreeStream stream(zeros);
        NonMaskedTile tile;
        tile.clearGroupWidths();
        decodeFirstTrees(tile, c.limits, c.caps, stream.reader);
        EXPECT_EQ(120 - stream.reader.remainingBits(), c.bits);
        for (uint32_t row = 0; row < 26; ++row) {
            for (uint32_t e = 0; e < 4; ++e)
                EXPECT_EQ(tile.width(static_cast<int32_t>(row), e), (NonMaskedTile::WidthEntry{}));
        }
    }
}

// Statistics: a group known to reach above the window's top is closed; a node left with one
// open child hands its plane over without a further run.
TEST(SignificanceTreesTest, ClosedGroupsAreNotCounted) {
    NonMaskedTile tile;
    const uint32_t first_of_7_1 = NonMaskedTile::group(7, 1).first;
    tile.coef(first_of_7_1)[0] = 64;  // width 7, above top 4
    tile.coef(0)[1] = 32;             // low-pass U, width 6
    const PlaneLimits limits{15, 1, 5, 1, 4, 1};
    NonMaskedNodeCounts counts;
    planeStatistics(tile, limits, counts);
    EXPECT_EQ(tile.width(7, 1)[0], 7);
    EXPECT_EQ(tile.width(4, 0)[0], 7) << "a node covers its subtree";
    EXPECT_EQ(tile.width(1, 0)[0], 7);
    EXPECT_EQ(tile.width(0, 0)[1], 6);
    EXPECT_EQ(tile.width(1, 0)[1], 0) << "the low-pass group stands alone";
    EXPECT_EQ(counts.node[1][0], 3) << "(4,0) has (7,1) closed";
    EXPECT_EQ(counts.node[1][1], 4);
    EXPECT_EQ(counts.node[0][0], 4);
    EXPECT_EQ(counts.detail_root[0], 0);
    EXPECT_EQ(counts.detail_root[1], 1);
    EXPECT_EQ(counts.low_pass_root[0], 1);
    EXPECT_EQ(counts.low_pass_root[1], 0);

    // One open child: its node's plane passes on without a bit.
    writer::BitWriter bits;
    bits.put(0b001, 3).put(0, 5);  // node: two zeros, plane 5 - 2 = 3
    TreeStream stream(bits);
    TreeNode node;
    ASSERT_TRUE(nodeDecode(node, {5, 5, 5}, {1, 1, 1}, {15, 15, 15}, {1, 0, 0}, stream.reader));
    NonMaskedTile::WidthEntry child{};
    childDecode(node, child, stream.reader);
    EXPECT_EQ(child[0], 3);
    EXPECT_EQ(stream.reader.remainingBits(), 5u) << "only the node's run was read";
}

// The same through a whole refinement: (8, 0) is known to reach plane 5, above top 4, so
// the detail root and the child (4, 1) of (1, 0) are closed and (4, 1) has one open child,
// (8, 1), which takes the node's plane without a run. Only luma reads: the chroma cap and
// the DC tops lie below the bottom. Bits in order: (1, 0) at its end plane 4; a run of four
// zeros for each of its open children (4, 0), (5, 0), (5, 1), (6, 0); (4, 1) at plane 4;
// runs of four zeros for (8, 0) and (8, 1), whose children all stay empty.
TEST(SignificanceTreesTest, RefinementHandsTheNodesPlaneToItsOnlyOpenChild) {
    NonMaskedTile tile;
    tile.coef(NonMaskedTile::group(8, 0).first)[0] = 16;  // width 5
    const PlaneLimits limits{0, 1, 0, 1, 4, 1};
    NonMaskedNodeCounts counts;
    planeStatistics(tile, limits, counts);
    EXPECT_EQ(counts.detail_root[0], 0);
    EXPECT_EQ(counts.node[0][0], 4) << "(1, 0) has (4, 1) closed";
    EXPECT_EQ(counts.node[2][0], 1) << "(4, 1) has (8, 0) closed";

    writer::BitWriter bits;
    bits.put(0b1, 1).put(0, 16).put(0b1, 1).put(0, 8).put(0b111111, 6);
    TreeStream stream(bits);
    decodeRefinementTrees(tile, limits, {15, 0, 15, 15}, counts, stream.reader);
    EXPECT_EQ(stream.reader.remainingBits(), 6u);
    EXPECT_EQ(tile.width(8, 1)[0], 4) << "the plane of (4, 1), handed over";
    EXPECT_EQ(tile.width(8, 0)[0], 5);
    EXPECT_EQ(tile.width(1, 0)[0], 5);
    for (const WidthGroup g : {WidthGroup{4, 0}, {5, 0}, {5, 1}, {6, 0}, {16, 0}, {16, 2}})
        EXPECT_EQ(tile.width(g.row, g.entry)[0], 0) << int{g.row} << "," << int{g.entry};
}

// Widths are bit lengths of magnitudes, so negative values count like positive ones, and a
// group whose width equals the top is still open.
TEST(SignificanceTreesTest, WidthsAtTheTopStayOpenAndSignsDoNotCount) {
    NonMaskedTile tile;
    tile.coef(NonMaskedTile::group(7, 1).first)[0] = -8;   // width 4, the top
    tile.coef(NonMaskedTile::group(7, 2).first)[1] = -64;  // width 7, above the top
    tile.coef(0)[2] = -16;                                 // low-pass V, width 5, the DC top
    const PlaneLimits limits{15, 1, 5, 1, 4, 1};
    NonMaskedNodeCounts counts;
    planeStatistics(tile, limits, counts);
    EXPECT_EQ(tile.width(7, 1)[0], 4);
    EXPECT_EQ(tile.width(7, 2)[1], 7);
    EXPECT_EQ(tile.width(0, 0)[2], 5);
    EXPECT_EQ(counts.node[1][0], 4) << "(7,1) is open at the top";
    EXPECT_EQ(counts.node[1][1], 3) << "(7,2) reaches above it";
    EXPECT_EQ(counts.detail_root[0], 1);
    EXPECT_EQ(counts.detail_root[1], 0);
    EXPECT_EQ(counts.low_pass_root[2], 1);
}

// The low-pass root compares the low-pass width with the DC top of its component, not with
// the top of the details: with DC tops below the top, a low-pass group that reaches above
// its DC top stays closed.
TEST(SignificanceTreesTest, LowPassRootTakesTheDcTops) {
    NonMaskedTile tile;
    tile.coef(2)[0] = 16;  // width 5
    tile.coef(1)[2] = 32;  // width 6
    const PlaneLimits limits{4, 1, 5, 1, 9, 1};
    NonMaskedNodeCounts counts;
    planeStatistics(tile, limits, counts);
    EXPECT_EQ(counts.low_pass_root, (std::array<uint8_t, 3>{0, 1, 0}));
    EXPECT_EQ(counts.detail_root, (std::array<uint8_t, 3>{1, 1, 1}));
}

// A child whose planes reach the node's end plane is still decoded: its run is read.
TEST(SignificanceTreesTest, ChildAtTheNodesEndPlaneIsDecoded) {
    writer::BitWriter bits;
    bits.put(0b1, 1).put(0b01, 2).put(0, 5);  // node: plane 5; child: one zero, plane 4
    TreeStream stream(bits);
    TreeNode node;
    ASSERT_TRUE(nodeDecode(node, {5, 5, 5}, {1, 1, 1}, {15, 15, 15}, {2, 0, 0}, stream.reader));
    NonMaskedTile::WidthEntry child{5, 0, 0};
    childDecode(node, child, stream.reader);
    EXPECT_EQ(child[0], 4);
    EXPECT_EQ(stream.reader.remainingBits(), 5u);
}

// A child run longer than its range leaves the child's planes as they were.
TEST(SignificanceTreesTest, ChildBelowTheWindowKeepsItsPlanes) {
    writer::BitWriter bits;
    bits.put(0b1, 1).put(0, 4);  // node plane 4 (bottom 2, range 2); child: 3 zeros
    TreeStream stream(bits);
    TreeNode node;
    ASSERT_TRUE(nodeDecode(node, {4, 4, 4}, {2, 2, 2}, {15, 15, 15}, {2, 0, 0}, stream.reader));
    EXPECT_EQ(node.range, (Planes3{2, -1, -1}));
    std::array<int32_t, 3> planes{1, 0, 0};
    childDecode(node, planes, stream.reader);
    EXPECT_EQ(planes[0], 1);
    EXPECT_EQ(stream.reader.remainingBits(), 1u);
}

// A tile carries nothing from one fresh macroblock to the next: after the two clearing
// operations, every coefficient slot and every width row, the working row in front of them
// included, is zero, and the next macroblock decodes as in a new tile.
TEST(SignificanceTreesTest, ClearedTileDecodesLikeANewOne) {
    auto windowOf = [](uint32_t seed, const writer::CoefficientLimits& limits) {
        const writer::CoefSlots coefs = sparseCoefficients(seed);
        writer::ReverseBitWriter out;
        writer::writeSignificanceTrees(out, coefs, {}, true, limits);
        writer::writeCoefficientWindow(out, coefs, {}, writer::treeWidthsOf(coefs), limits);
        return out;
    };
    const writer::CoefficientLimits limits{15, 2, 15, 2, 12, 2};
    NonMaskedTile used;
    {
        const writer::ReverseBitWriter earlier = windowOf(30, {15, 1, 15, 1, 15, 1});
        TreeStream stream(earlier);
        used.clearCoefs();
        used.clearGroupWidths();
        decodeFirstTrees(used, {15, 1, 15, 1, 15, 1}, {}, stream.reader);
        used.decodeCoefsFirst({15, 1, 15, 1, 15, 1}, stream.reader);
    }
    for (int32_t row = -1; row < 26; ++row) used.widthRow(row).fill({3, 4, 5, 0});
    used.clearCoefs();
    used.clearGroupWidths();
    for (int32_t row = -1; row < 26; ++row)
        EXPECT_EQ(used.widthRow(row), NonMaskedTile::WidthRow{}) << "row " << row;
    for (uint32_t slot = 0; slot < 260; ++slot)
        EXPECT_EQ(used.coef(slot), NonMaskedTile::Slot{}) << "slot " << slot;

    const writer::ReverseBitWriter next = windowOf(31, limits);
    TreeStream used_stream(next);
    TreeStream new_stream(next);
    NonMaskedTile fresh;
    fresh.clearCoefs();
    fresh.clearGroupWidths();
    for (auto* t : {&used, &fresh}) {
        ReverseBitReader& reader = t == &used ? used_stream.reader : new_stream.reader;
        decodeFirstTrees(*t, limitsOf(limits), {}, reader);
        t->decodeCoefsFirst(limitsOf(limits), reader);
        EXPECT_EQ(reader.remainingBits(), 0u);
    }
    EXPECT_EQ(used.coefs(), fresh.coefs());
    for (int32_t row = 0; row < 26; ++row)
        EXPECT_EQ(used.widthRow(row), fresh.widthRow(row)) << "row " << row;
}

// The single-flag form decodes all three components.
TEST(SignificanceTreesTest, SingleFlagFormDecodesEveryComponent) {
    writer::BitWriter bits;
    bits.put(0b1, 1).put(0b01, 2).put(0b001, 3);
    TreeStream stream(bits);
    TreeNode node;
    ASSERT_TRUE(nodeDecodeAll(node, {6, 6, 6}, {1, 1, 1}, {15, 4, 15}, 2, stream.reader));
    EXPECT_EQ(node.plane, (Planes3{6, 3, 4}));
    EXPECT_EQ(node.flag, (Planes3{2, 2, 2}));
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
}

}  // namespace
}  // namespace vorna::imaging::tile
