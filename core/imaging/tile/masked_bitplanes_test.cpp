#include "core/imaging/tile/masked_bitplanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "testing/tile/masked_plane_writer.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;

// A reverse reader over exactly the bits written.
struct PlaneStream {
    explicit PlaneStream(const writer::BitWriter& bits) : bytes(bits.data()) {
        if (bits.bitCount() > 0)
            reader.append(static_cast<uint32_t>(bits.bitCount()), bytes.data());
    }
    std::vector<uint8_t> bytes;
    ReverseBitReader reader;
};

using Shape = bool (*)(uint32_t, uint32_t);

BlockState maskedRecord(Shape shape, uint32_t seed) {
    std::mt19937 random(seed);
    BlockState r;
    for (uint32_t j = 0; j < 16; ++j) {
        for (uint32_t k = 0; k < 16; ++k) {
            if (shape(j, k)) r.mask_rows[j] = static_cast<uint16_t>(r.mask_rows[j] | 1u << k);
        }
    }
    for (uint32_t i = 0; i < 768; ++i) {
        const int32_t range = i < 256 ? 255 : 60;
        r.planes[i] =
            static_cast<int16_t>(static_cast<int32_t>(random() % (2 * range + 1)) - range);
    }
    return r;
}

constexpr std::array<bool, 4> kAllTransform{true, true, true, true};

// The coefficients of a record and the positions that hold one.
struct LatticeCoefs {
    writer::LatticeValues values{};
    writer::LatticePresence present{};
};
LatticeCoefs coefficientsOf(const BlockState& record) {
    ShapeAdaptiveGrids g;
    g.loadSamples(record, kAllTransform);
    g.forwardTransform();
    LatticeCoefs out;
    out.values = g.component;
    for (uint32_t p = 0; p < 289; ++p) out.present[p] = static_cast<uint8_t>(g.presence[p] & 1);
    return out;
}

// Loads the coefficients and their positions into g and decodes the planes read from `reader`
// over them, every pass in the decoder's order.
void decodeEveryPass(ShapeAdaptiveGrids& g, const LatticeCoefs& coefs, const PlaneLimits& limits,
                     ReverseBitReader& reader) {
    g.component = coefs.values;
    for (uint32_t p = 0; p < 289; ++p) g.presence[p] = coefs.present[p];
    MaskedBitPlanes planes(g, limits);
    planes.requantise();
    planes.groupPlanes();
    planes.groupPresence();
    planes.nodeCounts();
    planes.significance({}, reader);
    planes.magnitudes(reader);
    planes.signs(reader);
    planes.dequantise(0);
}

const Shape kShapes[] = {
    [](uint32_t j, uint32_t k) { return j + k < 20; },
    [](uint32_t j, uint32_t k) { return (j * 5 + k * 3) % 7 != 0; },
    [](uint32_t j, uint32_t) { return j < 5; },
    [](uint32_t j, uint32_t k) { return j == 3 && k == 9; },
    [](uint32_t j, uint32_t k) { return j != 15 || k != 15; },
    // Only group 80, the children of entry 80 at (14, 14), is left present after the
    // transform: its presence and planes reach group 24 through entry 80 alone.
    [](uint32_t j, uint32_t k) { return j >= 13 && j <= 14 && k >= 13 && k <= 14; },
};

// A fresh masked macroblock down to plane 1 decodes to its exact samples.
TEST(MaskedBitPlanesTest, FreshWindowRestoresTheSamples) {
    for (uint32_t i = 0; i < std::size(kShapes); ++i) {
        SCOPED_TRACE(i);
        const BlockState record = maskedRecord(kShapes[i], i + 1);
        const LatticeCoefs coefs = coefficientsOf(record);
        writer::ReverseBitWriter out;
        writer::writeMaskedPlanes(out, coefs.values, coefs.present, true, {});
        PlaneStream stream(out);

        ShapeAdaptiveGrids g;
        g.component[0].fill(99);  // leftovers of an earlier macroblock
        decodeMaskedPlanes(g, record, kAllTransform, true, {15, 1, 15, 1, 15, 1}, {{}, 0},
                           stream.reader);
        EXPECT_EQ(stream.reader.remainingBits(), 0u);
        for (uint32_t j = 0; j < 16; ++j) {
            for (uint32_t k = 0; k < 16; ++k) {
                const uint32_t p = static_cast<uint32_t>(ShapeAdaptiveGrids::position(j, k));
                EXPECT_EQ(g.presence[p] & 1, kShapes[i](j, k) ? 1 : 0);
                if (!kShapes[i](j, k)) continue;
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(g.component[c][p], record.planes[c * 256 + j * 16 + k])
                        << j << "," << k << " component " << c;
            }
        }
    }
}

