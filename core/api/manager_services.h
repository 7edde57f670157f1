// What the API layer asks of the keyboard/mouse, collaboration and USB managers and of the
// data transport.
#pragma once

#include <cstdint>

// The capability word negotiated by the keyboard/mouse manager: 0, or -503 while the
// manager is not initialised or its session channel is not open.
int32_t get_negotiated_caps(uint32_t* caps);

// The collaboration feature flag of the current session.
bool quil_mgmt_collab_is_feature_enabled();

// ---- keyboard/mouse manager --------------------------------------------------------------

// Client callback kinds the API layer installs.
enum : uint32_t {
    QUIL_MGMT_KMP_CB_POINTER_SHAPE = 3,
    QUIL_MGMT_KMP_CB_KEYBOARD_STATE = 8,
    QUIL_MGMT_KMP_CB_POINTER_VISIBILITY = 9,
    QUIL_MGMT_KMP_CB_POINTER_LOCATION = 10,
    QUIL_MGMT_KMP_CB_PEN_POINTER_LOCATION = 11,
    QUIL_MGMT_KMP_CB_KEYBOARD_ACTIVE = 13,
    QUIL_MGMT_KMP_CB_FLOOR_CONTROL = 15,
};

// True while the session's mouse runs in relative mode.
bool isRelativeMouseEnabled();

// Called on the manager's thread as (kind, context, event data); a non-zero result is logged.
typedef int32_t (*quil_mgmt_kmp_callback)(uint32_t kind, void* context, const void* data);

// 0; -502 empty callable; -501 kind above 15; -503 while the session channel is open (for
// every kind but 4 and 12).
int32_t quil_mgmt_kmp_register_callback(uint32_t kind, quil_mgmt_kmp_callback callback,
                                        void* context);

// Event data of kind 8.
struct quil_kmp_keyboard_state_event {
    uint8_t rate_present;
    uint16_t repeat_interval_ms;
    uint16_t repeat_delay_ms;
    uint8_t locks_present;
    uint8_t locks;  // bit 0 Num, 1 Caps, 2 Scroll, 3 Kana
};

// One key for send_kbd.
struct quil_kmp_kbd_event {
    int32_t scan_code;
    uint16_t flags;
};

// Queues the keys for the manager's thread; 0 (also when the channel is not open and the keys
// are dropped), -503 when the manager is not initialised.
int32_t send_kbd(uint32_t count, const quil_kmp_kbd_event* events);

// ---- data transport ----------------------------------------------------------------------

struct quil_mgmt_vorna_data_api_stats {
    double packet_loss_fraction;   // 0..1
    double packet_loss_threshold;  // vorna.api_stats_packet_loss_signal_threshold_ppm / 1e6
    uint32_t rtt_ms;
    uint32_t rtt_threshold_ms;  // vorna.api_stats_rtt_signal_threshold_ms
};

typedef void (*quil_mgmt_vorna_data_api_stats_cback)(const quil_mgmt_vorna_data_api_stats* stats,
                                                     void* context);
// 0, or -503 before the data transport is initialised.
int32_t quil_mgmt_vorna_data_register_api_statistics_cback(
    quil_mgmt_vorna_data_api_stats_cback callback, void* context);
int32_t quil_mgmt_vorna_data_get_api_stats(quil_mgmt_vorna_data_api_stats* stats);

// ---- cryptographic library --------------------------------------------------------------

// Non-zero when the cryptographic library's start-up self-test failed.
int32_t quil_crypto_self_test_status();
