#include "core/imaging/tile/macroblock_reconstructor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/imaging/tile/reconstruction_testing.h"
#include "testing/support/event_log_capture.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;
using testing::pictureBlock;
using testing::ReconstructionSliceRig;

// The plane limits the decoder handed on, each of the six on its own so that a failure names
// the one that differs; `want` is a PlaneLimits or the test writer's CoefficientLimits.
template <typename Limits>
void expectPlaneLimits(const PlaneLimits& got, const Limits& want) {
    EXPECT_EQ(got.luma_dc_top, want.luma_dc_top);
    EXPECT_EQ(got.luma_dc_bottom, want.luma_dc_bottom);
    EXPECT_EQ(got.chroma_dc_top, want.chroma_dc_top);
    EXPECT_EQ(got.chroma_dc_bottom, want.chroma_dc_bottom);
    EXPECT_EQ(got.top, want.top);
    EXPECT_EQ(got.bottom, want.bottom);
}

writer::ContextFields oneMacroblock() {
    writer::ContextFields f;
    f.width = 16;
    f.height = 16;
    return f;
}

// A literal colour for a colour-layer block, as the raw colour decoder reads it.
void putLiteral(writer::BitWriter& colours, uint32_t colour) {
    colours.expGolomb(2);
    for (uint32_t byte = 0; byte < 3; ++byte)
        colours.bit(false).put(colour >> (8 * byte) & 0xFF, 8);
}

void fillPattern(uint32_t* tile, uint32_t base) {
    for (uint32_t i = 0; i < 256; ++i) tile[i] = base + i;
}

