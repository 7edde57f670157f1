#include "core/imaging/tile/shape_adaptive_grids.h"

#include <algorithm>

namespace vorna::imaging::tile {

namespace {

using Grid = ShapeAdaptiveGrids::Grid;
using Map = ShapeAdaptiveGrids::Map;

struct Weights {
    int32_t w0, w1, w2;
};

constexpr Weights kForwardPredict[8] = {{0, 4, 0}, {0, 4, 0}, {0, 4, 0}, {0, 4, 4},
                                        {0, 4, 0}, {0, 4, 0}, {0, 4, 0}, {2, 4, 2}};
constexpr Weights kInversePredict[8] = {{0, 4, 0}, {0, 4, 0}, {0, 0, 4}, {0, 4, 4},
                                        {0, 4, 0}, {0, 4, 0}, {0, 0, 4}, {2, 4, 2}};

// Entries 0-6 (0,4,0), 7 (0,4,1), 8-11 `absent`, 12-14 (2,4,0), 15 (2,4,1), 16-22 (0,4,0),
// 23 (0,4,1), 24-27 `absent`, 28-30 (1,4,0), 31 (1,4,1).
constexpr std::array<Weights, 32> updateTable(Weights absent) {
    std::array<Weights, 32> t{};
    for (uint32_t i = 0; i < 32; ++i) {
        if (i == 7 || i == 23) {
            t[i] = {0, 4, 1};
        } else if ((i >= 8 && i <= 11) || (i >= 24 && i <= 27)) {
            t[i] = absent;
        } else if (i >= 12 && i <= 14) {
            t[i] = {2, 4, 0};
        } else if (i == 15) {
            t[i] = {2, 4, 1};
        } else if (i >= 28 && i <= 30) {
            t[i] = {1, 4, 0};
        } else if (i == 31) {
            t[i] = {1, 4, 1};
        } else {
            t[i] = {0, 4, 0};
        }
    }
    return t;
}
constexpr std::array<Weights, 32> kForwardUpdate = updateTable({4, 0, 0});
constexpr std::array<Weights, 32> kInverseUpdate = updateTable({0, 4, 0});

// One row or column of the grid; a pass at step s uses its positions 0, s, ..., 16.
struct Line {
    int32_t start;   // grid position of line position 0
    int32_t stride;  // grid distance of one line position

    int32_t at(int32_t x) const { return start + x * stride; }
};

struct LineView {
    Grid& x;
    const Map& map;
    Line line;

