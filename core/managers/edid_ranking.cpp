// EDID library: ranking the timings an EDID lists (highest within a clock, best fit, mode
// check, dual-link questions).
#include <cstring>

#include "core/managers/edid.h"
#include "core/managers/edid_internal.h"
#include "core/runtime/event_log.h"

using namespace quil_edid_detail;

namespace {

// Ranking of table timings: a larger area wins, an equal area wins at 60 Hz.
void offerRanked(const quil_dmt_timing& candidate, quil_dmt_timing& best, bool& found) {
    const bool larger = area(candidate) > area(best);
    const bool tie60 = area(candidate) == area(best) && candidate.v_freq == 60;
    if (!found || larger || tie60) {
        best = candidate;
        found = true;
    }
}

// The table entry of `mode` when it exists and fits within `max_clock`.
bool tableTimingWithin(quil_dmt_mode mode, uint32_t max_clock, quil_dmt_timing& out) {
    return quil_dmt_lookup_dmt_from_resolution(mode, &out) == QUIL_OK &&
           out.pixel_clock <= max_clock;
}

// Offers `candidate` to the largest-timing search: only a strictly larger area replaces.
void offerLarger(const quil_dmt_timing& candidate, uint32_t& best_area, quil_dmt_timing& result) {
    if (candidate.pixel_clock != 0 && area(candidate) > best_area) {
        best_area = area(candidate);
        result = candidate;
    }
}

bool refreshMatches(uint32_t refresh, quil_dmt_mode requested) {
    return requested.refresh == 0 || refresh == requested.refresh;
}

void lastMonitorName(const uint8_t* edid, char (&name)[QUIL_EDID_TEXT_SIZE + 1]) {
    name[0] = '\0';
    quil_edid_get_monitor_name(edid, name);
}

}  // namespace

void quil_edid_get_highest_established_timing(const uint8_t* edid, uint32_t max_clock,
                                              quil_dmt_timing* out) {
    requirePointer(edid, "get_highest_established_timing");
    requirePointer(out, "get_highest_established_timing");
    quil_dmt_timing best{};
    bool found = false;
    for (uint32_t byte = kEstablished; byte <= kEstablished + 1; ++byte) {
        for (uint32_t bit = 0; bit < 8; ++bit) {
            quil_dmt_timing t{};
            if ((edid[byte] >> bit & 1) == 0) continue;
            if (!tableTimingWithin(establishedMode(byte, bit), max_clock, t)) continue;
            offerRanked(t, best, found);
        }
    }
    quil_dmt_timing t{};
    if ((edid[kEstablished + 2] & 0x80) != 0 &&
        tableTimingWithin(establishedMode(kEstablished + 2, 7), max_clock, t) &&
        (!found || area(t) > area(best))) {
        best = t;
    }
    *out = best;
}

void quil_edid_get_highest_standard_timing(const uint8_t* edid, uint32_t max_clock,
                                           quil_dmt_timing* out) {
    requirePointer(edid, "get_highest_standard_timing");
    requirePointer(out, "get_highest_standard_timing");
    quil_dmt_timing best{};
    bool found = false;
    for (uint32_t slot = 0; slot < kStandardSlots; ++slot) {
        const uint8_t* code = edid + kStandardTimings + 2 * slot;
        quil_dmt_timing t{};
        if (!standardSlotUsed(code)) continue;
        if (!tableTimingWithin(standardMode(code[0], code[1]), max_clock, t)) continue;
        offerRanked(t, best, found);
    }
    *out = best;
}

void quil_edid_get_highest_detailed_timing(const uint8_t* edid, uint32_t max_clock,
                                           quil_dmt_timing* out) {
    requirePointer(edid, "quil_edid_get_highest_detailed_timing");
    requirePointer(out, "quil_edid_get_highest_detailed_timing");
    quil_dmt_timing best{};
    bool found = false;
    for (uint32_t i = 1; i < 4; ++i) {
        const uint8_t* d = edid + kDescriptorOffsets[i];
        quil_dmt_timing t{};
        if (!hasPixelClock(d) || quil_edid_get_dmt_from_desc(d, &t) != QUIL_OK) continue;
        if (t.pixel_clock > max_clock) continue;
        offerRanked(t, best, found);
    }
    *out = best;
}

