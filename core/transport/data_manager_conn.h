// The data manager's connection state machine: after the session description has been
// negotiated it runs its own handshake with the peer over application packets on media
// channel 9 (INVITE until INVITE_OK, peer notification, liveness by PING and the ping timer,
// BYE / BYE_OK at the end) and reports the outcome through the session callbacks.
//
// Everything lives in one context, `vorna_data_conn`, bound to one packet layer, so that a
// test can drive a connection over an in-memory link on the test clock: the thread only
// loops over vorna_data_conn_poll. Times are the runtime clock's tick count (ms).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/data_manager.h"

// Application packet types of the handshake (the packet layer's own are in data_manager.h).
enum : uint32_t {
    VORNA_APP_TYPE_SLEEP = 16,
    VORNA_APP_TYPE_PEER_NOTIFY = 32,
    VORNA_APP_TYPE_INVITE = 256,
    VORNA_APP_TYPE_BYE = 1024,
    VORNA_APP_TYPE_BYE_OK = 2048,
};

// Session events: the mask handed to every session callback.
enum : uint32_t {
    VORNA_SESSION_OPEN = 0x1,
    VORNA_SESSION_OPEN_TIMEOUT = 0x2,
    VORNA_SESSION_RESET = 0x8,
    VORNA_SESSION_ACTIVE = 0x10,
    VORNA_SESSION_INACTIVE = 0x20,
    VORNA_SESSION_LOST = 0x80,  // data: the 64-bit time (ns) of the last ping (of the open
                                // before the first), or null
    VORNA_SESSION_SLEEP = 0x200,
    VORNA_SESSION_CLOSED = 0x400,  // data: the 32-bit cause of the peer's BYE, or null
    VORNA_SESSION_DROPOUT = 0x800,
    VORNA_SESSION_RECOVERY = 0x1000,
};

// State machine events (the bits of the connection's event group).
enum : uint32_t {
    VORNA_CONN_EV_INVITE_OK = 0x1,
    VORNA_CONN_EV_RESET = 0x2,
    VORNA_CONN_EV_ACTIVATE = 0x4,
    VORNA_CONN_EV_DEACTIVATE = 0x8,
    VORNA_CONN_EV_PING_TIMEOUT = 0x400,
    VORNA_CONN_EV_PEER_NOTIFY = 0x800,
    VORNA_CONN_EV_BYE = 0x1000,
    VORNA_CONN_EV_BYE_OK = 0x2000,
    VORNA_CONN_EV_INVITE_TIMER = 0x4000,
    VORNA_CONN_EV_PEER_RESET = 0x8000,
    VORNA_CONN_EV_PING = 0x10000,
    VORNA_CONN_EV_DROPOUT = 0x20000,
    VORNA_CONN_EV_END_SESSION = 0x40000,
    VORNA_CONN_EV_ALL = 0x7FE0F,
};

enum vorna_conn_state : uint32_t { VORNA_CONN_INIT = 0, VORNA_CONN_OPEN = 1, VORNA_CONN_BYE = 2 };

enum : uint32_t {
    VORNA_CONN_INVITE_PERIOD_MS = 125,
    VORNA_CONN_MAX_ATTEMPTS = 8,
    VORNA_CONN_BYE_PERIOD_MAX_MS = 500,
    VORNA_CONN_BYE_OK_COUNT = 3,
    VORNA_CONN_BYE_OK_PAUSE_MS = 100,
    VORNA_CONN_POLL_MS = 50,
    VORNA_CONN_DEFAULT_SESSION_TIMEOUT_S = 60,
    VORNA_CONN_DEFAULT_DROPOUT_MS = 12000,
};

// (argument, event mask, event data or null).
typedef void (*quil_mgmt_vorna_data_session_cback)(void* argument, uint32_t event,
                                                   const void* data);

// What the connection asks of the media transport, the session and the audio module. Each
// entry may be null: the default reaches the real media transport (or does nothing).
struct vorna_data_conn_hooks {
    void* context;
    // Closes the media socket (quil_vgmac_close_vorna_sock).
    int32_t (*close_socket)(void* context);
    // The negotiated capabilities that decide which media channels run; null: none of them.
    void (*read_capabilities)(void* context, vorna_media_capabilities* caps);
    // Resets the legacy audio compression state.
    void (*audio_reset)(void* context);
    // Waits between the BYE_OK answers (quil_rtos_thread_sleep).
    void (*pause)(void* context, uint32_t ms);
    // Sets a performance-monitor counter of the session.
    void (*perf_counter)(void* context, int32_t category, int32_t counter, uint64_t value);
};

struct vorna_data_session_entry {
    quil_mgmt_vorna_data_session_cback callback;
    void* argument;
};

