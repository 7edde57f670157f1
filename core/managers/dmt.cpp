// The timing table and its look-ups. Each entry is written as its defining values; the
// other counts follow from them (zero borders) except for the few entries patched below.
#include "core/managers/dmt.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "core/runtime/event_log.h"

namespace {

struct TimingRow {
    uint16_t width, height, refresh;
    uint32_t clock_khz;
    uint16_t h_total, h_front_porch, h_sync;
    uint16_t v_total, v_front_porch, v_sync;
    bool h_positive, v_positive;
};

constexpr bool P = true;
constexpr bool N = false;

// clang-format off
constexpr TimingRow kRows[QUIL_DMT_TABLE_SIZE] = {
    {640, 350, 85, 31500, 832, 32, 64, 445, 32, 3, P, N},
    {640, 400, 85, 31500, 832, 32, 64, 445, 1, 3, N, P},
    {720, 400, 85, 35500, 936, 36, 72, 446, 1, 3, N, P},
    {640, 480, 60, 25175, 800, 8, 96, 525, 2, 2, N, N},
    {640, 480, 72, 31500, 832, 16, 40, 520, 1, 3, N, N},
    {640, 480, 75, 31500, 840, 16, 64, 500, 1, 3, N, N},
    {640, 480, 85, 36000, 832, 56, 56, 509, 1, 3, N, N},
    {800, 600, 56, 36000, 1024, 24, 72, 625, 1, 2, P, P},
    {800, 600, 60, 40000, 1056, 40, 128, 628, 1, 4, P, P},
    {800, 600, 72, 50000, 1040, 56, 120, 666, 37, 6, P, P},
    {800, 600, 75, 49500, 1056, 16, 80, 625, 1, 3, P, P},
    {800, 600, 85, 56250, 1048, 32, 64, 631, 1, 3, P, P},
    {800, 600, 120, 73250, 960, 48, 32, 636, 3, 4, P, N},
    {848, 480, 60, 33750, 1088, 16, 112, 517, 6, 8, P, P},
    {1024, 768, 86, 44900, 1264, 8, 176, 817, 0, 4, P, P},
    {1024, 768, 60, 65000, 1344, 24, 136, 806, 3, 6, N, N},
    {1024, 768, 70, 75000, 1328, 24, 136, 806, 3, 6, N, N},
    {1024, 768, 75, 78750, 1312, 16, 96, 800, 1, 3, P, P},
    {1024, 768, 85, 94500, 1376, 48, 96, 808, 1, 3, P, P},
    {1024, 768, 120, 115500, 1184, 48, 32, 813, 3, 4, P, N},
    {1152, 864, 75, 108000, 1600, 64, 128, 900, 1, 3, P, P},
    {1280, 720, 60, 74250, 1650, 110, 40, 750, 5, 5, P, P},
    {1280, 768, 60, 79500, 1664, 64, 128, 798, 3, 7, N, P},
    {1280, 768, 60, 68250, 1440, 48, 32, 790, 3, 7, P, N},
    {1280, 768, 75, 102250, 1696, 80, 128, 805, 3, 7, N, P},
    {1280, 768, 85, 117500, 1712, 80, 136, 809, 3, 7, N, P},
    {1280, 768, 120, 140250, 1440, 48, 32, 813, 3, 7, P, N},
    {1280, 800, 60, 83500, 1680, 72, 128, 831, 3, 6, N, P},
    {1280, 800, 60, 71000, 1440, 48, 32, 823, 3, 6, P, N},
    {1280, 800, 75, 106500, 1696, 80, 128, 838, 3, 6, N, P},
    {1280, 800, 85, 122500, 1712, 80, 136, 843, 3, 6, N, P},
    {1280, 800, 120, 146250, 1440, 48, 32, 847, 3, 6, P, N},
    {1280, 960, 60, 108000, 1800, 96, 112, 1000, 1, 3, P, P},
    {1280, 960, 85, 148500, 1728, 64, 160, 1011, 1, 3, P, P},
    {1280, 960, 120, 175500, 1440, 48, 32, 1017, 3, 4, P, N},
    {1280, 1024, 60, 108000, 1688, 48, 112, 1066, 1, 3, P, P},
    {1280, 1024, 75, 135000, 1688, 16, 144, 1066, 1, 3, P, P},
    {1280, 1024, 85, 157500, 1728, 64, 160, 1072, 1, 3, P, P},
    {1280, 1024, 120, 187250, 1440, 48, 32, 1084, 3, 7, P, N},
    {1360, 768, 60, 85500, 1792, 64, 112, 795, 3, 6, P, P},
    {1360, 768, 120, 148250, 1520, 48, 32, 813, 3, 5, P, N},
    {1366, 768, 60, 85500, 1792, 70, 143, 798, 3, 3, P, P},
    {1366, 768, 60, 72000, 1500, 14, 56, 800, 1, 3, P, P},
    {1400, 1050, 60, 121750, 1864, 88, 144, 1089, 3, 4, N, P},
    {1400, 1050, 60, 101000, 1560, 48, 32, 1080, 3, 4, P, N},
    {1400, 1050, 75, 156000, 1896, 104, 144, 1099, 3, 4, N, P},
    {1400, 1050, 85, 179500, 1912, 104, 152, 1105, 3, 4, N, P},
    {1400, 1050, 120, 208000, 1560, 48, 32, 1112, 3, 4, P, N},
    {1440, 900, 60, 106500, 1904, 80, 152, 934, 3, 6, N, P},
    {1440, 900, 60, 88750, 1600, 48, 32, 926, 3, 6, P, N},
    {1440, 900, 75, 136750, 1936, 96, 152, 942, 3, 6, N, P},
    {1440, 900, 85, 157000, 1952, 104, 152, 948, 3, 6, N, P},
    {1440, 900, 120, 182750, 1600, 48, 32, 953, 3, 6, P, N},
    {1600, 900, 60, 108000, 1800, 24, 80, 1000, 1, 3, P, P},
    {1600, 1200, 60, 162000, 2160, 64, 192, 1250, 1, 3, P, P},
    {1600, 1200, 65, 175500, 2160, 64, 192, 1250, 1, 3, P, P},
    {1600, 1200, 70, 189000, 2160, 64, 192, 1250, 1, 3, P, P},
    {1600, 1200, 75, 202500, 2160, 64, 192, 1250, 1, 3, P, P},
    {1600, 1200, 85, 229500, 2160, 64, 192, 1250, 1, 3, P, P},
    {1600, 1200, 120, 268250, 1760, 48, 32, 1271, 3, 4, P, N},
    {1680, 1050, 60, 146250, 2240, 104, 176, 1089, 3, 6, N, P},
    {1680, 1050, 60, 119000, 1840, 48, 32, 1080, 3, 6, P, N},
    {1680, 1050, 75, 187000, 2272, 120, 176, 1099, 3, 6, N, P},
    {1680, 1050, 85, 214750, 2288, 128, 176, 1105, 3, 6, N, P},
    {1680, 1050, 120, 245500, 1840, 48, 32, 1112, 3, 6, P, N},
    {1792, 1344, 60, 204750, 2448, 128, 200, 1394, 1, 3, N, P},
    {1792, 1344, 75, 261000, 2456, 96, 216, 1417, 1, 3, N, P},
    {1792, 1344, 120, 333250, 1952, 48, 32, 1423, 3, 4, P, N},
    {1856, 1392, 60, 218250, 2528, 96, 224, 1439, 1, 3, N, P},
    {1856, 1392, 75, 288000, 2560, 128, 224, 1500, 1, 3, N, P},
    {1856, 1392, 120, 356500, 2016, 48, 32, 1474, 3, 4, P, N},
    {1920, 1080, 60, 148500, 2200, 88, 44, 1125, 4, 5, P, P},
    {1920, 1200, 60, 154000, 2080, 48, 32, 1235, 3, 6, P, N},
    {1920, 1200, 60, 193250, 2592, 136, 200, 1245, 3, 6, N, P},
    {1920, 1200, 75, 245250, 2608, 136, 208, 1255, 3, 6, N, P},
    {1920, 1200, 85, 281250, 2624, 144, 208, 1262, 3, 6, N, P},
    {1920, 1200, 120, 317000, 2080, 48, 32, 1271, 3, 6, P, N},
    {1920, 1440, 60, 234000, 2600, 128, 208, 1500, 1, 3, N, P},
    {1920, 1440, 75, 297000, 2640, 144, 224, 1500, 1, 3, N, P},
    {1920, 1440, 120, 380500, 2080, 48, 32, 1525, 3, 4, P, N},
    {2048, 1152, 60, 162000, 2250, 26, 80, 1200, 1, 3, P, P},
    {2560, 1600, 60, 268500, 2720, 48, 32, 1646, 3, 6, P, N},
    {2560, 1600, 60, 348500, 3504, 192, 280, 1658, 3, 6, N, P},
    {2560, 1600, 75, 443250, 3536, 208, 280, 1672, 3, 6, N, P},
    {2560, 1600, 85, 505250, 3536, 208, 280, 1682, 3, 6, N, P},
    {2560, 1600, 120, 552750, 2720, 48, 32, 1694, 3, 6, P, N},
    {4096, 2160, 60, 556744, 4176, 8, 32, 2222, 48, 8, P, N},
    {4096, 2160, 60, 556188, 4176, 8, 32, 2222, 48, 8, P, N},
    {2560, 1600, 30, 134310, 2720, 48, 32, 1646, 3, 6, P, N},
    {2560, 1080, 60, 181250, 2720, 48, 32, 1111, 3, 10, P, N},
    {2560, 1440, 60, 241500, 2720, 48, 32, 1481, 3, 5, P, N},
    {3840, 1440, 60, 348331, 3920, 8, 32, 1481, 27, 8, P, N},
    {3840, 2160, 30, 257661, 3920, 8, 32, 2191, 17, 8, P, N},
    {3840, 2160, 60, 522614, 3920, 8, 32, 2222, 48, 8, P, N},
    {3840, 1600, 60, 395000, 4000, 30, 20, 1646, 3, 10, P, N},
    {3440, 1440, 60, 319750, 3600, 48, 32, 1481, 3, 10, P, N},
};
// clang-format on

constexpr uint8_t kPreferred[QUIL_DMT_PREFERRED_MODES] = {
    93, 95, 94, 91, 81, 90, 89, 80, 77, 72, 71, 68, 65, 61, 54,
    53, 49, 44, 41, 39, 35, 32, 28, 23, 21, 15, 13, 8,  3,
};

constexpr uint32_t roundDiv(uint64_t dividend, uint64_t divisor) {
    return divisor == 0 ? 0u : static_cast<uint32_t>((dividend + divisor / 2) / divisor);
}

constexpr quil_dmt_timing expand(const TimingRow& row) {
    quil_dmt_timing t{};
    t.pixel_clock = row.clock_khz * 1000u;
    t.h_freq = roundDiv(t.pixel_clock, row.h_total);
    t.v_freq = row.refresh;
    t.h_sync_positive = row.h_positive ? 1 : 0;
    t.v_sync_positive = row.v_positive ? 1 : 0;
    t.h_total = row.h_total;
    t.h_active = row.width;
    t.h_active_end = row.width;
    t.h_blank = static_cast<uint16_t>(row.h_total - row.width);
    t.h_front_porch = row.h_front_porch;
    t.h_sync_start = static_cast<uint16_t>(row.width + row.h_front_porch);
    t.h_sync_width = row.h_sync;
    t.h_back_porch = static_cast<uint16_t>(t.h_blank - row.h_front_porch - row.h_sync);
    t.v_total = row.v_total;
    t.v_active = row.height;
    t.v_active_end = row.height;
    t.v_blank = static_cast<uint16_t>(row.v_total - row.height);
    t.v_front_porch = row.v_front_porch;
    t.v_sync_start = static_cast<uint16_t>(row.height + row.v_front_porch);
    t.v_sync_width = row.v_sync;
    t.v_back_porch = static_cast<uint16_t>(t.v_blank - row.v_front_porch - row.v_sync);
    return t;
}

// The two 640x480 entries with 8-pixel borders on every side.
constexpr void addBorders(quil_dmt_timing& t) {
    t.h_border_left = t.h_border_right = 8;
    t.v_border_top = t.v_border_bottom = 8;
    t.h_active_end = static_cast<uint16_t>(t.h_active + 8);
    t.v_active_end = static_cast<uint16_t>(t.v_active + 8);
    t.h_blank = static_cast<uint16_t>(t.h_blank - 16);
    t.v_blank = static_cast<uint16_t>(t.v_blank - 16);
    t.h_sync_start = static_cast<uint16_t>(t.h_sync_start + 8);
    t.v_sync_start = static_cast<uint16_t>(t.v_sync_start + 8);
    t.h_back_porch = static_cast<uint16_t>(t.h_blank - t.h_front_porch - t.h_sync_width);
    t.v_back_porch = static_cast<uint16_t>(t.v_blank - t.v_front_porch - t.v_sync_width);
}

constexpr std::array<quil_dmt_timing, QUIL_DMT_TABLE_SIZE> buildTable() {
    std::array<quil_dmt_timing, QUIL_DMT_TABLE_SIZE> table{};
    for (uint32_t i = 0; i < QUIL_DMT_TABLE_SIZE; ++i) table[i] = expand(kRows[i]);
    addBorders(table[3]);
    addBorders(table[4]);
    // 1024x768 interlaced: counts per field.
    table[14].v_blank = 24;
    table[14].v_sync_start = 768;
    table[14].v_back_porch = 20;
    table[94].h_sync_start = 3888;
    table[94].h_back_porch = 50;
    return table;
}

constexpr std::array<quil_dmt_timing, QUIL_DMT_TABLE_SIZE> kTable = buildTable();

void requireOutput(const void* out, const char* function) {
    if (out == nullptr) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, __LINE__);
}

