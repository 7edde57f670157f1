// The writing side of the significance trees of a non-masked macroblock for tests: from the
// coefficients the macroblock should end with, the ones the decoder already holds and the
// plane limits, it writes the runs of zeros that give each tree node and each open child
// group its highest plane inside the window. The tree is written out here from the format's
// node table, not taken from the decoder.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "testing/tile/bit_writer.h"
#include "testing/tile/coefficient_writer.h"

namespace vorna::testing::tile {

struct TreeCaps {
    uint8_t y = 15, uv = 15, dc_y = 15, dc_uv = 15;
};

using Three = std::array<int32_t, 3>;

// A child group of a tree node: the decoder's planes of it (which the node updates) and the
// planes its magnitudes reach.
struct TreeChild {
    uint8_t* planes;
    const uint8_t* final_planes;
};

// One tree node as the decoder reads it: per component with a nonzero flag, the run giving
// the node's plane below min(top, cap), then per child and component the child's run (none
// for a flag of 1, which hands the node's plane to the only open child).
void writeTreeNode(ReverseBitWriter& out, const Three& flags, const Three& tops,
                   const Three& bottoms, const Three& caps, const std::vector<TreeChild>& children);

// Per group and component, the bit length of the largest magnitude among the group's slots
// and the groups below it in the tree (the low-pass group stands alone). These are the
// widths the coefficient window is written with after the trees.
GroupWidthTable treeWidthsOf(const CoefSlots& coefs);

// Appends the trees of one decode: a fresh one when `fresh`, else a refinement in which the
// decoder holds `known` (the planes from the window's top upwards).
void writeSignificanceTrees(ReverseBitWriter& out, const CoefSlots& coefs, const CoefSlots& known,
                            bool fresh, const CoefficientLimits& limits, const TreeCaps& caps = {});

}  // namespace vorna::testing::tile