void quil_edid_get_max_timing(const uint8_t* edid, uint32_t max_clock, quil_dmt_timing* out) {
    requirePointer(edid, "quil_edid_get_max_timing");
    requirePointer(out, "quil_edid_get_max_timing");
    quil_dmt_timing native{};
    quil_edid_get_native_timing(edid, &native);
    uint32_t best_area = native.pixel_clock > max_clock ? 0 : area(native);
    quil_dmt_timing result = native;
    quil_dmt_timing t{};
    quil_edid_get_highest_established_timing(edid, max_clock, &t);
    offerLarger(t, best_area, result);
    quil_edid_get_highest_standard_timing(edid, max_clock, &t);
    offerLarger(t, best_area, result);
    quil_edid_get_highest_detailed_timing(edid, max_clock, &t);
    offerLarger(t, best_area, result);
    *out = result;
}

bool quil_edid_native_needs_dual_link(const uint8_t* edid) {
    requirePointer(edid, "quil_edid_native_needs_dual_link");
    quil_dmt_timing timing{};
    quil_edid_get_max_timing(edid, QUIL_DMT_DUAL_LINK_MAX_CLOCK, &timing);
    return timing.pixel_clock > QUIL_DMT_SINGLE_LINK_MAX_CLOCK;
}

bool quil_edid_is_dual_link_only(const uint8_t* edid) {
    requirePointer(edid, "quil_edid_is_dual_link_only");
    bool only = edid[35] == 0 && edid[36] == 0 && edid[37] == 0;
    for (uint32_t slot = 0; slot < kStandardSlots && only; ++slot) {
        const uint8_t* code = edid + kStandardTimings + 2 * slot;
        if (!standardSlotUsed(code)) continue;
        const quil_dmt_mode mode = standardMode(code[0], code[1]);
        quil_dmt_timing t{};
        const uint64_t clock = quil_dmt_lookup_dmt_from_resolution(mode, &t) == QUIL_OK
                                   ? t.pixel_clock
                                   : static_cast<uint64_t>(mode.refresh) * mode.width * mode.height;
        if (clock < QUIL_DMT_SINGLE_LINK_MAX_CLOCK) only = false;
    }
    for (uint32_t offset : kDescriptorOffsets) {
        const uint8_t* d = edid + offset;
        const uint32_t clock = (static_cast<uint32_t>(d[0]) | d[1] << 8) * 10000u;
        if (clock != 0 && clock < QUIL_DMT_SINGLE_LINK_MAX_CLOCK) only = false;
    }
    return only;
}

void quil_edid_get_bestfit(const uint8_t* edid, quil_dmt_mode requested, quil_dmt_mode* out) {
    requirePointer(edid, "quil_edid_get_bestfit");
    requirePointer(out, "quil_edid_get_bestfit");
    char name[QUIL_EDID_TEXT_SIZE + 1];
    lastMonitorName(edid, name);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                            "Finding bestfit on display %s", name);
    quil_dmt_mode best{};
    const auto offer = [&](quil_dmt_mode candidate) {
        if (refreshMatches(candidate.refresh, requested)) {
            quil_dmt_bestfit_step(candidate, requested, &best);
        }
    };
    quil_dmt_timing t{};
    for (uint32_t byte = kEstablished; byte <= kEstablished + 2; ++byte) {
        for (uint32_t bit = byte == kEstablished + 2 ? 7 : 0; bit < 8; ++bit) {
            if ((edid[byte] >> bit & 1) == 0) continue;
            const quil_dmt_mode mode = establishedMode(byte, bit);
            if (quil_dmt_lookup_dmt_from_resolution(mode, &t) == QUIL_OK) offer(mode);
        }
    }
    for (uint32_t slot = 0; slot < kStandardSlots; ++slot) {
        const uint8_t* code = edid + kStandardTimings + 2 * slot;
        if (!standardSlotUsed(code)) continue;
        const quil_dmt_mode mode = standardMode(code[0], code[1]);
        if (quil_dmt_lookup_dmt_from_resolution(mode, &t) == QUIL_OK) offer(mode);
    }
    for (uint32_t i = 1; i < 4; ++i) {
        const uint8_t* d = edid + kDescriptorOffsets[i];
        if (!hasPixelClock(d) || quil_edid_get_dmt_from_desc(d, &t) != QUIL_OK) continue;
        mQUIL_EVENT_LOG_MESSAGE(
            QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
            "Evaluating detailed timing %dx%d@%dHz (wanted %dx%d@%dHz)", t.h_active, t.v_active,
            static_cast<int>(t.v_freq), static_cast<int>(requested.width),
            static_cast<int>(requested.height), static_cast<int>(requested.refresh));
        offer(modeOf(t));
    }
    quil_edid_get_native_timing(edid, &t);
    if (refreshMatches(t.v_freq, requested)) {
        quil_dmt_bestfit_step(modeOf(t), requested, &best);
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                "Native resolution found as %dx%d.", t.h_active, t.v_active);
    }
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                            "Bestfit found as %dx%d (wanted %dx%d)", static_cast<int>(best.width),
                            static_cast<int>(best.height), static_cast<int>(requested.width),
                            static_cast<int>(requested.height));
    *out = best;
}

