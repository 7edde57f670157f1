// A slice decoder with the entropy and reconstruction stages, fed through the fake imaging
// channel, for tests that decode whole slices into a band. The significance trees are not
// part of this decoder; tests hand the group widths in through GivenWidthParts.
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
    int32_t decodeMasked(MacroblockWork&, ReverseBitReader&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t copyDisplaced(MacroblockWork&, uint32_t) override { return QUIL_ERR_NOT_SUPPORTED; }

    vorna::testing::tile::GroupWidthTable widths{};
    std::vector<PlaneLimits> limits;  // of every decode, in order
};

class ReconstructionSliceRig {
public:
    explicit ReconstructionSliceRig(const ReconstructionSettings& recon = {}) : pools(256) {
        auto owned_parts = std::make_unique<GivenWidthParts>();
        parts = owned_parts.get();
        auto passing = std::make_unique<PassingStages>();
        auto rest = std::make_unique<ReconstructionStages>(recon, std::move(owned_parts),
                                                           std::move(passing));
        reconstruction = rest.get();
        auto owned = std::make_unique<EntropyStages>(EntropySettings{}, false, std::move(rest));
        decoder = std::make_unique<SliceDecoder>(settings, std::move(owned));
        decoder->setSettingReader(nullptr);
        queue.stopWaiting();
        decoder->init(&queue);
        decoder->bind(&band, ColumnMask().set(), 1);
    }

    // Receives and decodes the slice; the decode error, if any.
    std::optional<DecodeError> decode(const writer::SliceMuxer& slice) {
        EXPECT_TRUE(channel.pushSlice(slice.packets(1400), slice.headerWord()));
        try {
            decoder->receiveSlicePackets();
            result = decoder->decodeSlice();
        } catch (const DecodeError& e) {
            decoder->abortSlice();
            return e;
        }
        return std::nullopt;
    }

    // With every bank-select bit set, bank 0 is the target and bank 1 the reference.
    uint32_t* target(uint32_t mb_x, uint32_t mb_y) { return band.macroblock(0, mb_x, mb_y); }
    uint32_t* reference(uint32_t mb_x, uint32_t mb_y) { return band.macroblock(1, mb_x, mb_y); }

    DescriptorPools pools;
    FakeImagingChannel channel;
    SlicePacketQueue queue{channel};
    DecoderSettings settings;
    GivenWidthParts* parts = nullptr;
    ReconstructionStages* reconstruction = nullptr;
    std::unique_ptr<SliceDecoder> decoder;
    BandBuffers band{0, 16, 1, 6};
    int32_t result = -1;
};

}  // namespace vorna::imaging::tile::testing
