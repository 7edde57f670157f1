// The reconstruction parts of the slice decoder that this module provides: pixel
// refinement with lossless residuals and the significance trees of non-masked macroblocks.
// The masked transform path and the displaced block copy are not available yet.
#pragma once

#include "core/imaging/tile/lossless_residual.h"
#include "core/imaging/tile/macroblock_reconstructor.h"
#include "core/imaging/tile/significance_trees.h"

namespace vorna::imaging::tile {

struct TilePartsSettings {
    SignificanceCaps caps;
    uint32_t residual_k = 0;  // 0: adaptive residual parameter, n: fixed parameter 2n
    bool invert_lossy_image = false;
};

class TileReconstructionParts final : public IReconstructionParts {
public:
    explicit TileReconstructionParts(const TilePartsSettings& settings = {})
        : settings_(settings), residual_(settings.residual_k) {}

    void beginSlice(SliceDecoder& decoder) override;
    int32_t refineLossless(MacroblockWork& work, bool* changed) override;
    int32_t decodeSignificance(MacroblockWork& work, NonMaskedTile& tile,
                               ReverseBitReader& reader) override;
    int32_t decodeMasked(MacroblockWork&, ReverseBitReader&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t copyDisplaced(MacroblockWork&, uint32_t) override { return QUIL_ERR_NOT_SUPPORTED; }

    const LosslessResidual& residual() const { return residual_; }
    const NonMaskedNodeCounts& counts() const { return counts_; }

private:
    TilePartsSettings settings_;
    LosslessResidual residual_;
    NonMaskedNodeCounts counts_{};
};

}  // namespace vorna::imaging::tile
