// Session tags: decoding the version-1 format into the PRI context and defaults for older
// formats.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/api/pri.h"
#include "core/runtime/base64.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/secure_wipe.h"

#define PRI_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_PRI, (level), (code), __VA_ARGS__)
#define COMMON_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, (level), (code), __VA_ARGS__)

namespace {

constexpr size_t kValueBytes = 33;  // a 32-byte value and its flag byte
constexpr size_t kSessionIdBytes = 9;

// What tags of older formats (and MAC-address tags) carry in place of decoded values.
constexpr uint8_t kLegacySessionIdValue[QUIL_PRI_SESSION_ID_VALUE_SIZE] = {};
constexpr uint8_t kLegacyPeerVerification[QUIL_PRI_PEER_VERIFICATION_SIZE] = {};

bool isVersion1Tag(const char* tag) {
    return tag != nullptr && std::strncmp(tag, "SCS", 3) == 0 &&
           strnlen(tag, QUIL_PRI_TAG_V1_MIN_LENGTH) >= QUIL_PRI_TAG_V1_MIN_LENGTH;
}

bool isMagicCheckedTag(const char* tag) {
    return std::strncmp(tag, "SCS1", 4) == 0;
}

// The two 33-byte values of a version-1 tag.
struct Version1Values {
    uint8_t a[kValueBytes];
    uint8_t b[kValueBytes];
};

// Both values whole, or the decoder's error: padding inside the 44 characters gives fewer
// bytes than the layout needs, a malformed tag (-500). Nothing decoded is left behind on
// failure.
int32_t decodeValues(const char* tag, Version1Values& values) {
    int32_t rc = quil_pri_base64_decode(tag + QUIL_PRI_TAG_V1_VALUE_A_OFFSET,
                                        QUIL_PRI_TAG_V1_VALUE_CHARS, values.a, sizeof values.a);
    if (rc == static_cast<int32_t>(sizeof values.a)) {
        rc = quil_pri_base64_decode(tag + QUIL_PRI_TAG_V1_VALUE_B_OFFSET,
                                    QUIL_PRI_TAG_V1_VALUE_CHARS, values.b, sizeof values.b);
        if (rc == static_cast<int32_t>(sizeof values.b)) return QUIL_OK;
    }
    quil_secure_wipe(&values, sizeof values);
    return rc < 0 ? rc : QUIL_ERR_FAILURE;
}

int32_t decodeSessionId(const char* text, uint8_t (&out)[kSessionIdBytes]) {
    std::memset(out, 0, sizeof out);
    const size_t count = strnlen(text, QUIL_PRI_TAG_V1_SESSION_ID_CHARS);
    const int32_t rc = quil_pri_base64_decode(text, count, out, sizeof out);
    return rc < 0 ? rc : QUIL_OK;
}

uint64_t readBigEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

template <size_t N>
void copyText(char (&destination)[N], const char* source, size_t max_chars) {
    const size_t length = strnlen(source, max_chars < N ? max_chars : N - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

void setOlderFormatTag(quil_pri_ctxt* ctxt, const char* tag, bool brokered) {
    copyText(ctxt->session_id_text, tag, QUIL_PRI_SESSION_ID_TEXT_SIZE - 1);
    PRI_LOG(QUIL_EVENT_LEVEL_INFO, 0,
            "quil_pri_client_set_tag: Old or MAC format. ssig_tag is set");
    ctxt->scramble_values_valid = 0;
    ctxt->scrambling_on = 0;
    if (brokered) {
        ctxt->session_flags = 1;
    } else {
        ctxt->session_flags = 0;
        PRI_LOG(
            QUIL_EVENT_LEVEL_INFO, 0,
            "quil_pri_client_set_tag: direct connection mode detected, forcing session_flags to 0");
    }
    std::memcpy(ctxt->session_id_value, kLegacySessionIdValue, sizeof kLegacySessionIdValue);
    std::memcpy(ctxt->peer_verification, kLegacyPeerVerification, sizeof kLegacyPeerVerification);
}

// A tag whose values do not decode leaves nothing of the tag set before it: its pads, session
// and thumbprint hash belong to another session, perhaps on another host.
void clearTagValues(quil_pri_ctxt* ctxt) {
    quil_secure_wipe(ctxt->scramble_value_a, sizeof ctxt->scramble_value_a);
    quil_secure_wipe(ctxt->scramble_value_b, sizeof ctxt->scramble_value_b);
    quil_secure_wipe(ctxt->session_id_text, sizeof ctxt->session_id_text);
    quil_secure_wipe(ctxt->session_id_value, sizeof ctxt->session_id_value);
    quil_secure_wipe(ctxt->peer_verification, sizeof ctxt->peer_verification);
    ctxt->scramble_values_valid = 0;
    ctxt->scrambling_on = 0;
}

int32_t setVersion1Tag(quil_pri_ctxt* ctxt, const char* tag) {
    char session_id[QUIL_PRI_TAG_V1_SESSION_ID_CHARS + 1];
    int32_t rc = quil_util_parse_version_1_tag(tag, ctxt->scramble_value_a, ctxt->scramble_value_b,
                                               session_id);
    if (rc != QUIL_OK) {
        PRI_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                "pri_client_set_tag: quil_util_parse_version_1_tag() failed");
        clearTagValues(ctxt);
        return rc;
    }
    copyText(ctxt->session_id_text, session_id, QUIL_PRI_TAG_V1_SESSION_ID_CHARS);
    PRI_LOG(QUIL_EVENT_LEVEL_INFO, 0, "pri_client_set_tag: Version %c format. ssig_tag is set",
            tag[3]);
    ctxt->scramble_values_valid = 1;
    ctxt->scrambling_on = 1;
    rc = parse_miren_session_tag(tag, ctxt->session_id_value, ctxt->peer_verification,
                                 &ctxt->session_flags);
    if (rc != QUIL_OK && rc != QUIL_ERR_FAILURE) {
        PRI_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                "pri_client_set_tag: pri_parse_miren_session_tag() failed");
        return rc;
    }
    return QUIL_OK;
}

// The session ID identifies the session to the host: only a stand-in is logged.
void logSessionId(const quil_pri_ctxt* ctxt) {
    char text[QUIL_PRI_REDACTED_SIZE];
    quil_pri_redact(ctxt->session_id_text, text);
    uint8_t decoded[kSessionIdBytes];
    if (decodeSessionId(ctxt->session_id_text, decoded) == QUIL_OK) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016" PRIx64, readBigEndian64(decoded));
        char value[QUIL_PRI_REDACTED_SIZE];
        quil_pri_redact(hex, value);
        quil_secure_wipe(hex, sizeof hex);
        quil_secure_wipe(decoded, sizeof decoded);
        PRI_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                "quil_pri_client_set_tag: Client Session ID Tag: '%s' Value:%s", text, value);
    } else {
        PRI_LOG(QUIL_EVENT_LEVEL_INFO, 0, "quil_pri_client_set_tag: Client Session ID: '%s'", text);
    }
}

}  // namespace