// Four single-colour blocks cover the macroblock: its pixels go to the target as they are,
// and every block turns lossless, whatever its record held before (count, delay and quality
// set cleared).
TEST(MacroblockReconstructorTest, CompleteMacroblockIsCopiedWhole) {
    writer::EntropySliceWriter w(16, 16);
    writer::BitWriter colours;
    const uint32_t colour[4] = {0x102030, 0x405060, 0x708090, 0xA0B0C0};
    for (uint32_t k = 0; k < 4; ++k) {
        writer::TestBlock& b = w.block(k & 1, k >> 1);
        b.coded = true;
        b.ls = true;
        b.ls_single = true;
        b.ls_mask.fill(0xFF);
        putLiteral(colours, colour[k]);
    }
    ReconstructionSliceRig rig;
    fillPattern(rig.target(0, 0), 0xDE000000);
    rig.band.blockState(0, 0).quadrants.fill(QuadrantState{3, 9, 5, 1, 0, 1});
    ASSERT_EQ(rig.decode(testing::entropySlice(oneMacroblock(), w, colours)), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    for (uint32_t p = 0; p < 256; ++p) {
        const uint32_t k = (p / 128) * 2 + (p % 16) / 8;
        ASSERT_EQ(rig.target(0, 0)[p] & 0xFFFFFF, colour[k]) << "pixel " << p;
    }
    for (const QuadrantState& q : rig.band.blockState(0, 0).quadrants) {
        EXPECT_EQ(q.mode, 2);
        EXPECT_EQ(q.quality, 16);
        EXPECT_EQ(q.count, 0);
        EXPECT_EQ(q.dlyflag, 0);
        EXPECT_EQ(q.losslessblk, 1);
        EXPECT_EQ(q.alt_quality, 0);
    }
    EXPECT_EQ(rig.decoder->changed(0, 0), 0);
}

// Bank selection goes by 32-pixel column: macroblock column 1 shares the bit of column 0, so
// with that bit set alone its pixels go to bank 0.
TEST(MacroblockReconstructorTest, BankSelectBitOfTheMacroblocksThirtyTwoPixelColumn) {
    writer::EntropySliceWriter w(32, 16);
    writer::BitWriter colours;
    const uint32_t colour = 0x405060;
    for (uint32_t k = 0; k < 4; ++k) {
        writer::TestBlock& b = w.block(2 + (k & 1), k >> 1);
        b.coded = true;
        b.ls = true;
        b.ls_single = true;
        b.ls_mask.fill(0xFF);
        putLiteral(colours, colour);
    }
    ReconstructionSliceRig rig;
    fillPattern(rig.band.macroblock(1, 1, 0), 0xDE000000);
    rig.decoder->bind(&rig.band, ColumnMask().set(0), 1);
    writer::ContextFields fields = oneMacroblock();
    fields.width = 32;
    ASSERT_EQ(rig.decode(testing::entropySlice(fields, w, colours)), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    for (uint32_t p = 0; p < 256; ++p) {
        ASSERT_EQ(rig.band.macroblock(0, 1, 0)[p] & 0xFFFFFF, colour) << "pixel " << p;
        ASSERT_EQ(rig.band.macroblock(1, 1, 0)[p], 0xDE000000 + p) << "pixel " << p;
    }
}

// One block carries colour in its four left columns. With a valid reference, every block not
// wholly covered first takes the reference pixels; without one the target keeps what it held.
TEST(MacroblockReconstructorTest, ReferenceCopyUnderPartialColours) {
    for (const bool ref_vld : {true, false}) {
        SCOPED_TRACE(ref_vld ? "reference valid" : "no reference");
        writer::EntropySliceWriter w(16, 16);
        writer::TestBlock& b = w.block(1, 0);
        b.coded = true;
        b.ls = true;
        b.ls_single = true;
        b.ls_mask.fill(0x0F);
        writer::BitWriter colours;
        putLiteral(colours, 0x00ABCDEF);
        writer::ContextFields fields = oneMacroblock();
        if (ref_vld) fields.ref = 0;

        ReconstructionSliceRig rig;
        fillPattern(rig.reference(0, 0), 0x01000000);
        fillPattern(rig.target(0, 0), 0x02000000);
        rig.band.blockState(0, 0).quadrants[2] = {1, 9, 0, 0, 0, 0};  // ignored without ref_vld
        rig.band.blockState(0, 0).quadrants[2].quality = 15;
        ASSERT_EQ(rig.decode(testing::entropySlice(fields, w, colours)), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        const uint32_t* target = rig.target(0, 0);
        for (uint32_t p = 0; p < 256; ++p) {
            const uint32_t row = p / 16;
            const uint32_t col = p % 16;
            uint32_t want = (ref_vld ? 0x01000000u : 0x02000000u) + p;
            if (row < 8 && col >= 8 && col < 12) want = 0x00ABCDEF;
            ASSERT_EQ(target[p], want) << "row " << row << " column " << col;
        }
        const auto& q = rig.band.blockState(0, 0).quadrants;
        EXPECT_EQ(q[1].mode, 2) << "coded without a picture";
        EXPECT_EQ(q[1].quality, 16);
        // Block 2 was a final lossy picture: with the reference it moves on to refinement
        // level ll_step (0 here); without, its state reads as never coded.
        EXPECT_EQ(q[2].mode, ref_vld ? 2 : 0);
        EXPECT_EQ(rig.band.blockState(0, 0).mask_rows[0], 0) << "no transform pixels";
    }
}

constexpr const char* kMisplacedLine =
    "cSW_CLIENT_ITSQ::KIC2::cSW_CLIENT_ITSQ::decode: macro block position is not valid in the "
    "slice, discard the data";

// A band one macroblock wide under a slice two wide: the second macroblock lies outside the
// band's stores and is skipped with its line (its stores do not exist, so a write would land
// outside them); the first is reconstructed as usual.
TEST(MacroblockReconstructorTest, MisplacedMacroblockIsSkipped) {
    ReconstructionSliceRig rig;
    BandBuffers narrow{0, 1, 1, 6};
    rig.decoder->bind(&narrow, ColumnMask().set(), 2);
    writer::EntropySliceWriter w(32, 16);
    writer::BitWriter colours;
    for (const uint32_t bx : {0u, 2u}) {
        writer::TestBlock& b = w.block(bx, 0);
        b.coded = b.ls = b.ls_single = true;
        b.ls_mask.fill(0xFF);
        putLiteral(colours, 0x30 + bx);
    }
    writer::ContextFields fields = oneMacroblock();
    fields.width = 32;
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_IMG);
    ASSERT_EQ(rig.decode(testing::entropySlice(fields, w, colours)), std::nullopt);
    EXPECT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(narrow.macroblock(0, 0, 0)[0] & 0xFFFFFF, 0x30u);
    EXPECT_EQ(narrow.blockState(0, 0).quadrants[0].mode, quadrant_mode::kLossless);
    log.close();
    EXPECT_EQ(log.texts(kMisplacedLine).size(), 1u) << "one line, for the second macroblock";
    const auto line = log.find(kMisplacedLine);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_DEBUG);
    EXPECT_EQ(line->category, "MGMT_IMG");
    EXPECT_EQ(line->code, 0);
}

// Without band records for the display nothing can be placed: every macroblock is logged
// and skipped, and the slice still decodes.
TEST(MacroblockReconstructorTest, MacroblocksWithoutBandRecordsAreSkipped) {
    ReconstructionSliceRig rig;
    rig.decoder->bind(nullptr, ColumnMask().set(), 1);
    writer::EntropySliceWriter w(16, 16);
    writer::BitWriter colours;
    writer::TestBlock& b = w.block(0, 0);
    b.coded = b.ls = b.ls_single = true;
    b.ls_mask.fill(0xFF);
    putLiteral(colours, 0x30);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_IMG);
    ASSERT_EQ(rig.decode(testing::entropySlice(oneMacroblock(), w, colours)), std::nullopt);
    EXPECT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(log.closeAndFind(kMisplacedLine).size(), 1u);
    EXPECT_EQ(rig.band.blockState(0, 0).quadrants[0].mode, quadrant_mode::kNeverCoded);
}

struct PictureSamples {
    WorkPlanes planes;
    writer::CoefSlots coefs{};
};

