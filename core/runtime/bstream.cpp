#include "core/runtime/bstream.h"

#include <cstring>

#include "core/runtime/event_log.h"

namespace {

void requireStream(const quil_bstream* stream, const char* function, int line) {
    if (stream == nullptr || stream->buffer == nullptr) {
        quil_assert(0, function, line);
    }
}

// True when count bytes lie between curpos and the end; never overflows.
bool fits(const quil_bstream* stream, uint32_t count) {
    return stream->curpos <= stream->length && count <= stream->length - stream->curpos;
}

template <typename T>
T readWord(quil_bstream* stream, const char* function, int line) {
    requireStream(stream, function, line);
    T value = 0;
    if (fits(stream, sizeof(T))) {
        std::memcpy(&value, stream->buffer + stream->curpos, sizeof(T));
        stream->curpos += sizeof(T);
    }
    return value;
}

void writeBytes(quil_bstream* stream, uint32_t count, const void* source, int line) {
    // Every write reports under one name: the buffer was sized by the caller for the message.
    requireStream(stream, "quil_bstream_putraw", line);
    if (!fits(stream, count)) {
        quil_assert(0, "quil_bstream_putraw", line);
    }
    std::memcpy(stream->buffer + stream->curpos, source, count);
    stream->curpos += count;
}

}  // namespace

void quil_bstream_init(quil_bstream* stream, void* buffer, uint32_t length) {
    if (stream == nullptr || buffer == nullptr || length == 0) {
        quil_assert(0, "quil_bstream_init", __LINE__);
    }
    stream->buffer = static_cast<uint8_t*>(buffer);
    stream->length = length;
    stream->curpos = 0;
}

uint32_t quil_bstream_get_curpos(const quil_bstream* stream) {
    requireStream(stream, "quil_bstream_get_curpos", __LINE__);
    return stream->curpos;
}

void quil_bstream_set_curpos(quil_bstream* stream, uint32_t position) {
    requireStream(stream, "quil_bstream_set_curpos", __LINE__);
    if (position <= stream->length) {
        stream->curpos = position;
    }
}

uint32_t quil_bstream_get_num_left(const quil_bstream* stream) {
    requireStream(stream, "quil_bstream_get_num_left", __LINE__);
    return stream->curpos < stream->length ? stream->length - stream->curpos : 0;
}

uint8_t quil_bstream_getraw_u8(quil_bstream* stream) {
    return readWord<uint8_t>(stream, "quil_bstream_getraw_u8", __LINE__);
}

uint16_t quil_bstream_getraw_u16(quil_bstream* stream) {
    return readWord<uint16_t>(stream, "quil_bstream_getraw_u16", __LINE__);
}

uint32_t quil_bstream_getraw_u32(quil_bstream* stream) {
    return readWord<uint32_t>(stream, "quil_bstream_getraw_u32", __LINE__);
}

bool quil_bstream_getraw(quil_bstream* stream, uint32_t count, void* dest) {
    requireStream(stream, "quil_bstream_getraw", __LINE__);
    if (count == 0 || dest == nullptr) {
        quil_assert(0, "quil_bstream_getraw", __LINE__);
    }
    if (!fits(stream, count)) {
        std::memset(dest, 0, count);
        return false;
    }
    std::memcpy(dest, stream->buffer + stream->curpos, count);
    stream->curpos += count;
    return true;
}

void quil_bstream_putraw_u8(quil_bstream* stream, uint8_t value) {
    writeBytes(stream, sizeof value, &value, __LINE__);
}

void quil_bstream_putraw_u16(quil_bstream* stream, uint16_t value) {
    writeBytes(stream, sizeof value, &value, __LINE__);
}

void quil_bstream_putraw_u32(quil_bstream* stream, uint32_t value) {
    writeBytes(stream, sizeof value, &value, __LINE__);
}

void quil_bstream_putraw(quil_bstream* stream, uint32_t count, const void* source) {
    if (count == 0 || source == nullptr) {
        quil_assert(0, "quil_bstream_putraw", __LINE__);
    }
    writeBytes(stream, count, source, __LINE__);
}
