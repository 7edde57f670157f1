// Secure data connections: the manager between the TLS connection layer and the signalling
// manager. It opens TLS connections for its users, makes every call into the TLS layer on
// its own thread ("Vorna-SCDATHndlr"), keeps each connection's received units until the
// user fetches them, frames outgoing signalling APDUs and reports opens, losses, resets and
// arriving data to the user's callback (on its thread).
//
// The quil_mgmt_schan_* functions are the face the signalling manager and the session use.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

#include "core/transport/scnet.h"

enum : uint32_t {
    SCDAT_MAX_CONNECTIONS = 5,
    SCDAT_QUEUE_DEPTH = 25,
    SCDAT_POOL_BLOCKS = 25,
    SCDAT_MAX_SEND = SCNET_MAX_APDU,
    SCDAT_PATH_SIZE = 260,
};

// Events to the user.
enum : uint32_t {
    SCHAN_EVENT_OPEN = 1,
    SCHAN_EVENT_LOST = 2,
    SCHAN_EVENT_RESET = 4,
    SCHAN_EVENT_RX_DATA = 8,
    SCHAN_EVENT_NEED_TO_RESTART = 16,
};

typedef struct scdat_handle_s* scdat_handle;  // opaque, never null while valid

struct schan_event_record {
    const char* peer_address;
    uint16_t peer_port;
    const char* local_address;
    uint32_t classification;  // open events only: the TLS layer's peer classification
    scdat_handle handle;
};

typedef void (*schan_event_cback)(void* context, uint32_t event, const schan_event_record* record);

int32_t scdat_init();
void scdat_exit();
// Queues the open, which the manager thread makes and reports with SCHAN_EVENT_OPEN. The TLS
// layer has one connection: while another connection holds it (open, or with its own open
// failed and not yet reset) the open waits until that one gives it back.
int32_t scdat_client_open(const char* sni_host, const char* peer_address, uint16_t port,
                          const uint8_t* session_id, const uint8_t* thumbprint_hash,
                          const uint8_t* expected_sha1, uint32_t expected_sha1_length,
                          const char* legacy_cert_path, const char* legacy_key_path, uint16_t miren,
                          schan_event_cback callback, void* context, scdat_handle* out_handle);
// Copies the data; data beginning "ssig" is framed as a signalling APDU.
int32_t scdat_send(scdat_handle handle, const void* data, uint32_t length);
// Copies (part of) the oldest received unit. remaining: APDU bytes still to fetch;
// more: 1 when another unit waits behind it. A connection reported lost stays readable until
// the units that arrived before the loss are read; a reset then drops them and answers -503.
int32_t scdat_receive(scdat_handle handle, void* buffer, uint32_t capacity, uint32_t* length,
                      uint32_t* remaining, uint32_t* more);
int32_t scdat_reset(scdat_handle handle);
int32_t scdat_restart(scdat_handle handle);
// Passes the TLS layer's termination callback on; -503 before scdat_init.
int32_t scdat_register_terminate(scnet_terminate_cback callback, void* context);

// ---- the adaptor -----------------------------------------------------------------------

QUIL_NODISCARD int32_t quil_mgmt_schan_init();
void quil_mgmt_schan_exit();
QUIL_NODISCARD int32_t quil_mgmt_schan_register(scnet_terminate_cback callback, void* context);
QUIL_NODISCARD int32_t quil_mgmt_schan_client_open(
    const char* sni_host, const char* peer_address, uint16_t port, const uint8_t* session_id,
    const uint8_t* thumbprint_hash, const uint8_t* expected_sha1, uint32_t expected_sha1_length,
    const char* legacy_cert_path, const char* legacy_key_path, uint16_t miren,
    schan_event_cback callback, void* context, scdat_handle* out_handle);
QUIL_NODISCARD int32_t quil_mgmt_schan_send(scdat_handle handle, const void* data, uint32_t length);
QUIL_NODISCARD int32_t quil_mgmt_schan_receive(scdat_handle handle, void* buffer, uint32_t capacity,
                                               uint32_t* length, uint32_t* remaining,
                                               uint32_t* more);
QUIL_NODISCARD int32_t quil_mgmt_schan_reset(scdat_handle handle);
QUIL_NODISCARD int32_t quil_mgmt_schan_restart(scdat_handle handle);
