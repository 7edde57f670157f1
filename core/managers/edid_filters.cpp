// EDID library: the filters and edits applied before an EDID leaves the client (bandwidth,
// removal of timings the session cannot carry, colour and input forcing, serial numbers).
#include <openssl/rand.h>

#include <cstring>

#include "core/managers/edid.h"
#include "core/managers/edid_internal.h"
#include "core/runtime/event_log.h"

using namespace quil_edid_detail;

namespace {

void emptyStandardSlot(uint8_t* code) {
    code[0] = 0x01;
    code[1] = 0x01;
}

// Rewrites descriptor 1 from `t`, keeping its image size.
void rewriteNative(uint8_t* edid, const quil_dmt_timing& t) {
    encodeDescriptor(t, edid + QUIL_EDID_DESCRIPTOR_1, true);
}

// Colour depth named by bits 6-4 of byte 20; 6 for the values that name none.
int colourDepthBits(uint8_t input) {
    switch ((input >> 4) & 7) {
        case 3:
            return 10;
        case 4:
            return 12;
        case 5:
            return 14;
        case 6:
            return 16;
        default:
            return 6;
    }
}

}  // namespace

void quil_edid_remove_fast_standard_timings(uint8_t* edid, uint32_t max_clock) {
    requirePointer(edid, "quil_edid_remove_fast_standard_timings");
    for (uint32_t slot = 0; slot < kStandardSlots; ++slot) {
        uint8_t* code = edid + kStandardTimings + 2 * slot;
        if (!standardSlotUsed(code)) continue;
        quil_dmt_timing t{};
        if (quil_dmt_lookup_dmt_from_resolution(standardMode(code[0], code[1]), &t) != QUIL_OK ||
            t.pixel_clock > max_clock) {
            emptyStandardSlot(code);
        }
    }
}

void quil_edid_remove_large_standard_timings(uint8_t* edid, uint32_t max_width,
                                             uint32_t max_height) {
    requirePointer(edid, "quil_edid_remove_large_standard_timings");
    for (uint32_t slot = 0; slot < kStandardSlots; ++slot) {
        uint8_t* code = edid + kStandardTimings + 2 * slot;
        if (!standardSlotUsed(code)) continue;
        const quil_dmt_mode mode = standardMode(code[0], code[1]);
        quil_dmt_timing t{};
        if (quil_dmt_lookup_dmt_from_resolution(mode, &t) != QUIL_OK || mode.width > max_width ||
            mode.height > max_height) {
            emptyStandardSlot(code);
        }
    }
}

void quil_edid_remove_fast_descriptors(uint8_t* edid, uint32_t max_clock) {
    requirePointer(edid, "quil_edid_remove_fast_descriptors");
    for (uint32_t i = 1; i < 4; ++i) {
        uint8_t* d = edid + kDescriptorOffsets[i];
        const uint32_t clock = (static_cast<uint32_t>(d[0]) | d[1] << 8) * 10000u;
        if (clock != 0 && clock > max_clock) removeDescriptor(d);
    }
}

void quil_edid_remove_large_descriptors(uint8_t* edid, uint32_t max_width, uint32_t max_height) {
    requirePointer(edid, "quil_edid_remove_large_descriptors");
    for (uint32_t i = 1; i < 4; ++i) {
        uint8_t* d = edid + kDescriptorOffsets[i];
        quil_dmt_timing t{};
        if (!hasPixelClock(d) || quil_edid_get_dmt_from_desc(d, &t) != QUIL_OK) continue;
        if (t.h_active > max_width || t.v_active > max_height) removeDescriptor(d);
    }
}

void quil_edid_limit_resolution(uint8_t* edid, uint32_t max_width, uint32_t max_height) {
    requirePointer(edid, "quil_edid_limit_resolution");
    quil_edid_remove_large_standard_timings(edid, max_width, max_height);
    quil_edid_remove_large_descriptors(edid, max_width, max_height);
    quil_edid_update_checksum(edid);
}

void quil_edid_reduce_native_timing(uint8_t* edid, uint32_t max_clock) {
    requirePointer(edid, "quil_edid_reduce_native_timing");
    quil_dmt_timing native{};
    quil_edid_get_native_timing(edid, &native);
    if (native.pixel_clock < max_clock) return;
    quil_dmt_timing chosen{};
    quil_edid_get_max_timing(edid, max_clock, &chosen);
    if (!quil_dmt_mode_equal(modeOf(chosen), modeOf(native))) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                                "(edid filter): Reduced native timing from %d x %d @ %d Hz to %d "
                                "x %d @ %d Hz.",
                                native.h_active, native.v_active, static_cast<int>(native.v_freq),
                                chosen.h_active, chosen.v_active, static_cast<int>(chosen.v_freq));
    }
    rewriteNative(edid, chosen);
    quil_edid_update_checksum(edid);
}

void quil_edid_filter(uint8_t* edid) {
    requirePointer(edid, "edid_filter");
    quil_dmt_timing native{};
    quil_edid_get_native_timing(edid, &native);
    if (native.pixel_clock <= QUIL_DMT_SINGLE_LINK_MAX_CLOCK) return;
    const uint64_t pixels = static_cast<uint64_t>(native.v_total) * native.h_total;
    uint32_t refresh = native.v_freq;
    uint64_t clock_10khz = 0;
    do {
        refresh /= 2;
        clock_10khz = (pixels * refresh + 5000) / 10000;
    } while (clock_10khz > QUIL_DMT_SINGLE_LINK_MAX_CLOCK / 10000);
    const uint32_t new_clock = static_cast<uint32_t>(clock_10khz) * 10000u;
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                            "(edid_filter): Reduced native pixel clock from %d to %d",
                            static_cast<int>(native.pixel_clock), static_cast<int>(new_clock));
    native.pixel_clock = new_clock;
    rewriteNative(edid, native);
    quil_edid_update_checksum(edid);
}

