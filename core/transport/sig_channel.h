// The signalling channel manager: the one signalling channel of a session. Opened by the
// session control with a report callback, it opens a TLS connection to the host through the
// secure data connections, hands it to the sub-client the host's certificate calls for
// (client negotiation for a trusted or untrusted host, the legacy client for a legacy host),
// resets the connection when the sub-client is done and reports the outcome to the session.
//
// One thread ("Vorna-MgmtSSIG") runs every state function, both sub-clients and the report
// callback, fed by one queue. Open and reset come from the session's thread, secure-data
// events from the secure data manager's thread and timer expiries from the virtual-timer
// thread; all of them only queue. The session context (owned by the session control) is
// reached through the quil_ssig_session table, so this module does not depend on it.
//
// The Miren flag of a connection follows the session tag's format: a version-1 tag ("SCS"
// and at least 104 characters, the only kind that carries the host's thumbprint hash and
// the session ID the Miren checks use) opens a Miren connection, any other tag a legacy one.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

#include "core/transport/scdat.h"
#include "core/transport/vtimer.h"

enum : uint32_t {
    QUIL_SSIG_PORT = 4172,
    QUIL_SSIG_BUILD_BUFFER = 4024,
    QUIL_SSIG_QUEUE_DEPTH = 50,
    QUIL_SSIG_ADDRESS_SIZE = 256,
    QUIL_SSIG_RETRIES = 6,
    QUIL_SSIG_INVITE_SECONDS = 60,
    QUIL_SSIG_MSG_SECONDS = 1,
    QUIL_SSIG_PING_PONG_SECONDS = 10,
};

// Channel events, as queued and as handed to the state functions and sub-clients.
enum : uint32_t {
    QUIL_SSIG_EVENT_OPEN = 0,
    QUIL_SSIG_EVENT_RESET = 1,
    QUIL_SSIG_EVENT_TEARDOWN_DONE = 2,
    QUIL_SSIG_EVENT_SCHAN_OPEN = 3,
    QUIL_SSIG_EVENT_SCHAN_OPEN_UNTRUSTED = 4,
    QUIL_SSIG_EVENT_SCHAN_LOST = 5,
    QUIL_SSIG_EVENT_SCHAN_RESET = 6,
    QUIL_SSIG_EVENT_SCHAN_RX_DATA = 7,
    QUIL_SSIG_EVENT_TEARDOWN_RETRY = 8,
    QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY = 9,
    QUIL_SSIG_EVENT_TIMER_PING_PONG_EXPIRY = 10,
    QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY = 11,
};

// Bits of the report to the session.
enum : uint32_t {
    QUIL_SSIG_REPORT_OPEN = 1,
    QUIL_SSIG_REPORT_OPEN_TIMEOUT = 2,
    QUIL_SSIG_REPORT_OPEN_INVALID = 4,
    QUIL_SSIG_REPORT_RESET = 8,
    QUIL_SSIG_REPORT_CLOSED = 16,
    QUIL_SSIG_REPORT_LOST = 32,
};

enum : uint32_t {
    QUIL_SSIG_STATUS_FAILED = 0,
    QUIL_SSIG_STATUS_NEGOTIATED = 1,
    QUIL_SSIG_STATUS_LEGACY = 2,
    QUIL_SSIG_STATUS_IDLE = 3,
    QUIL_SSIG_STATUS_CLOSED = 4,
};

enum : uint32_t {
    QUIL_SSIG_PEER_LEGACY = 2,
    QUIL_SSIG_PEER_TRUSTED = 3,
};

// Disconnect causes the signalling code sets.
enum : uint32_t {
    QUIL_SSIG_CAUSE_KEEPALIVE = 1024,
    QUIL_SSIG_CAUSE_COMPLETE = 1030,
    QUIL_SSIG_CAUSE_INVALID_XML = 1032,
    QUIL_SSIG_CAUSE_XML_VERSION = 1035,
    QUIL_SSIG_CAUSE_XML_RECEIVE = 1036,
    QUIL_SSIG_CAUSE_TOO_MANY_REJECTS = 1037,
    QUIL_SSIG_CAUSE_INVALID_INVITE_OK = 1044,
    QUIL_SSIG_CAUSE_NOT_ACCEPTABLE = 1045,
    QUIL_SSIG_CAUSE_FAILURE = 1088,
};

enum quil_ssig_chan_state : uint32_t {
    QUIL_SSIG_STATE_INIT = 0,
    QUIL_SSIG_STATE_SECURE,
    QUIL_SSIG_STATE_CONNECTED,
    QUIL_SSIG_STATE_CLOSING,
    QUIL_SSIG_STATE_CLOSED,
    QUIL_SSIG_STATE_COMPLETE,
};

// The data part of a queued event.
struct quil_ssig_event_data {
    uint32_t cause;  // RESET
    char peer_address[QUIL_SSIG_ADDRESS_SIZE];
    char local_address[QUIL_SSIG_ADDRESS_SIZE];
    scdat_handle handle;
    uint32_t classification;  // SCHAN_OPEN
};

typedef void (*quil_ssig_report_cback)(void* context, uint32_t mask, const uint32_t* cause);

