// The PRI context: the one per-session record of the core library (target, signalling
// endpoint, session tag and what was decoded from it, negotiated parameters), with its
// lock and the session-tag decoding.
//
// Every access to the context after start-up happens between quil_pri_ctxt_lock and
// quil_pri_ctxt_unlock. The lock is not recursive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runtime/redacted_text.h"

enum : uint32_t {
    QUIL_PRI_PEER_IDENTITY_SIZE = 6,
    QUIL_PRI_PEER_ADDRESS_SIZE = 256,  // 255 characters and the terminator
    QUIL_PRI_SESSION_ID_TEXT_SIZE = 128,
    QUIL_PRI_SERVER_NAME_SIZE = 256,
    QUIL_PRI_PATH_SIZE = 260,
    QUIL_PRI_TAG_SIZE = 128,  // 127 characters and the terminator
    QUIL_PRI_SESSION_ID_VALUE_SIZE = 8,
    QUIL_PRI_PEER_VERIFICATION_SIZE = 32,
    QUIL_PRI_SCRAMBLE_VALUE_SIZE = 32,
    QUIL_PRI_RESUME_DATA_SIZE = 32,
    QUIL_PRI_ENDPOINT_AD_SIZE = 1024,
    QUIL_PRI_BROKER_SESSION_KEY_SIZE = 32,
    QUIL_PRI_DEFAULT_SSIG_PORT = 4172,
    QUIL_PRI_NUM_CONTEXTS = 1,
};

// Version-1 session tags: "SCS" + version character + three base64 fields.
enum : uint32_t {
    QUIL_PRI_TAG_V1_MIN_LENGTH = 104,
    QUIL_PRI_TAG_V1_VALUE_A_OFFSET = 4,
    QUIL_PRI_TAG_V1_VALUE_B_OFFSET = 48,
    QUIL_PRI_TAG_V1_VALUE_CHARS = 44,  // 33 bytes: a 32-byte value and a flag byte
    QUIL_PRI_TAG_V1_SESSION_ID_OFFSET = 92,
    QUIL_PRI_TAG_V1_SESSION_ID_CHARS = 12,  // 9 bytes, the first 8 the session ID value
    QUIL_PRI_SESSION_FLAGS_MASK = 0xA57F,
    QUIL_PRI_SESSION_FLAGS_MAGIC_MASK = 0xFFC0,
    QUIL_PRI_SESSION_FLAGS_MAGIC = 0x5A80,
};

// Whether the host offered and accepted one media type.
struct quil_pri_media_pair {
    uint8_t offered;
    uint8_t accepted;
};

// The session description the signalling layer negotiated.
struct quil_pri_session_desc {
    quil_pri_media_pair usb;
    quil_pri_media_pair kmp;
    quil_pri_media_pair imaging;
    quil_pri_media_pair audio;
    quil_pri_media_pair ddc;
    quil_pri_media_pair vchan;
    quil_pri_media_pair collab;
    uint8_t collab_feature_enabled;
    uint8_t resume_negotiated;
    uint32_t resume_timeout_s;
    uint8_t resume_data_present;
    uint8_t resume_data[QUIL_PRI_RESUME_DATA_SIZE];
};

