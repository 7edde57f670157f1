// The entropy stages of the slice decoder: block flags, the three masks, the per-slice
// start of the pixel decoders, the raster data, the per-macroblock entropy decode and the
// raster insertion. The other stages (caches, reconstruction) go to `rest`, by default the
// stages that are not available.
#pragma once

#include <memory>

#include "core/imaging/tile/block_flag_decoder.h"
#include "core/imaging/tile/entropy_decoder.h"
#include "core/imaging/tile/entropy_settings.h"
#include "core/imaging/tile/mask_decoders.h"
#include "core/imaging/tile/slice_stages.h"

namespace vorna::imaging::tile {

class EntropyStages final : public ISliceStages {
public:
    EntropyStages(const EntropySettings& settings, bool sse2,
                  std::unique_ptr<ISliceStages> rest = nullptr);

    void configure(const std::array<uint8_t, 26>& coef_weights) override {
        rest_->configure(coef_weights);
    }
    int32_t processCacheSwitch(SliceDecoder& d) override { return rest_->processCacheSwitch(d); }
    int32_t updateBandGeneration(SliceDecoder& d) override {
        return rest_->updateBandGeneration(d);
    }
    int32_t clearCacheBlockStates(SliceDecoder& d) override {
        return rest_->clearCacheBlockStates(d);
    }
    int32_t decodeBlockFlags(SliceDecoder& d) override;
    int32_t decodeMasks(SliceDecoder& d) override;
    int32_t beginSlice(SliceDecoder& d) override;
    int32_t loadRasterData(SliceDecoder& d) override;
    int32_t setupTileTables(SliceDecoder& d) override { return rest_->setupTileTables(d); }
    int32_t decodeMacroblock(SliceDecoder& d, SliceMacroblock& mb) override;
    int32_t reconstructMacroblock(SliceDecoder& d, SliceMacroblock& mb) override {
        return rest_->reconstructMacroblock(d, mb);
    }
    int32_t insertRasterPixels(SliceDecoder& d) override;
    int32_t cacheTiles(SliceDecoder& d, bool* missing) override {
        return rest_->cacheTiles(d, missing);
    }
    int32_t storeTemporal(SliceDecoder& d) override { return rest_->storeTemporal(d); }

    ISliceStages& rest() { return *rest_; }
    EntropyDecoder& entropy() { return entropy_; }

private:
    EntropySettings settings_;
    std::unique_ptr<ISliceStages> rest_;
    BlockFlagDecoder flags_;
    BackgroundMaskDecoder bg_mask_;
    LayerMaskDecoder ly_mask_;
    ColourMaskDecoder ls_mask_;
    EntropyDecoder entropy_;
};

}  // namespace vorna::imaging::tile
