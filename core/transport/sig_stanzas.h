// Session-start XML stanzas: what client and host exchange in HTTP messages on a new TLS
// signalling connection before the first signalling APDU. The client sends HELLO (to a host
// whose certificate it trusts) or REJECT (to any other) in a POST request; the host answers
// VERSION, FAIL or REJECTED in an HTTP response. This module writes the client's stanzas,
// classifies a received text and reads and checks VERSION and FAIL (through expat).
//
// The signatures cover the tag text handed in: the signalling channel hands in the whole
// session tag as the session received it (not only its session-ID part), so a peer that does
// not hold the tag cannot make or check them.
//
// Hexadecimal texts are written with two lower-case digits per byte and read in either case.
// Every function works on its caller's records; only the hooks are module state, set once at
// start-up before any caller runs.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstddef>
#include <cstdint>

enum : int32_t {
    QUIL_XML_STANZA_HELLO = 0,
    QUIL_XML_STANZA_VERSION = 1,
    QUIL_XML_STANZA_REJECT = 2,
    QUIL_XML_STANZA_FAIL = 3,
    QUIL_XML_STANZA_REJECTED = 4,
    QUIL_XML_STANZA_UNPARSEABLE = -100,
    QUIL_XML_STANZA_UNKNOWN_XML = -99,
    QUIL_XML_STANZA_UNKNOWN_VORNA = -98,
};

// How a received text was framed.
enum : int32_t {
    QUIL_XML_FRAMING_NONE = 0,
    QUIL_XML_FRAMING_APDU = 1,  // a signalling frame (four zero bytes first): never a stanza
    QUIL_XML_FRAMING_XML = 3,   // XML found, alone or as the body of an HTTP message
};

enum : int32_t {
    QUIL_XML_ERR_NO_STANZA = -600,          // nothing found, or it did not parse
    QUIL_XML_ERR_BAD_HELLO = -601,          // invalid hello information, output too small
    QUIL_XML_ERR_VERSION = -603,            // version not accepted
    QUIL_XML_ERR_SIGNATURE = -605,          // HELLO or negotiated signature wrong
    QUIL_XML_ERR_REQUEST_SIGNATURE = -606,  // VERSION request signature wrong
    QUIL_XML_ERR_SESSION_ID = -607,         // session ID or its hash wrong
    QUIL_XML_ERR_THUMBPRINT = -608,         // thumbprint hash wrong
};

enum : uint32_t {
    QUIL_XML_VERSION_SIZE = 8,  // 1 to 7 characters used
    QUIL_XML_NAME_SIZE = 80,    // 1 to 79 characters used
    QUIL_XML_MAX_MITM = 10,
    QUIL_XML_HASH_SIZE = 32,
    QUIL_XML_SESSION_ID_SIZE = 8,
    QUIL_XML_SPI_MIN = 256,
    QUIL_XML_SPI_MAX = 2147483647u,
    QUIL_XML_MAX_BODY = 3955,      // largest body the four-digit length field is allowed
    QUIL_XML_MAX_RECEIVED = 4000,  // largest HTTP message (header and body) accepted
};

// An intermediary device on the path, as a stanza lists it.
struct quil_xml_mitm {
    char version[QUIL_XML_VERSION_SIZE];
    char name[QUIL_XML_NAME_SIZE];
    uint32_t spi_preference;  // 0 for none, else 256 to 2147483647
};

struct quil_xml_hello_info {
    char version[QUIL_XML_VERSION_SIZE];  // empty: "1.0"
    uint8_t session_id_hash_flag;         // 1: name the session by the hash of its ID
    uint8_t session_id[QUIL_XML_SESSION_ID_SIZE];
    uint8_t session_id_hash[QUIL_XML_HASH_SIZE];
    uint8_t thumbprint_hash[QUIL_XML_HASH_SIZE];
    char server_name[QUIL_XML_NAME_SIZE];
    uint8_t signature[QUIL_XML_HASH_SIZE];  // filled from the tag
    uint32_t spi_preference;
    uint8_t mitm_count;
    quil_xml_mitm mitm[QUIL_XML_MAX_MITM];
};