struct quil_ssig_chan;
// A sub-client: a state function called as (channel, event). It ends itself by emptying
// the channel's slot after setting the report mask, cause and status of its outcome.
typedef void (*quil_ssig_subclient)(quil_ssig_chan* chan, uint32_t event);
// Starts a sub-client on SCHAN_OPEN (or SCHAN_OPEN_UNTRUSTED); leaves the slot empty when it
// could not start.
typedef void (*quil_ssig_subclient_create)(quil_ssig_chan* chan, uint32_t event);

// The channel, as the sub-clients see it. Touched only on the signalling thread.
struct quil_ssig_chan {
    quil_vtimer invite_timer;
    quil_vtimer ping_pong_timer;
    quil_vtimer msg_timer;
    const quil_ssig_event_data* event_data;  // during a state call only
    uint8_t context_allocated;
    uint32_t classification;
    quil_ssig_chan_state state;
    quil_ssig_subclient subclient;
    uint32_t status;
    uint8_t retries;
    uint8_t reset_pending;
    quil_ssig_report_cback report;
    void* report_context;
    uint32_t report_mask;
    uint32_t cause;
    scdat_handle handle;
    char local_address[QUIL_SSIG_ADDRESS_SIZE];
    char peer_address[QUIL_SSIG_ADDRESS_SIZE];
    uint8_t ping_outstanding;
    char* build_buffer;  // QUIL_SSIG_BUILD_BUFFER bytes, the module's
};

// What an open needs of the session context, read under the session-context lock.
struct quil_ssig_open_params {
    char sni_host[256];
    char alt_sni_host[256];
    uint32_t connection_flags;  // bit 2: prefer the second host name
    char target_host[256];
    uint16_t port;
    uint8_t session_id[8];
    uint8_t thumbprint_hash[32];
    // A copy of the expected host certificate's first bytes (the secure layer compares no
    // more): the session may free its own at any time once this is read.
    uint8_t expected_sha1[SCNET_SHA1_SIZE];
    uint32_t expected_sha1_length;  // of the session's certificate; 0: none expected
    char legacy_cert_path[260];
    char legacy_key_path[260];
    char session_tag[128];  // the whole tag as the session received it
};

// The session context, owned by the session control. Each function takes the session-context
// lock itself where it touches the context.
struct quil_ssig_session {
    void* context;
    int32_t (*allocate)(void* context);
    int32_t (*release)(void* context);
    void (*read_open_params)(void* context, quil_ssig_open_params* out);
    void (*store_addresses)(void* context, const char* peer, const char* local);
    void (*clear_session_retry_offer)(void* context);
    int32_t (*set_brokered_tag)(void* context, const char* tag);
    void (*store_port)(void* context, uint16_t port);
    int32_t (*read_mac_address)(void* context, uint8_t mac[6]);  // null: vorna.mac_addr
};

// The secure data connections; the defaults are the quil_mgmt_schan_* functions.
struct quil_ssig_secure_layer {
    int32_t (*init)();
    void (*exit)();
    int32_t (*client_open)(const char* sni_host, const char* peer_address, uint16_t port,
                           const uint8_t* session_id, const uint8_t* thumbprint_hash,
                           const uint8_t* expected_sha1, uint32_t expected_sha1_length,
                           const char* legacy_cert_path, const char* legacy_key_path,
                           uint16_t miren, schan_event_cback callback, void* context,
                           scdat_handle* out_handle);
    int32_t (*reset)(scdat_handle handle);
};

struct quil_ssig_config {
    const quil_ssig_session* session;           // required
    const quil_ssig_secure_layer* secure;       // null: the secure data connections
    quil_ssig_subclient_create connect_client;  // client negotiation; may be null
    quil_ssig_subclient_create legacy_client;   // legacy client; may be null
};

// Misuse (a second init, a missing session table) stops the process. 0 or the secure data
// layer's failure.
QUIL_NODISCARD int32_t quil_mgmt_ssig_init(const quil_ssig_config* config);
void quil_mgmt_ssig_exit();
// 0, or -501 when the channel is in use or the session context cannot be had.
QUIL_NODISCARD int32_t quil_mgmt_ssig_client_open(quil_ssig_report_cback callback, void* context);
// 0, or -503 when the channel is idle.
QUIL_NODISCARD int32_t quil_mgmt_ssig_reset(uint32_t cause);
// The local address of the open connection (empty before the first and after each reset).
void quil_mgmt_ssig_get_local_address(char (&out)[QUIL_SSIG_ADDRESS_SIZE]);

// For the sub-clients: the event's name as logged ("UNKNOWN" from 12 up).
const char* quil_mgmt_ssig_event_name(uint32_t event);
// 1 for a version-1 session tag (a Miren connection), else 0.
uint16_t quil_mgmt_ssig_miren_flag(const char* session_tag);
// The name of the SNI host the channel presents: the second name when it is set and either
// the first is the placeholder "vorna-default-sni" or connection-flag bit 2 is set.
const char* quil_mgmt_ssig_choose_sni(const quil_ssig_open_params* params);

// For tests: the channel's state, read on any thread once the channel has settled.
quil_ssig_chan_state quil_mgmt_ssig_test_state();
// For tests: true once the signalling thread has handled every queued event and waits.
bool quil_mgmt_ssig_test_idle();