// A refinement keeps the planes from the top up, decodes the rest of the window and the
// signs of the coefficients that only now become nonzero.
TEST(MaskedBitPlanesTest, RefinementCompletesTheCoefficients) {
    for (uint32_t i = 0; i < std::size(kShapes); ++i) {
        for (const uint8_t top : {2, 4, 7}) {
            SCOPED_TRACE(::testing::Message() << "shape " << i << " top " << int{top});
            const LatticeCoefs coefs = coefficientsOf(maskedRecord(kShapes[i], 20 + i));
            const PlaneLimits limits{top, 1, top, 1, top, 1};
            writer::ReverseBitWriter out;
            writer::writeMaskedPlanes(out, coefs.values, coefs.present, false,
                                      {top, 1, top, 1, top, 1});
            PlaneStream stream(out);

            ShapeAdaptiveGrids g;
            decodeEveryPass(g, coefs, limits, stream.reader);
            EXPECT_EQ(stream.reader.remainingBits(), 0u);
            EXPECT_EQ(g.component, coefs.values);
        }
    }
}

// The corners take the DC limits of their component and every other entry the top and
// bottom; with six different limits a refinement ends with each coefficient known down to
// its own bottom plane.
TEST(MaskedBitPlanesTest, RefinementTakesEachEntrysOwnLimits) {
    const writer::CoefficientLimits windows[] = {{3, 2, 4, 1, 9, 3}, {6, 1, 2, 3, 4, 2}};
    for (uint32_t i = 0; i < std::size(kShapes); ++i) {
        for (const writer::CoefficientLimits& l : windows) {
            SCOPED_TRACE(::testing::Message() << "shape " << i << " top " << int{l.top});
            const LatticeCoefs coefs = coefficientsOf(maskedRecord(kShapes[i], 40 + i));
            writer::ReverseBitWriter out;
            writer::writeMaskedPlanes(out, coefs.values, coefs.present, false, l);
            PlaneStream stream(out);

            ShapeAdaptiveGrids g;
            decodeEveryPass(g, coefs,
                            {l.luma_dc_top, l.luma_dc_bottom, l.chroma_dc_top, l.chroma_dc_bottom,
                             l.top, l.bottom},
                            stream.reader);
            EXPECT_EQ(stream.reader.remainingBits(), 0u);
            for (uint32_t e = 0; e < 289; ++e) {
                const uint32_t p = static_cast<uint32_t>(g.scan[e].pos);
                for (uint32_t k = 0; k < 3; ++k) {
                    const int32_t b =
                        e >= 4 ? l.bottom : (k == 0 ? l.luma_dc_bottom : l.chroma_dc_bottom);
                    const int32_t v = coefs.values[k][p];
                    const int32_t m = std::abs(v) >> (b - 1) << (b - 1);
                    ASSERT_EQ(g.component[k][p], v < 0 ? -m : m)
                        << "entry " << e << " component " << k;
                }
            }
        }
    }
}

// A refinement through the whole sequence starts from the record's samples alone: planes
// and presence left by an earlier macroblock play no part, and a window down to plane 1
// gives the samples back.
TEST(MaskedBitPlanesTest, RefinementOfARecordRestoresItsSamples) {
    for (uint32_t i = 0; i < std::size(kShapes); ++i) {
        SCOPED_TRACE(i);
        const BlockState record = maskedRecord(kShapes[i], 60 + i);
        const LatticeCoefs coefs = coefficientsOf(record);
        writer::ReverseBitWriter out;
        writer::writeMaskedPlanes(out, coefs.values, coefs.present, false, {4, 1, 4, 1, 4, 1});
        PlaneStream stream(out);

        ShapeAdaptiveGrids g;
        for (auto& m : g.group_planes) m.fill(9);  // leftovers of an earlier macroblock
        g.group_presence.fill(1);
        decodeMaskedPlanes(g, record, kAllTransform, false, {4, 1, 4, 1, 4, 1}, {{}, 0},
                           stream.reader);
        EXPECT_EQ(stream.reader.remainingBits(), 0u);
        for (uint32_t j = 0; j < 16; ++j) {
            for (uint32_t k = 0; k < 16; ++k) {
                if (!kShapes[i](j, k)) continue;
                const uint32_t p = static_cast<uint32_t>(ShapeAdaptiveGrids::position(j, k));
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(g.component[c][p], record.planes[c * 256 + j * 16 + k])
                        << j << "," << k << " component " << c;
            }
        }
    }
}

