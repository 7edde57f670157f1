#include "core/runtime/tlv.h"

#include <array>
#include <cstring>

#include "core/runtime/event_log.h"

namespace {

constexpr uint32_t kHeaderBytes = 8;
constexpr std::array<uint8_t, 3> kZeroPadding{};

uint32_t fromBigEndian(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

uint32_t readBigEndian32(quil_bstream* stream) {
    const uint32_t raw = quil_bstream_getraw_u32(stream);
    uint8_t bytes[4];
    std::memcpy(bytes, &raw, sizeof bytes);
    return fromBigEndian(bytes, sizeof bytes);
}

void writeBigEndian32(quil_bstream* stream, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    quil_bstream_putraw(stream, sizeof bytes, bytes);
}

// Padding moves go through set_curpos so that a move past the end is dropped.
void skipPadding(quil_bstream* stream, uint32_t valueLength) {
    const uint64_t target =
        uint64_t{quil_bstream_get_curpos(stream)} + quil_tlv_padding(valueLength);
    if (target <= stream->length) {
        quil_bstream_set_curpos(stream, static_cast<uint32_t>(target));
    }
}

void requireOutput(const void* output, const char* function, int line) {
    if (output == nullptr) {
        quil_assert(0, function, line);
    }
}

quil_result readValue(quil_bstream* stream, uint8_t* bytes, uint32_t count) {
    const bool complete = quil_bstream_getraw(stream, count, bytes);
    skipPadding(stream, count);
    return complete ? QUIL_OK : QUIL_ERR_FAILURE;
}

void writeRecord(quil_bstream* stream, uint32_t type, uint32_t count, const void* source) {
    writeBigEndian32(stream, type);
    writeBigEndian32(stream, count);
    quil_bstream_putraw(stream, count, source);
    if (const uint32_t padding = quil_tlv_padding(count); padding != 0) {
        quil_bstream_putraw(stream, padding, kZeroPadding.data());
    }
}

}  // namespace

quil_result quil_tlv_get_tl(quil_bstream* stream, uint32_t* type, uint32_t* length,
                            uint32_t* next) {
    if (stream == nullptr || type == nullptr || length == nullptr || next == nullptr) {
        quil_assert(0, "quil_tlv_get_tl", __LINE__);
    }
    const uint32_t start = quil_bstream_get_curpos(stream);
    const bool headerComplete = quil_bstream_get_num_left(stream) >= kHeaderBytes;
    *type = readBigEndian32(stream);
    *length = readBigEndian32(stream);

    // 64-bit arithmetic: a peer's length near 2^32 must not wrap back into the stream.
    const uint64_t valueEnd = uint64_t{quil_bstream_get_curpos(stream)} + *length;
    if (!headerComplete || valueEnd > stream->length) {
        mQUIL_EVENT_LOG_MESSAGE(
            QUIL_EVENT_CAT_TLV, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
            "quil_tlv_get_tl: record at offset %u with length %u passes the end "
            "of the stream (%u bytes)",
            start, *length, stream->length);
        *next = stream->length;
        return QUIL_ERR_FAILURE;
    }
    const uint64_t recordEnd = valueEnd + quil_tlv_padding(*length);
    *next = static_cast<uint32_t>(recordEnd < stream->length ? recordEnd : stream->length);
    return QUIL_OK;
}

quil_result quil_tlv_get_vraw(quil_bstream* stream, uint32_t count, void* dest) {
    if (stream == nullptr || count == 0 || dest == nullptr) {
        quil_assert(0, "quil_tlv_get_vraw", __LINE__);
    }
    return readValue(stream, static_cast<uint8_t*>(dest), count);
}

quil_result quil_tlv_get_vraw_u8(quil_bstream* stream, uint8_t* value) {
    requireOutput(value, "quil_tlv_get_vraw_u8", __LINE__);
    return readValue(stream, value, 1);
}

quil_result quil_tlv_get_vraw_u16(quil_bstream* stream, uint16_t* value) {
    requireOutput(value, "quil_tlv_get_vraw_u16", __LINE__);
    uint8_t bytes[2];
    const quil_result result = readValue(stream, bytes, sizeof bytes);
    *value = static_cast<uint16_t>(fromBigEndian(bytes, sizeof bytes));
    return result;
}

quil_result quil_tlv_get_vraw_u32(quil_bstream* stream, uint32_t* value) {
    requireOutput(value, "quil_tlv_get_vraw_u32", __LINE__);
    uint8_t bytes[4];
    const quil_result result = readValue(stream, bytes, sizeof bytes);
    *value = fromBigEndian(bytes, sizeof bytes);
    return result;
}

void quil_tlv_set_tlvraw(quil_bstream* stream, uint32_t type, uint32_t count, const void* source) {
    if (stream == nullptr || count == 0 || source == nullptr) {
        quil_assert(0, "quil_tlv_set_tlvraw", __LINE__);
    }
    writeRecord(stream, type, count, source);
}

void quil_tlv_set_tlvraw_u8(quil_bstream* stream, uint32_t type, uint8_t value) {
    writeRecord(stream, type, 1, &value);
}

void quil_tlv_set_tlvraw_u16(quil_bstream* stream, uint32_t type, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    writeRecord(stream, type, sizeof bytes, bytes);
}

void quil_tlv_set_tlvraw_u32(quil_bstream* stream, uint32_t type, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    writeRecord(stream, type, sizeof bytes, bytes);
}

void quil_tlv_log_fourcc(uint32_t type) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_TLV, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                            "FourCC Type: %c%c%c%c", static_cast<char>(type >> 24),
                            static_cast<char>(type >> 16), static_cast<char>(type >> 8),
                            static_cast<char>(type));
}
