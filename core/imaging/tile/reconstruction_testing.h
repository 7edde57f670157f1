// A slice decoder with the entropy and reconstruction stages, fed through the fake imaging
// channel, for tests that decode whole slices into a band. By default the significance trees
// are left out and tests hand the group widths in through GivenWidthParts; a rig given its
// parts decodes with those.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/imaging/tile/entropy_testing.h"
#include "core/imaging/tile/reconstruction_stages.h"
#include "testing/tile/coefficient_writer.h"

namespace vorna::imaging::tile::testing {

// Sets the group widths the test writer computed; the other parts are not available.
class GivenWidthParts final : public IReconstructionParts {
public:
    int32_t refineLossless(MacroblockWork&, bool*) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t decodeSignificance(MacroblockWork& work, NonMaskedTile& tile,
                               ReverseBitReader&) override {
        limits.push_back(work.limits);
        for (uint32_t row = 0; row < NonMaskedTile::kWidthRows; ++row) {
            for (uint32_t e = 0; e < 4; ++e)
                tile.width(static_cast<int32_t>(row), e) = widths[row][e];
        }
        return QUIL_OK;
    }
    int32_t decodeMasked(MacroblockWork&, ReverseBitReader&, MaskedGrids&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t copyDisplaced(MacroblockWork&, uint32_t) override { return QUIL_ERR_NOT_SUPPORTED; }

    vorna::testing::tile::GroupWidthTable widths{};
    std::vector<PlaneLimits> limits;  // of every decode, in order
};

// The transform coefficients of three planes of samples, as the test writers take them.
inline vorna::testing::tile::CoefSlots coefficientsOf(const WorkPlanes& planes) {
    WorkPlanes work = planes;
    NonMaskedTile tile;
    tile.forwardTransform(work);
    vorna::testing::tile::CoefSlots out{};
    for (uint32_t s = 0; s < NonMaskedTile::kSlots; ++s) {
        for (uint32_t c = 0; c < 3; ++c) out[s][c] = tile.coef(s)[c];
    }
    return out;
}

// A block wholly in the transform layer.
inline vorna::testing::tile::TestBlock pictureBlock() {
    vorna::testing::tile::TestBlock b;
    b.coded = true;
    b.ly = true;
    b.ly_full = true;
    return b;
}

// The decoder settings that give the reconstruction `recon` at every slice start.
inline DecoderSettings decoderSettingsOf(const ReconstructionSettings& recon) {
    DecoderSettings s;
    s.coef_weights = recon.coef_weights;
    s.gain_cb = recon.gains.blue;
    s.gain_cr = recon.gains.red;
    s.dc_offset_y = recon.dc_offset_y;
    s.dc_offset_uv = recon.dc_offset_uv;
    s.recon_offset = recon.recon_offset;
    s.invert_lossy_image = recon.invert_lossy_image;
    return s;
}

// The reconstruction settings `recon` reach the stages through the rig's decoder settings,
// as the front end's would; tests change `settings` between slices.
class ReconstructionSliceRig : public SliceDecoderRig {
public:
    explicit ReconstructionSliceRig(const ReconstructionSettings& recon = {},
                                    std::unique_ptr<IReconstructionParts> given = nullptr)
        : SliceDecoderRig(256) {
        settings = decoderSettingsOf(recon);
        std::unique_ptr<IReconstructionParts> owned_parts = std::move(given);
        if (!owned_parts) {
            auto widths = std::make_unique<GivenWidthParts>();
            parts = widths.get();
            owned_parts = std::move(widths);
        }
        auto passing = std::make_unique<PassingStages>();
        auto rest = std::make_unique<ReconstructionStages>(recon, std::move(owned_parts),
                                                           std::move(passing));
        reconstruction = rest.get();
        start(std::make_unique<EntropyStages>(EntropySettings{}, false, std::move(rest)));
    }

    // Decodes into bank `target_bank`, the other one being the reference.
    std::optional<DecodeError> decodeInto(uint32_t target_bank, const writer::SliceMuxer& slice) {
        decoder->bind(&band, target_bank == 0 ? ColumnMask().set() : ColumnMask(), 1);
        return decode(slice);
    }

    // With every bank-select bit set, bank 0 is the target and bank 1 the reference.
    uint32_t* target(uint32_t mb_x, uint32_t mb_y) { return band.macroblock(0, mb_x, mb_y); }
    uint32_t* reference(uint32_t mb_x, uint32_t mb_y) { return band.macroblock(1, mb_x, mb_y); }

    GivenWidthParts* parts = nullptr;  // null when the rig was given its parts
    ReconstructionStages* reconstruction = nullptr;
};

}  // namespace vorna::imaging::tile::testing
