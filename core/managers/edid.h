// The EDID library: reads, ranks and rewrites the EDIDs the client reports for its displays.
// It works in place on a caller-owned buffer: a 128-byte base block, or 256 bytes whose
// second half is one extension block. It keeps no state; any thread may call it on its own
// buffer. Timings are those of the timing table (dmt.h), the reference for every check.
// A null buffer or output is an invariant break (quil_assert). Edits recompute the base
// block's checksum (byte 127) unless their comment says "no checksum of its own".
#pragma once

#include <cstdint>

#include "core/managers/dmt.h"
#include "core/runtime/quil_result.h"

enum : uint32_t {
    QUIL_EDID_BLOCK_SIZE = 128,
    QUIL_EDID_BUFFER_SIZE = 256,  // base block and one extension
    QUIL_EDID_DESCRIPTOR_SIZE = 18,
    QUIL_EDID_DESCRIPTOR_1 = 54,  // the native (preferred) timing
    QUIL_EDID_DESCRIPTOR_2 = 72,
    QUIL_EDID_DESCRIPTOR_3 = 90,
    QUIL_EDID_DESCRIPTOR_4 = 108,
    QUIL_EDID_TEXT_SIZE = 13,
};

enum : int32_t {
    QUIL_ERR_EDID_CHECKSUM = -512,  // a block that does not sum to 0
};

// ---- queries ------------------------------------------------------------------------------
bool quil_edid_is_valid(const uint8_t* edid);       // byte 1 is not 0
bool quil_edid_has_extension(const uint8_t* edid);  // byte 126 is not 0
bool quil_edid_is_digital(const uint8_t* edid);     // bit 7 of byte 20
// The monitor name of the built-in default EDIDs (bytes 113 to 122).
bool quil_edid_is_default(const uint8_t* edid);
// 0 when the block sums to 0 and it is a base block (byte 1 = 0xFF) or `extension` is set;
// otherwise -512 and a log line.
QUIL_NODISCARD quil_result quil_edid_check_checksum(const uint8_t* block, uint8_t extension);

// Decodes an 18-byte detailed timing descriptor. A zero pixel clock yields timing entry 15
// (1024x768 at 60 Hz), a log line and -500.
QUIL_NODISCARD quil_result quil_edid_get_dmt_from_desc(const uint8_t* descriptor,
                                                       quil_dmt_timing* out);
// Descriptor 1; a descriptor without a pixel clock gives 1024x768 at 60 Hz and a dump.
void quil_edid_get_native_timing(const uint8_t* edid, quil_dmt_timing* out);
void quil_edid_get_native_resolution_from_edid(const uint8_t* edid, quil_dmt_mode* out);
bool quil_edid_supports_mode(const uint8_t* edid, quil_dmt_mode mode);
// The listed mode that fits `requested` best (refresh 0: any refresh); (0, 0, 0) when none.
void quil_edid_get_bestfit(const uint8_t* edid, quil_dmt_mode requested, quil_dmt_mode* out);
// The native timing, or a listed timing with a larger area within `max_clock`.
void quil_edid_get_max_timing(const uint8_t* edid, uint32_t max_clock, quil_dmt_timing* out);
bool quil_edid_native_needs_dual_link(const uint8_t* edid);
bool quil_edid_is_dual_link_only(const uint8_t* edid);
// The largest timing of one kind within `max_clock`, or an all-zero record.
void quil_edid_get_highest_established_timing(const uint8_t* edid, uint32_t max_clock,
                                              quil_dmt_timing* out);
void quil_edid_get_highest_standard_timing(const uint8_t* edid, uint32_t max_clock,
                                           quil_dmt_timing* out);
void quil_edid_get_highest_detailed_timing(const uint8_t* edid, uint32_t max_clock,
                                           quil_dmt_timing* out);

// ---- texts --------------------------------------------------------------------------------
void quil_edid_get_monitor_name(const uint8_t* edid, char out[QUIL_EDID_TEXT_SIZE + 1]);
void quil_edid_get_serial_string(const uint8_t* edid, char out[15]);
void quil_edid_get_manufacturer_id(const uint8_t* edid, char out[4]);
void quil_edid_get_product_code(const uint8_t* edid, char out[5]);
void quil_edid_get_manufacture_date(const uint8_t* edid, char out[15]);

// ---- timing descriptors -------------------------------------------------------------------
void quil_edid_create_edid_timing_desc_from_dmt(const quil_dmt_timing* timing,
                                                uint8_t out[QUIL_EDID_DESCRIPTOR_SIZE]);
void quil_edid_create_edid_timing_desc_from_key(int32_t dmt_index,
                                                uint8_t out[QUIL_EDID_DESCRIPTOR_SIZE]);
void quil_edid_set_native_timing_from_dmt(uint8_t* edid, const quil_dmt_timing* timing);
void quil_edid_set_native_timing_from_key(uint8_t* edid, int32_t dmt_index);
// Copies the descriptor to `offset`; an offset that would run past byte 126 is refused
// (-501), else 0.
QUIL_NODISCARD quil_result quil_edid_set_descriptor(uint8_t* edid, const uint8_t* descriptor,
                                                    uint8_t offset);
// Makes `mode` the native timing; a refresh of 0 for a mode the table lacks becomes 60. A mode
// without a timing a descriptor can hold (too wide, too fast) leaves the EDID as it was.
void quil_edid_set_native_resolution(uint8_t* edid, quil_dmt_mode* mode);

// ---- filters and edits --------------------------------------------------------------------
// The bandwidth and compatibility chain on a 256-byte buffer.
void quil_edid_remove_duallink(uint8_t* edid, uint8_t halve_refresh, uint8_t dual_link_allowed);
void quil_edid_reduce_native_timing(uint8_t* edid, uint32_t max_clock);
// Halves the native refresh until the native clock fits one link.
void quil_edid_filter(uint8_t* edid);
void quil_edid_limit_resolution(uint8_t* edid, uint32_t max_width, uint32_t max_height);
void quil_edid_remove_fast_standard_timings(uint8_t* edid, uint32_t max_clock);  // no checksum
void quil_edid_remove_large_standard_timings(uint8_t* edid, uint32_t max_width,
                                             uint32_t max_height);          // no checksum
void quil_edid_remove_fast_descriptors(uint8_t* edid, uint32_t max_clock);  // no checksum
void quil_edid_remove_large_descriptors(uint8_t* edid, uint32_t max_width,
                                        uint32_t max_height);  // no checksum
void quil_edid_strip_cea_extension(uint8_t* edid);             // 256 bytes; no checksum
void quil_edid_force_8bit_colour(uint8_t* edid);               // no checksum
void quil_edid_force_digital(uint8_t* edid);                   // no checksum
void quil_edid_force_rgb444(uint8_t* edid);                    // no checksum
void quil_edid_set_serial_number(uint8_t* edid, uint32_t serial);
void quil_edid_set_unique_serial_number(uint8_t* edid);
void quil_edid_bump_serial(uint8_t* edid);
void quil_edid_update_checksum(uint8_t* edid);
void quil_edid_dump(const uint8_t* edid);

// ---- built-in default EDIDs ---------------------------------------------------------------
void quil_edid_get_default_soft_edid(uint8_t out[QUIL_EDID_BLOCK_SIZE]);
void quil_edid_get_default_dvi_edid(uint8_t out[QUIL_EDID_BLOCK_SIZE]);
void quil_edid_get_default_dp_edid(uint8_t out[QUIL_EDID_BLOCK_SIZE]);
