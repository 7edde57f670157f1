// A photographic macroblock sent the way a host refines it: a first picture, one refinement
// of its bit planes, then pixel refinement in four level steps up to lossless, decoded with
// this module's reconstruction parts from streams of the test writers.
#include <gtest/gtest.h>

#include <random>

#include "core/imaging/tile/reconstruction_testing.h"
#include "core/imaging/tile/tile_parts.h"
#include "testing/tile/masked_plane_writer.h"
#include "testing/tile/residual_writer.h"
#include "testing/tile/significance_writer.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;
using Pixels = std::array<uint32_t, 256>;

// A smooth gradient with grain and a soft edge, as in a photograph.
Pixels photograph(uint32_t seed) {
    std::mt19937 random(seed);
    Pixels p{};
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            const int32_t grain = static_cast<int32_t>(random() % 9) - 4;
            const int32_t edge = x + y > 17 ? 40 : 0;
            auto clamp = [](int32_t v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
            const uint32_t r = clamp(90 + 6 * static_cast<int32_t>(x) + edge + grain);
            const uint32_t g = clamp(110 + 4 * static_cast<int32_t>(y) + edge / 2 + grain);
            const uint32_t b = clamp(70 + 3 * static_cast<int32_t>(x + y) - edge + grain);
            p[y * 16 + x] = r << 16 | g << 8 | b;
        }
    }
    return p;
}

// Samples in the decoder's colour space, by a simple reversible-ish colour transform: the
// residuals make up for whatever the lossy picture misses.
WorkPlanes samplesOf(const Pixels& p) {
    WorkPlanes s{};
    for (uint32_t i = 0; i < 256; ++i) {
        const int32_t r = p[i] >> 16 & 0xFF, g = p[i] >> 8 & 0xFF, b = p[i] & 0xFF;
        s[i] = static_cast<int16_t>((r + 2 * g + b) / 4 - 128);
        s[256 + i] = static_cast<int16_t>((b - g) / 2);
        s[512 + i] = static_cast<int16_t>((r - g) / 2);
    }
    return s;
}

// The known planes from `top` upwards of every coefficient.
writer::CoefSlots planesAbove(const writer::CoefSlots& coefs, uint32_t top) {
    writer::CoefSlots out{};
    for (uint32_t s = 0; s < 260; ++s) {
        for (uint32_t c = 0; c < 3; ++c) {
            const int32_t m = std::abs(coefs[s][c]) >> top << top;
            out[s][c] = static_cast<int16_t>(coefs[s][c] < 0 ? -m : m);
        }
    }
    return out;
}

Pixels tileAt(const uint32_t* t) {
    Pixels p;
    std::copy_n(t, 256, p.begin());
    return p;
}

uint32_t matching(const Pixels& a, const Pixels& b) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < 256; ++i) n += (a[i] & 0xFFFFFF) == (b[i] & 0xFFFFFF) ? 1 : 0;
    return n;
}

