// TLV records on a byte stream: 32-bit type, 32-bit length (both big-endian), the value and
// zero padding up to the next multiple of 4 bytes.
//
// A decoder reads a header with quil_tlv_get_tl, picks the value reader that fits the length,
// or skips the record by moving the stream to the next position.
#pragma once

#include <cstdint>

#include "core/runtime/bstream.h"
#include "core/runtime/quil_result.h"

// The type of a record named by four characters, the first in the most significant byte.
constexpr uint32_t quil_tlv_fourcc(char a, char b, char c, char d) {
    return (uint32_t{static_cast<uint8_t>(a)} << 24) | (uint32_t{static_cast<uint8_t>(b)} << 16) |
           (uint32_t{static_cast<uint8_t>(c)} << 8) | uint32_t{static_cast<uint8_t>(d)};
}

// Bytes of zero padding after a value of the given length.
constexpr uint32_t quil_tlv_padding(uint32_t length) {
    return (4u - (length & 3u)) & 3u;
}

// Reads the 8-byte header. Returns 0 when the header and the value lie within the stream;
// next is then the position after the record's padding (or the end of the stream when a last
// record's padding is cut off). Returns -500 for a short header or a length that passes the
// end; next is then the stream's length, so a record walk always ends.
QUIL_NODISCARD quil_result quil_tlv_get_tl(quil_bstream* stream, uint32_t* type, uint32_t* length,
                                           uint32_t* next);

// Value readers: read the value and skip its padding. A value that does not fit reads as zeros
// and gives -500.
QUIL_NODISCARD quil_result quil_tlv_get_vraw(quil_bstream* stream, uint32_t count, void* dest);
QUIL_NODISCARD quil_result quil_tlv_get_vraw_u8(quil_bstream* stream, uint8_t* value);
QUIL_NODISCARD quil_result quil_tlv_get_vraw_u16(quil_bstream* stream, uint16_t* value);
QUIL_NODISCARD quil_result quil_tlv_get_vraw_u32(quil_bstream* stream, uint32_t* value);

// Writers: a record that does not fit stops the process (the caller sizes the buffer).
void quil_tlv_set_tlvraw(quil_bstream* stream, uint32_t type, uint32_t count, const void* source);
void quil_tlv_set_tlvraw_u8(quil_bstream* stream, uint32_t type, uint8_t value);
void quil_tlv_set_tlvraw_u16(quil_bstream* stream, uint32_t type, uint16_t value);
void quil_tlv_set_tlvraw_u32(quil_bstream* stream, uint32_t type, uint32_t value);

// Logs the type as its four characters (category TLV, level 3).
void quil_tlv_log_fourcc(uint32_t type);
