#include "core/imaging/tile/display_origins.h"

#include <cstddef>

namespace vorna::imaging::tile {

namespace {

struct Extent {
    int32_t w;
    int32_t h;
};

Extent extentOf(const DisplayPlacement& d) {
    const bool turned = d.rotation == 1 || d.rotation == 3;
    return turned ? Extent{d.height, d.width} : Extent{d.width, d.height};
}

// Offset along the cross axis of a display of size `own` next to one at `prev` of size
// `prev_size`.
int32_t aligned(int32_t prev, int32_t prev_size, int32_t own, uint32_t alignment) {
    if (alignment == 1) return prev + (prev_size - own) / 2;
    if (alignment == 2) return prev + prev_size - own;
    return prev;
}

void placeInLine(std::array<DisplayPlacement, 4>& displays, const std::array<int32_t, 4>& at,
                 int32_t reference_place, bool stacked, uint32_t alignment) {
    for (int32_t step : {1, -1}) {
        const DisplayPlacement* prev = &displays[static_cast<size_t>(at[reference_place])];
        for (int32_t place = reference_place + step; place >= 0 && place < 4; place += step) {
            if (at[place] < 0) continue;
            DisplayPlacement& d = displays[static_cast<size_t>(at[place])];
            const Extent own = extentOf(d);
            const Extent before = extentOf(*prev);
            if (!stacked) {
                d.x = step > 0 ? prev->x + before.w : prev->x - own.w;
                d.y = aligned(prev->y, before.h, own.h, alignment);
            } else {
                d.y = step > 0 ? prev->y + before.h : prev->y - own.h;
                d.x = aligned(prev->x, before.w, own.w, alignment);
            }
            prev = &d;
        }
    }
}

// The displays meet at the reference's corner that faces the grid's centre; each touches it
// with its own facing corner.
void placeInGrid(std::array<DisplayPlacement, 4>& displays, const std::array<int32_t, 4>& at,
                 int32_t reference_place) {
    const Extent ref = extentOf(displays[static_cast<size_t>(at[reference_place])]);
    const bool ref_right = reference_place % 2 == 1;
    const bool ref_bottom = reference_place >= 2;
    const int32_t px = ref_right ? 0 : ref.w;
    const int32_t py = ref_bottom ? 0 : ref.h;
    for (int32_t place = 0; place < 4; ++place) {
        if (at[place] < 0 || place == reference_place) continue;
        DisplayPlacement& d = displays[static_cast<size_t>(at[place])];
        const Extent own = extentOf(d);
        d.x = place % 2 == 1 ? px : px - own.w;
        d.y = place >= 2 ? py : py - own.h;
    }
}

}  // namespace

void populateDisplayOrigins(std::array<DisplayPlacement, 4>& displays,
                            const std::array<uint32_t, 4>& order,
                            const std::array<bool, 4>& present, uint32_t reference,
                            uint32_t arrangement, uint32_t alignment) {
    std::array<int32_t, 4> at{-1, -1, -1, -1};  // display at each place
    for (uint32_t i = 0; i < 4; ++i) {
        if ((present[i] || i == reference) && order[i] < 4) at[order[i]] = static_cast<int32_t>(i);
    }
    reference &= 3;
    displays[reference].x = 0;
    displays[reference].y = 0;
    const uint32_t reference_place = order[reference] & 3;
    at[reference_place] = static_cast<int32_t>(reference);
    const auto place = static_cast<int32_t>(reference_place);
    if (arrangement == 0 || arrangement == 1) {
        placeInLine(displays, at, place, arrangement == 1, alignment);
    } else {
        placeInGrid(displays, at, place);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        if (!present[i]) displays[i].x = displays[i].y = 0;
    }
}

}  // namespace vorna::imaging::tile
