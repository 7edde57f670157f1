#include "testing/tile/masked_plane_writer.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vorna::testing::tile {

namespace {

struct Entry {
    int32_t pos = 0;
    int32_t group = 0;
    bool first = false;
};

// Corners (group 1), the level-8 details (group 0), then the children of entries 4..80.
std::vector<Entry> scanOrder() {
    std::vector<Entry> scan;
    auto add = [&](int32_t r, int32_t c, int32_t g) {
        if (r > 16 || c > 16) return;
        scan.push_back({r * 17 + c, g, scan.empty() || scan.back().group != g});
    };
    add(0, 0, 1), add(0, 16, 1), add(16, 0, 1), add(16, 16, 1);
    add(0, 8, 0), add(16, 8, 0), add(8, 0, 0), add(8, 16, 0), add(8, 8, 0);
    for (int32_t e = 4; e <= 80; ++e) {
        const int32_t r = scan[static_cast<size_t>(e)].pos / 17;
        const int32_t c = scan[static_cast<size_t>(e)].pos % 17;
        const int32_t s = (r | c) & -(r | c);
        const int32_t h = s / 2;
        const bool x_odd = (c & s) != 0;
        const bool y_odd = (r & s) != 0;
        if (x_odd && !y_odd) {
            add(r, c - h, e), add(r, c + h, e), add(r + s, c - h, e), add(r + s, c + h, e);
        } else if (y_odd && !x_odd) {
            add(r - h, c, e), add(r + h, c, e), add(r - h, c + s, e), add(r + h, c + s, e);
        } else {
            add(r - h, c - h, e), add(r + h, c - h, e), add(r - h, c + h, e), add(r + h, c + h, e);
        }
    }
    return scan;
}

uint8_t bits(int32_t v) {
    uint8_t n = 0;
    for (uint32_t m = static_cast<uint32_t>(std::abs(v)); m != 0; m >>= 1) ++n;
    return n;
}

using GroupPlanes = std::array<std::array<uint8_t, 3>, 81>;

struct Window {
    const std::vector<Entry>& scan;
    const LatticePresence& present;
    const CoefficientLimits& l;

    int32_t top(size_t e, uint32_t k) const {
        return e >= 4 ? l.top : (k == 0 ? l.luma_dc_top : l.chroma_dc_top);
    }
    int32_t bottom(size_t e, uint32_t k) const {
        return e >= 4 ? l.bottom : (k == 0 ? l.luma_dc_bottom : l.chroma_dc_bottom);
    }
    bool has(size_t e) const { return present[static_cast<size_t>(scan[e].pos)] != 0; }

    // Each group's planes: its own coefficients and the groups of its entries' children.
    GroupPlanes planesOf(const LatticeValues& v) const {
        GroupPlanes m{};
        for (uint32_t k = 0; k < 3; ++k) {
            uint8_t a = 0;
            for (size_t e = scan.size(); e-- > 0;) {
                if (has(e)) a = std::max(a, bits(v[k][static_cast<size_t>(scan[e].pos)]));
                if (e >= 4 && e <= 80) a = std::max(a, m[e][k]);
                if (scan[e].first) {
                    m[static_cast<size_t>(scan[e].group)][k] = a;
                    a = 0;
                }
            }
        }
        return m;
    }
    std::array<uint8_t, 81> presenceOf() const {
        std::array<uint8_t, 81> p{};
        uint8_t f = 0;
        for (size_t e = scan.size(); e-- > 0;) {
            f |= has(e) ? 1 : 0;
            if (e >= 4 && e <= 80) f |= p[e];
            if (scan[e].first) {
                p[static_cast<size_t>(scan[e].group)] = f;
                f = 0;
            }
        }
        return p;
    }
};

}  // namespace

