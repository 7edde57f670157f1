#include "core/imaging/tile/nonmasked_tile.h"

#include <algorithm>

namespace vorna::imaging::tile {

namespace {

using LatticeOrder = std::array<NonMaskedTile::LatticeEntry, NonMaskedTile::kLatticePoints>;

uint32_t lowestBit(uint32_t v) {
    return v & (~v + 1);
}

// Coarse to fine: nine seeds, then the children of entries 4..80 in parent order.
LatticeOrder latticeOrder() {
    LatticeOrder order{};
    uint32_t size = 0;
    auto add = [&](int32_t x, int32_t y) { order[size++] = {y * 17 + x, x, y}; };
    for (const auto& [x, y] :
         {std::array{0, 0}, {16, 0}, {0, 16}, {16, 16}, {8, 0}, {8, 16}, {0, 8}, {16, 8}, {8, 8}}) {
        add(x, y);
    }
    for (uint32_t parent = 4; parent <= 80; ++parent) {
        const int32_t x = order[parent].x;
        const int32_t y = order[parent].y;
        const int32_t e = static_cast<int32_t>(lowestBit(static_cast<uint32_t>(x | y)));
        const int32_t f = e / 2;
        if ((y & e) != 0 && (x & e) == 0) {  // y-detail parent
            add(x, y - f);
            add(x, y + f);
            if (x != 16) {
                add(x + e, y - f);
                add(x + e, y + f);
            }
        } else if ((x & e) != 0 && (y & e) == 0) {  // x-detail parent
            add(x - f, y);
            add(x + f, y);
            if (y != 16) {
                add(x - f, y + e);
                add(x + f, y + e);
            }
        } else {  // diagonal parent
            add(x - f, y - f);
            add(x - f, y + f);
            add(x + f, y - f);
            add(x + f, y + f);
        }
    }
    return order;
}

// 0 x-detail, 1 y-detail, 2 diagonal, for a point of the level whose step is `s`.
uint32_t orientation(int32_t x, int32_t y, int32_t s) {
    const bool x_odd = (x / s) % 2 == 1;
    const bool y_odd = (y / s) % 2 == 1;
    return x_odd && y_odd ? 2 : (y_odd ? 1 : 0);
}

int32_t stepOf(int32_t x, int32_t y) {
    return static_cast<int32_t>(lowestBit(static_cast<uint32_t>(x | y)));
}

// Slots of the lattice points and the coefficient groups of the width rows, worked out once
// from the lattice order.
struct Layout {
    std::array<int16_t, 17 * 17> slot{};
    std::array<std::array<NonMaskedTile::Group, 4>, NonMaskedTile::kWidthRows> groups{};

    Layout() {
        slot.fill(-1);
        const LatticeOrder order = latticeOrder();
        // LL, level 4, 3 and 2: one slot per entry, the level-4 set one ahead of the spare.
        for (uint32_t i = 0; i < 9; ++i) slot[order[i].pos] = static_cast<int16_t>(i);
        for (uint32_t i = 9; i <= 80; ++i) slot[order[i].pos] = static_cast<int16_t>(i + 1);
        // Level 1: each orientation from its own base, without the points at coordinate 15.
        std::array<int16_t, 3> next = {82, 146, 210};
        for (uint32_t i = 81; i < NonMaskedTile::kLatticePoints; ++i) {
            if (order[i].x == 15 || order[i].y == 15) continue;
            slot[order[i].pos] = next[orientation(order[i].x, order[i].y, 1)]++;
        }
        buildGroups(order);
    }