void quil_edid_strip_cea_extension(uint8_t* edid) {
    requirePointer(edid, "quil_edid_strip_cea_extension");
    if (edid[126] != 1 || edid[128] != 2) return;
    edid[126] = 0;
    std::memset(edid + 128, 0, 127);  // the extension's checksum byte stays
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                            "Stripped CEA extension block.");
}

void quil_edid_force_8bit_colour(uint8_t* edid) {
    requirePointer(edid, "quil_edid_force_8bit_colour");
    if (edid[18] != 1 || edid[19] != 4 || !quil_edid_is_digital(edid)) return;
    if ((edid[20] >> 4) == 0xA) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                "Monitor suppports 8 bits of colour. Leaving alone.");
        return;
    }
    const int old_depth = colourDepthBits(edid[20]);
    edid[20] = static_cast<uint8_t>((edid[20] & 0x8F) | 0x20);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                            "Display supports %i bits of colour. Forced 8 bits of colour.",
                            old_depth);
}

void quil_edid_force_digital(uint8_t* edid) {
    requirePointer(edid, "quil_edid_force_digital");
    if (quil_edid_is_digital(edid)) return;
    edid[20] = 0x80;
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                            "Forced digital display.");
}

void quil_edid_force_rgb444(uint8_t* edid) {
    requirePointer(edid, "quil_edid_force_rgb444");
    if (edid[19] > 3 && quil_edid_is_digital(edid)) edid[24] &= 0xE7;
}

void quil_edid_remove_duallink(uint8_t* edid, uint8_t halve_refresh, uint8_t dual_link_allowed) {
    requirePointer(edid, "quil_edid_remove_duallink");
    quil_edid_reduce_native_timing(edid, QUIL_DMT_DUAL_LINK_MAX_CLOCK);
    quil_edid_remove_fast_descriptors(edid, QUIL_DMT_DUAL_LINK_MAX_CLOCK);
    quil_edid_remove_fast_standard_timings(edid, QUIL_DMT_DUAL_LINK_MAX_CLOCK);
    if (dual_link_allowed == 0) {
        if (halve_refresh != 0) {
            quil_edid_filter(edid);
        } else {
            quil_edid_reduce_native_timing(edid, QUIL_DMT_SINGLE_LINK_MAX_CLOCK);
        }
        quil_edid_remove_fast_descriptors(edid, QUIL_DMT_SINGLE_LINK_MAX_CLOCK);
        quil_edid_remove_fast_standard_timings(edid, QUIL_DMT_SINGLE_LINK_MAX_CLOCK);
    }
    quil_edid_strip_cea_extension(edid);
    quil_edid_force_8bit_colour(edid);
    quil_edid_force_digital(edid);
    if (edid[19] >= 4) quil_edid_force_rgb444(edid);
    quil_edid_update_checksum(edid);
}

void quil_edid_set_serial_number(uint8_t* edid, uint32_t serial) {
    requirePointer(edid, "quil_edid_set_serial_number");
    for (uint32_t i = 0; i < 4; ++i) edid[12 + i] = static_cast<uint8_t>(serial >> (8 * i));
    quil_edid_update_checksum(edid);
}

void quil_edid_set_unique_serial_number(uint8_t* edid) {
    requirePointer(edid, "quil_edid_set_unique_serial_number");
    uint8_t random[2];
    if (RAND_bytes(random, sizeof random) != 1) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_edid_set_unique_serial_number", __LINE__);
    }
    edid[12] = random[0];
    edid[13] = random[1];
    edid[14] = 0;
    edid[15] = 0;
    quil_edid_update_checksum(edid);
}

namespace {

char nextSerialCharacter(uint8_t c) {
    if (c == 'z') return 'a';
    if (c == 'Z') return 'A';
    if (c == '9' || c == ' ') return '0';
    return static_cast<char>(c + 1);
}

// Advances the last character of a serial text; false when the text is empty.
bool bumpSerialText(uint8_t* descriptor) {
    uint8_t* text = descriptor + 5;
    uint32_t end = QUIL_EDID_TEXT_SIZE - 1;  // none of the first 12 is 0x0A: the 13th
    for (uint32_t i = 0; i < QUIL_EDID_TEXT_SIZE; ++i) {
        if (text[i] == 0x0A) {
            end = i;
            break;
        }
    }
    if (end == 0) return false;
    text[end - 1] = static_cast<uint8_t>(nextSerialCharacter(text[end - 1]));
    return true;
}

}  // namespace

void quil_edid_bump_serial(uint8_t* edid) {
    requirePointer(edid, "quil_edid_bump_serial");
    bool last_text_empty = true;
    for (uint32_t offset : kDescriptorOffsets) {
        uint8_t* d = edid + offset;
        if (d[0] == 0 && d[1] == 0 && d[3] == 0xFF) last_text_empty = !bumpSerialText(d);
    }
    if (last_text_empty) edid[12] = static_cast<uint8_t>(edid[12] + 1);
    quil_edid_update_checksum(edid);
}
