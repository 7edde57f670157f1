// MgmtSess: the session state machine of the core library.
//
// One object runs every session of the process, one at a time, on its thread
// "Vorna-MgmtSess". It starts and stops the per-session managers, receives their events
// through callbacks that only queue, and drives them through open, activation and reset.
// The management system creates it at start-up and is the only caller of its operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/api/session_managers.h"

namespace vorna::session {

// The state machine's states (fsm_state).
enum class SessionState : int32_t {
    Init = 0,
    SignalingChannel = 1,
    OpenVorna = 2,
    OpenMedia = 3,
    Open = 4,
    TeardownVchan = 5,
    TeardownNonVchan = 6,
    Teardown = 7,
    Reconnect = 8,
};

// Sub-states of Open.
enum class OpenSubstate : int32_t {
    Inactive = 0,
    VornaDataActivation = 1,
    MediaActivation = 2,
    Active = 3,
};

const char* sessionStateName(SessionState state);

}  // namespace vorna::session

// Public session events reported through the session-event callback (bits of the mask).
enum : uint32_t {
    QUIL_MGMT_SYS_SESS_EVENT_OPEN = 1,
    QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT = 2,
    QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID = 4,
    QUIL_MGMT_SYS_SESS_EVENT_ACTIVE = 8,
    QUIL_MGMT_SYS_SESS_EVENT_RESET = 16,
    QUIL_MGMT_SYS_SESS_EVENT_CLOSED = 32,
    QUIL_MGMT_SYS_SESS_EVENT_LOST = 128,
    QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED = 256,
};

// Reconnect states passed to the reconnecting callback.
enum : uint32_t {
    QUIL_MGMT_SESS_RECONNECT_STATE_UNCONNECTED = 0,
    QUIL_MGMT_SESS_RECONNECT_STATE_CONNECTED = 1,
    QUIL_MGMT_SESS_RECONNECT_STATE_CONGESTED = 2,
    QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING = 3,
};

// Why a reconnection is cancelled (MgmtSess::cancelReconnection).
enum : uint32_t {
    QUIL_MGMT_SESS_RECONNECT_CANCEL_UNKNOWN = 0,
    QUIL_MGMT_SESS_RECONNECT_CANCEL_USER = 1,
    QUIL_MGMT_SESS_RECONNECT_CANCEL_TIMEOUT = 2,
    QUIL_MGMT_SESS_RECONNECT_CANCEL_REJECTED = 3,
};

// Standby mask and status bits.
enum : uint32_t {
    QUIL_MGMT_SESS_STANDBY_IMG = 1,
    QUIL_MGMT_SESS_STANDBY_HDA = 2,
};

namespace vorna::session {

// (event mask, pointer to the value: a disconnect cause or the standby status).
using SessionEventCallback = std::function<void(uint32_t mask, uint32_t* value)>;
using ReconnectingCallback = std::function<void(uint32_t reconnectState)>;

class MgmtSess {
public:
    // Starts every per-session manager (in the fixed order) and the session thread.
    // Throws std::runtime_error naming the manager that failed to start. The managers
    // must outlive the object.
    MgmtSess(const SessionManagers& managers, std::string vchanPluginFolder, AudioStartup audio);
    // Stops the thread (queued events are dropped) and the managers in reverse order.
    ~MgmtSess();
    MgmtSess(const MgmtSess&) = delete;
    MgmtSess& operator=(const MgmtSess&) = delete;

    // Starts a session (EVENT_CLIENT_OPEN); -503 unless the state is INIT or RECONNECT.
    int32_t open(SessionEventCallback callback);
    // Activates an open session; 0, or -503 when it cannot be activated.
    int32_t activate();
    // Tears the session down with a disconnect cause (768/769 also end reconnecting).
    void reset(uint32_t cause);
    // Prepares a direct connection, without the security gateways of an earlier session; 0,
    // -502 (no PRI context) or the data layer's failure.
    int32_t preconnect(const std::string& address, uint32_t port, const std::string& tag);
    // Replaces the target locator with one over these security gateways.
    void setGateways(SessionGatewayList gateways);
    // Locates a target through the gateways and prepares it; 0 or -500.
    int32_t connectToSessionTarget();
    void cancelReconnection(uint32_t reason);
    void requestStandby(uint32_t mask);
    void setReconnectingCallback(ReconnectingCallback callback);
    void setCollaborationInfoCallback(CollaborationInfoCallback callback);
    void collaborationShowUi(uint32_t a, uint32_t b, uint32_t c);
    // 0: "relay" or "direct"; 1: the target's region; 2: its fqdn.
    std::string getSessionInfo(uint32_t kind) const;
    uint8_t getDirectBypass() const;
    uint8_t setDirectBypass(uint8_t value);  // returns the previous value
    uint8_t getAsyncTargetDiscovery() const;
    uint8_t setAsyncTargetDiscovery(uint8_t value);
    bool isTearingDown() const;
    void restoreSsigPort();

    // The current state, for the management system's waits and for tests.
    SessionState state() const;
    // For tests on the test clock: waits (in real time, up to 10 s) until every timer of
    // the session due by now has run and the session thread has handled every event and
    // waits for the next. False when the session did not settle.
    bool testSettle();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorna::session
