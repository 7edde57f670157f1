// The quality and delay state machine of the four 8x8 blocks of a macroblock: each block
// climbs from a first lossy picture through further bit planes (lossy refinement, mode 1),
// may have its refinement held for a few slices (mode 3), and then reaches pixel refinement
// (mode 2) up to lossless (quality 16).
#pragma once

#include <array>
#include <cstdint>

#include "core/imaging/tile/band.h"
#include "core/imaging/tile/slice_context.h"

namespace vorna::imaging::tile {

namespace quadrant_mode {
inline constexpr uint8_t kNeverCoded = 0;
inline constexpr uint8_t kLossy = 1;
inline constexpr uint8_t kLossless = 2;
inline constexpr uint8_t kDelayed = 3;
}  // namespace quadrant_mode

// The slice's quality steps.
struct QualitySchedule {
    uint8_t q_base = 0, q_base_alt = 0, q_dly_base = 0, q_dly_base_alt = 0;
    uint8_t q_knee = 0, q_step_low = 0, q_step_high = 0, dly_count = 0, ll_step = 0;

    static QualitySchedule of(const SliceContext& c) {
        return {c.q_base,     c.q_base_alt,  c.q_dly_base, c.q_dly_base_alt, c.q_knee,
                c.q_step_low, c.q_step_high, c.dly_count,  c.ll_step};
    }
};

// What this slice says of one block.
struct BlockVisit {
    bool coded = false;
    bool transform_coded = false;  // `ly` or `ly_implied`
    bool alt_quality = false;      // the quality set of a fresh picture
};

struct QuadrantStep {
    std::array<QuadrantState, 4> current{};
    std::array<bool, 4> transform{};
    bool fresh = false;
    int32_t last_transform = -1;
};

// The new states of the four blocks from their previous ones.
QuadrantStep advanceQuadrants(const std::array<QuadrantState, 4>& previous,
                              const std::array<BlockVisit, 4>& visits,
                              const QualitySchedule& schedule);
// The same for a macroblock whose four blocks are all transform-coded afresh.
QuadrantStep advanceAllTransform(const std::array<QuadrantState, 4>& previous,
                                 const std::array<BlockVisit, 4>& visits,
                                 const QualitySchedule& schedule);

}  // namespace vorna::imaging::tile