TEST(ProgressiveDecodeTest, PhotographReachesExactPixels) {
    for (const uint32_t residual_k : {0u, 2u}) {
        SCOPED_TRACE(residual_k);
        const Pixels exact = photograph(7 + residual_k);
        const writer::CoefSlots coefs = testing::coefficientsOf(samplesOf(exact));
        ReconstructionSettings settings;
        settings.recon_offset = 8;
        testing::ReconstructionSliceRig rig(settings, std::make_unique<TileReconstructionParts>());
        rig.settings.residual_k = residual_k;

        writer::ContextFields fields;
        fields.width = 16;
        fields.height = 16;
        fields.q_base = 13;
        fields.q_knee = 15;
        fields.q_step_low = 2;
        fields.ll_step = 4;

        // A first picture down to plane 3, trees and coefficients on the macroblock stream.
        const writer::CoefficientLimits first{15, 3, 15, 3, 15, 3};
        writer::EntropySliceWriter blocks(16, 16);
        for (uint32_t k = 0; k < 4; ++k) blocks.block(k & 1, k >> 1) = testing::pictureBlock();
        writer::ReverseBitWriter stream1;
        writer::writeSignificanceTrees(stream1, coefs, {}, true, first);
        writer::writeCoefficientWindow(stream1, coefs, {}, writer::treeWidthsOf(coefs), first);
        writer::SliceMuxer slice1 = testing::entropySlice(fields, blocks);
        slice1.stream(7, stream1);
        uint32_t bank = 0;
        ASSERT_EQ(rig.decodeInto(bank, slice1), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        const uint32_t lossy_matches = matching(tileAt(rig.band.macroblock(bank, 0, 0)), exact);

        // The two planes left: refinement trees over what is known, then the window.
        fields.ref = 0;
        const writer::CoefficientLimits second{2, 1, 2, 1, 2, 1};
        const writer::CoefSlots known = planesAbove(coefs, 2);
        writer::ReverseBitWriter stream2;
        writer::writeSignificanceTrees(stream2, coefs, known, false, second);
        writer::writeCoefficientWindow(stream2, coefs, known, writer::treeWidthsOf(coefs), second);
        writer::SliceMuxer slice2 =
            testing::entropySlice(fields, writer::EntropySliceWriter(16, 16));
        slice2.stream(7, stream2);
        bank ^= 1;
        ASSERT_EQ(rig.decodeInto(bank, slice2), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
        for (const QuadrantState& q : rig.band.blockState(0, 0).quadrants) EXPECT_EQ(q.quality, 15);
        Pixels lossy = tileAt(rig.band.macroblock(bank, 0, 0));
        std::array<uint16_t, 16> mask;
        mask.fill(0xFFFF);

        // Pixel refinement: four steps of four ranks each.
        for (uint32_t level = 4; level <= 16; level += 4) {
            SCOPED_TRACE(level);
            writer::BitWriter residuals;
            writer::ResidualWriter w(residual_k);
            for (uint32_t q = 0; q < 4; ++q)
                w.block(residuals, q, level - 4, level, lossy.data(), exact.data(), mask);
            writer::SliceMuxer slice =
                testing::entropySlice(fields, writer::EntropySliceWriter(16, 16));
            slice.stream(6, residuals);
            bank ^= 1;
            ASSERT_EQ(rig.decodeInto(bank, slice), std::nullopt);
            ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
            EXPECT_EQ(rig.decoder->changed(0, 0), 1);
            EXPECT_EQ(rig.decoder->packets().forwardReader(6).remainingBits(), 0u);
            const BlockState& record = rig.band.blockState(0, 0);
            for (const QuadrantState& q : record.quadrants) {
                EXPECT_EQ(q.mode, quadrant_mode::kLossless);
                EXPECT_EQ(q.quality, level);
            }
            EXPECT_EQ(record.mask_rows, mask);
            const Pixels shown = tileAt(rig.band.macroblock(bank, 0, 0));
            for (uint32_t i = 0; i < 256; ++i) {
                const bool refined = ditherRank(i / 16, i % 16) <= level;
                EXPECT_EQ(shown[i] & 0xFFFFFF, (refined ? exact[i] : lossy[i]) & 0xFFFFFF) << i;
            }
            lossy = shown;
        }
        EXPECT_EQ(matching(lossy, exact), 256u);
        EXPECT_LT(lossy_matches, 256u) << "the lossy picture alone is not exact";
        EXPECT_EQ(rig.band.blockState(0, 0).mask_rows, (std::array<uint16_t, 16>{}));
    }
}

// The highest plane any coefficient of a class reaches: low-pass (slots 0-3) or detail,
// luma or chroma.
int32_t widest(const writer::CoefSlots& coefs, bool low_pass, bool luma) {
    int32_t planes = 0;
    for (uint32_t s = low_pass ? 0 : 4; s < (low_pass ? 4u : 260u); ++s) {
        for (uint32_t k = luma ? 0 : 1; k < (luma ? 1u : 3u); ++k) {
            int32_t m = std::abs(coefs[s][k]), n = 0;
            for (; m != 0; m >>= 1) ++n;
            planes = std::max(planes, n);
        }
    }
    return planes;
}

// The root caps of the settings at the slice's start bound the runs the significance trees
// read: trees written with caps just above the picture's planes decode with those caps
// only, and the picture comes out exact.
TEST(ProgressiveDecodeTest, SliceStartTakesTheSignificanceCaps) {
    const Pixels exact = photograph(11);
    const WorkPlanes samples = samplesOf(exact);
    const writer::CoefSlots coefs = testing::coefficientsOf(samples);
    const int32_t y = widest(coefs, false, true), uv = widest(coefs, false, false);
    const int32_t dc_y = widest(coefs, true, true), dc_uv = widest(coefs, true, false);
    ASSERT_LT(std::max({y, uv, dc_y, dc_uv}), 15) << "a tight cap must shorten some run";
    const struct {
        const char* name;
        writer::TreeCaps caps;
    } cases[] = {
        {"detail luma", {static_cast<uint8_t>(y), 15, 15, 15}},
        {"detail chroma", {15, static_cast<uint8_t>(uv), 15, 15}},
        {"low-pass luma", {15, 15, static_cast<uint8_t>(dc_y), 15}},
        {"low-pass chroma", {15, 15, 15, static_cast<uint8_t>(dc_uv)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReconstructionSettings settings;
        settings.recon_offset = 0;
        testing::ReconstructionSliceRig rig(settings, std::make_unique<TileReconstructionParts>());
        rig.settings.cap_y = c.caps.y;
        rig.settings.cap_uv = c.caps.uv;
        rig.settings.cap_dc_y = c.caps.dc_y;
        rig.settings.cap_dc_uv = c.caps.dc_uv;
        writer::ContextFields fields;
        fields.width = 16;
        fields.height = 16;
        fields.q_base = 15;
        writer::EntropySliceWriter blocks(16, 16);
        for (uint32_t k = 0; k < 4; ++k) blocks.block(k & 1, k >> 1) = testing::pictureBlock();
        writer::ReverseBitWriter stream;
        writer::writeSignificanceTrees(stream, coefs, {}, true, {}, c.caps);
        writer::writeCoefficientWindow(stream, coefs, {}, writer::treeWidthsOf(coefs), {});
        writer::SliceMuxer slice = testing::entropySlice(fields, blocks);
        slice.stream(7, stream);
        ASSERT_EQ(rig.decode(slice), std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t want = 0;
            convertPixel(samples[i], samples[256 + i], samples[512 + i], settings.gains, want);
            ASSERT_EQ(rig.target(0, 0)[i] & 0xFFFFFF, want & 0xFFFFFF) << "pixel " << i;
        }
    }
}

// What the parts use comes from the settings as they stand when each slice starts.
TEST(ProgressiveDecodeTest, PartsTakeTheirSettingsAtEverySliceStart) {
    const struct {
        int32_t cap_y, cap_uv, cap_dc_y, cap_dc_uv;
        uint32_t residual_k, recon_offset;
        bool invert;
    } cases[] = {
        {15, 15, 15, 15, 0, 8, false},
        {3, 4, 5, 6, 3, 0, true},
        {0, 14, 2, 9, 1, 12, false},
    };
    auto parts_owned = std::make_unique<TileReconstructionParts>();
    const TileReconstructionParts* parts = parts_owned.get();
    testing::ReconstructionSliceRig rig({}, std::move(parts_owned));
    writer::ContextFields fields;
    fields.width = 16;
    fields.height = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.residual_k);
        rig.settings.cap_y = c.cap_y;
        rig.settings.cap_uv = c.cap_uv;
        rig.settings.cap_dc_y = c.cap_dc_y;
        rig.settings.cap_dc_uv = c.cap_dc_uv;
        rig.settings.residual_k = c.residual_k;
        rig.settings.recon_offset = c.recon_offset;
        rig.settings.invert_lossy_image = c.invert;
        ASSERT_EQ(rig.decode(testing::entropySlice(fields, writer::EntropySliceWriter(16, 16))),
                  std::nullopt);
        ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
        EXPECT_EQ(parts->caps().y, c.cap_y);
        EXPECT_EQ(parts->caps().uv, c.cap_uv);
        EXPECT_EQ(parts->caps().dc_y, c.cap_dc_y);
        EXPECT_EQ(parts->caps().dc_uv, c.cap_dc_uv);
        EXPECT_EQ(parts->residual().fixedParameter(), c.residual_k);
        EXPECT_EQ(parts->reconOffset(), c.recon_offset);
        EXPECT_EQ(parts->invertsLossyImage(), c.invert);
    }
}

// With inversion on, refined pixels add their residuals to the complemented lossy pixel: a
// reference byte 0x10 and a residual of 5 give 0xF4.
TEST(ProgressiveDecodeTest, InvertedImageRefinesFromTheComplement) {
    testing::ReconstructionSliceRig rig({}, std::make_unique<TileReconstructionParts>());
    rig.settings.invert_lossy_image = true;
    rig.settings.residual_k = 1;
    for (QuadrantState& q : rig.band.blockState(0, 0).quadrants)
        q = {quadrant_mode::kLossless, 0, 0, 0, 0, 0};
    rig.band.blockState(0, 0).mask_rows.fill(0xFFFF);
    std::fill_n(rig.reference(0, 0), 256, 0x00101010u);
    writer::ContextFields fields;
    fields.width = 16;
    fields.height = 16;
    fields.ref = 0;
    fields.ll_step = 1;  // rank 1: pixel (0, 0) of every 4x4 cell
    writer::BitWriter residuals;
    writer::ResidualWriter w(1);
    for (uint32_t i = 0; i < 16 * 3; ++i) w.value(residuals, 5);  // 16 pixels of rank 1
    writer::SliceMuxer slice = testing::entropySlice(fields, writer::EntropySliceWriter(16, 16));
    slice.stream(6, residuals);
    ASSERT_EQ(rig.decodeInto(0, slice), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(rig.decoder->packets().forwardReader(6).remainingBits(), 0u);
    for (uint32_t i = 0; i < 256; ++i) {
        if (ditherRank(i / 16, i % 16) != 1) continue;
        EXPECT_EQ(rig.target(0, 0)[i] & 0xFFFFFF, 0x00F4F4F4u) << i;
    }
}

// A diagonal edge of a photographed object: the picture covers the pixels inside it.
bool insideEdge(uint32_t y, uint32_t x) {
    return x + y < 19 && !(y == 2 && x == 5);
}

struct MaskedPicture {
    writer::EntropySliceWriter blocks{16, 16};
    BlockState shape;  // mask rows and samples as the host holds them
    writer::LatticeValues coefs{};
    writer::LatticePresence present{};
};

// The masked blocks of the picture and the coefficients the host computes from the samples
// inside the shape.
MaskedPicture maskedPicture(const WorkPlanes& samples) {
    MaskedPicture m;
    for (uint32_t k = 0; k < 4; ++k) {
        writer::TestBlock b;
        b.coded = true;
        b.ly = true;
        for (uint32_t i = 0; i < 8; ++i) {
            for (uint32_t j = 0; j < 8; ++j) {
                const uint32_t y = (k >> 1) * 8 + i;
                const uint32_t x = (k & 1) * 8 + j;
                if (!insideEdge(y, x)) continue;
                b.ly_mask[i] = static_cast<uint8_t>(b.ly_mask[i] | 1u << j);
                m.shape.mask_rows[y] = static_cast<uint16_t>(m.shape.mask_rows[y] | 1u << x);
            }
        }
        m.blocks.block(k & 1, k >> 1) = b;
    }
    m.shape.planes = samples;
    ShapeAdaptiveGrids grids;
    grids.loadSamples(m.shape, {true, true, true, true});
    grids.forwardTransform();
    m.coefs = grids.component;
    for (uint32_t p = 0; p < 289; ++p) m.present[p] = static_cast<uint8_t>(grids.presence[p] & 1);
    return m;
}

// Pixels inside the shape show the samples; those outside hold `outside`.
void expectMaskedSamples(testing::ReconstructionSliceRig& rig, const WorkPlanes& samples,
                         const ColourGains& gains, uint32_t outside) {
    const BlockState& record = rig.band.blockState(0, 0);
    for (uint32_t i = 0; i < 256; ++i) {
        if (!insideEdge(i / 16, i % 16)) {
            EXPECT_EQ(rig.target(0, 0)[i], outside) << i;
            continue;
        }
        uint32_t want = 0;
        convertPixel(samples[i], samples[256 + i], samples[512 + i], gains, want);
        EXPECT_EQ(rig.target(0, 0)[i] & 0xFFFFFF, want & 0xFFFFFF) << i;
        EXPECT_EQ(record.planes[i], samples[i]) << i;
    }
}

// A picture covering part of the macroblock decodes through the masked path to the exact
// colours of its samples; the pixels outside keep what the target held.
TEST(ProgressiveDecodeTest, MaskedPictureDecodesToItsSamples) {
    const WorkPlanes samples = samplesOf(photograph(3));
    MaskedPicture m = maskedPicture(samples);
    writer::ReverseBitWriter planes;
    writer::writeMaskedPlanes(planes, m.coefs, m.present, true, {});

    writer::ContextFields fields;
    fields.width = 16;
    fields.height = 16;
    fields.q_base = 15;
    writer::SliceMuxer slice = testing::entropySlice(fields, m.blocks);
    slice.stream(7, planes);
    ReconstructionSettings settings;
    settings.recon_offset = 0;
    testing::ReconstructionSliceRig rig(settings, std::make_unique<TileReconstructionParts>());
    std::fill_n(rig.target(0, 0), 256, 0x00ABCDEFu);
    ASSERT_EQ(rig.decode(slice), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
    EXPECT_EQ(rig.band.blockState(0, 0).mask_rows, m.shape.mask_rows);
    expectMaskedSamples(rig, samples, settings.gains, 0x00ABCDEFu);
}

// The same masked picture over a background that fills every block: the background covers
// the whole macroblock, yet the transform pixels are decoded and stay on top of it.
TEST(ProgressiveDecodeTest, MaskedPictureOverAWholeBackground) {
    const WorkPlanes samples = samplesOf(photograph(5));
    MaskedPicture m = maskedPicture(samples);
    for (uint32_t k = 0; k < 4; ++k) {
        writer::TestBlock& b = m.blocks.block(k & 1, k >> 1);
        b.bg = b.bg_nomask = true;
    }
    writer::ReverseBitWriter planes;
    writer::writeMaskedPlanes(planes, m.coefs, m.present, true, {});

    writer::ContextFields fields;
    fields.width = 16;
    fields.height = 16;
    fields.q_base = 15;
    fields.ctx_flags = ctx_flag::kDecimation;  // lets the content mode carry a background
    fields.decimation = 0;
    writer::SliceMuxer slice = testing::entropySlice(fields, m.blocks);
    slice.stream(7, planes);
    ReconstructionSettings settings;
    settings.recon_offset = 0;
    testing::ReconstructionSliceRig rig(settings, std::make_unique<TileReconstructionParts>());
    ASSERT_EQ(rig.decode(slice), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
    for (const QuadrantState& q : rig.band.blockState(0, 0).quadrants) {
        EXPECT_EQ(q.mode, quadrant_mode::kLossy);
        EXPECT_EQ(q.quality, 15);
    }
    const uint32_t background = rig.target(0, 0)[255] & 0xFFFFFF;
    for (uint32_t i = 0; i < 256; ++i) {
        if (insideEdge(i / 16, i % 16)) continue;
        EXPECT_EQ(rig.target(0, 0)[i] & 0xFFFFFF, background) << i;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        if (!insideEdge(i / 16, i % 16)) continue;
        uint32_t want = 0;
        convertPixel(samples[i], samples[256 + i], samples[512 + i], settings.gains, want);
        EXPECT_EQ(rig.target(0, 0)[i] & 0xFFFFFF, want & 0xFFFFFF) << i;
    }
}

// A masked first picture without its two lowest planes, then a slice that codes nothing:
// the refinement transforms the kept samples, reads the two planes and gives the exact
// samples.
TEST(ProgressiveDecodeTest, MaskedRefinementCompletesThePicture) {
    const WorkPlanes samples = samplesOf(photograph(4));
    MaskedPicture m = maskedPicture(samples);
    writer::ContextFields fields;
    fields.width = 16;
    fields.height = 16;
    fields.q_base = 13;
    fields.q_knee = 15;
    fields.q_step_low = 2;
    ReconstructionSettings settings;
    settings.recon_offset = 0;
    testing::ReconstructionSliceRig rig(settings, std::make_unique<TileReconstructionParts>());
    std::fill_n(rig.target(0, 0), 256, 0x00ABCDEFu);

    writer::ReverseBitWriter first;
    writer::writeMaskedPlanes(first, m.coefs, m.present, true, {15, 3, 15, 3, 15, 3});
    writer::SliceMuxer slice1 = testing::entropySlice(fields, m.blocks);
    slice1.stream(7, first);
    ASSERT_EQ(rig.decode(slice1), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
    EXPECT_EQ(rig.band.blockState(0, 0).quadrants[0].quality, 13);

    fields.ref = 0;
    writer::ReverseBitWriter second;
    writer::writeMaskedPlanes(second, m.coefs, m.present, false, {2, 1, 2, 1, 2, 1});
    writer::SliceMuxer slice2 = testing::entropySlice(fields, writer::EntropySliceWriter(16, 16));
    slice2.stream(7, second);
    ASSERT_EQ(rig.decode(slice2), std::nullopt);
    ASSERT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(rig.decoder->packets().reverseReader().remainingBits(), 0u);
    for (const QuadrantState& q : rig.band.blockState(0, 0).quadrants) EXPECT_EQ(q.quality, 15);
    // Outside the shape the reference picture (never written here) is copied in.
    expectMaskedSamples(rig, samples, settings.gains, rig.reference(0, 0)[0]);
}

}  // namespace
}  // namespace vorna::imaging::tile
