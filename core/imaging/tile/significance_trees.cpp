#include "core/imaging/tile/significance_trees.h"

#include <algorithm>

namespace vorna::imaging::tile {

namespace {

using Tree = std::array<NonMaskedTreeNode, NonMaskedNodeCounts::kNodes>;

NonMaskedTreeNode quadNode(uint8_t row, uint8_t entry, uint8_t child_row) {
    return {{row, entry}, 4, {{{child_row, 0}, {child_row, 1}, {child_row, 2}, {child_row, 3}}}};
}

NonMaskedTreeNode pairNode(uint8_t row, uint8_t entry, uint8_t child_row, uint8_t first) {
    return {{row, entry}, 2, {{{child_row, first}, {child_row, static_cast<uint8_t>(first + 1)}}}};
}

Tree buildTree() {
    Tree t{};
    uint32_t n = 0;
    t[n++] = {{1, 0}, 5, {{{4, 0}, {4, 1}, {5, 0}, {5, 1}, {6, 0}}}};
    t[n++] = quadNode(4, 0, 7);
    t[n++] = pairNode(4, 1, 8, 0);
    t[n++] = quadNode(5, 0, 9);
    t[n++] = pairNode(5, 1, 10, 0);
    t[n++] = quadNode(6, 0, 11);
    for (uint8_t j = 0; j < 4; ++j) t[n++] = quadNode(7, j, static_cast<uint8_t>(12 + j));
    t[n++] = pairNode(8, 0, 16, 0);
    t[n++] = pairNode(8, 1, 16, 2);
    for (uint8_t j = 0; j < 4; ++j) t[n++] = quadNode(9, j, static_cast<uint8_t>(17 + j));
    t[n++] = pairNode(10, 0, 21, 0);
    t[n++] = pairNode(10, 1, 21, 2);
    for (uint8_t j = 0; j < 4; ++j) t[n++] = quadNode(11, j, static_cast<uint8_t>(22 + j));
    return t;
}

uint8_t bitLength(int32_t value) {
    uint32_t v = static_cast<uint32_t>(value < 0 ? -value : value);
    uint8_t n = 0;
    for (; v != 0; v >>= 1) ++n;
    return n;
}

NonMaskedTile::WidthEntry& widthOf(NonMaskedTile& tile, WidthGroup g) {
    return tile.width(g.row, g.entry);
}

// The bit length of the largest magnitude among the group's own slots.
NonMaskedTile::WidthEntry ownWidths(const NonMaskedTile& tile, uint32_t row, uint32_t entry) {
    NonMaskedTile::WidthEntry w{};
    const NonMaskedTile::Group g = NonMaskedTile::group(row, entry);
    for (uint32_t slot = g.first; slot < g.first + g.count; ++slot) {
        for (uint32_t k = 0; k < 3; ++k) w[k] = std::max(w[k], bitLength(tile.coef(slot)[k]));
    }
    return w;
}

Planes3 planesOf(int32_t y, int32_t uv) {
    return {y, uv, uv};
}

Planes3 widthPlanes(const NonMaskedTile::WidthEntry& w) {
    return {w[0], w[1], w[2]};
}

Planes3 countPlanes(const std::array<uint8_t, 3>& c) {
    return {c[0], c[1], c[2]};
}

}  // namespace

const std::array<NonMaskedTreeNode, NonMaskedNodeCounts::kNodes>& nonMaskedTree() {
    static const Tree tree = buildTree();
    return tree;
}

bool nodeDecode(TreeNode& node, const Planes3& tops, const Planes3& bottoms, const Planes3& caps,
                const Planes3& flags, ReverseBitReader& reader) {
    bool any = false;
    for (uint32_t k = 0; k < 3; ++k) {
        node.range[k] = -1;
        if (flags[k] == 0) continue;
        node.end[k] = std::min(tops[k], caps[k]);
        if (node.end[k] < bottoms[k]) continue;
        node.flag[k] = flags[k];
        const int32_t z =
            static_cast<int32_t>(reader.bitScan(static_cast<uint32_t>(node.end[k] - bottoms[k])));
        node.plane[k] = node.end[k] - z;
        if (node.plane[k] >= bottoms[k]) {
            node.bottom[k] = bottoms[k];
            node.range[k] = node.plane[k] - bottoms[k];
            any = true;
        }
    }
    return any;
}

bool nodeDecodeAll(TreeNode& node, const Planes3& tops, const Planes3& bottoms, const Planes3& caps,
                   int32_t flag, ReverseBitReader& reader) {
    return nodeDecode(node, tops, bottoms, caps, {flag, flag, flag}, reader);
}

void planeStatistics(NonMaskedTile& tile, const PlaneLimits& limits, NonMaskedNodeCounts& counts) {
    for (uint32_t row = 0; row < NonMaskedTile::kWidthRows; ++row) {
        if (row == 2 || row == 3) continue;
        for (uint32_t e = 0; e < 4; ++e)
            tile.width(static_cast<int32_t>(row), e) = ownWidths(tile, row, e);
    }
    const auto& tree = nonMaskedTree();
    for (uint32_t n = tree.size(); n-- > 0;) {  // children before their parents
        NonMaskedTile::WidthEntry& w = widthOf(tile, tree[n].group);
        for (uint32_t i = 0; i < tree[n].child_count; ++i) {
            const NonMaskedTile::WidthEntry& c = widthOf(tile, tree[n].children[i]);
            for (uint32_t k = 0; k < 3; ++k) w[k] = std::max(w[k], c[k]);
        }
    }
    for (uint32_t n = 0; n < tree.size(); ++n) {
        for (uint32_t k = 0; k < 3; ++k) {
            uint8_t open = 0;
            for (uint32_t i = 0; i < tree[n].child_count; ++i) {
                if (widthOf(tile, tree[n].children[i])[k] <= limits.top) ++open;
            }
            counts.node[n][k] = open;
        }
    }
    const uint8_t dc_top[3] = {limits.luma_dc_top, limits.chroma_dc_top, limits.chroma_dc_top};
    for (uint32_t k = 0; k < 3; ++k) {
        counts.detail_root[k] = tile.width(1, 0)[k] <= limits.top ? 1 : 0;
        counts.low_pass_root[k] = tile.width(0, 0)[k] <= dc_top[k] ? 1 : 0;
    }
}

namespace {

// The two roots and then every node in order; `flags` gives a node's flags by its index,
// -1 and -2 standing for the detail and the low-pass root.
template <typename Flags>
void decodeTrees(NonMaskedTile& tile, const PlaneLimits& l, const SignificanceCaps& caps,
                 const Flags& flags, ReverseBitReader& reader) {
    TreeNode node;
    const Planes3 tops = planesOf(l.top, l.top);
    const Planes3 bottoms = planesOf(l.bottom, l.bottom);
    nodeDecode(node, tops, bottoms, planesOf(caps.y, caps.uv), flags(-1), reader);
    childDecode(node, tile.width(1, 0), reader);
    nodeDecode(node, planesOf(l.luma_dc_top, l.chroma_dc_top),
               planesOf(l.luma_dc_bottom, l.chroma_dc_bottom), planesOf(caps.dc_y, caps.dc_uv),
               flags(-2), reader);
    childDecode(node, tile.width(0, 0), reader);
    const auto& tree = nonMaskedTree();
    for (uint32_t n = 0; n < tree.size(); ++n) {
        nodeDecode(node, tops, bottoms, widthPlanes(widthOf(tile, tree[n].group)),
                   flags(static_cast<int32_t>(n)), reader);
        for (uint32_t i = 0; i < tree[n].child_count; ++i)
            childDecode(node, widthOf(tile, tree[n].children[i]), reader);
    }
}

}  // namespace

void decodeFirstTrees(NonMaskedTile& tile, const PlaneLimits& limits, const SignificanceCaps& caps,
                      ReverseBitReader& reader) {
    const auto& tree = nonMaskedTree();
    decodeTrees(
        tile, limits, caps,
        [&](int32_t n) -> Planes3 {
            if (n < 0) return {1, 1, 1};
            const int32_t f = n == 0 ? 3 : tree[static_cast<uint32_t>(n)].child_count;
            return {f, f, f};
        },
        reader);
}

void decodeRefinementTrees(NonMaskedTile& tile, const PlaneLimits& limits,
                           const SignificanceCaps& caps, const NonMaskedNodeCounts& counts,
                           ReverseBitReader& reader) {
    decodeTrees(
        tile, limits, caps,
        [&](int32_t n) -> Planes3 {
            if (n == -1) return countPlanes(counts.detail_root);
            if (n == -2) return countPlanes(counts.low_pass_root);
            return countPlanes(counts.node[static_cast<uint32_t>(n)]);
        },
        reader);
}

}  // namespace vorna::imaging::tile
