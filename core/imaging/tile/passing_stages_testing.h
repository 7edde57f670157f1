// Stages that succeed without doing anything, for tests and fuzz programs that run only some
// stages of the slice decoder; an optional hook sees each macroblock at its reconstruction.
#pragma once

#include <functional>

#include "core/imaging/tile/slice_stages.h"

namespace vorna::imaging::tile::testing {

class PassingStages final : public ISliceStages {
public:
    void configure(const std::array<uint8_t, 26>&) override {}
    int32_t processCacheSwitch(SliceDecoder&) override { return QUIL_OK; }
    int32_t updateBandGeneration(SliceDecoder&) override { return QUIL_OK; }
    int32_t clearCacheBlockStates(SliceDecoder&) override { return QUIL_OK; }
    int32_t decodeBlockFlags(SliceDecoder&) override { return QUIL_OK; }
    int32_t decodeMasks(SliceDecoder&) override { return QUIL_OK; }
    int32_t beginSlice(SliceDecoder&) override { return QUIL_OK; }
    int32_t loadRasterData(SliceDecoder&) override { return QUIL_OK; }
    int32_t setupTileTables(SliceDecoder&) override { return QUIL_OK; }
    int32_t decodeMacroblock(SliceDecoder&, SliceMacroblock&) override { return QUIL_OK; }
    int32_t reconstructMacroblock(SliceDecoder&, SliceMacroblock& mb) override {
        if (on_macroblock) on_macroblock(mb);
        return QUIL_OK;
    }
    int32_t insertRasterPixels(SliceDecoder&) override { return QUIL_OK; }
    int32_t cacheTiles(SliceDecoder&, bool*) override { return QUIL_OK; }
    int32_t storeTemporal(SliceDecoder&) override { return QUIL_OK; }

    // Sees each macroblock right after its entropy decode (its pixels are shared work
    // pixels, overwritten by the next macroblock).
    std::function<void(SliceMacroblock&)> on_macroblock;
};

}  // namespace vorna::imaging::tile::testing
