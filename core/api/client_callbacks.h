// The application's callbacks as the global client object keeps them, the connection state
// reported to the application, and the adapters that turn core events into callbacks
// (private to core/api).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/api/manager_services.h"
#include "core/api/vorna_client.h"
#include "core/runtime/event_log.h"

namespace vorna::api {

// Core threads read these while the application registers: every callback pointer is
// replaced by an atomic exchange, so a reader sees the old pointer, the new one or null.
struct ClientCallbacks {
    std::atomic<vorna_client_keyboard_state_callback> keyboardState{nullptr};
    std::atomic<vorna_client_keyboard_active_callback> keyboardActive{nullptr};
    std::atomic<vorna_client_cursor_callback> cursor{nullptr};
    std::atomic<void*> cursorUserData{nullptr};
    std::atomic<vorna_client_performance_callback> performance{nullptr};
    std::atomic<void*> performanceUserData{nullptr};
    std::atomic<vorna_client_connection_callback> legacyConnection{nullptr};
    std::atomic<vorna_client_connection_state_callback> connectionState{nullptr};
    std::atomic<void*> connectionUserData{nullptr};  // shared by both connection callbacks
    std::atomic<vorna_client_standby_callback> standby{nullptr};
    std::atomic<void*> standbyUserData{nullptr};
    std::atomic<vorna_client_usb_device_callback> usbDevice{nullptr};
    std::atomic<void*> usbDeviceUserData{nullptr};
    // Kept for the audio manager: its session interface has no slot for them yet.
    std::atomic<vorna_client_user_msg_callback> userMessage{nullptr};
    std::atomic<void*> userMessageUserData{nullptr};
    std::atomic<vorna_client_audio_device_callback> audioDevice{nullptr};
    std::atomic<void*> audioDeviceUserData{nullptr};
    std::atomic<vorna_client_audio_default_device_callback> audioDefaultInput{nullptr};
    std::atomic<void*> audioDefaultInputUserData{nullptr};
    std::atomic<vorna_client_audio_default_device_callback> audioDefaultOutput{nullptr};
    std::atomic<void*> audioDefaultOutputUserData{nullptr};

    std::atomic<uint32_t> state{VORNA_CLIENT_UNCONNECTED};

    // Nulls every callback (vorna_client_exit).
    void clear();
};

// States 1, 2 and 4 count as a session being up; 0 and 3 as none.
inline bool sessionIsUp(uint32_t state) {
    return state == VORNA_CLIENT_CONNECTED || state == VORNA_CLIENT_CONGESTED ||
           state == VORNA_CLIENT_DISCONNECTING;
}

// Reports the current state with a disconnect cause: to the connection-state callback when
// one is registered, else to the legacy one.
void notifyConnectionState(ClientCallbacks& callbacks, uint32_t cause);

// The management system's session-event callback: event bits QUIL_MGMT_SYS_SESS_EVENT_*,
// value the disconnect cause (or the standby mask of a standby change), may be null.
void onSessionStatus(ClientCallbacks& callbacks, uint32_t events, const uint32_t* value);

// The management system's reconnecting callback; 0, or -500 for an unknown state.
int32_t onReconnectionState(ClientCallbacks& callbacks, uint32_t reconnectState);

// The record of the performance callback for a statistics reading.
vorna_client_performance_status performanceFromStatistics(
    const quil_mgmt_vorna_data_api_stats& statistics);

// As vorna_client_performance_status_get fills it: the transport's statistics when it has
// them, overall 3 while no session is up.
vorna_client_performance_status currentPerformanceStatus(uint32_t connectionState);

// The data transport's statistics callback.
void onApiStatistics(ClientCallbacks& callbacks, const quil_mgmt_vorna_data_api_stats& statistics);

// Keyboard adapters of kinds 13 and 8: -501 for another kind, -502 for null data, else 0.
int32_t onKeyboardActive(ClientCallbacks& callbacks, uint32_t kind, void* userData,
                         const uint8_t* active);
int32_t onKeyboardState(ClientCallbacks& callbacks, uint32_t kind, void* userData,
                        const quil_kmp_keyboard_state_event* event);

// The application's log callback and its context (from the init parameter block).
void setApplicationLogCallback(vorna_client_log_callback callback, void* context);
// The event log's output callback while the application has one.
void logCallbackAdapter(const quil_event_log_record* record, void* context);
// The application's record for an event-log record.
vorna_client_log_record applicationLogRecord(const quil_event_log_record& record);

// What the USB manager reports of one device.
struct UsbDeviceStatusEvent {
    uint32_t handle;
    const char* name;
    const char* alternativeName;  // used when not empty
    uint32_t status;              // the USB manager's device status
    uint32_t indicator;
    bool autoForwarded;
    uint16_t productId;
    uint16_t vendorId;
};

// The application's state code of a USB manager status; -1 when the status is not reported.
int32_t usbDeviceStateCode(uint32_t status);
void onUsbDeviceStatus(ClientCallbacks& callbacks, const UsbDeviceStatusEvent& event);

}  // namespace vorna::api
