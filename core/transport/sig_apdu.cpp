#include "core/transport/sig_apdu.h"

#include <cstring>

#include "core/runtime/event_log.h"

#define APDU_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SSIG, level, code, __VA_ARGS__)
#define APDU_DEBUG(...) APDU_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, __VA_ARGS__)
#define APDU_ERROR(code, ...) APDU_LOG(QUIL_EVENT_LEVEL_ERROR, code, __VA_ARGS__)

namespace {

constexpr uint8_t kSsig[4] = {'s', 's', 'i', 'g'};
constexpr uint8_t kByec[4] = {'b', 'y', 'e', 'c'};

uint32_t readU32(const uint8_t* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

void putU32(uint8_t* b, uint32_t value) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void putRecord(uint8_t* at, const uint8_t (&tag)[4], uint32_t value) {
    std::memcpy(at, tag, 4);
    putU32(at + 4, 4);
    putU32(at + 8, value);
}

void writeHeader(uint8_t* buffer, uint32_t type) {
    std::memset(buffer, 0, QUIL_SSIG_APDU_HEADER_SIZE);
    putRecord(buffer, kSsig, type);
}

struct Chars {
    char text[5];
};
Chars chars(const uint8_t* tag) {
    Chars out{};
    for (int i = 0; i < 4; ++i) out.text[i] = tag[i] >= 0x20 && tag[i] < 0x7F ? tag[i] : '?';
    return out;
}

// The type record that opens every APDU (its first 12 bytes, which the caller has checked are
// there): 0 with the type, -511 for a wrong tag, -500 for a wrong length. `variant` and
// `caller` only tell the log lines of the two header readers apart.
int32_t readTypeRecord(const uint8_t* buffer, int variant, const char* caller, uint32_t* type) {
    if (std::memcmp(buffer, kSsig, 4) != 0) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED,
                   "(%s): Expected SSIG (%d) Type field in APDU header!", caller, variant);
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED, "(%s): %s", caller, chars(buffer).text);
        return QUIL_SSIG_APDU_ERR_UNSUPPORTED;
    }
    if (readU32(buffer + 4) != 4) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_BAD, "(%s): Unexpected SSIG APDU Type Length: %d != %d",
                   caller, static_cast<int>(readU32(buffer + 4)), 4);
        return QUIL_SSIG_APDU_ERR_BAD;
    }
    *type = readU32(buffer + 8);
    return 0;
}

// The header of a one-record APDU: 0 with the type, -511 for a wrong tag, -500 otherwise.
int32_t get_apdu_header_1(const uint8_t* buffer, uint32_t length, uint32_t* type) {
    if (buffer == nullptr || length < QUIL_SSIG_APDU_HEADER_SIZE) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_BAD, "(%s): APDU of %u bytes has no whole header", __func__,
                   length);
        return QUIL_SSIG_APDU_ERR_BAD;
    }
    return readTypeRecord(buffer, 2, __func__, type);
}

// The header and second record of a BYE: 0 with the cause (0 when the record is not a cause).
int32_t get_apdu_header_2(const uint8_t* buffer, uint32_t length, uint32_t* type, uint32_t* cause) {
    if (length < QUIL_SSIG_APDU_BYE_SIZE) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_BAD, "(%s): APDU of %u bytes has no whole cause record",
                   __func__, length);
        return QUIL_SSIG_APDU_ERR_BAD;
    }
    const int32_t header = readTypeRecord(buffer, 3, __func__, type);
    if (header != 0) return header;
    *cause = 0;
    if (std::memcmp(buffer + 12, kByec, 4) != 0) {
        APDU_ERROR(0, "(%s): Expected SSIG BYE reason cause field in APDU header!", __func__);
        APDU_ERROR(0, "(%s): %s", __func__, chars(buffer + 12).text);
        return 0;
    }
    if (readU32(buffer + 16) != 4) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_BAD, "(%s): Unexpected SSIG BYE Cause Length: %d != %d",
                   __func__, static_cast<int>(readU32(buffer + 16)), 4);
        return QUIL_SSIG_APDU_ERR_BAD;
    }
    *cause = readU32(buffer + 20);
    return 0;
}