const quil_dmt_timing& entryOrFallback(int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(QUIL_DMT_TABLE_SIZE)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DMT, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                "(dmt_lookup): Illegal lookup index %d requested.  Returning "
                                "1024x768.",
                                index);
        return kTable[QUIL_DMT_FALLBACK_INDEX];
    }
    return kTable[static_cast<uint32_t>(index)];
}

quil_dmt_mode modeOf(const quil_dmt_timing& t) {
    return {t.h_active, t.v_active, t.v_freq};
}

// The preferred modes in list order (no clock filter).
void preferredModes(quil_dmt_mode (&modes)[QUIL_DMT_PREFERRED_MODES],
                    quil_dmt_timing (&timings)[QUIL_DMT_PREFERRED_MODES]) {
    for (uint32_t i = 0; i < QUIL_DMT_PREFERRED_MODES; ++i) {
        timings[i] = entryOrFallback(kPreferred[i]);
        modes[i] = modeOf(timings[i]);
    }
}

}  // namespace

uint32_t quil_dmt_round_div(uint64_t dividend, uint64_t divisor) {
    return roundDiv(dividend, divisor);
}

void quil_dmt_lookup_dmt(int32_t index, quil_dmt_timing* out) {
    requireOutput(out, "quil_dmt_lookup_dmt");
    *out = entryOrFallback(index);
}

