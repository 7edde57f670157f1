#include "core/imaging/tile/masked_bitplanes.h"

#include <algorithm>
#include <cstdlib>

namespace vorna::imaging::tile {

namespace {

constexpr uint32_t kEntries = ShapeAdaptiveGrids::kPoints;

uint8_t bitLength(int32_t value) {
    uint32_t v = static_cast<uint32_t>(std::abs(value));
    uint8_t n = 0;
    for (; v != 0; v >>= 1) ++n;
    return n;
}

bool isParent(uint32_t e) {
    return e >= 4 && e <= 80;
}

}  // namespace

int32_t MaskedBitPlanes::topOf(uint32_t e, uint32_t k) const {
    if (e >= 4) return limits_.top;
    return k == 0 ? limits_.luma_dc_top : limits_.chroma_dc_top;
}

int32_t MaskedBitPlanes::bottomOf(uint32_t e, uint32_t k) const {
    if (e >= 4) return limits_.bottom;
    return k == 0 ? limits_.luma_dc_bottom : limits_.chroma_dc_bottom;
}

bool MaskedBitPlanes::present(uint32_t e) const {
    return (g_.presence[static_cast<uint32_t>(g_.scan[e].pos)] & 1) != 0;
}

int16_t& MaskedBitPlanes::value(uint32_t e, uint32_t k) {
    return g_.component[k][static_cast<uint32_t>(g_.scan[e].pos)];
}

void MaskedBitPlanes::requantise() {
    for (uint32_t k = 0; k < 3; ++k) {
        for (uint32_t e = 0; e < kEntries; ++e) {
            const ShapeAdaptiveGrids::ScanEntry& s = g_.scan[e];
            const int32_t w = k == 0 ? s.y_shift : s.uv_shift;
            int16_t& v = value(e, k);
            g_.signs[k][static_cast<uint32_t>(s.pos)] = v < 0 ? 1 : 0;
            const int32_t magnitude = std::abs(static_cast<int32_t>(v)) >> std::min(w, 31);
            v = static_cast<int16_t>(magnitude & (2047 << topOf(e, k)) & 2047);
        }
    }
}

// Walking the scan backwards, each group's planes cover its own coefficients and the groups
// of its entries' children.
void MaskedBitPlanes::groupPlanes() {
    for (uint32_t k = 0; k < 3; ++k) {
        uint8_t a = 0;
        for (uint32_t e = kEntries; e-- > 0;) {
            if (present(e)) a = std::max(a, bitLength(value(e, k)));
            if (isParent(e)) a = std::max(a, g_.group_planes[e][k]);
            if (g_.scan[e].first != 0) {
                g_.group_planes[static_cast<uint32_t>(g_.scan[e].group)][k] = a;
                a = 0;
            }
        }
    }
}

void MaskedBitPlanes::groupPresence() {
    uint8_t f = 0;
    for (uint32_t e = kEntries; e-- > 0;) {
        f |= present(e) ? 1 : 0;
        if (isParent(e)) f |= g_.group_presence[e];
        if (g_.scan[e].first != 0) {
            g_.group_presence[static_cast<uint32_t>(g_.scan[e].group)] = f;
            f = 0;
        }
    }
}

void MaskedBitPlanes::nodeCounts() {
    for (uint32_t k = 0; k < 3; ++k) {
        uint8_t count = 0;
        for (uint32_t e = 80; e >= 4; --e) {
            if (limits_.top >= g_.group_planes[e][k] && g_.group_presence[e] == 1) ++count;
            if (g_.scan[e].first != 0) {
                g_.node_counts[static_cast<uint32_t>(g_.scan[e].group)][k] = count;
                count = 0;
            }
        }
        const int32_t dc_top = k == 0 ? limits_.luma_dc_top : limits_.chroma_dc_top;
        g_.node_counts[2][k] =
            limits_.top >= g_.group_planes[0][k] && g_.group_presence[0] == 1 ? 1 : 0;
        g_.node_counts[1][k] = dc_top >= g_.group_planes[1][k] && g_.group_presence[1] == 1 ? 1 : 0;
    }
}

void MaskedBitPlanes::significance(const SignificanceCaps& caps, ReverseBitReader& reader) {
    if (g_.group_presence[0] == 0 && g_.group_presence[1] == 0) return;
    auto counts = [&](uint32_t slot) -> Planes3 {
        const auto& c = g_.node_counts[slot];
        return {c[0], c[1], c[2]};
    };
    auto planes = [&](uint32_t group) -> Planes3 {
        const auto& m = g_.group_planes[group];
        return {m[0], m[1], m[2]};
    };
    const Planes3 tops{limits_.top, limits_.top, limits_.top};
    const Planes3 bottoms{limits_.bottom, limits_.bottom, limits_.bottom};
    TreeNode node;
    nodeDecode(node, tops, bottoms, {caps.y, caps.uv, caps.uv}, counts(2), reader);
    if (g_.group_presence[0] != 0) childDecode(node, g_.group_planes[0], reader);
    nodeDecode(node, {limits_.luma_dc_top, limits_.chroma_dc_top, limits_.chroma_dc_top},
               {limits_.luma_dc_bottom, limits_.chroma_dc_bottom, limits_.chroma_dc_bottom},
               {caps.dc_y, caps.dc_uv, caps.dc_uv}, counts(1), reader);
    if (g_.group_presence[1] != 0) childDecode(node, g_.group_planes[1], reader);
    for (uint32_t e = 4; e <= 80; ++e) {
        const uint32_t group = static_cast<uint32_t>(g_.scan[e].group);
        if (g_.scan[e].first != 0 && g_.group_presence[group] != 0)
            nodeDecode(node, tops, bottoms, planes(group), counts(group), reader);
        if (g_.group_presence[e] != 0) childDecode(node, g_.group_planes[e], reader);
    }
}

void MaskedBitPlanes::magnitudes(ReverseBitReader& reader) {
    for (uint32_t e = 0; e < kEntries; ++e) {
        if (!present(e)) continue;
        const uint32_t group = static_cast<uint32_t>(g_.scan[e].group);
        for (uint32_t k = 0; k < 3; ++k) {
            const int32_t end = std::min<int32_t>(topOf(e, k), g_.group_planes[group][k]);
            int16_t& v = value(e, k);
            for (int32_t p = bottomOf(e, k); p <= end; ++p) {
                if (reader.read(1) != 0) v = static_cast<int16_t>(v | 1 << (p - 1));
            }
        }
    }
}

// A sign bit for every coefficient that has become nonzero in this window.
void MaskedBitPlanes::signs(ReverseBitReader& reader) {
    for (uint32_t e = 0; e < kEntries; ++e) {
        if (!present(e)) continue;
        const uint32_t group = static_cast<uint32_t>(g_.scan[e].group);
        for (uint32_t k = 0; k < 3; ++k) {
            const int32_t v = value(e, k);
            const int32_t above = std::min<int32_t>(topOf(e, k), g_.group_planes[group][k]);
            if ((v >> above) != 0 || (v >> (bottomOf(e, k) - 1)) == 0) continue;
            g_.signs[k][static_cast<uint32_t>(g_.scan[e].pos)] = reader.read(1) != 0 ? 1 : 0;
        }
    }
}

// The middle of the interval the decoded planes leave open, scaled back by the entry's shift.
void MaskedBitPlanes::dequantise(uint32_t recon_offset) {
    for (uint32_t k = 0; k < 3; ++k) {
        for (uint32_t e = 0; e < kEntries; ++e) {
            const ShapeAdaptiveGrids::ScanEntry& s = g_.scan[e];
            const int32_t w = std::min(k == 0 ? s.y_shift : s.uv_shift, 31);
            int16_t& v = value(e, k);
            const int64_t a = static_cast<int64_t>(recon_offset) << (bottomOf(e, k) - 1);
            const int64_t scaled = (16 * static_cast<int64_t>(v) + (v > 0 ? a : 0)) << w;
            const int16_t d = static_cast<int16_t>(static_cast<int32_t>(scaled >> 4));
            v = g_.signs[k][static_cast<uint32_t>(s.pos)] != 0 ? static_cast<int16_t>(-d) : d;
        }
    }
}

void decodeMaskedPlanes(ShapeAdaptiveGrids& grids, const BlockState& record,
                        const std::array<bool, 4>& transform, bool fresh, const PlaneLimits& limits,
                        const MaskedDecodeSettings& settings, ReverseBitReader& reader) {
    MaskedBitPlanes planes(grids, limits);
    if (fresh) {
        grids.buildPresence(record, transform);
        grids.clearCoefficients();
    } else {
        grids.loadSamples(record, transform);
        grids.forwardTransform();
        planes.requantise();
        planes.groupPlanes();
    }
    planes.groupPresence();
    planes.nodeCounts();
    planes.significance(settings.caps, reader);
    planes.magnitudes(reader);
    planes.signs(reader);
    planes.dequantise(settings.recon_offset);
    grids.inverseTransform();
}

}  // namespace vorna::imaging::tile
