#include "core/api/client_callbacks.h"

#include <cstring>

#include "core/api/display_buffers.h"
#include "core/api/display_topology_exports.h"
#include "core/api/input_senders.h"
#include "core/api/mgmt_sess.h"
#include "core/api/pointer_adapters.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

#define CLIENT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, level, code, __VA_ARGS__)

Registered<Registration<vorna_client_log_callback>> gLog;

const char* callbackInUse(const ConnectionRegistration& connection) {
    if (connection.callback != nullptr) return "Registered";
    if (connection.legacy != nullptr) return "Legacy";
    return "None";
}

constexpr uint32_t kStateEndingEvents =
    QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT | QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID |
    QUIL_MGMT_SYS_SESS_EVENT_RESET | QUIL_MGMT_SYS_SESS_EVENT_CLOSED;

}  // namespace

void ClientCallbacks::clear() {
    keyboardState.exchange(nullptr);
    keyboardActive.exchange(nullptr);
    cursor.store({});
    performance.store({});
    connection.store({});
    standby.store({});
    usbDevice.store({});
    userMessage.store({});
    audioDevice.store({});
    audioDefaultInput.store({});
    audioDefaultOutput.store({});
    // The per-display callbacks, the topologies and the last pointer positions go too.
    quil_vorna_client_clear_display_callbacks();
    clearDisplayTopology();
    clearInputState();
}

void notifyConnectionState(ClientCallbacks& callbacks, uint32_t cause) {
    const uint32_t state = callbacks.state.load();
    const ConnectionRegistration connection = callbacks.connection.load();
    CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "Connection state %u, cause 0x%x, callback: %s",
               state, cause, callbackInUse(connection));
    if (connection.callback != nullptr) {
        connection.callback(state, cause, 0, connection.userData);
    } else if (connection.legacy != nullptr) {
        connection.legacy(state, cause, connection.userData);
    }
}

void onSessionStatus(ClientCallbacks& callbacks, uint32_t events, const uint32_t* value) {
    if ((events & QUIL_MGMT_SYS_SESS_EVENT_OPEN) != 0) return;
    const uint32_t cause = value != nullptr ? *value : 0;
    if ((events & QUIL_MGMT_SYS_SESS_EVENT_ACTIVE) != 0) {
        callbacks.state.store(VORNA_CLIENT_CONNECTED);
        notifyConnectionState(callbacks, 0);
    }
    if ((events & QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED) != 0) {
        if (const auto standby = callbacks.standby.load(); standby.callback != nullptr)
            standby.callback(cause & 3u, standby.userData);
        return;
    }
    const bool ending = (events & (QUIL_MGMT_SYS_SESS_EVENT_LOST | kStateEndingEvents)) != 0;
    if ((events & QUIL_MGMT_SYS_SESS_EVENT_LOST) != 0) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                   "client main: notify_session_status: QUIL_MGMT_SYS_SESS_EVENT_LOST.");
    }
    if (ending) {
        callbacks.state.store(VORNA_CLIENT_UNCONNECTED);
        // What the host did with the pointer ends with its session: the next one starts without.
        clearPointerState();
    }
    if (!sessionIsUp(callbacks.state.load())) notifyConnectionState(callbacks, cause);
}

int32_t onReconnectionState(ClientCallbacks& callbacks, uint32_t reconnectState) {
    if (const auto performance = callbacks.performance.load();
        performance.callback != nullptr && sessionIsUp(callbacks.state.load())) {
        vorna_client_performance_status status{};
        if (reconnectState == QUIL_MGMT_SESS_RECONNECT_STATE_CONGESTED ||
            reconnectState == QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING) {
            status = {0, VORNA_CLIENT_PERF_NO_SESSION, VORNA_CLIENT_PERF_NO_SESSION,
                      VORNA_CLIENT_PERF_NO_SESSION};
        } else {
            status = currentPerformanceStatus(callbacks.state.load());
        }
        performance.callback(&status, performance.userData);
    }
    if (reconnectState > QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING) {
        callbacks.state.store(VORNA_CLIENT_UNCONNECTED);
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "%s: Unknown reconnection state %d",
                   "vorna_client_reconnection_state_cback", static_cast<int32_t>(reconnectState));
        return QUIL_ERR_FAILURE;
    }
    // The reconnect states 0..3 are the connection states of the same number.
    callbacks.state.store(reconnectState);
    notifyConnectionState(callbacks, 0);
    return QUIL_OK;
}

vorna_client_performance_status performanceFromStatistics(
    const quil_mgmt_vorna_data_api_stats& statistics) {
    vorna_client_performance_status status{sizeof(vorna_client_performance_status),
                                           VORNA_CLIENT_PERF_GOOD, VORNA_CLIENT_PERF_GOOD,
                                           VORNA_CLIENT_PERF_GOOD};
    if (!(statistics.packet_loss_threshold > statistics.packet_loss_fraction)) {
        status.loss = VORNA_CLIENT_PERF_POOR;
        status.overall = VORNA_CLIENT_PERF_POOR;
    }
    if (!(statistics.rtt_ms < statistics.rtt_threshold_ms)) {
        status.latency = VORNA_CLIENT_PERF_POOR;
        status.overall = VORNA_CLIENT_PERF_POOR;
    }
    return status;
}