int32_t expectType(const uint8_t* buffer, uint32_t length, uint32_t expected) {
    uint32_t type = 0;
    const int32_t rc = get_apdu_header_1(buffer, length, &type);
    if (rc != 0) return rc;
    return type == expected ? 0 : QUIL_SSIG_APDU_ERR_BAD;
}

// `writer` names the calling writer in the size line; null for the writers that log none.
void writeBare(uint8_t* buffer, uint32_t* length, uint32_t type, const char* writer,
               const char* name) {
    writeHeader(buffer, type);
    *length = QUIL_SSIG_APDU_HEADER_SIZE;
    if (writer != nullptr) {
        APDU_DEBUG("(%s): Number of bytes in %s APDU: %d", writer, name, static_cast<int>(*length));
    }
}

}  // namespace

int32_t mgmt_ssig_apdu_set_invite(quil_vsdp_session* session, const quil_vsdp_address* address,
                                  uint8_t* buffer, uint32_t* length) {
    writeHeader(buffer, QUIL_SSIG_APDU_INVITE);
    uint32_t offer = 0;
    const int32_t rc =
        quil_vsdp_create_offer(session, address, buffer + QUIL_SSIG_APDU_HEADER_SIZE, &offer);
    if (rc != 0) return rc;
    *length = QUIL_SSIG_APDU_HEADER_SIZE + offer;
    APDU_DEBUG("(%s): Number of bytes in INVITE APDU: %d", __func__, static_cast<int>(*length));
    return 0;
}

void mgmt_ssig_apdu_set_ack(uint8_t* buffer, uint32_t* length) {
    writeBare(buffer, length, QUIL_SSIG_APDU_ACK, __func__, "ACK");
}

void mgmt_ssig_apdu_set_bye(uint32_t cause, uint8_t* buffer, uint32_t* length) {
    std::memset(buffer, 0, QUIL_SSIG_APDU_BYE_SIZE);
    putRecord(buffer, kSsig, QUIL_SSIG_APDU_BYE);
    putRecord(buffer + 12, kByec, cause);
    *length = QUIL_SSIG_APDU_BYE_SIZE;
    APDU_DEBUG("(%s): Number of bytes in BYE APDU: %d", __func__, static_cast<int>(*length));
}

void mgmt_ssig_apdu_set_bye_ok(uint8_t* buffer, uint32_t* length) {
    writeBare(buffer, length, QUIL_SSIG_APDU_BYE_OK, __func__, "BYE_OK");
}

void mgmt_ssig_apdu_set_ping(uint8_t* buffer, uint32_t* length) {
    writeBare(buffer, length, QUIL_SSIG_APDU_PING, nullptr, nullptr);
}

void mgmt_ssig_apdu_set_pong(uint8_t* buffer, uint32_t* length) {
    writeBare(buffer, length, QUIL_SSIG_APDU_PONG, nullptr, nullptr);
}

int32_t mgmt_ssig_apdu_get_type(const uint8_t* buffer, uint32_t length, uint32_t* type) {
    if (buffer == nullptr || type == nullptr || length < QUIL_SSIG_APDU_HEADER_SIZE) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED, "(%s): Unsupported SSIG APDU!", __func__);
        return QUIL_SSIG_APDU_ERR_UNSUPPORTED;
    }
    if (std::memcmp(buffer, kSsig, 4) != 0) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED,
                   "(%s): Expected SSIG (1) Type field in APDU header!", __func__);
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED, "(%s): %s", __func__, chars(buffer).text);
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED, "(%s): Unsupported SSIG APDU!", __func__);
        return QUIL_SSIG_APDU_ERR_UNSUPPORTED;
    }
    if (readU32(buffer + 4) != 4) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED,
                   "(%s): Unexpected SSIG APDU Type Length: %d != %d", __func__,
                   static_cast<int>(readU32(buffer + 4)), 4);
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED, "(%s): Unsupported SSIG APDU!", __func__);
        return QUIL_SSIG_APDU_ERR_UNSUPPORTED;
    }
    const uint32_t value = readU32(buffer + 8);
    if (value >= QUIL_SSIG_APDU_TYPES) {
        APDU_ERROR(QUIL_SSIG_APDU_ERR_UNSUPPORTED, "(%s): Unsupported SSIG APDU Type: 0x%x!",
                   __func__, value);
        return QUIL_SSIG_APDU_ERR_UNSUPPORTED;
    }
    *type = value;
    return 0;
}

