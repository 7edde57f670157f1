#include "testing/tile/significance_writer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace vorna::testing::tile {

namespace {

struct GroupId {
    uint32_t row = 0, entry = 0;
};

struct Node {
    GroupId group;
    std::vector<GroupId> children;
};

std::vector<GroupId> quad(uint32_t row) {
    return {{row, 0}, {row, 1}, {row, 2}, {row, 3}};
}

// Decode order of the nodes, each with its child groups in order.
const std::vector<Node>& treeNodes() {
    static const std::vector<Node> nodes = [] {
        std::vector<Node> n;
        n.push_back({{1, 0}, {{4, 0}, {4, 1}, {5, 0}, {5, 1}, {6, 0}}});
        n.push_back({{4, 0}, quad(7)});
        n.push_back({{4, 1}, {{8, 0}, {8, 1}}});
        n.push_back({{5, 0}, quad(9)});
        n.push_back({{5, 1}, {{10, 0}, {10, 1}}});
        n.push_back({{6, 0}, quad(11)});
        for (uint32_t j = 0; j < 4; ++j) n.push_back({{7, j}, quad(12 + j)});
        n.push_back({{8, 0}, {{16, 0}, {16, 1}}});
        n.push_back({{8, 1}, {{16, 2}, {16, 3}}});
        for (uint32_t j = 0; j < 4; ++j) n.push_back({{9, j}, quad(17 + j)});
        n.push_back({{10, 0}, {{21, 0}, {21, 1}}});
        n.push_back({{10, 1}, {{21, 2}, {21, 3}}});
        for (uint32_t j = 0; j < 4; ++j) n.push_back({{11, j}, quad(22 + j)});
        return n;
    }();
    return nodes;
}

using Widths = std::array<uint8_t, 4>;

// The decoder's side as the writer follows it: its widths, and the final widths to reach.
struct TreeWriter {
    ReverseBitWriter& out;
    GroupWidthTable decoded;
    const GroupWidthTable& final_widths;

    Widths& at(GroupId g) { return decoded[g.row][g.entry]; }

    void node(const Three& flags, const Three& tops, const Three& bottoms, const Three& caps,
              const std::vector<GroupId>& children) {
        std::vector<TreeChild> c;
        for (const GroupId g : children)
            c.push_back({at(g).data(), final_widths[g.row][g.entry].data()});
        writeTreeNode(out, flags, tops, bottoms, caps, c);
    }
};

void zeros(ReverseBitWriter& out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out.putReversed(0, 1);
}

// A run of n zeros ended by a 1.
void run(ReverseBitWriter& out, int32_t n) {
    zeros(out, n);
    out.putReversed(1, 1);
}

uint8_t bitLength(int32_t value) {
    uint32_t v = static_cast<uint32_t>(std::abs(value));
    uint8_t n = 0;
    for (; v != 0; v >>= 1) ++n;
    return n;
}

}  // namespace

void writeTreeNode(ReverseBitWriter& out, const Three& flags, const Three& tops,
                   const Three& bottoms, const Three& caps,
                   const std::vector<TreeChild>& children) {
    Three end{}, plane{};
    std::array<bool, 3> open{};
    auto target = [&](const TreeChild& c, uint32_t k) {
        return std::min<int32_t>(c.final_planes[k], end[k]);
    };
    for (uint32_t k = 0; k < 3; ++k) {
        if (flags[k] == 0) continue;
        end[k] = std::min(tops[k], caps[k]);
        if (end[k] < bottoms[k]) continue;
        for (const TreeChild& c : children) {
            if (end[k] >= c.planes[k]) plane[k] = std::max(plane[k], target(c, k));
        }
        if (plane[k] < bottoms[k]) {
            zeros(out, end[k] - bottoms[k] + 1);
            continue;
        }
        run(out, end[k] - plane[k]);
        open[k] = true;
    }
    for (const TreeChild& c : children) {
        for (uint32_t k = 0; k < 3; ++k) {
            if (!open[k] || end[k] < c.planes[k]) continue;
            const int32_t want = target(c, k);
            if (flags[k] == 1) {
                c.planes[k] = static_cast<uint8_t>(plane[k]);
            } else if (want >= bottoms[k]) {
                run(out, plane[k] - want);
                c.planes[k] = static_cast<uint8_t>(want);
            } else {
                zeros(out, plane[k] - bottoms[k] + 1);
            }
        }
    }
}

