// The records of one band (64 pixel rows of one display) that outlive slices: the two
// macroblock stores, the block states, the raster decompressor and the prefilter state, and
// the generation counters of its cached tiles. The front end builds one per display and
// slice position; a decoder is bound to one for each slice.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/imaging/tile/datagram_codec.h"
#include "core/imaging/tile/prefilter.h"

namespace vorna::imaging::tile {

struct QuadrantState {
    uint8_t mode = 0;
    uint8_t quality = 0;
    uint8_t count = 0;
    uint8_t dlyflag = 0;
    uint8_t losslessblk = 0;
    uint8_t alt_quality = 0;
};

struct BlockState {
    std::array<uint16_t, 16> mask_rows{};  // bit j: pixel column j is transform-coded
    // The last lossy picture's Y, U and V samples (16x16 each, raster order), from which a
    // refinement starts.
    std::array<int16_t, 768> planes{};
    std::array<QuadrantState, 4> quadrants{};
};

// Mask rows 0; each quadrant mode 2, quality 16, count 0, dlyflag 0, losslessblk 1.
inline void resetBlockState(BlockState& state) {
    state.mask_rows.fill(0);
    for (QuadrantState& q : state.quadrants) q = QuadrantState{2, 16, 0, 0, 1, 0};
}

struct BandBuffers {
    static constexpr uint32_t kMacroblockPixels = 256;

    BandBuffers(uint32_t fsp, uint32_t mb_columns_of_display, uint32_t raster_type,
                int32_t raster_level)
        : fsp_index(fsp),
          mb_columns(mb_columns_of_display),
          block_states(static_cast<size_t>(mb_columns_of_display) * 4),
          raster_decompressor(
              std::make_unique<DatagramDecompressor>(raster_type, bandName(fsp), raster_level)) {
        for (auto& store : mb_store) {
            store.assign(static_cast<size_t>(mb_columns) * 4 * kMacroblockPixels, 0);
        }
        prefilterInit(prefilter_state);
    }

    // Macroblock (mb_x, mb_y) of a bank: 16 rows of 16 pixels (blue, green, red, other).
    uint32_t* macroblock(uint32_t bank, uint32_t mb_x, uint32_t mb_y) {
        return mb_store[bank & 1].data() +
               (static_cast<size_t>(mb_x) * 4 + (mb_y & 3)) * kMacroblockPixels;
    }
    BlockState& blockState(uint32_t mb_x, uint32_t mb_y) {
        return block_states[static_cast<size_t>(mb_x) * 4 + (mb_y & 3)];
    }

    static std::string bandName(uint32_t fsp) {
        char name[16];
        std::snprintf(name, sizeof name, "IMAGING_%02u", fsp);
        return name;
    }

    uint32_t fsp_index;
    uint32_t mb_columns;  // macroblock columns of the display
    std::array<std::vector<uint32_t>, 2> mb_store;
    std::vector<BlockState> block_states;
    std::unique_ptr<DatagramDecompressor> raster_decompressor;
    PrefilterState prefilter_state;
    uint8_t last_fsid = 0;
    uint8_t extfsid = 0;
};

}  // namespace vorna::imaging::tile
