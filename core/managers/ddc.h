// Local display access: the EDID of local display 0 to 3 (read from its monitor, or an EDID
// the application supplied instead), where the attached displays sit on the desktop, and
// the resolution of the primary display. The platform's local-displays interface answers.
#pragma once

#include <cstdint>

#include "core/runtime/quil_result.h"

enum : uint32_t {
    QUIL_DDC_PORTS = 4,
    QUIL_DDC_EDID_SIZE = 256,
};

// 0 and the override when the port has one; else quil_ddc_get_edid_internal. A port above
// 3 is an invariant break.
QUIL_NODISCARD quil_result quil_ddc_get_edid(uint8_t port, uint8_t out[QUIL_DDC_EDID_SIZE]);
// Stores 256 bytes the application supplied for the port; they stay for the process's life.
void quil_ddc_override_edid(uint8_t port, const uint8_t edid[QUIL_DDC_EDID_SIZE]);
uint8_t quil_ddc_get_override_mask();
// Forgets every override; for tests.
void quil_ddc_reset_overrides();

// The EDID of the monitor of local display `port`, counting the attached displays' first
// usable monitors in order: 0; -500 when it could not be read or is not valid; -512 when its
// checksum is wrong (the EDID is in `out` all the same). When the displays run out, the last
// monitor's result and EDID; -500 and zeros when no monitor could be tried. Bytes 128 to 255
// are zero.
QUIL_NODISCARD quil_result quil_ddc_get_edid_internal(uint8_t port,
                                                      uint8_t out[QUIL_DDC_EDID_SIZE]);
// Reads the first `size` bytes of a monitor's stored EDID into `out`: 0 (also when the
// monitor has no EDID: `out` then stays as it was), or -500.
QUIL_NODISCARD quil_result quil_ddc_read_monitor_edid(const char* monitor, uint8_t* out,
                                                      uint32_t size);
// Up to four attached displays in order: present flag and desktop position.
void quil_ddc_get_display_positions(uint8_t present[QUIL_DDC_PORTS], int32_t x[QUIL_DDC_PORTS],
                                    int32_t y[QUIL_DDC_PORTS]);
// 0, or -500 when the primary display cannot take that size.
QUIL_NODISCARD quil_result quil_ddc_set_primary_resolution(int32_t width, int32_t height);
