#include "core/imaging/tile/tile_parts.h"

#include "core/imaging/tile/slice_decoder.h"

namespace vorna::imaging::tile {

void TileReconstructionParts::configure(const ReconstructionSettings& settings) {
    grids_.configure(settings.coef_weights);
    recon_offset_ = settings.recon_offset;
    invert_lossy_image_ = settings.invert_lossy_image;
}

// The caps, the residual parameter, the reconstruction offset and the inversion are
// those of the decoder settings at the slice's start.
void TileReconstructionParts::beginSlice(SliceDecoder& decoder) {
    const DecoderSettings& s = decoder.settings();
    settings_.caps = {s.cap_y, s.cap_uv, s.cap_dc_y, s.cap_dc_uv};
    settings_.residual_k = s.residual_k;
    recon_offset_ = s.recon_offset;
    invert_lossy_image_ = s.invert_lossy_image;
    residual_.setFixedParameter(s.residual_k);
    residual_.setReader(&decoder.packets().forwardReader(6));
    residual_.reset();
}

int32_t TileReconstructionParts::refineLossless(MacroblockWork& work, bool* changed) {
    LosslessBlocks blocks;
    blocks.previous = work.previous;
    blocks.current = work.step.current;
    blocks.present_mask = work.mb->present_mask;
    blocks.invert_lossy_image = invert_lossy_image_;
    residual_.setReader(&work.decoder->packets().forwardReader(6));
    *changed = tile::refineLossless(blocks, work.reference, work.target, work.record->mask_rows,
                                    residual_);
    return QUIL_OK;
}

int32_t TileReconstructionParts::decodeSignificance(MacroblockWork& work, NonMaskedTile& tile,
                                                    ReverseBitReader& reader) {
    if (work.step.fresh) {
        decodeFirstTrees(tile, work.limits, settings_.caps, reader);
    } else {
        planeStatistics(tile, work.limits, counts_);
        decodeRefinementTrees(tile, work.limits, settings_.caps, counts_, reader);
    }
    return QUIL_OK;
}

int32_t TileReconstructionParts::decodeMasked(MacroblockWork& work, ReverseBitReader& reader,
                                              MaskedGrids& out) {
    decodeMaskedPlanes(grids_, *work.record, work.step.transform, work.step.fresh, work.limits,
                       {settings_.caps, recon_offset_}, reader);
    out.component = grids_.component;
    for (uint32_t p = 0; p < ShapeAdaptiveGrids::kPoints; ++p)
        out.present[p] = static_cast<uint8_t>(grids_.presence[p] & 1);
    return QUIL_OK;
}

}  // namespace vorna::imaging::tile