// U and V scale back by the U/V shift byte of their entry, Y by its Y byte.
TEST(MaskedBitPlanesTest, ChromaTakesTheChromaShift) {
    ShapeAdaptiveGrids g;
    std::array<uint8_t, 26> w{};
    for (const uint32_t uv : {1u, 6u, 7u, 8u, 9u, 14u, 15u, 16u, 17u, 22u, 23u, 24u, 25u})
        w[uv] = 2;
    g.configure(w);
    for (const uint32_t e : {0u, 100u, 250u}) {
        SCOPED_TRACE(e);
        const uint32_t p = static_cast<uint32_t>(g.scan[e].pos);
        for (uint32_t k = 0; k < 3; ++k) g.component[k][p] = 5;
        MaskedBitPlanes planes(g, {15, 1, 15, 1, 15, 1});
        planes.dequantise(0);
        EXPECT_EQ(g.component[0][p], 5);
        EXPECT_EQ(g.component[1][p], 20);
        EXPECT_EQ(g.component[2][p], 20);
    }
}

// A stream cut anywhere short of its end, in any pass, stops the macroblock with the reverse
// reader's depletion error; the whole stream decodes.
TEST(MaskedBitPlanesTest, StreamCutShortStopsWithTheDepletionError) {
    const BlockState record = maskedRecord(kShapes[0], 7);
    const LatticeCoefs coefs = coefficientsOf(record);
    writer::ReverseBitWriter out;
    writer::writeMaskedPlanes(out, coefs.values, coefs.present, true, {});
    const auto total = static_cast<uint32_t>(out.bitCount());
    ASSERT_GT(total, 0u);
    const std::vector<uint8_t> bytes = out.data();
    for (uint32_t cut = 0; cut <= total; ++cut) {
        ReverseBitReader reader;
        if (cut > 0) reader.append(cut, bytes.data());
        ShapeAdaptiveGrids g;
        try {
            decodeMaskedPlanes(g, record, kAllTransform, true, {15, 1, 15, 1, 15, 1}, {{}, 0},
                               reader);
            EXPECT_EQ(cut, total) << "decoded from " << cut << " of " << total << " bits";
        } catch (const DecodeError& e) {
            EXPECT_LT(cut, total);
            EXPECT_EQ(e.check, check::kReverseReaderDepleted) << cut;
        }
    }
}

// Nothing present: no bit is read at all.
TEST(MaskedBitPlanesTest, NothingPresentReadsNothing) {
    const BlockState record = maskedRecord([](uint32_t, uint32_t) { return false; }, 3);
    ShapeAdaptiveGrids g;
    ReverseBitReader empty;  // any read would raise the decode error
    decodeMaskedPlanes(g, record, kAllTransform, true, {15, 1, 15, 1, 15, 1}, {}, empty);
    const std::array<bool, 4> none{false, false, false, false};
    const BlockState full = maskedRecord([](uint32_t, uint32_t) { return true; }, 3);
    decodeMaskedPlanes(g, full, none, true, {15, 1, 15, 1, 15, 1}, {}, empty);
    EXPECT_EQ(g.group_presence[0], 0);
    EXPECT_EQ(g.group_presence[1], 0);
}

// A child group whose planes reach exactly the top is still open and counts for its node;
// one above the top does not. The roots compare in the same way.
TEST(MaskedBitPlanesTest, GroupsReachingTheTopAreCounted) {
    ShapeAdaptiveGrids g;
    g.group_presence.fill(1);
    const auto node = static_cast<uint32_t>(g.scan[4].group);
    uint32_t members = 0;
    for (uint32_t e = 4; e <= 80; ++e) members += g.scan[e].group == g.scan[4].group ? 1 : 0;
    ASSERT_GT(members, 1u);
    g.group_planes[4][0] = 4;  // the top
    g.group_planes[5][0] = 5;  // above it
    g.group_planes[0][1] = 4;  // the detail root's child at the top
    g.group_planes[1][2] = 6;  // the low-pass root's child at the chroma DC top
    MaskedBitPlanes planes(g, {15, 1, 6, 1, 4, 1});
    planes.nodeCounts();
    EXPECT_EQ(g.node_counts[node][0], members - 1);
    EXPECT_EQ(g.node_counts[node][1], members);
    EXPECT_EQ(planes.detailRootCount()[1], 1);
    EXPECT_EQ(planes.lowPassRootCount()[2], 1);
}

