// Exports of the core library that start and stop it, connect and disconnect sessions, and
// register the application's callbacks; with the records they exchange. Records are laid
// out byte for byte as applications compiled against earlier releases expect them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runtime/vorna_export.h"

// ---- start-up ------------------------------------------------------------------------------

enum : uint32_t {
    VORNA_CLIENT_INIT_USB_DISABLED = 1u << 0,
    VORNA_CLIENT_INIT_CERTIFICATE_PATHS = 1u << 1,  // certificate_path and key_path are valid
    VORNA_CLIENT_INIT_LOG_FIELDS = 1u << 2,         // app_name .. log_callback_context are valid
    VORNA_CLIENT_INIT_AUDIO_MODE_1 = 1u << 4,
    VORNA_CLIENT_INIT_AUDIO_MODE_2 = 1u << 8,  // wins over mode 1
    VORNA_CLIENT_INIT_AUDIO_COUNTS = 1u << 9,  // set by applications; not read
};

struct vorna_client_log_record;
typedef void (*vorna_client_log_callback)(const vorna_client_log_record* record, void* context);

// Zero-filled, then filled by the application; read only during vorna_client_init.
struct vorna_client_init_params {
    uint32_t flags;
    uint8_t reserved[6708];
    char certificate_path[260];  // PEM file of the client certificate
    char key_path[260];          // PEM file of its private key
    const char* app_name;        // name of the event log
    uint32_t filter_mode;        // 0..3 (4 counts as 3; larger keeps the default 2)
    uint32_t padding0;
    vorna_client_log_callback log_callback;
    void* log_callback_context;
    uint8_t audio_output_count;  // most audio output devices enabled
    uint8_t audio_input_count;   // most audio input devices enabled
    uint8_t padding1[6];
};
static_assert(sizeof(vorna_client_init_params) == 7272);
static_assert(offsetof(vorna_client_init_params, certificate_path) == 6712);
static_assert(offsetof(vorna_client_init_params, key_path) == 6972);
static_assert(offsetof(vorna_client_init_params, app_name) == 7232);
static_assert(offsetof(vorna_client_init_params, filter_mode) == 7240);
static_assert(offsetof(vorna_client_init_params, log_callback) == 7248);
static_assert(offsetof(vorna_client_init_params, log_callback_context) == 7256);
static_assert(offsetof(vorna_client_init_params, audio_output_count) == 7264);

enum : int32_t {
    VORNA_CLIENT_INIT_CRYPTO_SELF_TEST_FAILED =
        5,  // vorna_client_init: start-up failed, self-test too
};

// 0 when initialised (also when already initialised); 5 when the start-up failed and the
// cryptographic self-test failed; -500 when the start-up failed otherwise. A null block
// stops the process.
VORNA_EXPORT int32_t vorna_client_init(const vorna_client_init_params* params);
VORNA_EXPORT void vorna_client_exit();

// ---- records handed to callbacks (they live only during the call) -------------------------

struct vorna_client_log_record {
    int64_t time_ms;  // milliseconds since 1970-01-01 UTC
    const char* category;
    uint32_t level;  // 1..4; anything else reads 0
    int32_t code;
    const char* session_log_id;
    const char* message;  // line breaks replaced by blanks
};
static_assert(sizeof(vorna_client_log_record) == 40);

struct vorna_client_keyboard_state {
    uint8_t has_lock_keys;
    uint8_t reserved0;
    uint8_t has_auto_repeat;
    uint8_t lock_keys;  // bit 0 Num, 1 Caps, 2 Scroll, 3 Kana
    uint8_t reserved1[4];
    uint16_t repeat_interval_ms;
    uint16_t repeat_delay_ms;
};
static_assert(sizeof(vorna_client_keyboard_state) == 12);

enum : uint32_t {
    VORNA_CLIENT_PERF_GOOD = 1,
    VORNA_CLIENT_PERF_POOR = 2,
    VORNA_CLIENT_PERF_NO_SESSION = 3,
};

struct vorna_client_performance_status {
    uint32_t size;  // 16 when the statistics were read; else 0 in a callback's record, and
                    // left as the caller had it by vorna_client_performance_status_get
    uint32_t overall;
    uint32_t latency;
    uint32_t loss;
};
static_assert(sizeof(vorna_client_performance_status) == 16);