int32_t quil_pri_base64_decode(const char* text, size_t count, uint8_t* out, size_t out_size) {
    if (text == nullptr || out == nullptr) return QUIL_ERR_NULL_PTR;
    count -= count % 4;
    size_t padding = 0;
    if (count > 0 && text[count - 1] == '=') padding = text[count - 2] == '=' ? 2 : 1;
    const size_t length = count / 4 * 3 - padding;
    if (!std::all_of(text, text + count - padding, quil_base64_is_digit)) {
        return QUIL_ERR_FAILURE;  // also a misplaced "="
    }
    if (length > out_size) return QUIL_ERR_NO_MEMORY;
    if (!quil_base64_decode_groups({text, count}, {out, length})) return QUIL_ERR_FAILURE;
    return static_cast<int32_t>(length);
}

int32_t quil_util_parse_version_1_tag(const char* tag, uint8_t* value_a, uint8_t* value_b,
                                      char* session_id_text) {
    if (!isVersion1Tag(tag)) {
        if (value_a != nullptr) std::memset(value_a, 0, QUIL_PRI_SCRAMBLE_VALUE_SIZE);
        if (value_b != nullptr) std::memset(value_b, 0, QUIL_PRI_SCRAMBLE_VALUE_SIZE);
        if (session_id_text != nullptr)
            std::memset(session_id_text, 0, QUIL_PRI_TAG_V1_SESSION_ID_CHARS + 1);
        return QUIL_ERR_INVALID_ARG;
    }
    Version1Values values{};
    const int32_t rc = decodeValues(tag, values);
    if (rc != QUIL_OK) return rc;
    if (value_a != nullptr) std::memcpy(value_a, values.a, QUIL_PRI_SCRAMBLE_VALUE_SIZE);
    if (value_b != nullptr) std::memcpy(value_b, values.b, QUIL_PRI_SCRAMBLE_VALUE_SIZE);
    if (session_id_text != nullptr) {
        std::memcpy(session_id_text, tag + QUIL_PRI_TAG_V1_SESSION_ID_OFFSET,
                    QUIL_PRI_TAG_V1_SESSION_ID_CHARS);
        session_id_text[QUIL_PRI_TAG_V1_SESSION_ID_CHARS] = '\0';
    }
    quil_secure_wipe(&values, sizeof values);
    return QUIL_OK;
}

