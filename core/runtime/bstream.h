// Byte stream: a bounds-checked cursor over a caller's buffer.
//
// Reads never pass the end: a fixed-width read that does not fit returns 0, a counted read
// that does not fit fills its destination with zeros; neither moves the cursor. A write that
// does not fit is a programming error of the caller and stops the process.
#pragma once

#include <cstdint>

struct quil_bstream {
    uint8_t* buffer;
    uint32_t length;  // usable bytes in buffer
    uint32_t curpos;  // next byte to read or write, 0..length
};

void quil_bstream_init(quil_bstream* stream, void* buffer, uint32_t length);
uint32_t quil_bstream_get_curpos(const quil_bstream* stream);
// Ignored when position is past the end.
void quil_bstream_set_curpos(quil_bstream* stream, uint32_t position);
uint32_t quil_bstream_get_num_left(const quil_bstream* stream);

// Machine byte order (little-endian on every platform we build for).
uint8_t quil_bstream_getraw_u8(quil_bstream* stream);
uint16_t quil_bstream_getraw_u16(quil_bstream* stream);
uint32_t quil_bstream_getraw_u32(quil_bstream* stream);
// Returns false (and zero-fills dest) when fewer than count bytes are left.
bool quil_bstream_getraw(quil_bstream* stream, uint32_t count, void* dest);

void quil_bstream_putraw_u8(quil_bstream* stream, uint8_t value);
void quil_bstream_putraw_u16(quil_bstream* stream, uint16_t value);
void quil_bstream_putraw_u32(quil_bstream* stream, uint32_t value);
void quil_bstream_putraw(quil_bstream* stream, uint32_t count, const void* source);