struct vorna_data_conn {
    vorna_packet_layer* layer;
    std::mutex timer_mutex;  // a stop or restart of the timers below, whole
    vorna_data_conn_hooks hooks;
    std::atomic<uint32_t> state;
    uint8_t active;
    std::atomic<uint32_t> cause;  // sent in BYE; the peer's BYE cause when it sends one
    uint8_t version;              // negotiated data protocol version, 1 or 2
    uint8_t dropout;
    std::atomic<uint8_t> invite_ok_seen;
    std::atomic<uint8_t> peer_notify_seen;
    // Also reset by the session's peer notification and connection start.
    std::atomic<uint32_t> invite_period_ms;
    std::atomic<uint32_t> attempts;
    std::atomic<uint32_t> ping_timeout_ms;
    std::atomic<uint32_t> dropout_ms;
    std::atomic<uint64_t> last_ping_ns;
    std::atomic<uint32_t> peer_address;  // IPv4, network order; 0 when none
    std::atomic<uint16_t> peer_port;
    quil_rtos_event events;
    quil_rtos_timer invite_timer;
    quil_rtos_timer ping_timer;
    quil_rtos_timer dropout_timer;
    std::mutex callbacks_mutex;
    vorna_data_session_entry callbacks[VORNA_DATA_CALLBACKS_MAX];
    uint32_t callback_count;
    std::atomic<uint8_t> running;
    quil_rtos_thread thread;
    // A pass of the state machine, from taking its events to the end of their handling, and
    // the start of a connection (and the preparation's binding of its socket) exclude each
    // other: a pass of the connection before never runs on into the next one.
    std::mutex pass_mutex;
};

// Creates the event group and the three timers and registers vorna_app_handler on media
// channel 9 of the layer. `hooks` may be null. QUIL_ERR_FAILURE when a kernel object cannot
// be made, QUIL_ERR_FAILURE with "Failed to register Vorna application handler" when the
// channel already has a handler.
QUIL_NODISCARD int32_t vorna_data_conn_create(vorna_data_conn* conn, vorna_packet_layer* layer,
                                              const vorna_data_conn_hooks* hooks);
// Stops the thread when started, deletes the timers and the event group. Safe on a
// connection whose creation failed part way.
void vorna_data_conn_destroy(vorna_data_conn* conn);
// The state machine thread "Vorna-DataHndlr": polls until stopped.
QUIL_NODISCARD int32_t vorna_data_conn_start_thread(vorna_data_conn* conn);
void vorna_data_conn_stop_thread(vorna_data_conn* conn);
// One pass of the thread: waits up to wait_ms for events and runs the state's handler on
// them. QUIL_ERR_TIMEOUT when none came.
int32_t vorna_data_conn_poll(vorna_data_conn* conn, uint32_t wait_ms);
// Runs the handler of the current state on the given event bits.
void vorna_data_conn_handle(vorna_data_conn* conn, uint32_t bits);

// The state machine's part of the open: makes `callback` the only session callback, notes
// the negotiated data protocol version, makes media channel 9 active with the
// waiting-for-INVITE_OK gate and starts the invitation timer. QUIL_ERR_NOT_INIT unless INIT.
QUIL_NODISCARD int32_t vorna_data_conn_begin(vorna_data_conn* conn,
                                             quil_mgmt_vorna_data_session_cback callback,
                                             void* argument, uint8_t version);
// Appends a session callback: QUIL_ERR_NOT_INIT unless INIT, QUIL_ERR_NO_ROOM at 16.
QUIL_NODISCARD int32_t vorna_data_conn_register_session_cback(
    vorna_data_conn* conn, quil_mgmt_vorna_data_session_cback callback, void* argument);
// Posts the activation event: QUIL_ERR_NOT_INIT unless OPEN.
QUIL_NODISCARD int32_t vorna_data_conn_activate(vorna_data_conn* conn);
QUIL_NODISCARD int32_t vorna_data_conn_deactivate(vorna_data_conn* conn);
// Stores the disconnect cause and posts the reset event.
QUIL_NODISCARD int32_t vorna_data_conn_reset(vorna_data_conn* conn, uint32_t cause);
QUIL_NODISCARD int32_t vorna_data_conn_end_session(vorna_data_conn* conn);
// Sends a peer notification and restarts the invitation timer: QUIL_ERR_NOT_INIT unless OPEN.
QUIL_NODISCARD int32_t vorna_data_conn_notify_peer(vorna_data_conn* conn);
// Restarts the ping timer with 80 ms and makes it expire at once.
QUIL_NODISCARD int32_t vorna_data_conn_force_ping_timeout(vorna_data_conn* conn);
// Reads vorna.netcongestion_detect_msec into the dropout notice period (12000 ms when unset,
// at most the longest time a timer takes).
void vorna_data_conn_read_dropout_period(vorna_data_conn* conn);

// The application handler of media channel 9 (argument: the connection), called by the
// receive path for every application packet.
int32_t vorna_app_handler(void* argument, uint32_t type, uint32_t value);
