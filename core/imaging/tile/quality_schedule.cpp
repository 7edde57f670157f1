#include "core/imaging/tile/quality_schedule.h"

#include <algorithm>

namespace vorna::imaging::tile {

namespace {

using namespace quadrant_mode;

bool needsRefinement(const QuadrantState& q) {
    return (q.mode == kLossy || q.mode == kDelayed) && q.quality < 15;
}

// Any block of lossy pictures still counting down arms the delay for fresh pictures.
bool delayArmed(const std::array<QuadrantState, 4>& previous, const QualitySchedule& s) {
    if (s.dly_count == 0) return false;
    return std::any_of(previous.begin(), previous.end(),
                       [](const QuadrantState& q) { return q.losslessblk == 0 && q.count > 0; });
}

uint8_t step(uint8_t quality, uint8_t by, uint8_t cap) {
    return static_cast<uint8_t>(std::min<uint32_t>(quality + by, cap));
}

void freshPicture(QuadrantState& q, bool alt, bool delay, const QualitySchedule& s) {
    q.alt_quality = alt ? 1 : 0;
    q.mode = kLossy;
    if (delay) {
        q.quality = alt ? s.q_dly_base_alt : s.q_dly_base;
    } else {
        q.quality = alt ? s.q_base_alt : s.q_base;
    }
    q.count = s.dly_count;
    q.dlyflag = delay ? 1 : 0;
    q.losslessblk = 0;
}

// A held refinement is released once its count has run out.
void releaseDelay(QuadrantState& q, const QuadrantState& previous) {
    if (previous.dlyflag != 0) q.mode = kDelayed;
    if (q.mode == kDelayed && q.count == 0) q.mode = kLossy;
}

void refinePicture(QuadrantState& q, const QuadrantState& previous, const QualitySchedule& s) {
    releaseDelay(q, previous);
    if (q.mode == kDelayed) return;
    const uint8_t base = previous.alt_quality != 0 ? s.q_base_alt : s.q_base;
    if (previous.quality >= s.q_knee) {
        q.quality = step(previous.quality, s.q_step_high, 15);
    } else if (previous.quality < base) {
        q.quality = base;
    } else {
        q.quality = step(previous.quality, s.q_step_low, 15);
    }
}

void codedWithoutPicture(QuadrantState& q) {
    q.mode = kLossless;
    q.quality = 16;
    q.count = 0;
    q.losslessblk = 1;
    q.alt_quality = 0;
}

void notVisited(QuadrantState& q, const QuadrantState& previous, const QualitySchedule& s) {
    releaseDelay(q, previous);
    if (q.mode == kLossy) {
        q.mode = kLossless;
        q.quality = s.ll_step;
    } else if (q.mode == kLossless) {
        q.quality = step(previous.quality, s.ll_step, 16);
    }
}

QuadrantStep advance(const std::array<QuadrantState, 4>& previous,
                     const std::array<BlockVisit, 4>& visits, const QualitySchedule& s,
                     QuadrantStep out) {
    const bool delay = delayArmed(previous, s);
    for (uint32_t k = 0; k < 4; ++k) {
        QuadrantState& q = out.current[k];
        q = previous[k];
        q.count = previous[k].count > 0 ? static_cast<uint8_t>(previous[k].count - 1) : 0;
        q.dlyflag = 0;
        if (out.transform[k] && out.fresh) {
            freshPicture(q, visits[k].alt_quality, delay, s);
        } else if (out.transform[k]) {
            refinePicture(q, previous[k], s);
        } else if (visits[k].coded) {
            codedWithoutPicture(q);
        } else {
            notVisited(q, previous[k], s);
        }
    }
    return out;
}

}  // namespace

QuadrantStep advanceQuadrants(const std::array<QuadrantState, 4>& previous,
                              const std::array<BlockVisit, 4>& visits,
                              const QualitySchedule& schedule) {
    QuadrantStep out;
    for (uint32_t k = 0; k < 4; ++k) {
        const bool needs = needsRefinement(previous[k]);
        if (visits[k].coded) {
            out.transform[k] = visits[k].transform_coded;
            if (needs || out.transform[k]) out.fresh = true;
        } else {
            out.transform[k] = needs;
        }
        if (out.transform[k]) out.last_transform = static_cast<int32_t>(k);
    }
    return advance(previous, visits, schedule, out);
}

QuadrantStep advanceAllTransform(const std::array<QuadrantState, 4>& previous,
                                 const std::array<BlockVisit, 4>& visits,
                                 const QualitySchedule& schedule) {
    QuadrantStep out;
    out.transform = {true, true, true, true};
    out.fresh = true;
    out.last_transform = 3;
    return advance(previous, visits, schedule, out);
}

}  // namespace vorna::imaging::tile