vorna_client_performance_status currentPerformanceStatus(uint32_t connectionState) {
    vorna_client_performance_status status{};
    quil_mgmt_vorna_data_api_stats statistics{};
    if (quil_mgmt_vorna_data_get_api_stats(&statistics) == QUIL_OK) {
        status = performanceFromStatistics(statistics);
    }
    if (!sessionIsUp(connectionState)) status.overall = VORNA_CLIENT_PERF_NO_SESSION;
    return status;
}

void onApiStatistics(ClientCallbacks& callbacks, const quil_mgmt_vorna_data_api_stats& statistics) {
    if (const auto performance = callbacks.performance.load(); performance.callback != nullptr) {
        const vorna_client_performance_status status = performanceFromStatistics(statistics);
        performance.callback(&status, performance.userData);
    }
}

int32_t onKeyboardActive(ClientCallbacks& callbacks, uint32_t kind, void* userData,
                         const uint8_t* active) {
    if (kind != QUIL_MGMT_KMP_CB_KEYBOARD_ACTIVE) return QUIL_ERR_INVALID_ARG;
    if (active == nullptr) return QUIL_ERR_NULL_PTR;
    if (auto callback = callbacks.keyboardActive.load()) callback(*active != 0 ? 1 : 0, userData);
    return QUIL_OK;
}

int32_t onKeyboardState(ClientCallbacks& callbacks, uint32_t kind, void* userData,
                        const quil_kmp_keyboard_state_event* event) {
    if (kind != QUIL_MGMT_KMP_CB_KEYBOARD_STATE) return QUIL_ERR_INVALID_ARG;
    if (event == nullptr) return QUIL_ERR_NULL_PTR;
    if (event->rate_present == 0 && event->locks_present == 0) return QUIL_OK;
    vorna_client_keyboard_state record{};
    if (event->rate_present != 0) {
        record.has_auto_repeat = 1;
        record.repeat_interval_ms = event->repeat_interval_ms;
        record.repeat_delay_ms = event->repeat_delay_ms;
    }
    if (event->locks_present != 0) {
        record.has_lock_keys = 1;
        record.lock_keys = event->locks & 0x0Fu;
    }
    if (auto callback = callbacks.keyboardState.load()) callback(&record, userData);
    return QUIL_OK;
}

void setApplicationLogCallback(vorna_client_log_callback callback, void* context) {
    gLog.store({callback, context});
}

vorna_client_log_record applicationLogRecord(const quil_event_log_record& record) {
    const bool levelPassed =
        record.level >= QUIL_EVENT_LEVEL_ERROR && record.level <= QUIL_EVENT_LEVEL_PROMISCUOUS;
    return vorna_client_log_record{
        record.time / 10000,  // 100-ns units to milliseconds, truncated toward zero
        record.category_name, levelPassed ? static_cast<uint32_t>(record.level) : 0u,
        record.code,          record.session_log_id,
        record.message,
    };
}

void logCallbackAdapter(const quil_event_log_record* record, void* /*context*/) {
    const auto log = gLog.load();
    if (log.callback == nullptr || record == nullptr) return;
    const vorna_client_log_record applicationRecord = applicationLogRecord(*record);
    log.callback(&applicationRecord, log.userData);
}

int32_t usbDeviceStateCode(uint32_t status) {
    switch (status) {
        case 4:
        case 6:
            return 0;  // locally connected, claim failed
        case 5:
            return 1;  // claim pending
        case 11:
            return 2;  // connected
        case 8:
            return 3;  // release pending
        case 3:
        case 13:
        case 14:
        case 17:
            return 4;  // refused or failed
        case 0:
            return 6;  // gone
        case 7:
        case 12:
        case 18:
            return -1;  // claimed for remoting, connecting, not supported
        default:
            return 5;  // unavailable in this state
    }
}

void onUsbDeviceStatus(ClientCallbacks& callbacks, const UsbDeviceStatusEvent& event) {
    const auto usbDevice = callbacks.usbDevice.load();
    const int32_t state = usbDeviceStateCode(event.status);
    if (usbDevice.callback == nullptr || state < 0) return;
    vorna_client_usb_device record{};
    record.handle = event.handle;
    const char* name = event.alternativeName != nullptr && event.alternativeName[0] != '\0'
                           ? event.alternativeName
                           : event.name;
    if (name != nullptr) std::strncpy(record.name, name, sizeof record.name - 1);
    record.state = static_cast<uint32_t>(state);
    record.indicator = event.indicator != 0 ? 1 : 0;
    record.auto_forwarded = event.autoForwarded ? 1 : 0;
    record.product_id = event.productId;
    record.vendor_id = event.vendorId;
    usbDevice.callback(&record, usbDevice.userData);
}

}  // namespace vorna::api