struct quil_pri_ctxt {
    uint8_t peer_identity[QUIL_PRI_PEER_IDENTITY_SIZE];  // printed as a hardware address
    char peer_address[QUIL_PRI_PEER_ADDRESS_SIZE];       // the session target
    char session_id_text[QUIL_PRI_SESSION_ID_TEXT_SIZE];
    char server_name[QUIL_PRI_SERVER_NAME_SIZE];  // presented in the TLS handshake
    char alt_server_name[QUIL_PRI_SERVER_NAME_SIZE];
    uint8_t* host_cert;  // optional copy, owned by its writer
    uint32_t host_cert_size;
    char startup_path_1[QUIL_PRI_PATH_SIZE];
    char startup_path_2[QUIL_PRI_PATH_SIZE];
    char received_tag[QUIL_PRI_TAG_SIZE];
    uint8_t session_id_value[QUIL_PRI_SESSION_ID_VALUE_SIZE];  // as decoded (big-endian)
    uint16_t session_flags;
    uint16_t ssig_port;
    uint8_t peer_verification[QUIL_PRI_PEER_VERIFICATION_SIZE];
    uint8_t aes_gcm_128_enabled;
    uint8_t aes_gcm_256_enabled;
    uint8_t scramble_values_valid;
    uint8_t scrambling_on;
    uint8_t scramble_value_a[QUIL_PRI_SCRAMBLE_VALUE_SIZE];
    uint8_t scramble_value_b[QUIL_PRI_SCRAMBLE_VALUE_SIZE];
    uint8_t opus_enabled;  // audio manager's fields
    uint32_t opus_value;
    uint8_t endpoint_ad[QUIL_PRI_ENDPOINT_AD_SIZE];  // endpoint advertisement for the host
    uint32_t endpoint_ad_size;
    quil_pri_session_desc session_desc;
};

// ---- module ------------------------------------------------------------------------

// Starts the module: the context at its defaults, the start-up paths when both are given
// (each cut to 259 characters). A second init is an internal error.
int32_t quil_pri_init(const char* startup_path_1, const char* startup_path_2);
// Stops the module; the context's secrets are wiped.
void quil_pri_deinit();
bool quil_pri_is_initialized();
uint32_t quil_pri_get_num_pri();

// 0, or -510 when the context is already allocated (or already free).
int32_t quil_pri_client_allocate();
int32_t quil_pri_free();

// The context, without locking.
quil_pri_ctxt* quil_pri_ctxt_get();
void quil_pri_ctxt_lock();
void quil_pri_ctxt_unlock();

// ---- session tags ------------------------------------------------------------------

// Sets the tag under the PRI lock.
int32_t quil_pri_client_set_tag_wrap(const char* tag, bool brokered);
// Sets the tag; the caller holds the PRI lock. 0 or a decoding error.
int32_t quil_pri_client_set_tag(quil_pri_ctxt* ctxt, const char* tag, bool brokered);
// Clears the scramble flags once the host's version message is accepted.
void quil_pri_disable_udp_key_scrambling();
// A 32-byte key (or none, which forgets the key); -501 for any other length.
int32_t quil_pri_client_set_broker_session_key(const uint8_t* key, size_t length);
// Whether a broker session key is held.
bool quil_pri_has_broker_session_key();
// Copies the broker's session key; false (and nothing copied) when there is none. Takes the
// context's lock itself.
bool quil_pri_copy_broker_session_key(uint8_t out[QUIL_PRI_BROKER_SESSION_KEY_SIZE]);

// Decodes `count` base64 characters (rounded down to a multiple of 4) into `out`: the number
// of bytes, -500 for a character outside the alphabet or a misplaced "=", -507 when the
// bytes do not fit `out_size`.
int32_t quil_pri_base64_decode(const char* text, size_t count, uint8_t* out, size_t out_size);

// Version-1 tag fields: value A, value B (32 bytes each) and the 12-character session ID
// text (13 bytes with its terminator); each destination may be null. 0; -501 for a tag that
// is not version 1 (given destinations zero-filled); or the decoder's error.
int32_t quil_util_parse_version_1_tag(const char* tag, uint8_t* value_a, uint8_t* value_b,
                                      char* session_id_text);
// The session ID value (8 bytes), peer verification values (32 bytes) and session flags
// of a version-1 tag; each destination may be null. 0; -501 not version 1; a decoder
// error; -500 when an "SCS1" tag lacks the magic (flags then 0).
int32_t parse_miren_session_tag(const char* tag, uint8_t* session_id_value,
                                uint8_t* peer_verification, uint16_t* session_flags);

// A loggable stand-in for a secret text: a short prefix and a hash, never the whole text.
enum : size_t { QUIL_PRI_REDACTED_SIZE = QUIL_REDACTED_SIZE };
inline void quil_pri_redact(const char* secret, char (&out)[QUIL_PRI_REDACTED_SIZE]) {
    quil_redact_text(secret, out);
}
