// Lays out the displays of a topology around a reference display: side by side, stacked, or
// as a 2x2 grid, each display's extent following its rotation.
#pragma once

#include <array>
#include <cstdint>

namespace vorna::imaging::tile {

struct DisplayPlacement {
    int32_t x = 0;  // origin, written by populateDisplayOrigins
    int32_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t rotation = 0;  // 0-3; 1 and 3 exchange width and height
};

enum class DisplayArrangement : uint32_t { SideBySide = 0, Stacked = 1, Grid = 2 };

// `order` gives each display's place (left to right, top to bottom, or grid position 0
// top-left .. 3 bottom-right); alignment 1 centres, 2 aligns bottom (right) edges, others top
// (left) edges. The caller keeps reference <= 3 and no two present displays in one place.
void populateDisplayOrigins(std::array<DisplayPlacement, 4>& displays,
                            const std::array<uint32_t, 4>& order,
                            const std::array<bool, 4>& present, uint32_t reference,
                            uint32_t arrangement, uint32_t alignment);

}  // namespace vorna::imaging::tile
