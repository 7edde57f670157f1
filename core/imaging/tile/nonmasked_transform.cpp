// The four-level reversible 5/3 lifting transform of a non-masked macroblock on the 17x17
// lattice, and the scaling between decoded magnitudes and transform values.
#include <cstdlib>

#include "core/imaging/tile/nonmasked_tile.h"

namespace vorna::imaging::tile {

namespace {

constexpr int32_t kSteps[4] = {1, 2, 4, 8};

// The sample index of lattice coordinate u (coordinate 15 has none).
uint32_t sampleOf(int32_t u) {
    return u == 16 ? 15u : static_cast<uint32_t>(u);
}

bool onLattice(int32_t u) {
    return u >= 0 && u <= 16 && u != 15;
}

int16_t& sampleAt(WorkPlanes& block, uint32_t plane, int32_t x, int32_t y) {
    return block[plane * 256 + sampleOf(y) * 16 + sampleOf(x)];
}

// One line of a level: `fixed` is the row (along rows) or the column (along columns).
struct Line {
    WorkPlanes& block;
    uint32_t plane;
    int32_t fixed;
    bool along_rows;
    int16_t& at(int32_t u) const {
        return along_rows ? sampleAt(block, plane, u, fixed) : sampleAt(block, plane, fixed, u);
    }
};

// The H neighbours of L point l present on the line, summed.
int32_t highNeighbours(const Line& line, int32_t l, int32_t s) {
    int32_t sum = 0;
    for (const int32_t h : {l - s, l + s}) {
        if (onLattice(h) && h % s == 0) sum += line.at(h);
    }
    return sum;
}

void liftForward(const Line& line, int32_t s) {
    for (int32_t h = s; h <= 16; h += 2 * s) {
        if (!onLattice(h)) continue;
        const int32_t a = line.at(h - s);
        const int32_t b = line.at(h + s);
        line.at(h) = static_cast<int16_t>(line.at(h) - ((a + b) >> 1));
    }
    for (int32_t l = 0; l <= 16; l += 2 * s) {
        line.at(l) = static_cast<int16_t>(line.at(l) + ((highNeighbours(line, l, s) + 2) >> 2));
    }
}

void liftInverse(const Line& line, int32_t s) {
    for (int32_t l = 0; l <= 16; l += 2 * s) {
        line.at(l) = static_cast<int16_t>(line.at(l) - ((highNeighbours(line, l, s) + 2) >> 2));
    }
    for (int32_t h = s; h <= 16; h += 2 * s) {
        if (!onLattice(h)) continue;
        const int32_t a = line.at(h - s);
        const int32_t b = line.at(h + s);
        line.at(h) = static_cast<int16_t>(line.at(h) + ((a + b) >> 1));
    }
}

enum class Pass { Forward, Inverse };

void liftLevel(WorkPlanes& block, int32_t s, bool along_rows, Pass pass) {
    for (uint32_t plane = 0; plane < 3; ++plane) {
        for (int32_t fixed = 0; fixed <= 16; fixed += s) {
            if (!onLattice(fixed)) continue;
            const Line line{block, plane, fixed, along_rows};
            if (pass == Pass::Forward) {
                liftForward(line, s);
            } else {
                liftInverse(line, s);
            }
        }
    }
}

// Points of the level with step s: both coordinates multiples of s, at least one an odd one.
template <typename F>
void forEachLevelPoint(int32_t s, F&& f) {
    for (int32_t y = 0; y <= 16; y += s) {
        for (int32_t x = 0; x <= 16; x += s) {
            if (!onLattice(x) || !onLattice(y)) continue;
            if ((x / s) % 2 == 0 && (y / s) % 2 == 0) continue;
            f(x, y);
        }
    }
}

void storeLevel(const WorkPlanes& block, int32_t s, NonMaskedTile& tile) {
    forEachLevelPoint(s, [&](int32_t x, int32_t y) {
        auto& slot = tile.coef(static_cast<uint32_t>(NonMaskedTile::slotOf(x, y)));
        for (uint32_t p = 0; p < 3; ++p) {
            slot[p] = sampleAt(const_cast<WorkPlanes&>(block), p, x, y);
        }
    });
}

void loadLevel(WorkPlanes& block, int32_t s, const NonMaskedTile& tile) {
    forEachLevelPoint(s, [&](int32_t x, int32_t y) {
        const auto& slot = tile.coef(static_cast<uint32_t>(NonMaskedTile::slotOf(x, y)));
        for (uint32_t p = 0; p < 3; ++p) sampleAt(block, p, x, y) = slot[p];
    });
}

constexpr int32_t kCorners[4][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 16}};

// Per slot, the index of its shift byte for luma and for chroma; -1 for a spare slot.
struct ShiftIndex {
    std::array<std::array<int8_t, 2>, NonMaskedTile::kSlots> index{};
    ShiftIndex() {
        for (auto& i : index) i = {-1, -1};
        for (uint32_t c = 0; c < 4; ++c) index[c] = {0, 1};
        for (uint32_t level = 0; level < 4; ++level) {
            const int32_t s = kSteps[level];
            const int8_t coarse = static_cast<int8_t>(3 - level);  // level 4 first
            forEachLevelPoint(s, [&](int32_t x, int32_t y) {
                const bool x_odd = (x / s) % 2 == 1;
                const bool y_odd = (y / s) % 2 == 1;
                const int8_t base = x_odd && y_odd ? 18 : (y_odd ? 10 : 2);
                index[static_cast<uint32_t>(NonMaskedTile::slotOf(x, y))] = {
                    static_cast<int8_t>(base + coarse), static_cast<int8_t>(base + 4 + coarse)};
            });
        }
    }
};

const ShiftIndex& shiftIndex() {
    static const ShiftIndex instance;
    return instance;
}

// Shifts of 32 or more leave nothing, rather than wrapping the shift count.
uint32_t shiftRight(uint32_t v, uint32_t s) {
    return s >= 32 ? 0 : v >> s;
}
uint32_t shiftLeft(uint32_t v, uint32_t s) {
    return s >= 32 ? 0 : v << s;
}

}  // namespace