    int32_t get(int32_t i) const { return x[static_cast<uint32_t>(line.at(i))]; }
    void set(int32_t i, int32_t value) {
        x[static_cast<uint32_t>(line.at(i))] = static_cast<int16_t>(value);
    }
    int32_t b(int32_t i) const {
        return i < 0 || i > 16 ? 0 : map[static_cast<uint32_t>(line.at(i))] & 1;
    }
    int32_t predictIndex(int32_t d, int32_t s) const { return 4 * b(d - s) + 2 * b(d) + b(d + s); }
    int32_t updateIndex(int32_t c, int32_t s) const {
        return 16 * b(c - 2 * s) + 8 * b(c - s) + 4 * b(c) + 2 * b(c + s) + b(c + 2 * s);
    }
};

void forwardLine(LineView l, int32_t s) {
    for (int32_t d = s; d < 16; d += 2 * s) {
        const Weights w = kForwardPredict[l.predictIndex(d, s)];
        l.set(d, (w.w1 * l.get(d) - w.w2 * l.get(d + s) - w.w0 * l.get(d - s) + 2) >> 2);
    }
    Weights w = kForwardUpdate[static_cast<uint32_t>(4 * l.b(0) + 2 * l.b(s) + l.b(2 * s))];
    l.set(0, (w.w1 * l.get(0) + w.w2 * l.get(s) + 2) >> 2);
    for (int32_t c = 2 * s; c <= 15; c += 2 * s) {
        w = kForwardUpdate[static_cast<uint32_t>(l.updateIndex(c, s))];
        l.set(c, (w.w1 * l.get(c) + w.w0 * l.get(c - s) + w.w2 * l.get(c + s) + 2) >> 2);
    }
    w = kForwardUpdate[static_cast<uint32_t>(16 * l.b(16 - 2 * s) + 8 * l.b(16 - s) + 4 * l.b(16))];
    l.set(16, (w.w0 * l.get(16 - s) + w.w1 * l.get(16) + 2) >> 2);
}

void inverseLine(LineView l, int32_t s) {
    Weights w = kInverseUpdate[static_cast<uint32_t>(4 * l.b(0) + 2 * l.b(s) + l.b(2 * s))];
    l.set(0, (w.w1 * l.get(0) - w.w2 * l.get(s) + 1) >> 2);
    for (int32_t c = 2 * s; c <= 15; c += 2 * s) {
        w = kInverseUpdate[static_cast<uint32_t>(l.updateIndex(c, s))];
        l.set(c, (w.w1 * l.get(c) - w.w0 * l.get(c - s) - w.w2 * l.get(c + s) + 1) >> 2);
    }
    w = kInverseUpdate[static_cast<uint32_t>(16 * l.b(16 - 2 * s) + 8 * l.b(16 - s) + 4 * l.b(16))];
    l.set(16, (w.w1 * l.get(16) - w.w0 * l.get(16 - s) + 1) >> 2);
    for (int32_t d = s; d < 16; d += 2 * s) {
        w = kInversePredict[l.predictIndex(d, s)];
        l.set(d, (w.w1 * l.get(d) + w.w2 * l.get(d + s) + w.w0 * l.get(d - s) + 1) >> 2);
    }
}

// A high-pass position stays present only with its right neighbour; a low-pass position
// becomes present with its left odd neighbour.
void updateLineMap(Map& m, Line line, int32_t s) {
    auto at = [&](int32_t i) -> uint16_t& { return m[static_cast<uint32_t>(line.at(i))]; };
    at(0) = static_cast<uint16_t>(at(0) << 1 | (at(0) & 1));
    for (int32_t d = s; d < 16; d += 2 * s) {
        const uint16_t md = at(d);
        const uint16_t me = at(d + s);
        at(d) = static_cast<uint16_t>(md << 1 | (md & me & 1));
        at(d + s) = static_cast<uint16_t>(me << 1 | ((md | me) & 1));
    }
}

Line rowLine(int32_t row) {
    return {row * 17, 1};
}
Line columnLine(int32_t column) {
    return {column, 17};
}

template <typename F>
void forEachLattice(int32_t s, F f) {
    for (int32_t r = 0; r <= 16; r += s) {
        for (int32_t c = 0; c <= 16; c += s) f(static_cast<uint32_t>(r * 17 + c));
    }
}

void clampLattice(Grid& x, const Map& m, int32_t s) {
    forEachLattice(s, [&](uint32_t p) {
        if ((m[p] & 1) == 0) return;
        x[p] = std::clamp<int16_t>(x[p], -ShapeAdaptiveGrids::kLimit, ShapeAdaptiveGrids::kLimit);
    });
}

// The presence updates of the forward transform at step s, rows then columns; with a grid,
// the lifting passes and clamps as well.
void forwardLevel(Grid* x, Map& m, int32_t s) {
    for (int32_t r = 0; r <= 16; r += s) {
        if (x != nullptr) forwardLine({*x, m, rowLine(r)}, s);
    }
    if (x != nullptr) clampLattice(*x, m, s);
    for (int32_t r = 0; r <= 16; r += s) updateLineMap(m, rowLine(r), s);
    for (int32_t c = 0; c <= 16; c += s) {
        if (x != nullptr) forwardLine({*x, m, columnLine(c)}, s);
    }
    if (x != nullptr) clampLattice(*x, m, s);
    for (int32_t c = 0; c <= 16; c += s) updateLineMap(m, columnLine(c), s);
}

void inverseLevel(Grid& x, Map& m, int32_t s) {
    forEachLattice(s, [&](uint32_t p) { m[p] = static_cast<uint16_t>(m[p] >> 1); });
    for (int32_t c = 0; c <= 16; c += s) inverseLine({x, m, columnLine(c)}, s);
    clampLattice(x, m, s);
    forEachLattice(s, [&](uint32_t p) { m[p] = static_cast<uint16_t>(m[p] >> 1); });
    for (int32_t r = 0; r <= 16; r += s) inverseLine({x, m, rowLine(r)}, s);
    clampLattice(x, m, s);
}

uint32_t lowestBit(uint32_t v) {
    return v & (~v + 1);
}

// Level index of a spacing, coarsest first: 8, 4, 2, 1.
uint32_t levelIndex(uint32_t s) {
    return s == 8 ? 0 : (s == 4 ? 1 : (s == 2 ? 2 : 3));
}

}  // namespace

ShapeAdaptiveGrids::ShapeAdaptiveGrids() {
    buildScanTable();
}

void ShapeAdaptiveGrids::buildScanTable() {
    uint32_t size = 0;
    auto add = [&](int32_t r, int32_t c, int32_t group) {
        const bool first = size == 0 || scan[size - 1].group != group;
        scan[size++] = {r * 17 + c, group, 0, 0, first ? 1 : 0};
    };
    for (const auto& [r, c] : {std::array{0, 0}, {0, 16}, {16, 0}, {16, 16}}) add(r, c, 1);
    for (const auto& [r, c] : {std::array{0, 8}, {16, 8}, {8, 0}, {8, 16}, {8, 8}}) add(r, c, 0);
    for (int32_t e = 4; e <= 80; ++e) {
        const int32_t r = scan[static_cast<uint32_t>(e)].pos / 17;
        const int32_t c = scan[static_cast<uint32_t>(e)].pos % 17;
        const int32_t s = static_cast<int32_t>(lowestBit(static_cast<uint32_t>(r | c)));
        const int32_t h = s / 2;
        std::array<std::array<int32_t, 2>, 4> children;
        if ((c & s) != 0 && (r & s) == 0) {
            children = {{{r, c - h}, {r, c + h}, {r + s, c - h}, {r + s, c + h}}};
        } else if ((r & s) != 0 && (c & s) == 0) {
            children = {{{r - h, c}, {r + h, c}, {r - h, c + s}, {r + h, c + s}}};
        } else {
            children = {{{r - h, c - h}, {r + h, c - h}, {r - h, c + h}, {r + h, c + h}}};
        }
        for (const auto& [cr, cc] : children) {
            if (cr <= 16 && cc <= 16) add(cr, cc, e);
        }
    }
}

void ShapeAdaptiveGrids::configure(const std::array<uint8_t, 26>& w) {
    for (ScanEntry& e : scan) {
        const uint32_t r = static_cast<uint32_t>(e.pos / 17) % 16;
        const uint32_t c = static_cast<uint32_t>(e.pos % 17) % 16;
        if (r == 0 && c == 0) {
            e.y_shift = w[0];
            e.uv_shift = w[1];
            continue;
        }
        const uint32_t s = lowestBit(r | c);
        const uint32_t level = levelIndex(s);
        const uint32_t base =
            (c & s) != 0 && (r & s) == 0 ? 2 : ((r & s) != 0 && (c & s) == 0 ? 10 : 18);
        e.y_shift = w[base + level];
        e.uv_shift = w[base + 4 + level];
    }
}

void ShapeAdaptiveGrids::loadPresence(const BlockState& record,
                                      const std::array<bool, 4>& transform, bool samples) {
    for (uint32_t j = 0; j < 16; ++j) {
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t q = 2 * (j >= 8 ? 1 : 0) + (k >= 8 ? 1 : 0);
            const bool present = transform[q] && (record.mask_rows[j] >> k & 1) != 0;
            const uint32_t p = static_cast<uint32_t>(position(j, k));
            presence[p] = present ? 1 : 0;
            if (!present || !samples) continue;
            for (uint32_t c = 0; c < 3; ++c) component[c][p] = record.planes[c * 256 + j * 16 + k];
        }
    }
    for (uint32_t i = 0; i < 17; ++i) {
        presence[15 * 17 + i] = 0;
        presence[i * 17 + 15] = 0;
    }
}