struct vorna_client_usb_device {
    uint32_t handle;
    char name[512];
    uint32_t state;
    uint8_t indicator;
    uint8_t auto_forwarded;
    uint16_t product_id;
    uint16_t vendor_id;
    uint8_t reserved[2];
};
static_assert(sizeof(vorna_client_usb_device) == 528);
static_assert(offsetof(vorna_client_usb_device, state) == 516);
static_assert(offsetof(vorna_client_usb_device, product_id) == 522);

// ---- connection state and callbacks --------------------------------------------------------

enum : uint32_t {
    VORNA_CLIENT_UNCONNECTED = 0,
    VORNA_CLIENT_CONNECTED = 1,
    VORNA_CLIENT_CONGESTED = 2,
    VORNA_CLIENT_RECONNECTING = 3,
    VORNA_CLIENT_DISCONNECTING = 4,
};

// Kinds of the cursor callback and what its 64-bit data holds.
enum : uint32_t {
    VORNA_CLIENT_CURSOR_SHAPE = 0,          // pointer to the pointer-shape record
    VORNA_CLIENT_CURSOR_VISIBILITY = 1,     // 1 visible, 0 hidden
    VORNA_CLIENT_CURSOR_LOCATION = 2,       // pointer to int32 x, y
    VORNA_CLIENT_CURSOR_PEN_LOCATION = 3,   // pointer to int32 x, y, extra
    VORNA_CLIENT_CURSOR_FLOOR_CONTROL = 4,  // 1 or 0 itself, not a pointer
};

typedef void (*vorna_client_connection_state_callback)(uint32_t state, uint32_t cause,
                                                       uint32_t reserved, void* user_data);
typedef void (*vorna_client_connection_callback)(uint32_t state, uint32_t cause, void* user_data);
typedef void (*vorna_client_standby_callback)(uint32_t standby_mask, void* user_data);
typedef void (*vorna_client_cursor_callback)(uint32_t kind, uint64_t data, void* user_data);
typedef void (*vorna_client_performance_callback)(const vorna_client_performance_status* status,
                                                  void* user_data);
typedef void (*vorna_client_usb_device_callback)(const vorna_client_usb_device* device,
                                                 void* user_data);
typedef void (*vorna_client_keyboard_active_callback)(uint32_t active, void* user_data);
typedef void (*vorna_client_keyboard_state_callback)(const vorna_client_keyboard_state* state,
                                                     void* user_data);
typedef void (*vorna_client_collaboration_info_callback)(bool first, bool second, uint32_t value,
                                                         void* user_data);
// The audio manager's records; it owns their layouts.
struct vorna_client_audio_device_event;
struct vorna_client_audio_default_device;
struct vorna_client_user_message;
typedef void (*vorna_client_audio_device_callback)(const vorna_client_audio_device_event* event,
                                                   void* user_data);
typedef void (*vorna_client_audio_default_device_callback)(
    const vorna_client_audio_default_device* device, void* user_data);
typedef void (*vorna_client_user_msg_callback)(const vorna_client_user_message* message,
                                               void* user_data);

// A null callback unregisters. Before vorna_client_init and after vorna_client_exit no
// registration is kept (those with a result give -503). The two connection callbacks share
// one user data, set by the latest registration of either; the legacy one is called only while
// no connection-state callback is registered.
VORNA_EXPORT void vorna_client_connection_callback_register(
    vorna_client_connection_callback callback, void* user_data);
VORNA_EXPORT void vorna_client_connection_state_callback_register(
    vorna_client_connection_state_callback callback, void* user_data);
VORNA_EXPORT void vorna_client_standby_mode_callback_register(
    vorna_client_standby_callback callback, void* user_data);
VORNA_EXPORT void vorna_client_cursor_callback_register(vorna_client_cursor_callback callback,
                                                        void* user_data);
// 0, or -503 before the data transport has started.
VORNA_EXPORT int32_t vorna_client_performance_callback_register(
    vorna_client_performance_callback callback, void* user_data);
VORNA_EXPORT int32_t vorna_client_usb_device_callback_register(
    vorna_client_usb_device_callback callback, void* user_data);
