// The Coordinated Video Timings generator (VESA CVT 1.2): normal blanking, reduced blanking
// version 1 and version 2. Reduced-blanking clocks follow 1.2 (refresh x total lines x total
// pixels), normal-blanking clocks the total pixels over the estimated line period.
#include "core/managers/dmt.h"
#include "core/runtime/event_log.h"

namespace {

constexpr double kMinVSyncBackPorchUs = 550.0;  // normal blanking
constexpr uint32_t kVFrontPorch = 3;            // normal blanking and reduced version 1
constexpr uint32_t kMinVBackPorch = 6;
constexpr double kMinVBlankUs = 460.0;  // reduced blanking
constexpr double kDutyCycleC = 30.0;    // C' of the blanking formula, in percent
constexpr double kDutyCycleM = 300.0;   // M' of the blanking formula
constexpr double kMinDutyCycle = 20.0;
constexpr uint32_t kHSyncPercent = 8;
constexpr double kMarginPercent = 1.8;
constexpr uint32_t kCellPixels = 8;  // horizontal granularity; reduced version 2 has none
constexpr uint32_t kClockStepHz = 250000;
constexpr uint32_t kClockStepV2Hz = 1000;  // reduced version 2
constexpr uint32_t kVSyncV2Lines = 8;      // reduced version 2, whatever the aspect ratio

struct Blanking {
    uint32_t h_front_porch, h_sync, h_back_porch;
    uint32_t v_front_porch, v_sync, v_back_porch;
    uint32_t clock_hz;
    bool h_positive, v_positive;
};

uint32_t roundDown(uint32_t value, uint32_t step) {
    return value - value % step;
}

// Sync width by aspect ratio: the width must equal the height times the ratio, rounded down
// to the cell granularity.
uint32_t vSyncForAspect(uint32_t width, uint32_t height, uint32_t cell) {
    struct Aspect {
        uint32_t w, h, lines;
    };
    constexpr Aspect kAspects[] = {{4, 3, 4}, {16, 9, 5}, {16, 10, 6}, {5, 4, 7}, {15, 9, 7}};
    for (const Aspect& a : kAspects) {
        if (width == roundDown(height * a.w / a.h, cell)) return a.lines;
    }
    return 10;
}

// A clock in Hz, truncated and rounded down to the step; clocks beyond 32 bits saturate.
uint32_t toClock(double hz, uint32_t step_hz) {
    if (!(hz > 0.0)) return 0;
    if (hz >= 4294967295.0) return roundDown(4294967295u, step_hz);
    return roundDown(static_cast<uint32_t>(hz), step_hz);
}

Blanking normalBlanking(uint32_t h_active, uint32_t v_active, uint32_t v_margin, double refresh,
                        uint32_t v_sync, uint32_t cell, uint32_t step_hz) {
    Blanking b{};
    const double h_period_us =
        (1000000.0 / refresh - kMinVSyncBackPorchUs) / (v_active + 2 * v_margin + kVFrontPorch);
    uint32_t sync_and_back = static_cast<uint32_t>(kMinVSyncBackPorchUs / h_period_us) + 1;
    if (sync_and_back < v_sync + kMinVBackPorch) sync_and_back = v_sync + kMinVBackPorch;
    b.v_front_porch = kVFrontPorch;
    b.v_sync = v_sync;
    b.v_back_porch = sync_and_back - v_sync;

    double duty = kDutyCycleC - kDutyCycleM * h_period_us / 1000.0;
    if (duty < kMinDutyCycle) duty = kMinDutyCycle;
    const uint32_t blank =
        roundDown(static_cast<uint32_t>(h_active * duty / (100.0 - duty)), 2 * cell);
    const uint32_t total = h_active + blank;
    b.h_sync = roundDown(total * kHSyncPercent / 100, cell);
    b.h_back_porch = blank / 2;
    b.h_front_porch = blank / 2 - b.h_sync;
    b.clock_hz = toClock(total / h_period_us * 1000000.0, step_hz);
    b.h_positive = false;
    b.v_positive = true;
    return b;
}

// `h_pixels` is the active width with both margins: the clock counts the whole line.
Blanking reducedBlanking(uint32_t h_pixels, uint32_t v_active, uint32_t v_margin, double refresh,
                         uint32_t v_sync, bool version2, bool video_optimised, uint32_t step_hz) {
    Blanking b{};
    const double h_period_us = (1000000.0 / refresh - kMinVBlankUs) / (v_active + 2 * v_margin);
    uint32_t v_blank = static_cast<uint32_t>(kMinVBlankUs / h_period_us) + 1;
    if (version2) {
        const uint32_t min_blank = v_sync + kMinVBackPorch + 1;  // 15 lines
        if (v_blank < min_blank) v_blank = min_blank;
        b.v_back_porch = kMinVBackPorch;
        b.v_front_porch = v_blank - v_sync - kMinVBackPorch;
        b.h_front_porch = 8;
        b.h_sync = 32;
        b.h_back_porch = 40;
    } else {
        const uint32_t min_blank = kVFrontPorch + v_sync + kMinVBackPorch;
        if (v_blank < min_blank) v_blank = min_blank;
        b.v_front_porch = kVFrontPorch;
        b.v_back_porch = v_blank - v_sync - kVFrontPorch;
        b.h_front_porch = 48;
        b.h_sync = 32;
        b.h_back_porch = 80;
    }
    b.v_sync = v_sync;
    const uint32_t h_total = h_pixels + b.h_front_porch + b.h_sync + b.h_back_porch;
    const uint32_t v_total = v_active + 2 * v_margin + v_blank;
    const double multiplier = version2 && video_optimised ? 1000.0 / 1001.0 : 1.0;
    b.clock_hz = toClock(refresh * v_total * h_total * multiplier, step_hz);
    b.h_positive = true;
    b.v_positive = false;
    return b;
}

// The timing record of a mode's active size, margins and blanking. Totals beyond the
// record's 16-bit counts would wrap below the active size: the record is left empty.
void fillTiming(const Blanking& b, uint32_t h_active, uint32_t v_active, uint32_t h_margin,
                uint32_t v_margin, quil_dmt_timing* out) {
    const uint32_t h_blank = b.h_front_porch + b.h_sync + b.h_back_porch;
    const uint32_t v_blank = b.v_front_porch + b.v_sync + b.v_back_porch;
    const uint32_t h_total = h_active + 2 * h_margin + h_blank;
    const uint32_t v_total = v_active + 2 * v_margin + v_blank;
    if (h_total > UINT16_MAX || v_total > UINT16_MAX) return;
    out->pixel_clock = b.clock_hz;
    out->h_sync_positive = b.h_positive ? 1 : 0;
    out->v_sync_positive = b.v_positive ? 1 : 0;
    out->h_active = static_cast<uint16_t>(h_active);
    out->h_active_end = static_cast<uint16_t>(h_active);
    out->h_border_left = out->h_border_right = static_cast<uint16_t>(h_margin);
    out->h_blank = static_cast<uint16_t>(h_blank);
    out->h_front_porch = static_cast<uint16_t>(b.h_front_porch);
    out->h_sync_width = static_cast<uint16_t>(b.h_sync);
    out->h_back_porch = static_cast<uint16_t>(b.h_back_porch);
    out->h_sync_start = static_cast<uint16_t>(h_active + b.h_front_porch);
    out->h_total = static_cast<uint16_t>(h_total);
    out->v_active = static_cast<uint16_t>(v_active);
    out->v_active_end = static_cast<uint16_t>(v_active);
    out->v_border_top = out->v_border_bottom = static_cast<uint16_t>(v_margin);
    out->v_blank = static_cast<uint16_t>(v_blank);
    out->v_front_porch = static_cast<uint16_t>(b.v_front_porch);
    out->v_sync_width = static_cast<uint16_t>(b.v_sync);
    out->v_back_porch = static_cast<uint16_t>(b.v_back_porch);
    out->v_sync_start = static_cast<uint16_t>(v_active + b.v_front_porch);
    out->v_total = static_cast<uint16_t>(v_total);
    out->h_freq = quil_dmt_round_div(out->pixel_clock, out->h_total);
    out->v_freq =
        quil_dmt_round_div(out->pixel_clock, static_cast<uint64_t>(out->h_total) * out->v_total);
}

}  // namespace