// The reconstruction offset puts a magnitude in the middle of the interval the planes leave
// open; zero stays zero, the sign and the shift apply after.
TEST(MaskedBitPlanesTest, DequantiseTable) {
    const struct {
        int16_t magnitude;
        uint8_t sign;
        uint8_t bottom;
        uint32_t offset;
        uint8_t shift;
        int16_t want;
    } rows[] = {
        {5, 0, 3, 8, 0, 7},  {5, 1, 3, 8, 0, -7}, {0, 0, 3, 8, 0, 0},  {5, 0, 1, 8, 0, 5},
        {5, 0, 1, 0, 2, 20}, {3, 0, 2, 8, 1, 8},  {1, 1, 5, 8, 0, -9}, {6, 0, 2, 0, 0, 6},
    };
    for (const auto& r : rows) {
        ShapeAdaptiveGrids g;
        std::array<uint8_t, 26> w{};
        w.fill(r.shift);
        g.configure(w);
        const uint32_t p = static_cast<uint32_t>(g.scan[100].pos);
        g.component[0][p] = r.magnitude;
        g.signs[0][p] = r.sign;
        MaskedBitPlanes planes(g, {15, 1, 15, 1, 15, r.bottom});
        planes.dequantise(r.offset);
        EXPECT_EQ(g.component[0][p], r.want) << r.magnitude << " bottom " << int{r.bottom};
    }
}

// A coefficient already significant above the window gets magnitude bits but no sign bit;
// one that becomes nonzero in the window gets exactly one, after all magnitude bits.
TEST(MaskedBitPlanesTest, SignBitsOnlyForNewCoefficients) {
    ShapeAdaptiveGrids g;
    const uint32_t old_pos = static_cast<uint32_t>(g.scan[0].pos);
    const uint32_t new_pos = static_cast<uint32_t>(g.scan[1].pos);
    g.presence[old_pos] = 1;
    g.presence[new_pos] = 1;
    g.component[0][old_pos] = -12;  // planes from 3 up known: 8, sign known
    g.component[0][new_pos] = -3;   // nothing known
    const PlaneLimits limits{3, 1, 3, 1, 3, 1};
    MaskedBitPlanes planes(g, limits);
    planes.requantise();
    EXPECT_EQ(g.component[0][old_pos], 8);
    EXPECT_EQ(g.component[0][new_pos], 0);
    g.group_planes[1] = {4, 0, 0};
    // Planes 1..3 of both (the old one: 100 -> 12 = 0b1100, the new one 0b011), then one
    // sign bit for the new one.
    writer::ReverseBitWriter bits;
    bits.putReversed(0b100, 3).putReversed(0b011, 3).putReversed(1, 1);
    PlaneStream stream(bits);
    planes.magnitudes(stream.reader);
    planes.signs(stream.reader);
    EXPECT_EQ(stream.reader.remainingBits(), 0u);
    planes.dequantise(0);
    EXPECT_EQ(g.component[0][old_pos], -12);
    EXPECT_EQ(g.component[0][new_pos], -3);
}

// The highest plane a class of present coefficients reaches: the corners (low-pass) or the
// rest, luma or chroma.
uint8_t widest(const LatticeCoefs& coefs, bool low_pass, bool luma) {
    const ShapeAdaptiveGrids g;
    uint8_t planes = 0;
    for (uint32_t e = low_pass ? 0 : 4; e < (low_pass ? 4u : 289u); ++e) {
        const uint32_t p = static_cast<uint32_t>(g.scan[e].pos);
        if (coefs.present[p] == 0) continue;
        for (uint32_t k = luma ? 0 : 1; k < (luma ? 1u : 3u); ++k) {
            uint8_t n = 0;
            for (int32_t m = std::abs(coefs.values[k][p]); m != 0; m >>= 1) ++n;
            planes = std::max(planes, n);
        }
    }
    return planes;
}