namespace {

bool establishedListed(const uint8_t* edid, quil_dmt_mode mode) {
    for (uint32_t byte = kEstablished; byte <= kEstablished + 2; ++byte) {
        for (uint32_t bit = byte == kEstablished + 2 ? 7 : 0; bit < 8; ++bit) {
            if ((edid[byte] >> bit & 1) != 0 &&
                quil_dmt_mode_equal(establishedMode(byte, bit), mode)) {
                return true;
            }
        }
    }
    return false;
}

bool codesListMode(const uint8_t* codes, uint32_t count, quil_dmt_mode mode) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* code = codes + 2 * i;
        if (standardSlotUsed(code) && quil_dmt_mode_equal(standardMode(code[0], code[1]), mode)) {
            return true;
        }
    }
    return false;
}

bool standardListed(const uint8_t* edid, quil_dmt_mode mode) {
    if (codesListMode(edid + kStandardTimings, kStandardSlots, mode)) return true;
    for (uint32_t i = 1; i < 4; ++i) {
        const uint8_t* d = edid + kDescriptorOffsets[i];
        if (isDisplayDescriptor(d) && d[3] == 0xFA && d[4] == 0 && codesListMode(d + 5, 6, mode)) {
            return true;
        }
    }
    return false;
}

void logIgnoredDescriptor(const uint8_t* d) {
    const char* text = nullptr;
    if (d[3] == 0xFD && d[4] == 0) {
        text =
            "Range Limits Descriptor found in EDID 18-byte Detailed Descriptors (currently "
            "ignored).";
    } else if (d[3] == 0xFE && d[4] == 0) {
        text =
            "Alphanumeric String Descriptor found in EDID 18-byte Detailed Descriptors "
            "(currently ignored).";
    } else if (d[3] == 0xFB) {
        text =
            "Color Point Descriptor found in EDID 18-byte Detailed Descriptors (currently "
            "ignored).";
    }
    if (text != nullptr) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s", text);
    }
}

bool detailedListed(const uint8_t* edid, quil_dmt_mode mode) {
    for (uint32_t i = 1; i < 4; ++i) {
        const uint8_t* d = edid + kDescriptorOffsets[i];
        quil_dmt_timing t{};
        if (hasPixelClock(d)) {
            if (quil_edid_get_dmt_from_desc(d, &t) == QUIL_OK &&
                quil_dmt_mode_equal(modeOf(t), mode)) {
                return true;
            }
        } else if (isDisplayDescriptor(d)) {
            logIgnoredDescriptor(d);
        }
    }
    return false;
}

}  // namespace

bool quil_edid_supports_mode(const uint8_t* edid, quil_dmt_mode mode) {
    requirePointer(edid, "quil_edid_supports_mode");
    quil_dmt_mode native{};
    quil_edid_get_native_resolution_from_edid(edid, &native);
    return quil_dmt_mode_equal(native, mode) || establishedListed(edid, mode) ||
           standardListed(edid, mode) || detailedListed(edid, mode);
}