struct quil_xml_version_info {
    char requested_version[QUIL_XML_VERSION_SIZE];
    char negotiated_version[QUIL_XML_VERSION_SIZE];
    uint8_t request_signature[QUIL_XML_HASH_SIZE];
    uint8_t negotiated_signature[QUIL_XML_HASH_SIZE];
    uint32_t spi_preference;
    uint8_t mitm_count;
    quil_xml_mitm mitm[QUIL_XML_MAX_MITM];
};

struct quil_xml_fail_info {
    uint32_t failure_code;
    char reason[QUIL_XML_NAME_SIZE];
    uint8_t mitm_count;
    quil_xml_mitm mitm[QUIL_XML_MAX_MITM];
};

// SHA-256 in three steps over a context the hooks own: init fills ctx->state, final releases
// it. Results: 1 success, anything else failure.
struct quil_xml_sha256_ctx {
    void* state;
};
struct quil_xml_hooks {
    int (*sha256_init)(quil_xml_sha256_ctx* ctx);
    int (*sha256_update)(quil_xml_sha256_ctx* ctx, const void* data, size_t length);
    int (*sha256_final)(uint8_t digest[QUIL_XML_HASH_SIZE], quil_xml_sha256_ctx* ctx);
    void (*log)(int32_t level, const char* text);  // optional: standard output without it
};

// The TLS library's SHA-256 and the event log (category MGMT_SSIG): what the system passes.
const quil_xml_hooks* quil_xml_system_hooks();

// A null record or a missing SHA-256 hook stops the process.
QUIL_NODISCARD int32_t quil_xml_init(const quil_xml_hooks* hooks);
void quil_xml_exit();

// Fills the signature from the tag (when given) and, with an output buffer, writes the whole
// POST request there with its terminating zero. Attribute values are XML-escaped, tab, LF and
// CR included; a text holding another control byte, which XML cannot carry, gives -601.
QUIL_NODISCARD int32_t quil_xml_create_hello(quil_xml_hello_info* info, const char* tag, char* out,
                                             size_t size);
QUIL_NODISCARD int32_t quil_xml_create_reject(char* out, size_t size);

// Classifies a received text; each out pointer may be null. *start points into text at the
// XML root, or is null when no XML was found.
void quil_xml_get_stanza_type(const char* text, size_t length, int32_t* framing, int32_t* type,
                              const char** start);
const char* quil_xml_get_stanza_type_desc(int32_t type);

QUIL_NODISCARD int32_t quil_xml_parse_version(const char* text, size_t length, int32_t* type,
                                              quil_xml_version_info* info);
QUIL_NODISCARD int32_t quil_xml_validate_version(const quil_xml_version_info* info,
                                                 const char* tag);
QUIL_NODISCARD int32_t quil_xml_parse_fail(const char* text, size_t length, int32_t* type,
                                           quil_xml_fail_info* info);

// The version rule: "1.0" is 0x10000, "1.1" 0x10001; any other text (its first 7 characters)
// of the form major.minor without leading zeros and at least 1.2 is accepted as newer and
// gives major * 65536 + minor. Everything else is logged and gives -501.
int64_t quil_xml_version_value(const char* version);

// The signatures, for the peer's side and the tests. Results: 0, or -500 when a hook failed.
QUIL_NODISCARD int32_t quil_xml_hello_signature(const quil_xml_hello_info* info, const char* tag,
                                                uint8_t out[QUIL_XML_HASH_SIZE]);
QUIL_NODISCARD int32_t quil_xml_version_signatures(const char* tag, const char* requested,
                                                   const char* negotiated,
                                                   const quil_xml_mitm* mitm, uint8_t mitm_count,
                                                   uint8_t request_out[QUIL_XML_HASH_SIZE],
                                                   uint8_t negotiated_out[QUIL_XML_HASH_SIZE]);
// Logs through the registered log function (or standard output), at most 4096 bytes a line.
void quil_xml_log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One SHA-256 value among blanks, tabs, CR and LF: true with the 32 bytes, else false after
// logging why.
bool quil_xml_read_hash_text(const char* text, size_t length, uint8_t out[QUIL_XML_HASH_SIZE]);
