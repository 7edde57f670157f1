// Video timings: the fixed table of 96 monitor timings (VESA DMT plus later 4K, ultra-wide
// and 1440p timings), look-ups by index, mode and parameters, the best-fitting 60 Hz mode,
// and the Coordinated Video Timings (CVT 1.2) generator for timings the table lacks.
// Pure functions over constant data; any thread may call them.
#pragma once

#include <cstdint>

#include "core/runtime/quil_result.h"

// One video timing. Counts are pixels or lines; frequencies are in Hz.
struct quil_dmt_timing {
    uint32_t pixel_clock;
    uint32_t h_freq;  // pixel_clock / h_total, rounded
    uint32_t v_freq;  // pixel_clock / (h_total * v_total), rounded (field rate when interlaced)
    uint8_t v_sync_positive;
    uint8_t h_sync_positive;
    uint16_t h_total;  // active + blank + both borders
    uint16_t h_active;
    uint16_t h_active_end;  // active + left border
    uint16_t h_blank;       // total - active - both borders
    uint16_t h_sync_start;  // active + border + front porch
    uint16_t h_border_left;
    uint16_t h_front_porch;
    uint16_t h_sync_width;
    uint16_t h_back_porch;  // blank - front porch - sync width
    uint16_t h_border_right;
    uint16_t v_total;
    uint16_t v_active;
    uint16_t v_active_end;
    uint16_t v_blank;
    uint16_t v_sync_start;
    uint16_t v_border_top;
    uint16_t v_front_porch;
    uint16_t v_sync_width;
    uint16_t v_back_porch;
    uint16_t v_border_bottom;
};
static_assert(sizeof(quil_dmt_timing) == 56);

struct quil_dmt_mode {
    uint32_t width;
    uint32_t height;
    uint32_t refresh;  // Hz
};
static_assert(sizeof(quil_dmt_mode) == 12);

enum : uint32_t {
    QUIL_DMT_TABLE_SIZE = 96,
    QUIL_DMT_PREFERRED_MODES = 29,
    QUIL_DMT_FALLBACK_INDEX = 15,  // 1024x768 at 60 Hz
    QUIL_DMT_SINGLE_LINK_MAX_CLOCK = 165000000u,
    QUIL_DMT_DUAL_LINK_MAX_CLOCK = 330000000u,
};

// Copies entry `index`; an index outside the table is logged and entry 15 is used.
void quil_dmt_lookup_dmt(int32_t index, quil_dmt_timing* out);

// 0 and the first entry of that size and v_freq; -511 and an all-zero record when none.
// 640x480 at 73 Hz is answered with entry 4 (its true rate is 72.8 Hz).
QUIL_NODISCARD quil_result quil_dmt_lookup_dmt_from_resolution(quil_dmt_mode mode,
                                                               quil_dmt_timing* out);

// 0 and the first entry matching all five values; -511 and an all-zero record otherwise.
QUIL_NODISCARD quil_result quil_dmt_lookup_dmt_from_parameters(int32_t h_active, int32_t v_active,
                                                               int32_t v_freq, int32_t h_total,
                                                               int32_t v_total,
                                                               quil_dmt_timing* out);

// The preferred 60 Hz mode that fits the request best (refresh ignored); 640x480 at 60 Hz
// when none fits.
void quil_dmt_get_bestfit_vesa_60hz_timing(quil_dmt_mode requested, quil_dmt_mode* out);

// Fills `out` (29 slots) with the preferred modes in list order, without gaps; without dual
// link only those within the single-link clock. Unused slots are zero. Returns the count.
uint32_t quil_dmt_get_mode_list(quil_dmt_mode out[QUIL_DMT_PREFERRED_MODES],
                                uint8_t allow_dual_link);

// A CVT timing. Only the low 8 bits of `refresh` are used. An empty mode, or one whose totals
// do not fit the record's 16-bit counts, gives an all-zero record.
void quil_dmt_calc_cvt_timing(uint16_t width, uint16_t height, uint8_t margins, uint32_t refresh,
                              uint8_t reduced_blanking, uint8_t reduced_blanking_v2,
                              uint8_t video_optimised, quil_dmt_timing* out);

// One step of the best-fit rule: the candidate replaces `best` when it equals the request,
// or fits within it and leaves a smaller (width + height) gap than `best`.
void quil_dmt_bestfit_step(quil_dmt_mode candidate, quil_dmt_mode requested, quil_dmt_mode* best);

// Equal timings; with `compare_frequencies` the pixel clocks may differ in their low 12 bits
// and the horizontal frequencies in their low 8 bits (logged), without it neither is compared.
bool quil_dmt_compare_timing(const quil_dmt_timing* a, const quil_dmt_timing* b,
                             uint8_t compare_frequencies);

bool quil_dmt_mode_equal(quil_dmt_mode a, quil_dmt_mode b);

// Rounded quotient (add half the divisor, then divide); 0 for a zero divisor.
uint32_t quil_dmt_round_div(uint64_t dividend, uint64_t divisor);