VORNA_EXPORT int32_t vorna_client_collaboration_info_callback_register(
    vorna_client_collaboration_info_callback callback, void* user_data);
// The audio manager's callbacks; both arguments must be non-null, else nothing is registered.
VORNA_EXPORT void vorna_client_user_msg_callback_register(vorna_client_user_msg_callback callback,
                                                          void* user_data);
VORNA_EXPORT void vorna_client_audio_device_callback_register(
    vorna_client_audio_device_callback callback, void* user_data);
VORNA_EXPORT void vorna_client_audio_default_input_device_callback_register(
    vorna_client_audio_default_device_callback callback, void* user_data);
VORNA_EXPORT void vorna_client_audio_default_output_device_callback_register(
    vorna_client_audio_default_device_callback callback, void* user_data);
VORNA_EXPORT int32_t vorna_client_keyboard_active_callback_register(
    vorna_client_keyboard_active_callback callback, void* user_data);
VORNA_EXPORT int32_t vorna_client_keyboard_state_callback_register(
    vorna_client_keyboard_state_callback callback, void* user_data);

// Sends one key: scan code of PC set 1 and key flags (low byte). 0, also when the keyboard
// channel is not open and the key is dropped.
VORNA_EXPORT int32_t vorna_client_keyboard_key_send(int32_t scan_code, uint32_t flags);

// ---- connect and disconnect ----------------------------------------------------------------

// Every field is NUL-terminated text; zero-fill before use.
struct vorna_client_connect_record {
    char ip_address[128];  // host name or literal address
    char hostname[256];
    char sni[256];  // TLS server name; empty: vorna.default_target_sni
    char port[16];  // decimal
    char session_id[32];
    char connect_tag[256];
};
static_assert(sizeof(vorna_client_connect_record) == 944);
static_assert(offsetof(vorna_client_connect_record, sni) == 384);
static_assert(offsetof(vorna_client_connect_record, port) == 640);
static_assert(offsetof(vorna_client_connect_record, connect_tag) == 688);

// The disconnect cause of the connection-state report for a connect refused because a session
// is already open or opening: that session goes on and reports its own outcome, with its own
// cause. A connect the management system refuses for another reason is reported with cause 0
// (1045 on the way through security gateways); a missing connect record or text, or a text
// that cannot be read, with 1283; an unusable broker session key with 1032.
enum : uint32_t {
    VORNA_CLIENT_CAUSE_SESSION_IN_PROGRESS = 1267,
};

// 0 when the management system took the connect; otherwise a failure code, after a
// connection-state report (-503 without one before vorna_client_init).
VORNA_EXPORT int32_t vorna_client_connect(const vorna_client_connect_record* record,
                                          void* reserved1, void* reserved2, uint32_t brokered);
// text: the connect XML (length bytes, need not be terminated). Every outcome is reported
// through the connection-state callback.
VORNA_EXPORT void vorna_client_connect_v2(const char* text, uint32_t length, uint32_t brokered);
// Waits up to 8 s for the session to end; called from a callback (on a thread of the library),
// asks for the end without waiting, and the session reports it. Only a session that is up
// (connected, congested or disconnecting) is ended: otherwise, while reconnecting too, it
// returns at once (vorna_client_reconnection_cancel ends a reconnection).
VORNA_EXPORT void vorna_client_disconnect();

// ---- control-channel check ---------------------------------------------------------------

// One APDU there and back over the active session's reliable control channel, on the
// channel's free user slot: opens the slot, sends `apdu` (1..4000 bytes), waits for the
// host's APDU in answer and closes the slot again. A check of a session's control path for
// diagnostics and tests; the host must answer on that slot. 0 with the answer in `reply`
// (*reply_length bytes); -502 for a null pointer; -501 for an empty or too long APDU; -504
// when the open or the answer does not come within timeout_ms (without a session the open
// waits for one); -505 when the answer does not fit; otherwise the channel's failure: -503
// before vorna_client_init and after vorna_client_exit, and while the slot still closes after
// an earlier check whose open timed out (until the slot's 30 s invitation time-out).
VORNA_EXPORT int32_t vorna_client_control_channel_check(const uint8_t* apdu, uint32_t length,
                                                        uint8_t* reply, uint32_t capacity,
                                                        uint32_t* reply_length,
                                                        uint32_t timeout_ms);
