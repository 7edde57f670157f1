// The TLS connection layer: one TLS signalling connection from the client to the host over
// the socket layer, with the host's certificate classified after the handshake and whole
// units (signalling APDU frames, HTTP messages) framed on the stream in both directions.
//
// Two kinds of connection: a Miren connection (no client certificate, SNI set, the host's
// certificate matched against the session's thumbprint hash or an expected SHA-1
// thumbprint) and a legacy connection (the OZV client certificate presented, no SNI).
//
// Threads: open, send, reset, close and reopen run on the secure data manager's thread;
// receiving and the open/lost/data reports run on the socket layer's select thread. The
// event callback only queues.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runtime/quil_list.h"

enum : uint32_t {
    SCNET_MAX_APDU = 4096,
    SCNET_FRAME_HEADER = 8,
    SCNET_UNIT_SIZE = SCNET_FRAME_HEADER + SCNET_MAX_APDU,  // 4104: the largest unit plus its end
    SCNET_MAX_HTTP = SCNET_UNIT_SIZE - 1,                   // 4103 bytes of HTTP message
    SCNET_TEXT_SIZE = 256,
    SCNET_SESSION_ID_SIZE = 8,
    SCNET_THUMBPRINT_HASH_SIZE = 32,
    SCNET_SHA1_SIZE = 20,
};

// Events reported to the connection's callback.
enum : uint32_t {
    SCNET_EVENT_OPEN = 1,
    SCNET_EVENT_LOST = 2,
    SCNET_EVENT_RESET = 4,
    SCNET_EVENT_RX_DATA = 8,
    SCNET_EVENT_UNEXPECTED_STATE = 16,  // a socket event in a state other than opening or open
    SCNET_EVENT_READY_TO_RESTART = 32,
    SCNET_EVENT_NEED_TO_RETRY = 64,
};

// The host's certificate as the layer classified it.
enum : uint32_t {
    SCNET_PEER_NOT_CLASSIFIED = 0,
    SCNET_PEER_LEGACY_HOST = 2,
    SCNET_PEER_TRUSTED_HOST = 3,
    SCNET_PEER_INVALID_CERT = 5,
};

enum : uint32_t {
    SCNET_STATE_IDLE = 0,
    SCNET_STATE_OPENING = 1,
    SCNET_STATE_CLOSED = 3,
    SCNET_STATE_OPEN = 4,
};

// Reasons passed to the session's termination callback.
enum : int32_t {
    SCNET_TERMINATE_CONNECT_FAILED = 0,
    SCNET_TERMINATE_TLS_FAILED = 1,
    SCNET_TERMINATE_LEGACY_DENIED = 4,
};

// One unit in transit. An APDU frame keeps the wire layout (zero marker, big-endian length,
// APDU); an HTTP message fills the buffer from its first byte and ends with a zero byte.
struct scnet_data_buf {
    uint8_t marker[4];
    uint8_t apdu_length[4];  // big-endian
    uint8_t data[SCNET_MAX_APDU];
    uint32_t read_offset;  // APDU bytes already taken by partial receives
    quil_list_node link;   // in the connection's receive list
};
static_assert(offsetof(scnet_data_buf, data) == SCNET_FRAME_HEADER);
static_assert(offsetof(scnet_data_buf, read_offset) == SCNET_UNIT_SIZE);

inline uint8_t* scnet_unit_bytes(scnet_data_buf* buffer) {
    return reinterpret_cast<uint8_t*>(buffer);
}
uint32_t scnet_apdu_length(const scnet_data_buf* buffer);
void scnet_set_apdu_length(scnet_data_buf* buffer, uint32_t length);
// Returns a unit to its pool wiped: units carry the session keys of the signalling APDUs,
// which must not outlive their message in a free block. A null unit is a no-op.
int32_t scnet_release_unit(struct quil_rtos_block_pool_s* pool, scnet_data_buf* buffer);

typedef struct scnet_cblk* scnet_handle;

struct scnet_event_record {
    const char* peer_address;
    uint16_t peer_port;
    const char* local_address;
    scnet_handle handle;
    scnet_data_buf* buffer;  // SCNET_EVENT_RX_DATA only; the receiver owns it from then on
};

typedef void (*scnet_event_cback)(void* user_data, uint32_t event,
                                  const scnet_event_record* record);
// The session's termination callback: (context, reason); non-zero means it failed.
typedef int32_t (*scnet_terminate_cback)(void* context, int32_t reason);

typedef struct quil_rtos_block_pool_s* quil_rtos_block_pool;

int32_t scnet_init(quil_rtos_block_pool pool);
void scnet_exit();
void scnet_register_terminate_cback(scnet_terminate_cback callback, void* context);

// Opens a TLS connection, blocking through the TCP connect and the handshake.
int32_t scnet_client_open(const char* sni_host, const char* peer_address, uint16_t port,
                          const uint8_t* session_id, const uint8_t* thumbprint_hash,
                          const uint8_t* expected_sha1, uint32_t expected_sha1_length,
                          const char* legacy_cert_path, const char* legacy_key_path, uint16_t miren,
                          scnet_event_cback callback, void* user_data, scnet_handle* out_handle);
int32_t scnet_client_reopen(scnet_handle handle);
// On success the buffer goes back to the pool; on failure it stays the caller's. After a unit
// that failed part-way (its write gave up at the time limit, say) the connection sends nothing
// more until it is closed.
int32_t scnet_send_pkt(scnet_handle handle, scnet_data_buf* buffer);
// From another thread than the opener's it ends an open under way; an open, a reopen and
// scnet_is_free wait until such a reset has given the record back (idle, holding nothing).
int32_t scnet_reset(scnet_handle handle, bool notify);
int32_t scnet_socket_close(scnet_handle handle);
int32_t scnet_get_peer_classification(scnet_handle handle, uint32_t* classification);
bool scnet_is_open_in_progress();
// As above; while an open runs, *generation gets its number, which names that open to
// scnet_reset_open.
bool scnet_is_open_in_progress(uint64_t* generation);
// From another thread than the opener's: ends the open numbered `generation` as
// scnet_reset(handle, false) does, if that open still runs. Once it is over the reset does
// nothing: what holds the record by then (the connection it opened, a later open) is not its.
int32_t scnet_reset_open(scnet_handle handle, uint64_t generation);
// True when no connection holds the record: it is idle with no socket or TLS object and no
// open runs. An open that failed and left it so holds nothing to reset, and the record may
// be the next open's by the time its caller resets.
bool scnet_is_free(scnet_handle handle);

// For tests: called by an open on its own thread once the handshake is done and the host's
// certificate classified, just before the socket goes to the select thread, so a test can
// reset the connection from another thread there. Null removes it.
void scnet_test_set_handshake_done_hook(void (*hook)(void* context), void* context);
// For tests: called by an open on its own thread once its socket is with the select thread,
// just before the open returns its success, so a reset from another thread can come after
// the open's last look at it. Null removes it.
void scnet_test_set_open_done_hook(void (*hook)(void* context), void* context);
// For tests: the step of an open's TLS object making that fails, as though out of memory.
enum : uint32_t {
    SCNET_TEST_FAIL_NOTHING = 0,
    SCNET_TEST_FAIL_SSL_NEW = 1,     // the TLS object
    SCNET_TEST_FAIL_BIO_NEW = 2,     // the socket BIO
    SCNET_TEST_FAIL_BIO_METHOD = 3,  // the socket BIO's method
};
void scnet_test_fail_tls_creation(uint32_t step);
// For tests: true when `step` is to fail.
bool scnet_test_fails(uint32_t step);
