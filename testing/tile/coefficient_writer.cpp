#include "testing/tile/coefficient_writer.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vorna::testing::tile {

namespace {

// {first slot, slots} of entries 0-3 of rows 4-25.
constexpr uint16_t kRows[22][4][2] = {
    {{10, 4}, {14, 2}, {0, 0}, {0, 0}},       {{16, 4}, {20, 2}, {0, 0}, {0, 0}},
    {{22, 4}, {0, 0}, {0, 0}, {0, 0}},        {{26, 4}, {30, 4}, {34, 4}, {38, 4}},
    {{42, 2}, {44, 2}, {0, 0}, {0, 0}},       {{46, 4}, {50, 4}, {54, 4}, {58, 4}},
    {{62, 2}, {64, 2}, {0, 0}, {0, 0}},       {{66, 4}, {70, 4}, {74, 4}, {78, 4}},
    {{82, 4}, {86, 4}, {90, 4}, {94, 4}},     {{98, 4}, {102, 2}, {104, 4}, {108, 2}},
    {{110, 4}, {114, 4}, {118, 4}, {122, 4}}, {{126, 4}, {130, 2}, {132, 4}, {136, 2}},
    {{138, 2}, {140, 2}, {142, 2}, {144, 1}}, {{146, 4}, {150, 4}, {154, 4}, {158, 4}},
    {{162, 4}, {166, 2}, {168, 4}, {172, 2}}, {{174, 4}, {178, 4}, {182, 4}, {186, 4}},
    {{190, 4}, {194, 2}, {196, 4}, {200, 2}}, {{202, 2}, {204, 2}, {206, 2}, {208, 1}},
    {{210, 4}, {214, 4}, {218, 4}, {222, 4}}, {{226, 4}, {230, 2}, {232, 4}, {236, 2}},
    {{238, 4}, {242, 4}, {246, 2}, {248, 2}}, {{250, 4}, {254, 2}, {256, 2}, {258, 1}},
};

uint8_t bitLength(uint32_t v) {
    uint8_t n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

uint32_t fieldBits(uint8_t width, uint8_t top, uint8_t bottom) {
    const int32_t n = std::min<int32_t>(width, top) - (bottom - 1);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

struct Window {
    ReverseBitWriter& out;
    const CoefSlots& coefs;
    const CoefSlots& known;
    std::vector<bool> signs;

    void field(uint32_t slot, uint32_t c, uint32_t n, uint32_t at) {
        if (n == 0) return;
        const uint32_t magnitude = static_cast<uint32_t>(std::abs(coefs[slot][c]));
        const uint32_t value = magnitude >> at & ((1u << n) - 1);
        out.putReversed(value, n);
        if (known[slot][c] == 0 && value != 0 && !seen[slot][c]) {
            seen[slot][c] = true;
            signs.push_back(coefs[slot][c] < 0);
        }
    }
    std::array<std::array<bool, 3>, 260> seen{};
};

}  // namespace

SlotGroup coefficientGroup(uint32_t row, uint32_t entry) {
    if (entry >= 4) return {};
    if (row == 0) return entry == 0 ? SlotGroup{0, 4} : SlotGroup{};
    if (row == 1) return entry == 0 ? SlotGroup{4, 5} : SlotGroup{};
    if (row < 4 || row > 25) return {};
    return {kRows[row - 4][entry][0], kRows[row - 4][entry][1]};
}

GroupWidthTable widthsOf(const CoefSlots& coefs) {
    GroupWidthTable widths{};
    for (uint32_t row = 0; row < 26; ++row) {
        for (uint32_t e = 0; e < 4; ++e) {
            const SlotGroup g = coefficientGroup(row, e);
            for (uint32_t slot = g.first; slot < g.first + g.count; ++slot) {
                for (uint32_t c = 0; c < 3; ++c) {
                    const uint8_t n = bitLength(static_cast<uint32_t>(std::abs(coefs[slot][c])));
                    widths[row][e][c] = std::max(widths[row][e][c], n);
                }
            }
        }
    }
    return widths;
}

void writeCoefficientWindow(ReverseBitWriter& out, const CoefSlots& coefs, const CoefSlots& known,
                            const GroupWidthTable& widths, const CoefficientLimits& limits) {
    Window w{out, coefs, known, {}};
    const uint8_t dc_top[3] = {limits.luma_dc_top, limits.chroma_dc_top, limits.chroma_dc_top};
    const uint8_t dc_bottom[3] = {limits.luma_dc_bottom, limits.chroma_dc_bottom,
                                  limits.chroma_dc_bottom};
    for (uint32_t slot = 0; slot < 4; ++slot) {
        for (uint32_t c = 0; c < 3; ++c) {
            w.field(slot, c, fieldBits(widths[0][0][c], dc_top[c], dc_bottom[c]),
                    dc_bottom[c] - 1u);
        }
    }
    for (uint32_t row = 1; row < 26; ++row) {
        for (uint32_t e = 0; e < 4; ++e) {
            const SlotGroup g = coefficientGroup(row, e);
            for (uint32_t slot = g.first; slot < g.first + g.count; ++slot) {
                for (uint32_t c = 0; c < 3; ++c) {
                    w.field(slot, c, fieldBits(widths[row][e][c], limits.top, limits.bottom),
                            limits.bottom - 1u);
                }
            }
        }
    }
    for (const bool negative : w.signs) out.putReversed(negative ? 1 : 0, 1);
}

}  // namespace vorna::testing::tile