// Samples of a picture and their transform coefficients.
PictureSamples picture(uint32_t seed) {
    std::mt19937 random(seed);
    PictureSamples out;
    for (uint32_t i = 0; i < 768; ++i) {
        const int32_t range = i < 256 ? 256 : 60;
        out.planes[i] = static_cast<int16_t>(static_cast<int32_t>(random() % (2 * range)) - range);
    }
    out.coefs = testing::coefficientsOf(out.planes);
    return out;
}

void expectPixelsOf(const PictureSamples& p, const uint32_t* target, const ColourGains& gains) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t want = target[i];
        convertPixel(p.planes[i], p.planes[256 + i], p.planes[512 + i], gains, want);
        ASSERT_EQ(target[i], want) << "pixel " << i;
    }
}

// A fresh picture at the final quality, all four blocks transform-coded: every plane down to
// bit 0 is sent, so the macroblock decodes to the exact colours of its samples.
TEST(MacroblockReconstructorTest, FinalPictureDecodesToExactPixels) {
    for (const bool vector : {false, true}) {
        SCOPED_TRACE(vector ? "vector conversion" : "generic conversion");
        const PictureSamples p = picture(3);
        writer::EntropySliceWriter w(16, 16);
        for (uint32_t k = 0; k < 4; ++k) w.block(k & 1, k >> 1) = pictureBlock();
        writer::ContextFields fields = oneMacroblock();
        fields.q_base = 15;
        const writer::GroupWidthTable widths = writer::widthsOf(p.coefs);
        writer::ReverseBitWriter coefficients;
        writer::writeCoefficientWindow(coefficients, p.coefs, {}, widths, {});
        writer::SliceMuxer slice = testing::entropySlice(fields, w);
        slice.stream(7, coefficients);

        ReconstructionSettings settings;
        settings.recon_offset = 0;
        settings.gains = {90, 110};
        settings.vector_conversion = vector;
        ReconstructionSliceRig rig(settings);
        rig.parts->widths = widths;
        std::fill_n(rig.target(0, 0), 256, 0xDE000000u);
        ASSERT_EQ(rig.decode(slice), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
        expectPixelsOf(p, rig.target(0, 0), settings.gains);
        // The generic conversion keeps the fourth byte; the vector one writes it as 0.
        for (uint32_t i = 0; i < 256; ++i)
            ASSERT_EQ(rig.target(0, 0)[i] >> 24, vector ? 0u : 0xDEu) << "pixel " << i;
        const BlockState& record = rig.band.blockState(0, 0);
        EXPECT_EQ(record.planes, WorkPlanes{}) << "a final picture keeps no planes";
        for (const QuadrantState& q : record.quadrants) {
            EXPECT_EQ(q.mode, 1);
            EXPECT_EQ(q.quality, 15);
        }
        for (const uint16_t row : record.mask_rows) EXPECT_EQ(row, 0xFFFF);
    }
}

// A first picture at quality 13 leaves out the two lowest planes; the next slice, which codes
// nothing, refines the macroblock to quality 15 from its kept samples, and the picture is
// then exact.
TEST(MacroblockReconstructorTest, RefinementCompletesThePicture) {
    const PictureSamples p = picture(8);
    const writer::GroupWidthTable widths = writer::widthsOf(p.coefs);
    writer::CoefSlots high{};
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        for (uint32_t c = 0; c < 3; ++c) {
            const int32_t m = std::abs(p.coefs[s][c]) & ~3;
            high[s][c] = static_cast<int16_t>(p.coefs[s][c] < 0 ? -m : m);
        }
    }
    ReconstructionSettings settings;
    settings.recon_offset = 8;
    ReconstructionSliceRig rig(settings);
    rig.parts->widths = widths;

    writer::ContextFields fields = oneMacroblock();
    fields.q_base = 13;
    fields.q_knee = 15;
    fields.q_step_low = 2;
    writer::EntropySliceWriter first(16, 16);
    for (uint32_t k = 0; k < 4; ++k) first.block(k & 1, k >> 1) = pictureBlock();
    writer::ReverseBitWriter window1;
    writer::writeCoefficientWindow(window1, p.coefs, {}, widths, {15, 3, 15, 3, 15, 3});
    writer::SliceMuxer slice1 = testing::entropySlice(fields, first);
    slice1.stream(7, window1);
    ASSERT_EQ(rig.decode(slice1), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_NE(rig.band.blockState(0, 0).planes, WorkPlanes{}) << "a lossy picture keeps its planes";
    EXPECT_EQ(rig.band.blockState(0, 0).quadrants[3].quality, 13);

    fields.ref = 0;
    writer::EntropySliceWriter second(16, 16);
    writer::ReverseBitWriter window2;
    writer::writeCoefficientWindow(window2, p.coefs, high, widths, {2, 1, 2, 1, 2, 1});
    writer::SliceMuxer slice2 = testing::entropySlice(fields, second);
    slice2.stream(7, window2);
    ASSERT_EQ(rig.decode(slice2), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    ASSERT_EQ(rig.parts->limits.size(), 2u);
    const PlaneLimits& l = rig.parts->limits[1];
    EXPECT_EQ(l.top, 2);
    EXPECT_EQ(l.bottom, 1);
    EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
    expectPixelsOf(p, rig.target(0, 0), settings.gains);
    EXPECT_EQ(rig.decoder->changed(0, 0), 1);
    for (const QuadrantState& q : rig.band.blockState(0, 0).quadrants) EXPECT_EQ(q.quality, 15);
}

// A picture sent again while the first one still counts down is held: the slice after it
// puts the blocks in the delayed mode, has no planes to decode for them, reads nothing of
// the macroblock sub-stream and leaves the macroblock unchanged.
TEST(MacroblockReconstructorTest, HeldRefinementDecodesNoPlanes) {
    const PictureSamples p = picture(12);
    const writer::GroupWidthTable widths = writer::widthsOf(p.coefs);
    ReconstructionSliceRig rig;
    rig.parts->widths = widths;
    writer::ContextFields fields = oneMacroblock();
    fields.q_base = 10;      // m = 6
    fields.q_dly_base = 12;  // m = 4
    fields.dly_count = 2;
    const writer::CoefficientLimits at10{15, 6, 15, 6, 15, 6};
    const writer::CoefficientLimits at12{15, 4, 15, 4, 15, 4};
    for (const auto* limits : {&at10, &at12}) {
        writer::EntropySliceWriter w(16, 16);
        for (uint32_t k = 0; k < 4; ++k) w.block(k & 1, k >> 1) = pictureBlock();
        writer::ReverseBitWriter window;
        writer::writeCoefficientWindow(window, p.coefs, {}, widths, *limits);
        writer::SliceMuxer slice = testing::entropySlice(fields, w);
        slice.stream(7, window);
        ASSERT_EQ(rig.decode(slice), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        fields.ref = 0;
    }
    const BlockState& record = rig.band.blockState(0, 0);
    EXPECT_EQ(record.quadrants[0].quality, 12) << "the delayed quality";
    EXPECT_EQ(record.quadrants[0].dlyflag, 1);
    const std::array<uint32_t, 256> shown = [&] {
        std::array<uint32_t, 256> t;
        std::copy_n(rig.target(0, 0), 256, t.begin());
        return t;
    }();

    writer::EntropySliceWriter nothing(16, 16);
    ASSERT_EQ(rig.decode(testing::entropySlice(fields, nothing)), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(rig.parts->limits.size(), 2u) << "no third decode";
    EXPECT_EQ(rig.decoder->changed(0, 0), 0);
    for (const QuadrantState& q : record.quadrants) {
        EXPECT_EQ(q.mode, quadrant_mode::kDelayed);
        EXPECT_EQ(q.quality, 12);
        EXPECT_EQ(q.count, 1);
    }
    // The reference copy (bank 1, never written here) fills the target, as for any block
    // that the slice does not cover.
    EXPECT_EQ(rig.target(0, 0)[0], rig.reference(0, 0)[0]);
    EXPECT_NE(shown[0], rig.target(0, 0)[0]);
}

// A picture at quality 14 keeps its planes (only quality 15 is final); a step of one plane
// (top 1 = m 1) still decodes that plane, and the picture is then exact.
TEST(MacroblockReconstructorTest, OnePlaneRefinementFromQuality14) {
    const PictureSamples p = picture(9);
    const writer::GroupWidthTable widths = writer::widthsOf(p.coefs);
    writer::CoefSlots high{};
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        for (uint32_t c = 0; c < 3; ++c) {
            const int32_t m = std::abs(p.coefs[s][c]) & ~1;
            high[s][c] = static_cast<int16_t>(p.coefs[s][c] < 0 ? -m : m);
        }
    }
    ReconstructionSliceRig rig;
    rig.parts->widths = widths;
    writer::ContextFields fields = oneMacroblock();
    fields.q_base = 14;
    fields.q_knee = 15;
    fields.q_step_low = 1;
    writer::EntropySliceWriter first(16, 16);
    for (uint32_t k = 0; k < 4; ++k) first.block(k & 1, k >> 1) = pictureBlock();
    writer::ReverseBitWriter window1;
    writer::writeCoefficientWindow(window1, p.coefs, {}, widths, {15, 2, 15, 2, 15, 2});
    writer::SliceMuxer slice1 = testing::entropySlice(fields, first);
    slice1.stream(7, window1);
    ASSERT_EQ(rig.decode(slice1), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_NE(rig.band.blockState(0, 0).planes, WorkPlanes{}) << "quality 14 is not final";

    fields.ref = 0;
    writer::EntropySliceWriter second(16, 16);
    writer::ReverseBitWriter window2;
    writer::writeCoefficientWindow(window2, p.coefs, high, widths, {1, 1, 1, 1, 1, 1});
    writer::SliceMuxer slice2 = testing::entropySlice(fields, second);
    slice2.stream(7, window2);
    ASSERT_EQ(rig.decode(slice2), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    ASSERT_EQ(rig.parts->limits.size(), 2u) << "the one-plane window is decoded";
    EXPECT_EQ(rig.parts->limits[1].top, 1);
    EXPECT_EQ(rig.parts->limits[1].bottom, 1);
    EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
    expectPixelsOf(p, rig.target(0, 0), ReconstructionSettings{}.gains);
    for (const QuadrantState& q : rig.band.blockState(0, 0).quadrants) EXPECT_EQ(q.quality, 15);
}

// A macroblock of four whole transform blocks built by hand, reaching past the slice when
// `edge` is set.
struct WholeTransformMacroblock {
    explicit WholeTransformMacroblock(bool edge) {
        for (uint32_t k = 0; k < 4; ++k) {
            SliceBlock& b = blocks[k];
            b.position = (k & 1) * 64 + (k >> 1) * 128;
            b.pixels = pixels.data() + (k >> 1) * 128 + (k & 1) * 8;
            b.coded = b.ly = b.ly_full = b.ly_mask_full = true;
            b.ly_mask.fill(0xFF);
        }
        mb.edge = edge ? 1 : 0;
        mb.pixels = pixels.data();
        mb.blocks = blocks.data();
        mb.present_mask = 15;
        mb.ly_full_mask = 15;
        mb.implied_ly = 1;
    }
    WholeTransformMacroblock(const WholeTransformMacroblock&) = delete;
    WholeTransformMacroblock& operator=(const WholeTransformMacroblock&) = delete;

    std::array<SliceBlock, 4> blocks{};
    std::array<uint32_t, 256> pixels{};
    SliceMacroblock mb;
};

// A macroblock that reaches past the slice never takes the all-transform shortcut, even with
// four whole transform blocks: it goes the long way, where a fresh picture takes the
// macroblock's quality set (the alternative one here) instead of each block's own.
TEST(MacroblockReconstructorTest, EdgeMacroblockTakesNoShortcut) {
    for (const bool edge : {false, true}) {
        SCOPED_TRACE(edge ? "edge" : "inside");
        ReconstructionSliceRig rig;
        writer::ContextFields fields = oneMacroblock();
        fields.q_base = 4;
        fields.q_base_alt = 6;
        writer::EntropySliceWriter nothing(16, 16);
        ASSERT_EQ(rig.decode(testing::entropySlice(fields, nothing)), std::nullopt);

        WholeTransformMacroblock whole(edge);
        SliceMacroblock& mb = whole.mb;
        ASSERT_EQ(rig.reconstruction->reconstructor().decode(*rig.decoder, mb), QUIL_OK);
        for (const QuadrantState& q : rig.band.blockState(0, 0).quadrants) {
            EXPECT_EQ(q.mode, quadrant_mode::kLossy);
            EXPECT_EQ(q.quality, edge ? 6 : 4);
            EXPECT_EQ(q.alt_quality, edge ? 1 : 0);
        }
    }
}

// Parts that fail every call with one result.
class FailingParts final : public IReconstructionParts {
public:
    explicit FailingParts(int32_t result) : result_(result) {}
    int32_t refineLossless(MacroblockWork&, bool*) override { return result_; }
    int32_t decodeSignificance(MacroblockWork&, NonMaskedTile&, ReverseBitReader&) override {
        return result_;
    }
    int32_t decodeMasked(MacroblockWork&, ReverseBitReader&, MaskedGrids&) override {
        return result_;
    }
    int32_t copyDisplaced(MacroblockWork&, uint32_t) override { return result_; }

private:
    int32_t result_;
};

// A part that fails ends the macroblock with its result, on the all-transform shortcut and
// on the long way alike: the block records keep what they held before.
TEST(MacroblockReconstructorTest, FailingPartEndsTheMacroblockAndKeepsItsRecord) {
    for (const bool edge : {false, true}) {
        SCOPED_TRACE(edge ? "edge" : "inside");
        ReconstructionSliceRig rig({}, std::make_unique<FailingParts>(QUIL_ERR_FAILURE));
        writer::ContextFields fields = oneMacroblock();
        fields.q_base = 4;
        writer::EntropySliceWriter nothing(16, 16);
        ASSERT_EQ(rig.decode(testing::entropySlice(fields, nothing)), std::nullopt);
        const auto before = rig.band.blockState(0, 0).quadrants;

        WholeTransformMacroblock whole(edge);
        EXPECT_EQ(rig.reconstruction->reconstructor().decode(*rig.decoder, whole.mb),
                  QUIL_ERR_FAILURE);
        const auto& after = rig.band.blockState(0, 0).quadrants;
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(after[k].mode, before[k].mode) << k;
            EXPECT_EQ(after[k].quality, before[k].quality) << k;
            EXPECT_EQ(after[k].count, before[k].count) << k;
        }
    }
}

// Records the displaced copies asked for; the other parts are not available.
class CopyRecordingParts final : public IReconstructionParts {
public:
    explicit CopyRecordingParts(std::vector<uint32_t>& copies) : copies_(copies) {}
    int32_t refineLossless(MacroblockWork&, bool*) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t decodeSignificance(MacroblockWork&, NonMaskedTile&, ReverseBitReader&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t decodeMasked(MacroblockWork&, ReverseBitReader&, MaskedGrids&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t copyDisplaced(MacroblockWork&, uint32_t k) override {
        copies_.push_back(k);
        return QUIL_OK;
    }

private:
    std::vector<uint32_t>& copies_;
};

// Coded copy blocks are filled from their displaced source, and nothing else is asked for.
TEST(MacroblockReconstructorTest, CopyBlocksComeFromTheirDisplacedSource) {
    std::vector<uint32_t> copies;
    ReconstructionSliceRig rig({}, std::make_unique<CopyRecordingParts>(copies));
    writer::EntropySliceWriter w(16, 16);
    for (const uint32_t k : {0u, 3u}) {
        writer::TestBlock& b = w.block(k & 1, k >> 1);
        b.coded = true;
        b.copy = true;
    }
    writer::ContextFields fields = oneMacroblock();
    fields.has_offsets = true;
    ASSERT_EQ(rig.decode(testing::entropySlice(fields, w)), std::nullopt);
    EXPECT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(copies, (std::vector<uint32_t>{0, 3}));
}

// A copy block right of the slice's width has nothing to copy; the one inside is copied.
TEST(MacroblockReconstructorTest, CopyBlocksOutsideTheSliceAreNotCopied) {
    std::vector<uint32_t> copies;
    ReconstructionSliceRig rig({}, std::make_unique<CopyRecordingParts>(copies));
    writer::EntropySliceWriter w(8, 16);
    for (const uint32_t k : {0u, 1u}) {
        writer::TestBlock& b = w.block(k, 0);
        b.coded = true;
        b.copy = true;
    }
    writer::ContextFields fields = oneMacroblock();
    fields.width = 8;
    fields.has_offsets = true;
    ASSERT_EQ(rig.decode(testing::entropySlice(fields, w)), std::nullopt);
    EXPECT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(copies, (std::vector<uint32_t>{0}));
}

// The mask rows after a slice: untouched when no block is coded, all set for four whole
// transform blocks, and otherwise each coded block's LY rows with the old bits of the blocks
// the slice does not code.
TEST(MacroblockReconstructorTest, MaskRowsAfterASlice) {
    std::array<SliceBlock, 4> blocks{};
    SliceMacroblock mb;
    mb.blocks = blocks.data();
    std::array<uint16_t, 16> rows;
    const std::array<uint16_t, 16> old = [] {
        std::array<uint16_t, 16> r;
        for (uint32_t i = 0; i < 16; ++i) r[i] = static_cast<uint16_t>(0x8001u << (i % 2));
        return r;
    }();

    rows = old;
    updateMaskRows(mb, rows);
    EXPECT_EQ(rows, old) << "nothing coded";

    mb.present_mask = 15;
    mb.ly_full_mask = 15;
    rows = old;
    updateMaskRows(mb, rows);
    for (const uint16_t r : rows) EXPECT_EQ(r, 0xFFFF) << "four whole transform blocks";

    // Block 0 codes LY row bytes 0x0F; blocks 1-3 are not coded and keep their old bits.
    mb.present_mask = 1;
    mb.ly_full_mask = 16;
    mb.complete_mask = 0;
    blocks[0].coded = true;
    blocks[0].ly_mask.fill(0x0F);
    rows = old;
    updateMaskRows(mb, rows);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint16_t want = i < 8 ? static_cast<uint16_t>((old[i] & 0xFF00) | 0x0F) : old[i];
        EXPECT_EQ(rows[i], want) << "row " << i;
    }

    // Four complete blocks: the rows are their LY bytes alone, the right block's in the high
    // byte and the lower blocks' in rows 8-15, whatever was there before.
    mb.present_mask = 15;
    mb.ly_full_mask = 0;
    mb.complete_mask = 15;
    const uint8_t ly[4] = {0x01, 0x20, 0x04, 0x80};
    for (uint32_t k = 0; k < 4; ++k) {
        blocks[k].coded = true;
        blocks[k].ly_mask.fill(ly[k]);
    }
    rows = old;
    updateMaskRows(mb, rows);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t left = i < 8 ? 0 : 2;
        EXPECT_EQ(rows[i], ly[left] | ly[left + 1] << 8) << "row " << i;
    }
}

// A coded block is transform-coded with an explicit or an implied transform mask; its
// quality set is the macroblock's implied one, or in the all-transform path its own.
TEST(MacroblockReconstructorTest, VisitsCountImpliedTransformMasks) {
    std::array<SliceBlock, 4> blocks{};
    SliceMacroblock mb;
    mb.blocks = blocks.data();
    blocks[0].coded = blocks[0].ly = true;
    blocks[1].coded = blocks[1].ly_implied = true;
    blocks[2].coded = blocks[2].ls = true;
    mb.implied_ly = 1;
    const std::array<BlockVisit, 4> shared = visitsOf(mb, false);
    const std::array<BlockVisit, 4> own = visitsOf(mb, true);
    const bool transform[4] = {true, true, false, false};
    const bool own_alt[4] = {false, true, false, false};
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(shared[k].coded, k < 3);
        EXPECT_EQ(shared[k].transform_coded, transform[k]);
        EXPECT_TRUE(shared[k].alt_quality);
        EXPECT_EQ(own[k].alt_quality, own_alt[k]);
    }
}

// The fresh picture's plane limits, with the DC offsets of the settings.
TEST(MacroblockReconstructorTest, PlaneLimitsOfAFreshPicture) {
    const PictureSamples p = picture(4);
    const writer::GroupWidthTable widths = writer::widthsOf(p.coefs);
    ReconstructionSettings settings;
    settings.dc_offset_y = 2;
    settings.dc_offset_uv = -1;
    ReconstructionSliceRig rig(settings);
    rig.parts->widths = widths;
    writer::EntropySliceWriter w(16, 16);
    for (uint32_t k = 0; k < 4; ++k) w.block(k & 1, k >> 1) = pictureBlock();
    writer::ContextFields fields = oneMacroblock();
    fields.q_base = 10;  // m = 6
    const writer::CoefficientLimits limits{15, 4, 15, 7, 15, 6};
    writer::ReverseBitWriter window;
    writer::writeCoefficientWindow(window, p.coefs, {}, widths, limits);
    writer::SliceMuxer slice = testing::entropySlice(fields, w);
    slice.stream(7, window);
    ASSERT_EQ(rig.decode(slice), std::nullopt);
    ASSERT_EQ(rig.parts->limits.size(), 1u);
    expectPlaneLimits(rig.parts->limits[0], limits);
    EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
}

// The limits of a fresh picture (top 22, m = 16 - quality) at the ends of their ranges: DC
// tops are clamped to 0..15 and DC bottoms to 1..15 after the offsets, the top to 15, and the
// bottom is m up to 15.
TEST(MacroblockReconstructorTest, FreshPlaneLimitsAreClamped) {
    const struct {
        const char* name;
        uint8_t quality;
        int32_t dc_offset_y, dc_offset_uv;
        PlaneLimits want;
    } cases[] = {
        {"quality 0 reads from plane 14", 0, 0, 0, {15, 15, 15, 15, 15, 15}},
        {"offsets past both ends", 15, 30, -20, {0, 1, 15, 15, 15, 1}},
        {"offsets inside", 10, 8, 3, {14, 1, 15, 3, 15, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReconstructionSettings settings;
        settings.dc_offset_y = c.dc_offset_y;
        settings.dc_offset_uv = c.dc_offset_uv;
        ReconstructionSliceRig rig(settings);  // every group width 0: nothing is read
        writer::EntropySliceWriter w(16, 16);
        for (uint32_t k = 0; k < 4; ++k) w.block(k & 1, k >> 1) = pictureBlock();
        writer::ContextFields fields = oneMacroblock();
        fields.q_base = c.quality;
        ASSERT_EQ(rig.decode(testing::entropySlice(fields, w)), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        ASSERT_EQ(rig.parts->limits.size(), 1u);
        expectPlaneLimits(rig.parts->limits[0], c.want);
    }
}

// A final picture of all four blocks, the coefficients down to plane 1.
writer::SliceMuxer finalPictureSlice(const PictureSamples& p) {
    writer::EntropySliceWriter w(16, 16);
    for (uint32_t k = 0; k < 4; ++k) w.block(k & 1, k >> 1) = pictureBlock();
    writer::ContextFields fields = oneMacroblock();
    fields.q_base = 15;
    writer::ReverseBitWriter coefficients;
    writer::writeCoefficientWindow(coefficients, p.coefs, {}, writer::widthsOf(p.coefs), {});
    writer::SliceMuxer slice = testing::entropySlice(fields, w);
    slice.stream(7, coefficients);
    return slice;
}

// The gains and the inversion are those the decoder settings hold when a slice starts: the
// same slice decoded again after they changed shows the new colours.
TEST(MacroblockReconstructorTest, SliceStartTakesGainsAndInversionFromTheSettings) {
    const struct {
        const char* name;
        int16_t gain_cb, gain_cr;
        bool invert;
    } cases[] = {
        {"blue gain", 60, 128, false},         {"red gain", 128, 200, false},
        {"both gains", 90, 110, false},        {"inverted", 128, 128, true},
        {"gains and inverted", 70, 150, true},
    };
    const PictureSamples p = picture(5);
    const writer::SliceMuxer slice = finalPictureSlice(p);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReconstructionSettings recon;
        recon.recon_offset = 0;
        ReconstructionSliceRig rig(recon);
        rig.parts->widths = writer::widthsOf(p.coefs);
        ASSERT_EQ(rig.decode(slice), std::nullopt);
        expectPixelsOf(p, rig.target(0, 0), {128, 128});

        rig.settings.gain_cb = c.gain_cb;
        rig.settings.gain_cr = c.gain_cr;
        rig.settings.invert_lossy_image = c.invert;
        ASSERT_EQ(rig.decode(slice), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        const uint32_t flip = c.invert ? 0x00FFFFFFu : 0;
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t want = 0;
            convertPixel(p.planes[i], p.planes[256 + i], p.planes[512 + i], {c.gain_cb, c.gain_cr},
                         want);
            ASSERT_EQ(rig.target(0, 0)[i] & 0xFFFFFF, (want ^ flip) & 0xFFFFFF) << "pixel " << i;
        }
    }
}

// The reconstruction offset of the settings at the slice's start places every nonzero
// magnitude decoded down to plane 1 at magnitude + offset / 16; zero stays zero.
TEST(MacroblockReconstructorTest, SliceStartTakesTheReconstructionOffset) {
    const PictureSamples p = picture(6);
    const writer::SliceMuxer slice = finalPictureSlice(p);
    for (const uint32_t offset : {0u, 16u, 48u}) {
        SCOPED_TRACE(offset);
        ReconstructionSliceRig rig;
        rig.parts->widths = writer::widthsOf(p.coefs);
        rig.settings.recon_offset = offset;
        ASSERT_EQ(rig.decode(slice), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        const NonMaskedTile& tile = rig.reconstruction->reconstructor().tile();
        for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
            if (s == 9 || s == 145 || s == 209 || s == 259) continue;  // no lattice point
            for (uint32_t k = 0; k < 3; ++k) {
                const int32_t c = p.coefs[s][k];
                const int32_t step = static_cast<int32_t>(offset / 16);
                const int32_t want = c == 0 ? 0 : (c > 0 ? c + step : c - step);
                ASSERT_EQ(tile.coef(s)[k], want) << "slot " << s << " component " << k;
            }
        }
    }
}

// The DC offsets of the settings at the slice's start move the low-pass plane limits.
TEST(MacroblockReconstructorTest, SliceStartTakesTheDcOffsets) {
    const struct {
        int32_t dc_offset_y, dc_offset_uv;
        writer::CoefficientLimits limits;  // q_base 10: top 22, bottom 6
    } cases[] = {
        {0, 0, {15, 6, 15, 6, 15, 6}},
        {2, -1, {15, 4, 15, 7, 15, 6}},
        {-3, 4, {15, 9, 15, 2, 15, 6}},
        {9, 0, {13, 1, 15, 6, 15, 6}},
    };
    const PictureSamples p = picture(4);
    const writer::GroupWidthTable widths = writer::widthsOf(p.coefs);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dc_offset_y << "," << c.dc_offset_uv);
        ReconstructionSliceRig rig;
        rig.parts->widths = widths;
        rig.settings.dc_offset_y = c.dc_offset_y;
        rig.settings.dc_offset_uv = c.dc_offset_uv;
        writer::EntropySliceWriter w(16, 16);
        for (uint32_t k = 0; k < 4; ++k) w.block(k & 1, k >> 1) = pictureBlock();
        writer::ContextFields fields = oneMacroblock();
        fields.q_base = 10;
        writer::ReverseBitWriter window;
        writer::writeCoefficientWindow(window, p.coefs, {}, widths, c.limits);
        writer::SliceMuxer slice = testing::entropySlice(fields, w);
        slice.stream(7, window);
        ASSERT_EQ(rig.decode(slice), std::nullopt);
        ASSERT_EQ(rig.parts->limits.size(), 1u);
        expectPlaneLimits(rig.parts->limits[0], c.limits);
        EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
    }
}

// Present samples go to the record and the tile, grid column 16 standing for pixel column 15;
// absent ones leave both; inverting complements the whole tile.
TEST(MacroblockReconstructorTest, MaskedOutputWritesPresentSamplesOnly) {
    for (const bool invert : {false, true}) {
        SCOPED_TRACE(invert ? "inverted" : "plain");
        ReconstructionSettings settings;
        settings.invert_lossy_image = invert;
        MacroblockReconstructor recon(settings);
        MaskedGrids grids;
        for (uint32_t g = 0; g < 17; ++g) {
            for (uint32_t k = 0; k < 17; ++k) {
                grids.component[0][g * 17 + k] = static_cast<int16_t>(g * 17 + k - 144);
                grids.present[g * 17 + k] = (g + k) % 3 == 0 ? 1 : 0;
            }
        }
        const MaskedGrids before = grids;
        BlockState record;
        record.planes.fill(-5);
        std::array<uint32_t, 256> tile;
        tile.fill(0x11223344u);
        recon.outputMasked(grids, tile.data(), record);
        for (uint32_t j = 0; j < 16; ++j) {
            const uint32_t g = j == 15 ? 16 : j;
            for (uint32_t k = 0; k < 16; ++k) {
                const uint32_t source = g * 17 + (k == 15 ? 16 : k);
                const uint32_t p = j * 16 + k;
                uint32_t want = 0x11223344u;
                if (before.present[source] != 0) {
                    ASSERT_EQ(record.planes[p], before.component[0][source]) << j << "," << k;
                    convertPixel(before.component[0][source], 0, 0, settings.gains, want);
                } else {
                    ASSERT_EQ(record.planes[p], -5) << "absent sample " << j << "," << k;
                }
                if (invert) want ^= 0x00FFFFFFu;
                ASSERT_EQ(tile[p], want) << j << "," << k;
            }
        }
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