GroupWidthTable treeWidthsOf(const CoefSlots& coefs) {
    GroupWidthTable w{};
    for (uint32_t row = 0; row < 26; ++row) {
        for (uint32_t e = 0; e < 4; ++e) {
            const SlotGroup g = coefficientGroup(row, e);
            for (uint32_t slot = g.first; slot < g.first + g.count; ++slot) {
                for (uint32_t c = 0; c < 3; ++c)
                    w[row][e][c] = std::max(w[row][e][c], bitLength(coefs[slot][c]));
            }
        }
    }
    const std::vector<Node>& nodes = treeNodes();
    for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) {
        for (const GroupId c : n->children) {
            for (uint32_t k = 0; k < 3; ++k) {
                uint8_t& parent = w[n->group.row][n->group.entry][k];
                parent = std::max(parent, w[c.row][c.entry][k]);
            }
        }
    }
    return w;
}

void writeSignificanceTrees(ReverseBitWriter& out, const CoefSlots& coefs, const CoefSlots& known,
                            bool fresh, const CoefficientLimits& limits, const TreeCaps& caps) {
    const GroupWidthTable final_widths = treeWidthsOf(coefs);
    TreeWriter w{out, fresh ? GroupWidthTable{} : treeWidthsOf(known), final_widths};
    const std::vector<Node>& nodes = treeNodes();
    // Open children: those whose known width does not pass the window's top.
    auto openCount = [&](const std::vector<GroupId>& children, uint32_t k, int32_t top) {
        int32_t n = 0;
        for (const GroupId c : children) n += w.at(c)[k] <= top ? 1 : 0;
        return n;
    };
    const int32_t top = limits.top;
    const int32_t bottom = limits.bottom;
    const int32_t dc_top[3] = {limits.luma_dc_top, limits.chroma_dc_top, limits.chroma_dc_top};
    const int32_t dc_bottom[3] = {limits.luma_dc_bottom, limits.chroma_dc_bottom,
                                  limits.chroma_dc_bottom};
    const int32_t cap[3] = {caps.y, caps.uv, caps.uv};
    const int32_t dc_cap[3] = {caps.dc_y, caps.dc_uv, caps.dc_uv};

    const Three tops{top, top, top};
    const Three bottoms{bottom, bottom, bottom};
    const Three dc_tops{dc_top[0], dc_top[1], dc_top[2]};
    const Three dc_bottoms{dc_bottom[0], dc_bottom[1], dc_bottom[2]};
    auto flagsOf = [&](const std::vector<GroupId>& children, int32_t fresh_flag,
                       const Three& open_top) {
        Three f{};
        for (uint32_t k = 0; k < 3; ++k)
            f[k] = fresh ? fresh_flag : openCount(children, k, open_top[k]);
        return f;
    };
    w.node(flagsOf({{1, 0}}, 1, tops), tops, bottoms, {cap[0], cap[1], cap[2]}, {{1, 0}});
    w.node(flagsOf({{0, 0}}, 1, dc_tops), dc_tops, dc_bottoms, {dc_cap[0], dc_cap[1], dc_cap[2]},
           {{0, 0}});
    for (uint32_t n = 0; n < nodes.size(); ++n) {
        const Node& node = nodes[n];
        const int32_t fresh_flag = n == 0 ? 3 : static_cast<int32_t>(node.children.size());
        const Widths& own = w.at(node.group);
        w.node(flagsOf(node.children, fresh_flag, tops), tops, bottoms, {own[0], own[1], own[2]},
               node.children);
    }
}

}  // namespace vorna::testing::tile
