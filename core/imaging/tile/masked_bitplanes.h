// The bit planes of a masked macroblock, read between the forward and the inverse
// shape-adaptive transform: a significance tree over the scan groups gives, per group and
// component, the highest plane still to decode; then the magnitude bits of every present
// coefficient, then the signs of those that have just become nonzero; finally the
// magnitudes are scaled back to transform values.
#pragma once

#include "core/imaging/tile/nonmasked_tile.h"
#include "core/imaging/tile/shape_adaptive_grids.h"
#include "core/imaging/tile/significance_trees.h"

namespace vorna::imaging::tile {

class MaskedBitPlanes {
public:
    MaskedBitPlanes(ShapeAdaptiveGrids& grids, const PlaneLimits& limits)
        : g_(grids), limits_(limits) {}

    // Refinement only: the known planes from the window's top upwards, as magnitudes with
    // their signs apart, and the group planes they reach.
    void requantise();
    void groupPlanes();
    // Both paths, in this order.
    void groupPresence();
    void nodeCounts();
    void significance(const SignificanceCaps& caps, ReverseBitReader& reader);
    void magnitudes(ReverseBitReader& reader);
    void signs(ReverseBitReader& reader);
    void dequantise(uint32_t recon_offset);

    // The open child groups of the two roots.
    const std::array<uint8_t, 3>& detailRootCount() const { return g_.node_counts[2]; }
    const std::array<uint8_t, 3>& lowPassRootCount() const { return g_.node_counts[1]; }

private:
    int32_t topOf(uint32_t entry, uint32_t k) const;
    int32_t bottomOf(uint32_t entry, uint32_t k) const;
    bool present(uint32_t entry) const;
    int16_t& value(uint32_t entry, uint32_t k);

    ShapeAdaptiveGrids& g_;
    PlaneLimits limits_;
};

// The whole bit-plane decode of one masked macroblock: for a fresh one from its presence
// alone, for a refinement from the record's samples.
struct MaskedDecodeSettings {
    SignificanceCaps caps;
    uint32_t recon_offset = 8;
};
void decodeMaskedPlanes(ShapeAdaptiveGrids& grids, const BlockState& record,
                        const std::array<bool, 4>& transform, bool fresh, const PlaneLimits& limits,
                        const MaskedDecodeSettings& settings, ReverseBitReader& reader);

}  // namespace vorna::imaging::tile
