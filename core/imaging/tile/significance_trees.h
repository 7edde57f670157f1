// The significance trees of the macroblock sub-stream: per coefficient group and component,
// the highest bit plane the group's magnitudes (and those of the groups below it) reach
// inside the window being decoded. A node's plane is coded by a run of zeros counted down
// from its end; each open child then either takes the node's plane (when it is the only
// open child) or a further run of zeros below it.
//
// The tree of the non-masked tile is fixed: two roots (detail and low-pass), then nodes over
// the width rows of the tile. A fresh decode starts from zero widths and decodes every child;
// a refinement first rebuilds the widths and the counts of open children from the
// coefficients already known (plane statistics) and decodes only the open ones.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "core/imaging/tile/bit_reader.h"
#include "core/imaging/tile/nonmasked_tile.h"

namespace vorna::imaging::tile {

// The highest planes the two roots may reach, per component class.
struct SignificanceCaps {
    int32_t y = 15;
    int32_t uv = 15;
    int32_t dc_y = 15;
    int32_t dc_uv = 15;
};

using Planes3 = std::array<int32_t, 3>;

// The working record of one tree node, per component Y, U, V.
struct TreeNode {
    Planes3 end{};
    Planes3 flag{};
    Planes3 plane{};
    Planes3 bottom{};
    Planes3 range{-1, -1, -1};  // -1: no child of this component to decode
};

// Decodes the node's plane per component whose flag is nonzero; true when any component
// has children to decode.
bool nodeDecode(TreeNode& node, const Planes3& tops, const Planes3& bottoms, const Planes3& caps,
                const Planes3& flags, ReverseBitReader& reader);
// The same with one flag for all three components.
bool nodeDecodeAll(TreeNode& node, const Planes3& tops, const Planes3& bottoms, const Planes3& caps,
                   int32_t flag, ReverseBitReader& reader);
// Decodes one child's planes below the node's: a flag of 1 hands the node's plane over
// without reading; a child whose run reaches below the bottom keeps its planes.
template <typename Plane>
void childDecode(const TreeNode& node, Plane& planes, ReverseBitReader& reader);

// Open children per node of the non-masked tree (and of the two roots), per component.
struct NonMaskedNodeCounts {
    static constexpr uint32_t kNodes = 22;
    std::array<std::array<uint8_t, 3>, kNodes> node{};
    std::array<uint8_t, 3> detail_root{};
    std::array<uint8_t, 3> low_pass_root{};
};

// A group of the non-masked width table.
struct WidthGroup {
    uint8_t row = 0;
    uint8_t entry = 0;
};

// The nodes of the non-masked tree in decode order, each with its children in order.
struct NonMaskedTreeNode {
    WidthGroup group;
    uint8_t child_count = 0;
    std::array<WidthGroup, 5> children{};
};
const std::array<NonMaskedTreeNode, NonMaskedNodeCounts::kNodes>& nonMaskedTree();

// Rebuilds the tile's widths (rows 0, 1, 4-25) from its coefficients, each node's width
// covering its subtree, and counts the children whose planes are still open below `top`.
void planeStatistics(NonMaskedTile& tile, const PlaneLimits& limits, NonMaskedNodeCounts& counts);
// Decodes the widths of a fresh macroblock into the tile (whose widths start at zero).
void decodeFirstTrees(NonMaskedTile& tile, const PlaneLimits& limits, const SignificanceCaps& caps,
                      ReverseBitReader& reader);
// Decodes the widths of a refinement, after planeStatistics.
void decodeRefinementTrees(NonMaskedTile& tile, const PlaneLimits& limits,
                           const SignificanceCaps& caps, const NonMaskedNodeCounts& counts,
                           ReverseBitReader& reader);

template <typename Plane>
void childDecode(const TreeNode& node, Plane& planes, ReverseBitReader& reader) {
    for (uint32_t k = 0; k < 3; ++k) {
        if (node.range[k] < 0 || node.end[k] < static_cast<int32_t>(planes[k])) continue;
        if (node.flag[k] == 1) {
            planes[k] = static_cast<std::remove_reference_t<decltype(planes[k])>>(node.plane[k]);
            continue;
        }
        const int32_t z =
            static_cast<int32_t>(reader.bitScan(static_cast<uint32_t>(node.range[k])));
        if (node.plane[k] - z >= node.bottom[k]) {
            planes[k] =
                static_cast<std::remove_reference_t<decltype(planes[k])>>(node.plane[k] - z);
        }
    }
}

}  // namespace vorna::imaging::tile
