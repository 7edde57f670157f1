// What the session description's writers and readers share: a bounded TLV writer that returns
// an error where the description would not fit, a TLV reader that never reads outside the
// bytes it was given, and the media section's writer and reader.
#pragma once

#include <cstdint>

#include "core/runtime/event_log.h"
#include "core/transport/vsdp.h"

#define VSDP_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_VSDP, level, code, __VA_ARGS__)
#define VSDP_TRACE(...) VSDP_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, __VA_ARGS__)
#define VSDP_REJECT(code, ...) VSDP_LOG(QUIL_EVENT_LEVEL_ERROR, code, __VA_ARGS__)

namespace vorna::vsdp {

constexpr uint32_t fourcc(const char (&text)[5]) {
    return uint32_t{static_cast<uint8_t>(text[0])} << 24 |
           uint32_t{static_cast<uint8_t>(text[1])} << 16 |
           uint32_t{static_cast<uint8_t>(text[2])} << 8 | uint32_t{static_cast<uint8_t>(text[3])};
}

// Zero bytes that pad a value of `length` bytes to a multiple of 4.
constexpr uint32_t padding(uint32_t length) {
    return (4u - (length & 3u)) & 3u;
}

// Writes TLV records into a fixed buffer. The first failure sticks: later writes do nothing.
struct Writer {
    uint8_t* buffer;
    uint32_t size;
    uint32_t position = 0;
    int32_t error = 0;

    void bytes(uint32_t type, const void* value, uint32_t length);
    void u32(uint32_t type, uint32_t value);
    void u16(uint32_t type, uint16_t value);
    void u8(uint32_t type, uint8_t value);
};

// One record as read: the value lies wholly within the bytes given.
struct Tlv {
    uint32_t type;
    uint32_t length;
    const uint8_t* value;
};

struct Reader {
    const uint8_t* data;
    uint32_t length;
    uint32_t position = 0;
    bool truncated = false;  // a record ran past the end: reading stops there

    bool atEnd() const { return truncated || position >= length; }
    // The next record's type without consuming it; false at the end or when its header or
    // value runs past the end (truncated is then set).
    bool peek(uint32_t* type);
    bool next(Tlv* tlv);
};

uint32_t readU32(const uint8_t* bytes);
uint16_t readU16(const uint8_t* bytes);
// The four characters of a type, for log lines.
struct FourChars {
    char text[5];
};
FourChars fourChars(uint32_t type);

// The media section of the offer; the writer's error records a failure.
void writeMedia(Writer& writer, const quil_interop_ctxt& local, bool extended);
// The media section of an answer into the negotiated context: 0, -500 or -509.
int32_t readMedia(Reader& reader, quil_interop_ctxt& negotiated);

}  // namespace vorna::vsdp