void quil_dmt_calc_cvt_timing(uint16_t width, uint16_t height, uint8_t margins, uint32_t refresh,
                              uint8_t reduced_blanking, uint8_t reduced_blanking_v2,
                              uint8_t video_optimised, quil_dmt_timing* out) {
    if (out == nullptr)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_dmt_calc_cvt_timing", __LINE__);
    *out = quil_dmt_timing{};
    const uint32_t rate = refresh & 0xFFu;
    const bool v2 = reduced_blanking_v2 != 0;
    const uint32_t cell = v2 ? 1 : kCellPixels;
    const uint32_t step_hz = v2 ? kClockStepV2Hz : kClockStepHz;
    const uint32_t h_active = roundDown(width, cell);
    const uint32_t v_active = height;
    if (rate == 0 || h_active == 0 || v_active == 0) return;  // no timing for an empty mode

    const uint32_t h_margin =
        margins ? roundDown(static_cast<uint32_t>(h_active * kMarginPercent / 100.0), cell) : 0;
    const uint32_t v_margin =
        margins ? static_cast<uint32_t>(v_active * kMarginPercent / 100.0) : 0;
    const bool reduced = reduced_blanking != 0;
    const uint32_t v_sync =
        reduced && v2 ? kVSyncV2Lines : vSyncForAspect(h_active, v_active, cell);
    const Blanking b = reduced ? reducedBlanking(h_active + 2 * h_margin, v_active, v_margin, rate,
                                                 v_sync, v2, video_optimised != 0, step_hz)
                               : normalBlanking(h_active + 2 * h_margin, v_active, v_margin, rate,
                                                v_sync, cell, step_hz);

    fillTiming(b, h_active, v_active, h_margin, v_margin, out);
}
