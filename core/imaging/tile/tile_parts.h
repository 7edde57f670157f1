// The reconstruction parts of the slice decoder that this module provides: pixel
// refinement with lossless residuals, the significance trees of non-masked macroblocks and
// the masked transform path. The displaced block copy is not available yet.
#pragma once

#include "core/imaging/tile/lossless_residual.h"
#include "core/imaging/tile/macroblock_reconstructor.h"
#include "core/imaging/tile/masked_bitplanes.h"
#include "core/imaging/tile/significance_trees.h"

namespace vorna::imaging::tile {

struct TilePartsSettings {
    SignificanceCaps caps;
    uint32_t residual_k = 0;  // 0: adaptive residual parameter, n: fixed parameter 2n
};

class TileReconstructionParts final : public IReconstructionParts {
public:
    explicit TileReconstructionParts(const TilePartsSettings& settings = {})
        : settings_(settings), residual_(settings.residual_k) {}

    void configure(const ReconstructionSettings& settings) override;
    void beginSlice(SliceDecoder& decoder) override;
    int32_t refineLossless(MacroblockWork& work, bool* changed) override;
    int32_t decodeSignificance(MacroblockWork& work, NonMaskedTile& tile,
                               ReverseBitReader& reader) override;
    int32_t decodeMasked(MacroblockWork& work, ReverseBitReader& reader, MaskedGrids& out) override;
    int32_t copyDisplaced(MacroblockWork&, uint32_t) override { return QUIL_ERR_NOT_SUPPORTED; }

    const LosslessResidual& residual() const { return residual_; }
    const SignificanceCaps& caps() const { return settings_.caps; }
    uint32_t reconOffset() const { return recon_offset_; }
    bool invertsLossyImage() const { return invert_lossy_image_; }

private:
    TilePartsSettings settings_;
    LosslessResidual residual_;
    NonMaskedNodeCounts counts_{};
    ShapeAdaptiveGrids grids_;
    uint32_t recon_offset_ = 8;
    bool invert_lossy_image_ = false;
};

}  // namespace vorna::imaging::tile
