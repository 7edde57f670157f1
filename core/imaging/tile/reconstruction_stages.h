// The reconstruction stage of the slice decoder: each macroblock, right after its entropy
// decode, is reconstructed into the band. The cache stages go to `rest`, by default the
// stages that are not available.
#pragma once

#include <memory>

#include "core/imaging/tile/macroblock_reconstructor.h"
#include "core/imaging/tile/slice_stages.h"

namespace vorna::imaging::tile {

class ReconstructionStages final : public ISliceStages {
public:
    explicit ReconstructionStages(const ReconstructionSettings& settings,
                                  std::unique_ptr<IReconstructionParts> parts = nullptr,
                                  std::unique_ptr<ISliceStages> rest = nullptr)
        : reconstructor_(settings, std::move(parts)),
          rest_(rest ? std::move(rest) : std::make_unique<UnavailableStages>()) {}

    void configure(const std::array<uint8_t, 26>& coef_weights) override {
        reconstructor_.configure(coef_weights);
        rest_->configure(coef_weights);
    }
    int32_t processCacheSwitch(SliceDecoder& d) override { return rest_->processCacheSwitch(d); }
    int32_t updateBandGeneration(SliceDecoder& d) override {
        return rest_->updateBandGeneration(d);
    }
    int32_t clearCacheBlockStates(SliceDecoder& d) override {
        return rest_->clearCacheBlockStates(d);
    }
    int32_t decodeBlockFlags(SliceDecoder& d) override { return rest_->decodeBlockFlags(d); }
    int32_t decodeMasks(SliceDecoder& d) override { return rest_->decodeMasks(d); }
    int32_t beginSlice(SliceDecoder& d) override {
        reconstructor_.beginSlice(d);
        return rest_->beginSlice(d);
    }
    int32_t loadRasterData(SliceDecoder& d) override { return rest_->loadRasterData(d); }
    int32_t setupTileTables(SliceDecoder& d) override { return rest_->setupTileTables(d); }
    int32_t decodeMacroblock(SliceDecoder& d, SliceMacroblock& mb) override {
        return rest_->decodeMacroblock(d, mb);
    }
    int32_t reconstructMacroblock(SliceDecoder& d, SliceMacroblock& mb) override {
        return reconstructor_.decode(d, mb);
    }
    int32_t insertRasterPixels(SliceDecoder& d) override { return rest_->insertRasterPixels(d); }
    int32_t cacheTiles(SliceDecoder& d, bool* missing) override {
        return rest_->cacheTiles(d, missing);
    }
    int32_t storeTemporal(SliceDecoder& d) override { return rest_->storeTemporal(d); }

    MacroblockReconstructor& reconstructor() { return reconstructor_; }

private:
    MacroblockReconstructor reconstructor_;
    std::unique_ptr<ISliceStages> rest_;
};

}  // namespace vorna::imaging::tile