// Each root's run starts at its own cap: the detail root at the luma or chroma cap, the
// low-pass root at the DC caps. With every cap just at the planes its class reaches, a
// fresh window still decodes to the samples, reading exactly what the caps leave.
TEST(MaskedBitPlanesTest, RootsStartAtTheirOwnCaps) {
    const BlockState record = maskedRecord(kShapes[1], 80);
    const LatticeCoefs coefs = coefficientsOf(record);
    const uint8_t y = widest(coefs, false, true), uv = widest(coefs, false, false);
    const uint8_t dc_y = widest(coefs, true, true), dc_uv = widest(coefs, true, false);
    ASSERT_LT(std::max({y, uv, dc_y, dc_uv}), 15) << "a tight cap must shorten some run";
    const writer::TreeCaps cases[] = {{y, 15, 15, 15},
                                      {15, uv, 15, 15},
                                      {15, 15, dc_y, 15},
                                      {15, 15, 15, dc_uv},
                                      {y, uv, dc_y, dc_uv}};
    for (const writer::TreeCaps& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int{c.y} << " " << int{c.uv} << " " << int{c.dc_y} << " " << int{c.dc_uv});
        writer::ReverseBitWriter out;
        writer::writeMaskedPlanes(out, coefs.values, coefs.present, true, {}, c);
        PlaneStream stream(out);
        ShapeAdaptiveGrids g;
        const MaskedDecodeSettings settings{{c.y, c.uv, c.dc_y, c.dc_uv}, 0};
        decodeMaskedPlanes(g, record, kAllTransform, true, {15, 1, 15, 1, 15, 1}, settings,
                           stream.reader);
        EXPECT_EQ(stream.reader.remainingBits(), 0u);
        for (uint32_t j = 0; j < 16; ++j) {
            for (uint32_t k = 0; k < 16; ++k) {
                if (!kShapes[1](j, k)) continue;
                const uint32_t p = static_cast<uint32_t>(ShapeAdaptiveGrids::position(j, k));
                for (uint32_t n = 0; n < 3; ++n)
                    ASSERT_EQ(g.component[n][p], record.planes[n * 256 + j * 16 + k])
                        << j << "," << k << " component " << n;
            }
        }
    }
}

// Roots whose caps lie below the bottom plane open nothing: a fresh window with samples
// present reads no bit at all and leaves every coefficient 0.
TEST(MaskedBitPlanesTest, CapsBelowTheBottomReadNothing) {
    const BlockState record = maskedRecord(kShapes[0], 81);
    ShapeAdaptiveGrids g;
    ReverseBitReader empty;  // any read would raise the decode error
    const MaskedDecodeSettings settings{{2, 2, 0, 0}, 0};
    decodeMaskedPlanes(g, record, kAllTransform, true, {15, 1, 15, 1, 15, 3}, settings, empty);
    EXPECT_EQ(g.group_presence[0], 1);
    EXPECT_EQ(g.group_presence[1], 1);
    for (const auto& component : g.component) EXPECT_EQ(component, ShapeAdaptiveGrids::Grid{});
}

// A refinement with shift bytes: the known planes are those of each coefficient shifted down
// by its entry's shift, and the decoded magnitudes are shifted back up, so a window down to
// plane 1 leaves each coefficient with its shifted-out bits cleared.
TEST(MaskedBitPlanesTest, RefinementQuantisesByTheEntryShifts) {
    for (const uint8_t shift : {1, 2}) {
        SCOPED_TRACE(int{shift});
        const LatticeCoefs coefs = coefficientsOf(maskedRecord(kShapes[0], 90 + shift));
        ShapeAdaptiveGrids g;
        std::array<uint8_t, 26> weights;
        for (uint32_t i = 0; i < 26; ++i) weights[i] = i % 2 == 0 ? shift : 0;  // Y or U/V
        g.configure(weights);
        // What the window carries: the coefficients at the scale of their planes.
        writer::LatticeValues quantised{};
        writer::LatticeValues want{};
        for (uint32_t e = 0; e < 289; ++e) {
            const uint32_t p = static_cast<uint32_t>(g.scan[e].pos);
            for (uint32_t k = 0; k < 3; ++k) {
                const int32_t w = k == 0 ? g.scan[e].y_shift : g.scan[e].uv_shift;
                const int32_t v = coefs.values[k][p];
                const int32_t q = std::abs(v) >> w;
                quantised[k][p] = static_cast<int16_t>(v < 0 ? -q : q);
                want[k][p] = static_cast<int16_t>(v < 0 ? -(q << w) : q << w);
            }
        }
        const PlaneLimits limits{4, 1, 4, 1, 4, 1};
        writer::ReverseBitWriter out;
        writer::writeMaskedPlanes(out, quantised, coefs.present, false, {4, 1, 4, 1, 4, 1});
        PlaneStream stream(out);
        decodeEveryPass(g, coefs, limits, stream.reader);
        EXPECT_EQ(stream.reader.remainingBits(), 0u);
        EXPECT_EQ(g.component, want);
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