int32_t mgmt_ssig_apdu_get_invite_ok(quil_vsdp_session* session, const uint8_t* buffer,
                                     uint32_t length) {
    if (expectType(buffer, length, QUIL_SSIG_APDU_INVITE_OK) != 0) return QUIL_SSIG_APDU_ERR_BAD;
    return quil_vsdp_parse_answer(session, buffer + QUIL_SSIG_APDU_HEADER_SIZE,
                                  length - QUIL_SSIG_APDU_HEADER_SIZE);
}

int32_t mgmt_ssig_apdu_get_not_acceptable(const uint8_t* buffer, uint32_t length) {
    APDU_DEBUG(length == QUIL_SSIG_APDU_HEADER_SIZE
                   ? "(%s): Parsing NOT_ACCEPTABLE header"
                   : "(%s): Parsing NOT_ACCEPTABLE header (and other unknown fields)",
               __func__);
    return expectType(buffer, length, QUIL_SSIG_APDU_NOT_ACCEPTABLE) != 0 ? QUIL_SSIG_APDU_ERR_BAD
                                                                          : 0;
}

int32_t mgmt_ssig_apdu_get_bye(const uint8_t* buffer, uint32_t length, uint32_t* cause) {
    uint32_t type = 0;
    *cause = 0;
    if (length == QUIL_SSIG_APDU_HEADER_SIZE) {
        APDU_DEBUG("(%s): Parsing BYE header without disconnect reason cause", __func__);
        if (get_apdu_header_1(buffer, length, &type) != 0 || type != QUIL_SSIG_APDU_BYE) {
            return QUIL_SSIG_APDU_ERR_BAD;
        }
        return 0;
    }
    APDU_DEBUG(length == QUIL_SSIG_APDU_BYE_SIZE
                   ? "(%s): Parsing BYE header with disconnect reason cause"
                   : "(%s): Parsing BYE header with disconnect reason cause (and other unknown "
                     "fields)",
               __func__);
    uint32_t value = 0;
    if (buffer == nullptr || get_apdu_header_2(buffer, length, &type, &value) != 0 ||
        type != QUIL_SSIG_APDU_BYE) {
        return QUIL_SSIG_APDU_ERR_BAD;
    }
    *cause = value;
    return 0;
}

int32_t mgmt_ssig_apdu_get_bye_ok(const uint8_t* buffer, uint32_t length) {
    APDU_DEBUG(length == QUIL_SSIG_APDU_HEADER_SIZE
                   ? "(%s): Parsing BYE_OK header"
                   : "(%s): Parsing BYE_OK header (and other unknown fields)",
               __func__);
    return expectType(buffer, length, QUIL_SSIG_APDU_BYE_OK) != 0 ? QUIL_SSIG_APDU_ERR_BAD : 0;
}

int32_t mgmt_ssig_apdu_get_ping(const uint8_t* buffer, uint32_t length) {
    return expectType(buffer, length, QUIL_SSIG_APDU_PING) != 0 ? QUIL_SSIG_APDU_ERR_BAD : 0;
}

int32_t mgmt_ssig_apdu_get_pong(const uint8_t* buffer, uint32_t length) {
    return expectType(buffer, length, QUIL_SSIG_APDU_PONG) != 0 ? QUIL_SSIG_APDU_ERR_BAD : 0;
}