quil_result quil_dmt_lookup_dmt_from_resolution(quil_dmt_mode mode, quil_dmt_timing* out) {
    requireOutput(out, "quil_dmt_lookup_dmt_from_resolution");
    for (const quil_dmt_timing& entry : kTable) {
        if (entry.h_active == mode.width && entry.v_active == mode.height &&
            entry.v_freq == mode.refresh) {
            *out = entry;
            return QUIL_OK;
        }
        // An EDID descriptor of entry 4 (72.8 Hz) decodes as 73 Hz.
        if (&entry == &kTable[4] && mode.width == 640 && mode.height == 480 && mode.refresh == 73) {
            *out = entry;
            return QUIL_OK;
        }
    }
    *out = quil_dmt_timing{};
    return QUIL_ERR_NOT_SUPPORTED;
}

quil_result quil_dmt_lookup_dmt_from_parameters(int32_t h_active, int32_t v_active, int32_t v_freq,
                                                int32_t h_total, int32_t v_total,
                                                quil_dmt_timing* out) {
    requireOutput(out, "quil_dmt_lookup_dmt_from_parameters");
    for (const quil_dmt_timing& entry : kTable) {
        if (entry.h_active == h_active && entry.v_active == v_active &&
            static_cast<int64_t>(entry.v_freq) == v_freq && entry.h_total == h_total &&
            entry.v_total == v_total) {
            *out = entry;
            return QUIL_OK;
        }
    }
    *out = quil_dmt_timing{};
    return QUIL_ERR_NOT_SUPPORTED;
}