void ShapeAdaptiveGrids::loadSamples(const BlockState& record,
                                     const std::array<bool, 4>& transform) {
    loadPresence(record, transform, true);
}

void ShapeAdaptiveGrids::buildPresence(const BlockState& record,
                                       const std::array<bool, 4>& transform) {
    loadPresence(record, transform, false);
}

void ShapeAdaptiveGrids::clearCoefficients() {
    for (int32_t s = 1; s <= 8; s *= 2) forwardLevel(nullptr, presence, s);
    for (Grid& g : component) g.fill(0);
    for (auto& s : signs) s.fill(0);
    for (auto& g : group_planes) g.fill(0);
}

// Each component runs from the same presence; the last one leaves the propagated map in
// the grids' own map.
void ShapeAdaptiveGrids::forwardTransform() {
    for (uint32_t c = 0; c < 3; ++c) {
        Map copy = presence;
        Map& m = c == 2 ? presence : copy;
        for (int32_t s = 1; s <= 8; s *= 2) forwardLevel(&component[c], m, s);
    }
    for (uint32_t p = 0; p < kPoints; ++p) {
        if ((presence[p] & 1) != 0) continue;
        for (Grid& g : component) g[p] = 0;
    }
}

void ShapeAdaptiveGrids::inverseTransform() {
    for (uint32_t c = 0; c < 3; ++c) {
        Map copy = presence;
        Map& m = c == 2 ? presence : copy;
        for (int32_t s = 8; s >= 1; s /= 2) inverseLevel(component[c], m, s);
    }
    for (uint32_t p = 0; p < kPoints; ++p) {
        if ((presence[p] & 1) != 0) continue;
        for (Grid& g : component) g[p] = 0;
    }
}

}  // namespace vorna::imaging::tile