void writeMaskedPlanes(ReverseBitWriter& out, const LatticeValues& coefs,
                       const LatticePresence& present, bool fresh, const CoefficientLimits& l,
                       const TreeCaps& caps) {
    static const std::vector<Entry> scan = scanOrder();
    const Window w{scan, present, l};

    // What the decoder holds before the window.
    LatticeValues known{};
    if (!fresh) {
        for (size_t e = 0; e < scan.size(); ++e) {
            const size_t p = static_cast<size_t>(scan[e].pos);
            for (uint32_t k = 0; k < 3; ++k)
                known[k][p] =
                    static_cast<int16_t>(std::abs(coefs[k][p]) >> w.top(e, k) << w.top(e, k));
        }
    }
    const GroupPlanes final_planes = w.planesOf(coefs);
    GroupPlanes planes = fresh ? GroupPlanes{} : w.planesOf(known);
    const std::array<uint8_t, 81> group_present = w.presenceOf();

    // Open child groups per node and component.
    GroupPlanes counts{};
    for (uint32_t k = 0; k < 3; ++k) {
        for (size_t e = 4; e <= 80; ++e) {
            if (l.top >= planes[e][k] && group_present[e] == 1)
                ++counts[static_cast<size_t>(scan[e].group)][k];
        }
    }
    Three detail{}, low_pass{};
    for (uint32_t k = 0; k < 3; ++k) {
        detail[k] = l.top >= planes[0][k] && group_present[0] == 1 ? 1 : 0;
        low_pass[k] = w.top(0, k) >= planes[1][k] && group_present[1] == 1 ? 1 : 0;
    }
    auto child = [&](size_t g) { return TreeChild{planes[g].data(), final_planes[g].data()}; };
    if (group_present[0] != 0 || group_present[1] != 0) {
        const Three tops{l.top, l.top, l.top};
        const Three bottoms{l.bottom, l.bottom, l.bottom};
        std::vector<TreeChild> root;
        if (group_present[0] != 0) root.push_back(child(0));
        writeTreeNode(out, detail, tops, bottoms, {caps.y, caps.uv, caps.uv}, root);
        root.clear();
        if (group_present[1] != 0) root.push_back(child(1));
        writeTreeNode(out, low_pass, {l.luma_dc_top, l.chroma_dc_top, l.chroma_dc_top},
                      {l.luma_dc_bottom, l.chroma_dc_bottom, l.chroma_dc_bottom},
                      {caps.dc_y, caps.dc_uv, caps.dc_uv}, root);
        for (size_t e = 4; e <= 80; ++e) {
            const size_t g = static_cast<size_t>(scan[e].group);
            if (!scan[e].first || group_present[g] == 0) continue;
            std::vector<TreeChild> children;
            for (size_t c = e; c < scan.size() && static_cast<size_t>(scan[c].group) == g; ++c) {
                if (c <= 80 && group_present[c] != 0) children.push_back(child(c));
            }
            const Three flags{counts[g][0], counts[g][1], counts[g][2]};
            writeTreeNode(out, flags, tops, bottoms, {planes[g][0], planes[g][1], planes[g][2]},
                          children);
        }
    }

    // Magnitude bits of the window, then the signs of what became nonzero in it.
    LatticeValues decoded = known;
    for (size_t e = 0; e < scan.size(); ++e) {
        if (!w.has(e)) continue;
        const size_t p = static_cast<size_t>(scan[e].pos);
        const size_t g = static_cast<size_t>(scan[e].group);
        for (uint32_t k = 0; k < 3; ++k) {
            const int32_t end = std::min<int32_t>(w.top(e, k), planes[g][k]);
            const int32_t m = std::abs(coefs[k][p]);
            for (int32_t plane = w.bottom(e, k); plane <= end; ++plane) {
                const int32_t bit = m >> (plane - 1) & 1;
                out.putReversed(static_cast<uint64_t>(bit), 1);
                decoded[k][p] = static_cast<int16_t>(decoded[k][p] | bit << (plane - 1));
            }
        }
    }
    for (size_t e = 0; e < scan.size(); ++e) {
        if (!w.has(e)) continue;
        const size_t p = static_cast<size_t>(scan[e].pos);
        const size_t g = static_cast<size_t>(scan[e].group);
        for (uint32_t k = 0; k < 3; ++k) {
            const int32_t v = decoded[k][p];
            const int32_t above = std::min<int32_t>(w.top(e, k), planes[g][k]);
            if ((v >> above) != 0 || (v >> (w.bottom(e, k) - 1)) == 0) continue;
            out.putReversed(coefs[k][p] < 0 ? 1 : 0, 1);
        }
    }
}

}  // namespace vorna::testing::tile