int32_t parse_miren_session_tag(const char* tag, uint8_t* session_id_value,
                                uint8_t* peer_verification, uint16_t* session_flags) {
    if (!isVersion1Tag(tag)) return QUIL_ERR_INVALID_ARG;
    Version1Values values{};
    int32_t rc = decodeValues(tag, values);
    if (rc != QUIL_OK) return rc;
    const uint8_t flag_a = values.a[32];
    const uint8_t flag_b = values.b[32];
    if (peer_verification != nullptr) {
        std::memcpy(peer_verification, values.b + 16, 16);
        std::memcpy(peer_verification + 16, values.a + 16, 16);
    }
    quil_secure_wipe(&values, sizeof values);
    if (session_id_value != nullptr) {
        char text[QUIL_PRI_TAG_V1_SESSION_ID_CHARS + 1];
        copyText(text, tag + QUIL_PRI_TAG_V1_SESSION_ID_OFFSET, QUIL_PRI_TAG_V1_SESSION_ID_CHARS);
        uint8_t decoded[kSessionIdBytes];
        rc = decodeSessionId(text, decoded);
        if (rc != QUIL_OK) return rc;
        std::memcpy(session_id_value, decoded, QUIL_PRI_SESSION_ID_VALUE_SIZE);
    }
    if (session_flags == nullptr) return QUIL_OK;
    const uint16_t flags = static_cast<uint16_t>(flag_b << 8 | flag_a);
    COMMON_LOG(QUIL_EVENT_LEVEL_INFO, 0, "parse_miren_session_tag: session tag flags = 0x%4.4X",
               flags);
    if (isMagicCheckedTag(tag) &&
        (flags & QUIL_PRI_SESSION_FLAGS_MAGIC_MASK) != QUIL_PRI_SESSION_FLAGS_MAGIC) {
        COMMON_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NO_DEVICE,
                   "parse_miren_session_tag: Failed to detect magic number! Server is not Miren "
                   "compatible!");
        *session_flags = 0;
        return QUIL_ERR_FAILURE;
    }
    if ((flag_a & 0x3C) != 0) {
        COMMON_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NO_DEVICE,
                   "parse_miren_session_tag: Detected unexpected session tag flags! This might not "
                   "be an error!");
    }
    *session_flags = static_cast<uint16_t>(flags & QUIL_PRI_SESSION_FLAGS_MASK);
    return QUIL_OK;
}

int32_t quil_pri_client_set_tag(quil_pri_ctxt* ctxt, const char* tag, bool brokered) {
    if (ctxt == nullptr || tag == nullptr) return QUIL_ERR_NULL_PTR;
    copyText(ctxt->received_tag, tag, QUIL_PRI_TAG_SIZE - 1);
    if (isVersion1Tag(tag)) {
        const int32_t rc = setVersion1Tag(ctxt, tag);
        if (rc != QUIL_OK) return rc;
    } else {
        setOlderFormatTag(ctxt, tag, brokered);
    }
    logSessionId(ctxt);
    PRI_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
            "(quil_pri_client_set_tag): connection type=%s client tag setting complete",
            brokered ? "brokered" : "direct");
    PRI_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
            "(quil_pri_client_set_tag): scramble values are %s, scrambling %s occur",
            ctxt->scramble_values_valid ? "valid" : "not valid",
            ctxt->scrambling_on ? "will" : "will not");
    return QUIL_OK;
}
