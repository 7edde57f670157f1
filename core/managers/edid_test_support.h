// EDIDs for the tests of this folder, built from the default DVI EDID.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/managers/dmt.h"
#include "core/managers/edid.h"

namespace edid_testing {

using EdidBuffer = std::array<uint8_t, QUIL_EDID_BUFFER_SIZE>;

inline EdidBuffer defaultDvi() {
    EdidBuffer edid{};
    quil_edid_get_default_dvi_edid(edid.data());
    return edid;
}

inline EdidBuffer defaultDisplayPort() {
    EdidBuffer edid{};
    quil_edid_get_default_dp_edid(edid.data());
    return edid;
}

inline uint32_t sum(const uint8_t* block) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < QUIL_EDID_BLOCK_SIZE; ++i) total += block[i];
    return total % 256;
}

// A timing built from its CEA-style counts (no borders).
inline quil_dmt_timing timing(uint32_t clock_hz, uint16_t w, uint16_t h, uint16_t h_total,
                              uint16_t h_fp, uint16_t h_sync, uint16_t v_total, uint16_t v_fp,
                              uint16_t v_sync, bool h_positive, bool v_positive) {
    quil_dmt_timing t{};
    t.pixel_clock = clock_hz;
    t.h_active = t.h_active_end = w;
    t.v_active = t.v_active_end = h;
    t.h_total = h_total;
    t.v_total = v_total;
    t.h_blank = static_cast<uint16_t>(h_total - w);
    t.v_blank = static_cast<uint16_t>(v_total - h);
    t.h_front_porch = h_fp;
    t.h_sync_width = h_sync;
    t.v_front_porch = v_fp;
    t.v_sync_width = v_sync;
    t.h_sync_start = static_cast<uint16_t>(w + h_fp);
    t.v_sync_start = static_cast<uint16_t>(h + v_fp);
    t.h_back_porch = static_cast<uint16_t>(t.h_blank - h_fp - h_sync);
    t.v_back_porch = static_cast<uint16_t>(t.v_blank - v_fp - v_sync);
    t.h_freq = quil_dmt_round_div(clock_hz, h_total);
    t.v_freq = quil_dmt_round_div(clock_hz, static_cast<uint64_t>(h_total) * v_total);
    t.h_sync_positive = h_positive;
    t.v_sync_positive = v_positive;
    return t;
}

inline quil_dmt_timing uhd60() {  // 594 MHz
    return timing(594000000, 3840, 2160, 4400, 176, 88, 2250, 8, 10, true, true);
}
inline quil_dmt_timing qhd60() {  // 2560x1440 at 60 Hz, 241.5 MHz
    quil_dmt_timing t{};
    quil_dmt_lookup_dmt(90, &t);
    return t;
}

// 1024x768 at 90 MHz with porches and syncs past 8 (horizontal) and 4 (vertical) bits and
// borders of 4 and 2.
inline quil_dmt_timing widePorchTiming() {
    quil_dmt_timing t =
        timing(90000000, 1024, 768, 1024 + 700, 300, 260, 768 + 100, 40, 33, false, false);
    t.h_border_left = t.h_border_right = 4;
    t.v_border_top = t.v_border_bottom = 2;
    return t;
}

inline void putDescriptor(EdidBuffer& edid, uint32_t offset, const quil_dmt_timing& t) {
    quil_edid_create_edid_timing_desc_from_dmt(&t, edid.data() + offset);
}

// 3840x2160 native, descriptor 3 a 1920x1200 timing at exactly 165 MHz, descriptor 4 the
// native's timing again.
inline EdidBuffer threeTimings() {
    EdidBuffer edid = defaultDisplayPort();
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, uhd60());
    quil_dmt_timing at_limit{};
    quil_dmt_lookup_dmt(72, &at_limit);
    at_limit.pixel_clock = QUIL_DMT_SINGLE_LINK_MAX_CLOCK;
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_3, at_limit);
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_4, uhd60());
    return edid;
}

inline void setStandard(EdidBuffer& edid, uint32_t slot, uint8_t a, uint8_t b) {
    edid[38 + 2 * slot] = a;
    edid[39 + 2 * slot] = b;
}

inline void clearStandard(EdidBuffer& edid) {
    for (uint32_t slot = 0; slot < 8; ++slot) setStandard(edid, slot, 1, 1);
}

inline quil_dmt_mode nativeMode(const EdidBuffer& edid) {
    quil_dmt_mode mode{};
    quil_edid_get_native_resolution_from_edid(edid.data(), &mode);
    return mode;
}

inline std::string modeText(quil_dmt_mode m) {
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
           std::to_string(m.refresh);
}

}  // namespace edid_testing
