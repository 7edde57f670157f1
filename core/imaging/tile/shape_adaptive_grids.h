// The working grids of a macroblock whose transform layer does not cover all 256 pixels:
// the three components on the 17x17 lattice (coordinate 16 is pixel 15, coordinate 15 holds
// no sample), the presence of each position at every level of the transform, the scan order
// of the coefficient groups with their shifts, and the shape-adaptive 5/3 lifting transform,
// whose every lifting step adapts its weights to which neighbours are present.
#pragma once

#include <array>
#include <cstdint>

#include "core/imaging/tile/band.h"

namespace vorna::imaging::tile {

class ShapeAdaptiveGrids {
public:
    static constexpr uint32_t kPoints = 289;
    static constexpr uint32_t kGroups = 81;
    static constexpr uint32_t kNodes = 25;
    static constexpr int16_t kLimit = 2047;

    struct ScanEntry {
        int32_t pos = 0;  // row * 17 + column
        int32_t group = 0;
        int32_t y_shift = 0;
        int32_t uv_shift = 0;
        int32_t first = 0;  // 1 for the first entry of its group
    };

    using Grid = std::array<int16_t, kPoints>;
    using Map = std::array<uint16_t, kPoints>;

    ShapeAdaptiveGrids();

    // Takes the transform's shift bytes: low-pass Y and U/V, then x-detail Y, x-detail U/V,
    // y-detail Y, y-detail U/V, diagonal Y, diagonal U/V, four levels each, coarsest first.
    void configure(const std::array<uint8_t, 26>& coef_weights);

    // Presence of a pixel: its block is transform-coded in this decode and its mask bit is
    // set. loadSamples also takes the present samples from the record's planes; absent
    // positions keep their values.
    void loadSamples(const BlockState& record, const std::array<bool, 4>& transform);
    void buildPresence(const BlockState& record, const std::array<bool, 4>& transform);
    // A fresh decode: the presence of every level, and all coefficients, signs and group
    // planes zero.
    void clearCoefficients();

    void forwardTransform();
    void inverseTransform();

    static constexpr int32_t position(uint32_t pixel_row, uint32_t pixel_column) {
        return static_cast<int32_t>(gridOf(pixel_row) * 17 + gridOf(pixel_column));
    }
    static constexpr uint32_t gridOf(uint32_t pixel) { return pixel < 15 ? pixel : 16; }

    std::array<Grid, 3> component{};  // Y, U, V
    Map presence{};
    std::array<ScanEntry, kPoints> scan{};
    std::array<std::array<uint8_t, kPoints>, 3> signs{};  // 1: negative
    std::array<std::array<uint8_t, 3>, kGroups> group_planes{};
    std::array<uint8_t, kGroups> group_presence{};
    std::array<std::array<uint8_t, 3>, kNodes> node_counts{};

private:
    void buildScanTable();
    void loadPresence(const BlockState& record, const std::array<bool, 4>& transform, bool samples);
};

}  // namespace vorna::imaging::tile
