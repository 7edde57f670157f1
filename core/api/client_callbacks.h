// The application's callbacks as the global client object keeps them, the connection state
// reported to the application, and the adapters that turn core events into callbacks
// (private to core/api).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/api/manager_services.h"
#include "core/api/vorna_client.h"
#include "core/runtime/event_log.h"

namespace vorna::api {

// A callback and the user data registered with it.
template <typename Callback>
struct Registration {
    Callback callback = nullptr;
    void* userData = nullptr;
};

// Both connection callbacks share one user data.
struct ConnectionRegistration {
    vorna_client_connection_state_callback callback = nullptr;
    vorna_client_connection_callback legacy = nullptr;
    void* userData = nullptr;
};

// A registration that core threads read while the application replaces it: written and
// read whole under its lock, so a callback is never called with another registration's user
// data. Callbacks are called on the copy, outside the lock.
template <typename T>
class Registered {
public:
    T load() const {
        std::lock_guard lock(lock_);
        return value_;
    }
    void store(const T& value) {
        std::lock_guard lock(lock_);
        value_ = value;
    }
    template <typename Change>
    void update(Change&& change) {
        std::lock_guard lock(lock_);
        change(value_);
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

// The callbacks the application registered. The two keyboard callbacks have their user data
// kept by the keyboard/mouse manager: only their pointers are here, replaced by an atomic
// exchange.
struct ClientCallbacks {
    std::atomic<vorna_client_keyboard_state_callback> keyboardState{nullptr};
    std::atomic<vorna_client_keyboard_active_callback> keyboardActive{nullptr};
    Registered<Registration<vorna_client_cursor_callback>> cursor;
    Registered<Registration<vorna_client_performance_callback>> performance;
    Registered<ConnectionRegistration> connection;
    Registered<Registration<vorna_client_standby_callback>> standby;
    Registered<Registration<vorna_client_usb_device_callback>> usbDevice;
    // Kept for the audio manager: its session interface has no slot for them yet.
    Registered<Registration<vorna_client_user_msg_callback>> userMessage;
    Registered<Registration<vorna_client_audio_device_callback>> audioDevice;
    Registered<Registration<vorna_client_audio_default_device_callback>> audioDefaultInput;
    Registered<Registration<vorna_client_audio_default_device_callback>> audioDefaultOutput;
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