    // Every parent's children form a group; each orientation of a level starts a new row of
    // four entries, from row 4.
    void buildGroups(const LatticeOrder& order) {
        groups[0][0] = {0, 4};
        groups[1][0] = {4, 5};
        uint32_t child = 9;
        int32_t row = 3;
        uint32_t entry = 4;
        uint32_t last_kind = ~0u;
        for (uint32_t parent = 4; parent <= 80; ++parent) {
            const int32_t px = order[parent].x;
            const int32_t py = order[parent].y;
            const int32_t s = stepOf(px, py);
            const uint32_t kind = static_cast<uint32_t>(s) * 4 + orientation(px, py, s);
            const uint32_t children = (px == 16 && orientation(px, py, s) == 1) ||
                                              (py == 16 && orientation(px, py, s) == 0)
                                          ? 2
                                          : 4;
            uint16_t first = 0xFFFF;
            uint16_t count = 0;
            for (uint32_t c = 0; c < children; ++c, ++child) {
                const int16_t s_child = slot[order[child].pos];
                if (s_child < 0) continue;
                if (count == 0) first = static_cast<uint16_t>(s_child);
                ++count;
            }
            if (kind != last_kind || entry == 4) {
                ++row;
                entry = 0;
                last_kind = kind;
            }
            groups[static_cast<uint32_t>(row)][entry++] = {first, count};
        }
    }
};

const Layout& layout() {
    static const Layout instance;
    return instance;
}

// The bits read per magnitude for width w in the window (t, b): min(w, t) - (b - 1), not
// below 0, on bytes.
uint8_t reduced(uint8_t w, uint8_t top, uint8_t bottom) {
    const uint32_t capped = std::min(w, top);
    const uint32_t below = static_cast<uint8_t>(bottom - 1);
    return static_cast<uint8_t>(capped > below ? capped - below : 0);
}

void reduceEntry(NonMaskedTile::WidthEntry& entry, uint8_t top, uint8_t bottom) {
    for (uint32_t c = 0; c < 3; ++c) entry[c] = reduced(entry[c], top, bottom);
}

bool allZero(const NonMaskedTile::WidthEntry& entry) {
    return entry[0] == 0 && entry[1] == 0 && entry[2] == 0;
}

}  // namespace

NonMaskedTile::NonMaskedTile(uint32_t recon_offset) : recon_offset_(recon_offset) {
    buildLatticeOrder();
}

void NonMaskedTile::buildLatticeOrder() {
    lattice_order_ = latticeOrder();
}

int32_t NonMaskedTile::slotOf(uint32_t x, uint32_t y) {
    if (x > 16 || y > 16) return -1;
    return layout().slot[y * 17 + x];
}

NonMaskedTile::Group NonMaskedTile::group(uint32_t row, uint32_t entry) {
    if (row >= kWidthRows || entry >= 4) return {};
    return layout().groups[row][entry];
}

void NonMaskedTile::clearGroupWidths() {
    widths_.fill(WidthRow{});
}

void NonMaskedTile::merge(int16_t& c, uint32_t v) {
    const int32_t value = static_cast<int16_t>(v);
    if (c > 0) {
        c = static_cast<int16_t>(c | value);
    } else if (c < 0) {
        c = static_cast<int16_t>(-((-static_cast<int32_t>(c)) | value));
    } else {
        c = static_cast<int16_t>(value);
        if (c != 0) new_sig_[new_sig_count_++] = &c;
    }
}

void NonMaskedTile::decodeGroup(const WidthEntry& n, uint32_t first, uint32_t count,
                                ReverseBitReader& reader) {
    const uint32_t shift = static_cast<uint32_t>(coef_shift_);
    for (uint32_t slot = first; slot < first + count; ++slot) {
        for (uint32_t c = 0; c < 3; ++c) {
            if (n[c] != 0) merge(coefs_[slot][c], reader.readShifted(n[c], shift));
        }
    }
}

void NonMaskedTile::decodeCoefs(const PlaneLimits& limits, ReverseBitReader& reader) {
    coef_shift_ = static_cast<int32_t>(limits.bottom) - 1;
    WidthEntry& dc = width(0, 0);
    dc[0] = reduced(dc[0], limits.luma_dc_top, limits.luma_dc_bottom);
    dc[1] = reduced(dc[1], limits.chroma_dc_top, limits.chroma_dc_bottom);
    dc[2] = reduced(dc[2], limits.chroma_dc_top, limits.chroma_dc_bottom);
    new_sig_count_ = 0;

    const uint32_t dc_shift[3] = {static_cast<uint8_t>(limits.luma_dc_bottom - 1),
                                  static_cast<uint8_t>(limits.chroma_dc_bottom - 1),
                                  static_cast<uint8_t>(limits.chroma_dc_bottom - 1)};
    for (uint32_t slot = 0; slot < 4; ++slot) {
        for (uint32_t c = 0; c < 3; ++c) {
            if (dc[c] != 0) merge(coefs_[slot][c], reader.readShifted(dc[c], dc_shift[c]));
        }
    }

    WidthEntry& level4 = width(1, 0);
    reduceEntry(level4, limits.top, limits.bottom);
    if (!allZero(level4)) {
        decodeGroup(level4, 4, 2, reader);
        decodeGroup(level4, 6, 2, reader);
        decodeGroup(level4, 8, 1, reader);
    }

    for (uint32_t row = 4; row < kWidthRows; ++row) {
        WidthRow& widths = widthRow(static_cast<int32_t>(row));
        for (WidthEntry& entry : widths) reduceEntry(entry, limits.top, limits.bottom);
        for (uint32_t e = 0; e < 4; ++e) {
            const Group g = group(row, e);
            if (g.count == 0 || allZero(widths[e])) continue;
            decodeGroup(widths[e], g.first, g.count, reader);
        }
    }
    decodeSigns(reader);
}

// One bit per coefficient that became nonzero, in the order they did; 1 makes it negative.
// Eight bits are fetched at once while eight remain, the first bit the least significant.
void NonMaskedTile::decodeSigns(ReverseBitReader& reader) {
    uint32_t i = 0;
    for (; i + 8 <= new_sig_count_; i += 8) {
        const uint32_t bits = reader.read(8);
        for (uint32_t k = 0; k < 8; ++k) {
            if ((bits >> k & 1) != 0) *new_sig_[i + k] = static_cast<int16_t>(-*new_sig_[i + k]);
        }
    }
    for (; i < new_sig_count_; ++i) {
        if (reader.read(1) != 0) *new_sig_[i] = static_cast<int16_t>(-*new_sig_[i]);
    }
}

}  // namespace vorna::imaging::tile