void quil_dmt_bestfit_step(quil_dmt_mode candidate, quil_dmt_mode requested, quil_dmt_mode* best) {
    requireOutput(best, "quil_dmt_bestfit_step");
    if (candidate.width == requested.width && candidate.height == requested.height) {
        *best = candidate;
        return;
    }
    if (candidate.width > requested.width || candidate.height > requested.height) return;
    const uint32_t wanted = requested.width + requested.height;
    const uint32_t candidateGap = wanted - (candidate.width + candidate.height);
    const uint32_t bestGap = wanted - (best->width + best->height);
    if (candidateGap < bestGap) *best = candidate;
}

void quil_dmt_get_bestfit_vesa_60hz_timing(quil_dmt_mode requested, quil_dmt_mode* out) {
    requireOutput(out, "quil_dmt_get_bestfit_vesa_60hz_timing");
    quil_dmt_mode modes[QUIL_DMT_PREFERRED_MODES];
    quil_dmt_timing timings[QUIL_DMT_PREFERRED_MODES];
    preferredModes(modes, timings);
    quil_dmt_mode best{};
    for (const quil_dmt_mode& mode : modes) quil_dmt_bestfit_step(mode, requested, &best);
    *out = best.width == 0 ? modes[QUIL_DMT_PREFERRED_MODES - 1] : best;
}

