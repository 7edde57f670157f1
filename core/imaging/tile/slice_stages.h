// The stages a slice decode runs, in the order the decoder calls them. The cache work, the
// block-flag and mask decoders, the entropy stage and the reconstruction are separate
// sub-decoders; a stage that is not available reports QUIL_ERR_NOT_SUPPORTED and the
// decoder ends the slice there. Malformed data leaves a stage through DecodeError.
#pragma once

#include <array>
#include <cstdint>

#include "core/runtime/quil_result.h"

namespace vorna::imaging::tile {

class SliceDecoder;
struct SliceMacroblock;

class ISliceStages {
public:
    virtual ~ISliceStages() = default;

    // At the decoder's reset: the coefficient shift record of the settings.
    virtual void configure(const std::array<uint8_t, 26>& coef_weights) = 0;

    // Before the slice state is set up.
    virtual int32_t processCacheSwitch(SliceDecoder& decoder) = 0;
    virtual int32_t updateBandGeneration(SliceDecoder& decoder) = 0;
    virtual int32_t clearCacheBlockStates(SliceDecoder& decoder) = 0;  // with a tile list
    // Whole-slice decoding.
    virtual int32_t decodeBlockFlags(SliceDecoder& decoder) = 0;
    virtual int32_t decodeMasks(SliceDecoder& decoder) = 0;  // background, layer, lossless
    virtual int32_t beginSlice(SliceDecoder& decoder) = 0;
    virtual int32_t loadRasterData(SliceDecoder& decoder) = 0;   // raster mode only
    virtual int32_t setupTileTables(SliceDecoder& decoder) = 0;  // tile caching only
    // Per macroblock.
    virtual int32_t decodeMacroblock(SliceDecoder& decoder, SliceMacroblock& mb) = 0;
    virtual int32_t reconstructMacroblock(SliceDecoder& decoder, SliceMacroblock& mb) = 0;
    // After the macroblock pass. cacheTiles sets *missing when a listed tile is not cached.
    virtual int32_t insertRasterPixels(SliceDecoder& decoder) = 0;
    virtual int32_t cacheTiles(SliceDecoder& decoder, bool* missing) = 0;
    virtual int32_t storeTemporal(SliceDecoder& decoder) = 0;
};

// The stages not available yet: each reports QUIL_ERR_NOT_SUPPORTED.
class UnavailableStages final : public ISliceStages {
public:
    void configure(const std::array<uint8_t, 26>&) override {}
    int32_t processCacheSwitch(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t updateBandGeneration(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t clearCacheBlockStates(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t decodeBlockFlags(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t decodeMasks(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t beginSlice(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t loadRasterData(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t setupTileTables(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t decodeMacroblock(SliceDecoder&, SliceMacroblock&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t reconstructMacroblock(SliceDecoder&, SliceMacroblock&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t insertRasterPixels(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t cacheTiles(SliceDecoder&, bool*) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t storeTemporal(SliceDecoder&) override { return QUIL_ERR_NOT_SUPPORTED; }
};

}  // namespace vorna::imaging::tile
