// MgmtSys: the management system, top of the core library's session control. The exports act
// on sessions through it; building one is the start-up of the whole core library and
// destroying it the shut-down (private to core/api).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/api/session_summary.h"

namespace vorna::api {

// What vorna_client_init hands the protocol client (and it the management system).
struct ClientStartup {
    std::optional<std::string> pluginFolder;  // none: empty text
    bool usbDisabled = false;
    uint32_t audioMode = 0;  // 0..2
    uint8_t audioOutputCount = 0;
    uint8_t audioInputCount = 0;
    std::optional<std::string> certificatePath;
    std::optional<std::string> keyPath;
};

// (event mask QUIL_MGMT_SYS_SESS_EVENT_*, pointer to the disconnect cause or standby mask).
using SessionEventCallback = std::function<void(uint32_t mask, uint32_t* value)>;
using ReconnectingCallback = std::function<void(uint32_t reconnectState)>;
using CollaborationInfoCallback = std::function<void(bool, bool, uint32_t)>;

// The peer the session talks to, as the PRI context names it.
struct PeerSnapshot {
    std::array<uint8_t, 6> identity{};
    std::string address;
};

// The broker session key a connect text brings. It goes with the connect and is set in the
// PRI context only once the connect is accepted: the running session reads its key at every
// signalling open, resumes included, so a refused connect must leave it alone.
struct BrokerKeyChange {
    const std::optional<std::vector<uint8_t>>& key;  // none: the new session has no key
    int32_t result = 0;  // the PRI context's refusal of the key; the connect then started nothing
};

// The arguments of quil_mgmt_sys_sess_connect.
struct SessionConnectRequest {
    const char* address = nullptr;
    const char* portText = nullptr;    // decimal; null: vorna.tcp_port
    const char* sessionTag = nullptr;  // null: the default session tag
    const char* serverName = nullptr;  // TLS server name
    const char* secondServerName = nullptr;
    const uint8_t* certificate = nullptr;  // the host's certificate, kept for the session
    uint32_t certificateLength = 0;        // 0: none
    bool brokered = false;
    BrokerKeyChange* brokerKey = nullptr;  // null: the stored key stays
};

class MgmtSys {
public:
    virtual ~MgmtSys() = default;
    virtual void setSessionEventCallback(SessionEventCallback callback) = 0;
    virtual void setReconnectingCallback(ReconnectingCallback callback) = 0;
    virtual void setCollaborationInfoCallback(CollaborationInfoCallback callback) = 0;
    virtual void collaborationShowUi(uint32_t a, uint32_t b, uint32_t c) = 0;
    virtual void setDirectBypass(uint8_t value) = 0;
    virtual void setAsyncTargetDiscovery(uint8_t value) = 0;
    virtual uint8_t getDirectBypass() = 0;
    virtual uint8_t getAsyncTargetDiscovery() = 0;
    virtual std::string getSessionInfo(int32_t kind) = 0;
    // 0 when the session is being started; -501 bad port or over-long tag or name; -513
    // while a session is open or opening (nothing of it changes); -503 after shut-down; or the
    // failing step's code.
    virtual int32_t quil_mgmt_sys_sess_connect(const SessionConnectRequest& request) = 0;
    // Connects through the security gateways of the connect text's <gateways> element, with
    // the text's broker session key; results as for quil_mgmt_sys_sess_connect.
    virtual int32_t preconnectWithGateways(std::string gatewaysXml, bool keepDuplicates,
                                           BrokerKeyChange& brokerKey) = 0;
    // Asks for the teardown and waits up to 8 s for it: 0 or -504. On a thread of the library
    // it only asks: 0. After shut-down: 0 at once.
    virtual int32_t teardownSession() = 0;
    virtual void cancelReconnection(int32_t reason) = 0;
    virtual void requestStandby(int32_t mask) = 0;
    virtual bool isTearingDown() = 0;
    // Stops the core library's modules now (destruction does it otherwise): 0, or -504 when a
    // module thread did not end in time; then the caller must not free what such threads may
    // still use.
    // The other calls still answer after it, as with no session (getters 0, texts empty); one
    // already inside the session object as it begins is waited for before the object goes.
    virtual int32_t shutDown() { return 0; }
};

// What the management system asks of the one session object and its PRI context.
class ISessionControl {
public:
    virtual ~ISessionControl() = default;
    // 0, or the reason the session channel cannot be opened now.
    virtual int32_t open(SessionEventCallback callback) = 0;
    virtual int32_t activate() = 0;
    virtual void reset(uint32_t disconnectCause) = 0;
    virtual int32_t preconnect(const std::string& address, uint32_t port,
                               const std::string& tag) = 0;
    virtual void setGateways(std::string gatewaysXml, bool keepDuplicates) = 0;
    virtual int32_t connectToSessionTarget() = 0;
    virtual void cancelReconnection(uint32_t reason) = 0;
    virtual void requestStandby(uint32_t mask) = 0;
    virtual void setReconnectingCallback(ReconnectingCallback callback) = 0;
    virtual void setCollaborationInfoCallback(CollaborationInfoCallback callback) = 0;
    virtual void collaborationShowUi(uint32_t a, uint32_t b, uint32_t c) = 0;
    virtual std::string getSessionInfo(uint32_t kind) = 0;
    virtual uint8_t getDirectBypass() = 0;
    virtual void setDirectBypass(uint8_t value) = 0;
    virtual uint8_t getAsyncTargetDiscovery() = 0;
    virtual void setAsyncTargetDiscovery(uint8_t value) = 0;
    virtual bool isTearingDown() = 0;
    // The data transport's totals of the current or last session; none while it cannot give
    // them.
    virtual std::optional<SessionTraffic> trafficTotals() = 0;

    // PRI context: each call takes the PRI lock around its access.
    virtual int32_t setTag(const std::string& tag, bool brokered) = 0;
    virtual void setServerNames(const std::string& serverName, const std::string* secondServerName,
                                uint16_t signallingPort) = 0;
    virtual int32_t setBrokerSessionKey(const std::optional<std::vector<uint8_t>>& key) = 0;
    // A copy of the host's certificate for the next session: false when it cannot be allocated.
    virtual bool storeHostCertificate(const uint8_t* bytes, uint32_t length) = 0;
    virtual void releaseHostCertificate() = 0;
    virtual PeerSnapshot peerSnapshot() = 0;
    // The audio manager's Opus value again from its Opus-enabled flag, for the next session.
    virtual void refreshOpusValue() = 0;
};

}  // namespace vorna::api