void NonMaskedTile::forwardTransform(WorkPlanes& block) {
    for (const int32_t s : kSteps) {
        liftLevel(block, s, true, Pass::Forward);
        liftLevel(block, s, false, Pass::Forward);
        storeLevel(block, s, *this);
    }
    for (uint32_t c = 0; c < 4; ++c) {
        for (uint32_t p = 0; p < 3; ++p) {
            coefs_[c][p] = sampleAt(block, p, kCorners[c][0], kCorners[c][1]);
        }
    }
}

void NonMaskedTile::inverseTransform(WorkPlanes& block) {
    for (uint32_t c = 0; c < 4; ++c) {
        for (uint32_t p = 0; p < 3; ++p) {
            sampleAt(block, p, kCorners[c][0], kCorners[c][1]) = coefs_[c][p];
        }
    }
    for (int32_t level = 3; level >= 0; --level) {
        const int32_t s = kSteps[level];
        loadLevel(block, s, *this);
        liftLevel(block, s, false, Pass::Inverse);
        liftLevel(block, s, true, Pass::Inverse);
    }
}

void NonMaskedTile::scaleQuant(const PlaneLimits& limits) {
    auto mask = [](uint8_t top) { return shiftLeft(0x7FF, top) & 0x7FF; };
    const uint32_t dc_y = mask(limits.luma_dc_top);
    const uint32_t dc_c = mask(limits.chroma_dc_top);
    const uint32_t other = mask(limits.top);
    const ShiftIndex& table = shiftIndex();
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        if (table.index[slot][0] < 0) continue;
        for (uint32_t c = 0; c < 3; ++c) {
            const uint32_t s = shifts_[static_cast<uint32_t>(table.index[slot][c == 0 ? 0 : 1])];
            const uint32_t m = slot < 4 ? (c == 0 ? dc_y : dc_c) : other;
            const int32_t value = coefs_[slot][c];
            const int32_t magnitude =
                static_cast<int32_t>(shiftRight(static_cast<uint32_t>(std::abs(value)), s) & m);
            coefs_[slot][c] = static_cast<int16_t>(value >= 0 ? magnitude : -magnitude);
        }
    }
}

void NonMaskedTile::invScaleQuant(const PlaneLimits& limits) {
    auto offset = [this](uint8_t bottom) { return shiftLeft(recon_offset_, bottom - 1u); };
    const uint32_t dc_y = offset(limits.luma_dc_bottom);
    const uint32_t dc_c = offset(limits.chroma_dc_bottom);
    const uint32_t other = offset(limits.bottom);
    const ShiftIndex& table = shiftIndex();
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        if (table.index[slot][0] < 0) continue;
        for (uint32_t c = 0; c < 3; ++c) {
            const uint32_t s = shifts_[static_cast<uint32_t>(table.index[slot][c == 0 ? 0 : 1])];
            const uint32_t r = slot < 4 ? (c == 0 ? dc_y : dc_c) : other;
            const int32_t value = coefs_[slot][c];
            uint32_t x = 16u * static_cast<uint32_t>(std::abs(value));
            if (x > 0) x += r;
            const int16_t scaled = static_cast<int16_t>(static_cast<int32_t>(shiftLeft(x, s)) >> 4);
            coefs_[slot][c] = static_cast<int16_t>(value >= 0 ? scaled : -scaled);
        }
    }
}

}  // namespace vorna::imaging::tile
