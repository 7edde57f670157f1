// Helpers shared by the EDID library's source files.
#pragma once

#include <cstdint>

#include "core/managers/dmt.h"
#include "core/managers/edid.h"

namespace quil_edid_detail {

constexpr uint32_t kDescriptorOffsets[4] = {QUIL_EDID_DESCRIPTOR_1, QUIL_EDID_DESCRIPTOR_2,
                                            QUIL_EDID_DESCRIPTOR_3, QUIL_EDID_DESCRIPTOR_4};
constexpr uint32_t kStandardTimings = 38;  // eight 2-byte codes
constexpr uint32_t kStandardSlots = 8;
constexpr uint32_t kEstablished = 35;  // bytes 35, 36, 37

// The mode behind established bit `bit` (0..7) of byte 35 or 36, or byte 37 bit 7.
quil_dmt_mode establishedMode(uint32_t byte_offset, uint32_t bit);

// The mode of a standard timing code, 16:9 and 5:4 heights rounded down.
quil_dmt_mode standardMode(uint8_t a, uint8_t b);
bool standardSlotUsed(const uint8_t* code);

// Bytes 0 and 1 hold a pixel clock.
bool hasPixelClock(const uint8_t* descriptor);
// Bytes 0, 1 and 2 are zero: a display descriptor.
bool isDisplayDescriptor(const uint8_t* descriptor);
// The descriptor's 13 text bytes up to the first 0x0A, into `out` (14 bytes, terminated).
void descriptorText(const uint8_t* descriptor, char* out);
// Zeroes the descriptor and marks it removed (byte 4 = 0x10).
void removeDescriptor(uint8_t* descriptor);

uint32_t area(const quil_dmt_timing& t);
quil_dmt_mode modeOf(const quil_dmt_timing& t);

// Encodes `t` into the 18 bytes; with `keep_image_size` bytes 12 to 14 stay as they are.
void encodeDescriptor(const quil_dmt_timing& t, uint8_t* descriptor, bool keep_image_size);

void requirePointer(const void* pointer, const char* function);

}  // namespace quil_edid_detail