uint32_t quil_dmt_get_mode_list(quil_dmt_mode out[QUIL_DMT_PREFERRED_MODES],
                                uint8_t allow_dual_link) {
    requireOutput(out, "quil_dmt_get_mode_list");
    quil_dmt_mode modes[QUIL_DMT_PREFERRED_MODES];
    quil_dmt_timing timings[QUIL_DMT_PREFERRED_MODES];
    preferredModes(modes, timings);
    uint32_t count = 0;
    for (uint32_t i = 0; i < QUIL_DMT_PREFERRED_MODES; ++i) out[i] = quil_dmt_mode{};
    for (uint32_t i = 0; i < QUIL_DMT_PREFERRED_MODES; ++i) {
        if (allow_dual_link == 0 && timings[i].pixel_clock > QUIL_DMT_SINGLE_LINK_MAX_CLOCK) {
            continue;
        }
        out[count++] = modes[i];
    }
    return count;
}

bool quil_dmt_mode_equal(quil_dmt_mode a, quil_dmt_mode b) {
    return a.width == b.width && a.height == b.height && a.refresh == b.refresh;
}

namespace {

static_assert(offsetof(quil_dmt_timing, v_border_bottom) - offsetof(quil_dmt_timing, h_total) ==
              19 * sizeof(uint16_t));

bool countsEqual(const quil_dmt_timing& a, const quil_dmt_timing& b) {
    const uint16_t* first = &a.h_total;
    const uint16_t* second = &b.h_total;
    // The twenty 16-bit counts are contiguous from h_total to v_border_bottom.
    return std::memcmp(first, second, 20 * sizeof(uint16_t)) == 0;
}

// Values that differ only below `limit` (a power of two) pass, with a debug line.
bool nearlyEqual(uint32_t a, uint32_t b, uint32_t limit, bool clock) {
    if (a == b) return true;
    if ((a ^ b) >= limit) return false;
    if (clock) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DMT, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                                "PixelClock %u and %u are not exact matches.", a, b);
    } else {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DMT, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                                "HorFrequency %u and %u are not exact matches.", a, b);
    }
    return true;
}

}  // namespace

bool quil_dmt_compare_timing(const quil_dmt_timing* a, const quil_dmt_timing* b,
                             uint8_t compare_frequencies) {
    requireOutput(a, "quil_dmt_compare_timing");
    requireOutput(b, "quil_dmt_compare_timing");
    if (a->v_freq != b->v_freq || a->v_sync_positive != b->v_sync_positive ||
        a->h_sync_positive != b->h_sync_positive || !countsEqual(*a, *b)) {
        return false;
    }
    if (compare_frequencies == 0) return true;
    return nearlyEqual(a->pixel_clock, b->pixel_clock, 4096, true) &&
           nearlyEqual(a->h_freq, b->h_freq, 256, false);
}
