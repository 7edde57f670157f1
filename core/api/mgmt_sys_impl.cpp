// The management system's operations and its state machine thread.
#include "core/api/mgmt_sys_impl.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/api/mgmt_sess.h"
#include "core/api/mgmt_sys_messages.h"
#include "core/api/session_summary.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_thread_names.h"

namespace vorna::api {
namespace {

#define MGMT_SYS_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SYS, level, code, __VA_ARGS__)

// The signalling port of a connect that names none and finds none configured.
constexpr uint32_t kDefaultSsigPort = 4172;

constexpr uint32_t kSessionClosedBit = 1;
// Set when the state machine is back at the connect prompt after a teardown.
constexpr uint32_t kBackAtPromptBit = 2;
constexpr char kAsterisks[] = "********************************************************";
static_assert(sizeof kAsterisks == 57);

const char* const kSourceNames[SOURCE_COUNT] = {"MGMT_SYS", "MGMT_SESS", "MGMT_UI"};

// Session-object event bits and the management events they are posted as, in posting order.
struct SessionEventMapping {
    uint32_t bit;
    uint32_t event;
    const char* name;
};
constexpr SessionEventMapping kSessionEvents[] = {
    {QUIL_MGMT_SYS_SESS_EVENT_OPEN, EVENT_SESS_OPEN, "EVENT_SESS_OPEN"},
    {QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, EVENT_SESS_OPEN_TIMEOUT, "EVENT_SESS_OPEN_TIMEOUT"},
    {QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, EVENT_SESS_OPEN_INVALID, "EVENT_SESS_OPEN_INVALID"},
    {QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, EVENT_SESS_ACTIVE, "EVENT_SESS_ACTIVE"},
    {QUIL_MGMT_SYS_SESS_EVENT_LOST, EVENT_SESS_LOST, "EVENT_SESS_LOST"},
    {QUIL_MGMT_SYS_SESS_EVENT_CLOSED, EVENT_SESS_CLOSED, "EVENT_SESS_CLOSED"},
    {QUIL_MGMT_SYS_SESS_EVENT_RESET, EVENT_SESS_RESET, "EVENT_SESS_RESET"},
    {QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED, EVENT_SESS_STANDBY_STATUS_CHANGED,
     "EVENT_SESS_STANDBY_STATUS_CHANGED"},
};

// The session reports that end the session channel, and how a teardown logs each.
struct ChannelEnd {
    uint32_t event;
    const char* text;
};
constexpr ChannelEnd kChannelEnds[] = {
    {EVENT_SESS_RESET, "session channel reset"},
    {EVENT_SESS_LOST, "session channel lost"},
    {EVENT_SESS_CLOSED, "session channel closed"},
    {EVENT_SESS_OPEN_TIMEOUT, "session channel open timed out"},
    {EVENT_SESS_OPEN_INVALID, "session channel open invalid"},
};

// The user message logged when a teardown of each cause completes (0: none).
uint32_t teardownMessage(int32_t cause) {
    switch (cause) {
        case 0:
            return MGMT_SYS_MSG_CONNECTION_DENIED;
        case 3:
            return MGMT_SYS_MSG_CONNECT_TIMEOUT;
        case 5:
            return MGMT_SYS_MSG_DISCONNECTED_BY_USER;
        case 6:
            return MGMT_SYS_MSG_SESSION_LOST;
        case 7:
            return MGMT_SYS_MSG_SESSION_CLOSED_REMOTELY;
        default:
            return 0;
    }
}

// Takes `bit` out of `mask`; true when it was there.
bool take(uint32_t& mask, uint32_t bit) {
    const bool present = (mask & bit) != 0;
    mask &= ~bit;
    return present;
}

// Takes every report that ends the session channel out of `sess`; true when there was one.
bool takeChannelEnds(uint32_t& sess) {
    bool ended = false;
    for (const ChannelEnd& end : kChannelEnds) ended = take(sess, end.event) || ended;
    return ended;
}

// Unsigned decimal digits at the start of the text, characters after them ignored, no digits
// giving 0; false when the number exceeds 65535.
bool parsePortText(const char* text, uint32_t& port) {
    uint32_t value = 0;
    for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + static_cast<uint32_t>(*c - '0');
        if (value > 65535) return false;
    }
    port = value;
    return true;
}

// The connect's own port text, when it gives one, replaces the configured port; false when
// the text is no port.
bool takeRequestPort(const char* portText, uint32_t& port) {
    if (portText == nullptr) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "No Session Port found");
        return true;
    }
    MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "Session Port found as '%s'", portText);
    if (!parsePortText(portText, port)) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                     "Port number exceeds maximum value");
        return false;
    }
    return true;
}

// A value that does not fit is refused rather than cut into another tag or name.
bool requestNamesFit(const SessionConnectRequest& request, const std::string& serverName) {
    if (request.sessionTag != nullptr && std::strlen(request.sessionTag) > kMaxSessionTagLength) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                     "Session tag longer than %zu characters", kMaxSessionTagLength);
        return false;
    }
    if (serverName.size() > kMaxServerNameLength ||
        (request.secondServerName != nullptr &&
         std::strlen(request.secondServerName) > kMaxServerNameLength)) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                     "Session server name longer than %zu characters", kMaxServerNameLength);
        return false;
    }
    return true;
}

// Holds a connect's claim on the session until the connect hands the session to the state
// machine; any other way out of the connect, a throw included, gives the claim back.
template <typename Release>
class SessionClaim {
public:
    explicit SessionClaim(Release release) : release_(std::move(release)) {}
    ~SessionClaim() {
        if (!handedOver_) release_();
    }
    SessionClaim(const SessionClaim&) = delete;
    SessionClaim& operator=(const SessionClaim&) = delete;
    void handOver() { handedOver_ = true; }

private:
    Release release_;
    bool handedOver_ = false;
};

// The session reports that end its channel.
constexpr uint32_t kSessionEndBits =
    QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT | QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID |
    QUIL_MGMT_SYS_SESS_EVENT_LOST | QUIL_MGMT_SYS_SESS_EVENT_CLOSED |
    QUIL_MGMT_SYS_SESS_EVENT_RESET;

// Set on the management thread: a connect made there (from a report the session object makes
// inside a call of that thread) cannot wait for the thread to give a claim back.
thread_local bool tOnManagementThread = false;

}  // namespace

const char* mgmtStateName(int32_t state) {
    switch (state) {
        case SESSION_CONNECT_PROMPT:
            return "SESSION_CONNECT_PROMPT";
        case SESSION_LAUNCH:
            return "SESSION_LAUNCH";
        case SESSION_ACTIVATION:
            return "SESSION_ACTIVATION";
        case SESSION_ACTIVE:
            return "SESSION_ACTIVE";
        case TEARDOWN:
            return "TEARDOWN.RESET_SESSION";
        default:
            return "UNKNOWN";
    }
}

// ---- pass-through operations ------------------------------------------------------------------

void MgmtSysImpl::setSessionEventCallback(SessionEventCallback callback) {
    std::lock_guard lock(callbackLock_);
    sessionEventCallback_ = std::move(callback);
}

// Null once shut-down has taken the session object away. A callback on a library thread may
// still call in then (vorna_client_exit shuts down while the library runs): it is answered as
// with no session. A use counted before that keeps the object alive until it ends.
MgmtSysImpl::SessionUse::SessionUse(MgmtSysImpl& system) : system_(system) {
    std::lock_guard lock(system_.sessionPointerLock_);
    session_ = system_.session_.get();
    if (session_ != nullptr) ++system_.sessionUses_;
}

MgmtSysImpl::SessionUse::~SessionUse() {
    if (session_ == nullptr) return;
    // Notified under the lock: once it is released, shut-down may go on to destroy the system.
    std::lock_guard lock(system_.sessionPointerLock_);
    if (--system_.sessionUses_ == 0) system_.sessionUsesEnded_.notify_all();
}

void MgmtSysImpl::setReconnectingCallback(ReconnectingCallback callback) {
    const SessionUse use(*this);
    if (ISessionControl* session = use.get()) {
        session->setReconnectingCallback(std::move(callback));
    }
}

void MgmtSysImpl::setCollaborationInfoCallback(CollaborationInfoCallback callback) {
    const SessionUse use(*this);
    if (ISessionControl* session = use.get()) {
        session->setCollaborationInfoCallback(std::move(callback));
    }
}

void MgmtSysImpl::collaborationShowUi(uint32_t a, uint32_t b, uint32_t c) {
    const SessionUse use(*this);
    if (ISessionControl* session = use.get()) session->collaborationShowUi(a, b, c);
}
void MgmtSysImpl::setDirectBypass(uint8_t value) {
    const SessionUse use(*this);
    if (ISessionControl* session = use.get()) session->setDirectBypass(value);
}
void MgmtSysImpl::setAsyncTargetDiscovery(uint8_t value) {
    const SessionUse use(*this);
    if (ISessionControl* session = use.get()) session->setAsyncTargetDiscovery(value);
}
uint8_t MgmtSysImpl::getDirectBypass() {
    const SessionUse use(*this);
    ISessionControl* session = use.get();
    return session != nullptr ? session->getDirectBypass() : 0;
}
uint8_t MgmtSysImpl::getAsyncTargetDiscovery() {
    const SessionUse use(*this);
    ISessionControl* session = use.get();
    return session != nullptr ? session->getAsyncTargetDiscovery() : 0;
}

std::string MgmtSysImpl::getSessionInfo(int32_t kind) {
    if (kind == 3) return {};
    const SessionUse use(*this);
    ISessionControl* session = use.get();
    return session != nullptr ? session->getSessionInfo(static_cast<uint32_t>(kind))
                              : std::string();
}

void MgmtSysImpl::cancelReconnection(int32_t reason) {
    const SessionUse use(*this);
    if (ISessionControl* session = use.get()) {
        session->cancelReconnection(static_cast<uint32_t>(reason));
    }
}
void MgmtSysImpl::requestStandby(int32_t mask) {
    const SessionUse use(*this);
    if (ISessionControl* session = use.get()) {
        session->requestStandby(static_cast<uint32_t>(mask));
    }
}
bool MgmtSysImpl::isTearingDown() {
    const SessionUse use(*this);
    ISessionControl* session = use.get();
    return session != nullptr && session->isTearingDown();
}

// ---- connect and teardown ----------------------------------------------------------------------

int32_t MgmtSysImpl::quil_mgmt_sys_sess_connect(const SessionConnectRequest& request) {
    // After shut-down nothing is left to start a session with; a shut-down that begins meanwhile
    // waits for the connect to be done with the session object.
    const SessionUse use(*this);
    ISessionControl* session = use.get();
    if (session == nullptr) return QUIL_ERR_NOT_INIT;
    MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "(quil_mgmt_sys_sess_connect): Entering...");
    uint32_t port = 0;
    if (quil_mgmt_env_get_uint32_by_name("vorna.tcp_port", &port) != QUIL_OK) {
        port = kDefaultSsigPort;
    }
    if (request.sessionTag == nullptr)
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "No Session Tag found");
    if (!takeRequestPort(request.portText, port)) return QUIL_ERR_INVALID_ARG;
    const std::string address = request.address != nullptr ? request.address : "";
    const std::string serverName = request.serverName != nullptr ? request.serverName : "";
    MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "Session Addr found as '%s'", address.c_str());
    MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "Session SNI received as '%s'",
                 serverName.c_str());
    if (!requestNamesFit(request, serverName)) return QUIL_ERR_INVALID_ARG;
    if (!claimSession()) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_BUSY,
                     "quil_mgmt_sys_sess_connect: a session is already open or opening");
        return QUIL_ERR_BUSY;
    }
    SessionClaim claim([this] { releaseClaim(); });
    if (request.brokerKey != nullptr && !setClaimedBrokerKey(*session, *request.brokerKey))
        return request.brokerKey->result;
    if (int32_t result = prepareClaimedConnect(*session, request, address, serverName, port);
        result != QUIL_OK) {
        return result;
    }
    postEvent(SOURCE_MGMT_UI, EVENT_UI_CONNECT);
    claim.handOver();
    return QUIL_OK;
}

int32_t MgmtSysImpl::prepareClaimedConnect(ISessionControl& session,
                                           const SessionConnectRequest& request,
                                           const std::string& address,
                                           const std::string& serverName, uint32_t port) {
    std::string tag;
    if (request.sessionTag != nullptr) {
        tag = request.sessionTag;
    } else {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
                                "Session Tag not provided! Using Magic Tag");
        tag = kDefaultSessionTag;
    }
    if (int32_t result = session.setTag(tag, request.brokered); result != QUIL_OK) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result,
                     "quil_mgmt_sys_sess_connect: quil_pri_client_set_tag() failed");
        return result;
    }
    const std::string second = request.secondServerName != nullptr ? request.secondServerName : "";
    session.setServerNames(serverName, request.secondServerName != nullptr ? &second : nullptr,
                           static_cast<uint16_t>(port));
    if (request.certificate != nullptr && request.certificateLength != 0 &&
        !session.storeHostCertificate(request.certificate, request.certificateLength)) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_NO_MEMORY,
                     "quil_mgmt_sys_sess_connect: allocating memory for a copy of the VCS "
                     "certificate failed.");
        return QUIL_ERR_NO_MEMORY;  // not started: a 0 would tell the caller it was
    }
    session.refreshOpusValue();
    // The session sets this tag again for each of its reconnects: it is the one set above (the
    // default tag when the caller gave none), so that a resume names the session it resumes.
    if (int32_t result = session.preconnect(address, port, tag); result != QUIL_OK) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result,
                     "quil_mgmt_sys_sess_connect: quil_mgmt_sess_preconnect() failed");
        return result;
    }
    return QUIL_OK;
}

int32_t MgmtSysImpl::preconnectWithGateways(std::string gatewaysXml, bool keepDuplicates,
                                            BrokerKeyChange& brokerKey) {
    const SessionUse use(*this);
    ISessionControl* session = use.get();
    if (session == nullptr) return QUIL_ERR_NOT_INIT;
    if (!claimSession()) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_BUSY,
                     "Mgmt Sess preconnect refused: a session is already open or opening");
        return QUIL_ERR_BUSY;
    }
    SessionClaim claim([this] { releaseClaim(); });
    if (!setClaimedBrokerKey(*session, brokerKey)) return brokerKey.result;
    session->setGateways(std::move(gatewaysXml), keepDuplicates);
    if (int32_t result = session->connectToSessionTarget(); result != QUIL_OK) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result,
                     "Mgmt Sess preconnect failed with gateway list");
        return result;
    }
    session->refreshOpusValue();
    postEvent(SOURCE_MGMT_UI, EVENT_UI_CONNECT);
    claim.handOver();
    return QUIL_OK;
}

bool MgmtSysImpl::claimSession() {
    bool waitForClaim = false;
    {
        std::lock_guard lock(claimLock_);
        // The application hears of the end from inside the session's report, before the state
        // machine has taken it in; an application that connects again from there must not be
        // told that a session goes on which has ended and will report nothing more.
        waitForClaim = claimedSessionEnded_ && !tOnManagementThread;
    }
    if (waitForClaim) {
        // On the runtime's clock, so that tests drive it. A time-out leaves the claim held and
        // the connect is refused below.
        uint32_t actual = 0;
        (void)quil_rtos_event_get(sessionClosedEvent_, kClaimWaitOverBit, QUIL_RTOS_EVENT_OR,
                                  &actual, kTeardownWaitMs);
    }
    std::lock_guard lock(claimLock_);
    if (sessionClaimed_.load()) return false;
    sessionClaimed_.store(true);
    claimedSessionEnded_ = false;
    publishClaimWait();
    return true;
}

void MgmtSysImpl::releaseClaim() {
    std::lock_guard lock(claimLock_);
    sessionClaimed_.store(false);
    claimedSessionEnded_ = false;
    publishClaimWait();
}

// Called with claimLock_ held after the claim changed: kClaimWaitOverBit is set exactly while
// a connect need not wait, so a connect that looked before the change finds it current.
void MgmtSysImpl::publishClaimWait() {
    const bool over = !sessionClaimed_.load() || !claimedSessionEnded_ || claimWaitsStopped_;
    const int32_t result =
        over ? quil_rtos_event_set(sessionClosedEvent_, kClaimWaitOverBit, QUIL_RTOS_EVENT_OR)
             : quil_rtos_event_set(sessionClosedEvent_, ~kClaimWaitOverBit, QUIL_RTOS_EVENT_AND);
    if (result != QUIL_OK) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "quil_rtos_event_set failed");
    }
}

// Noted before the report is posted, so that the state machine gives the claim back (and
// clears the note) only after it.
void MgmtSysImpl::noteSessionEnd(uint32_t mask) {
    if ((mask & kSessionEndBits) == 0) return;
    std::lock_guard lock(claimLock_);
    if (sessionClaimed_.load()) claimedSessionEnded_ = true;
    publishClaimWait();
}

bool MgmtSysImpl::setClaimedBrokerKey(ISessionControl& session, BrokerKeyChange& change) {
    change.result = session.setBrokerSessionKey(change.key);
    return change.result == QUIL_OK;
}

int32_t MgmtSysImpl::teardownSession() {
    // Held to the end: shut-down deletes the event waited on below only after the session use.
    const SessionUse use(*this);
    ISessionControl* session = use.get();
    if (session == nullptr) return QUIL_OK;  // shut down: no session is left to end
    session->releaseHostCertificate();
    // An open session's end is reported before the state machine has taken it in: the wait
    // also covers the machine's way back to the prompt, so that a connect made as soon as
    // this returns is not refused as busy. The machine gives the claim back before it sets
    // the bit: still claimed after the bit was cleared, the machine sets it later. No longer
    // claimed, the machine is back already (it may get there before the session's report of
    // its end has been taken in here) and has set the bit, or is about to: the bit is set
    // again, for other disconnects waiting for it.
    uint32_t awaited = kSessionClosedBit;
    {
        std::lock_guard lock(sessionOpenLock_);
        if (sessionOpen_ && quil_rtos_event_set(sessionClosedEvent_, ~kBackAtPromptBit,
                                                QUIL_RTOS_EVENT_AND) == QUIL_OK) {
            if (sessionClaimed_.load())
                awaited |= kBackAtPromptBit;
            else
                (void)quil_rtos_event_set(sessionClosedEvent_, kBackAtPromptBit,
                                          QUIL_RTOS_EVENT_OR);
        }
    }
    postEvent(SOURCE_MGMT_UI, EVENT_UI_TEARDOWN);
    // On a thread of the library (from a callback) the wait would hold back the very reports
    // it waits for: the teardown is asked for, and the session's own events report its end.
    if (quil_rtos_in_library_thread()) return QUIL_OK;
    uint32_t actual = 0;
    if (quil_rtos_event_get(sessionClosedEvent_, awaited, QUIL_RTOS_EVENT_AND, &actual,
                            kTeardownWaitMs) == QUIL_OK) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                "Session teardown completed.");
        return QUIL_OK;
    }
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_TIMEOUT,
                            "Session teardown failed to complete in time.");
    return QUIL_ERR_TIMEOUT;
}

// ---- session events
// ------------------------------------------------------------------------------

void MgmtSysImpl::postEvent(uint32_t source, uint32_t event) {
    {
        std::lock_guard lock(queueLock_);
        events_.emplace_back(source, event);
    }
    queueSignal_.notify_all();
}

void MgmtSysImpl::sessionCallback(uint32_t mask, uint32_t* value) {
    {
        // A report made while the session object stops at shut-down keeps the last snapshot.
        std::optional<PeerSnapshot> snapshot;
        {
            std::lock_guard lock(sessionPointerLock_);
            if (session_) snapshot = session_->peerSnapshot();
        }
        std::lock_guard lock(snapshotLock_);
        if (snapshot) peer_ = std::move(*snapshot);
    }
    MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "(mgmt_sys_quil_sess_cback): event mask: 0x%x",
                 mask);
    noteSessionEnd(mask);
    uint32_t processed = 0;
    for (const SessionEventMapping& mapping : kSessionEvents) {
        if ((mask & mapping.bit) == 0) continue;
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "(mgmt_sys_quil_sess_cback): posting %s",
                     mapping.name);
        postEvent(SOURCE_MGMT_SESS, mapping.event);
        processed |= mapping.bit;
    }
    notifySessionEvent(processed, value);
    SessionEventCallback callback;
    {
        std::lock_guard lock(callbackLock_);
        callback = sessionEventCallback_;
    }
    if (callback) callback(processed, value);
    if ((mask & ~processed) != 0) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                     "(mgmt_sys_quil_sess_cback): UNPROCESSED EVENTS: 0x%x!", mask & ~processed);
    }
}

void MgmtSysImpl::setSessionOpen(bool open) {
    std::lock_guard lock(sessionOpenLock_);
    sessionOpen_ = open;
    const int32_t result =
        open ? quil_rtos_event_set(sessionClosedEvent_, ~kSessionClosedBit, QUIL_RTOS_EVENT_AND)
             : quil_rtos_event_set(sessionClosedEvent_, kSessionClosedBit, QUIL_RTOS_EVENT_OR);
    if (result != QUIL_OK)
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "quil_rtos_event_set failed");
}

void MgmtSysImpl::notifySessionEvent(uint32_t mask, const uint32_t* value) {
    const std::string valueText = value != nullptr ? std::to_string(*value) : "null";
    std::string text;
    switch (mask) {
        case QUIL_MGMT_SYS_SESS_EVENT_OPEN:
            text = "QUIL_MGMT_SYS_SESS_EVENT_OPEN";
            setSessionOpen(true);
            break;
        // An open failure ends the session as well: a session that had opened reports one
        // when its reconnection fails, and a teardown waiting for that session has completed.
        case QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT:
            text = "QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, disconnect cause: " + valueText;
            setSessionOpen(false);
            break;
        case QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID:
            text = "QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, disconnect cause: " + valueText;
            setSessionOpen(false);
            break;
        case QUIL_MGMT_SYS_SESS_EVENT_ACTIVE:
            text = "QUIL_MGMT_SYS_SESS_EVENT_ACTIVE";
            break;
        case QUIL_MGMT_SYS_SESS_EVENT_RESET:
            text = "QUIL_MGMT_SYS_SESS_EVENT_RESET, disconnect cause: " + valueText;
            setSessionOpen(false);
            break;
        case QUIL_MGMT_SYS_SESS_EVENT_CLOSED:
            text = "QUIL_MGMT_SYS_SESS_EVENT_CLOSED, disconnect cause: " + valueText;
            setSessionOpen(false);
            break;
        case QUIL_MGMT_SYS_SESS_EVENT_LOST:
            text = "QUIL_MGMT_SYS_SESS_EVENT_LOST, disconnect cause: " + valueText;
            setSessionOpen(false);
            break;
        case QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED:
            text = "QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED, standby mask: " + valueText;
            break;
        default:
            text = "UNKNOWN";
    }
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                            "QUIL_VORNA: SESSION_EVENT=%s", text.c_str());
}

// ---- the state machine
// -----------------------------------------------------------------------------

void MgmtSysImpl::run() {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_MGMT_SYS);
    tOnManagementThread = true;
    state_ = SESSION_CONNECT_PROMPT;
    for (;;) {
        std::vector<std::pair<uint32_t, uint32_t>> posted;
        {
            std::unique_lock lock(queueLock_);
            queueSignal_.wait(lock, [this] { return stop_ || !events_.empty(); });
            if (stop_) return;
            posted.swap(events_);
        }
        for (Masks& events : splitIntoWakeUps(posted)) {
            handle(events);
            publishedState_.store(state_);
        }
    }
}

// Merges the posted events into one wake-up's masks, except that a disconnect posted after a
// connect starts a wake-up of its own: merged with the connect, it would be consumed at the
// connect prompt and the session it asks to end started all the same.
std::vector<MgmtSysImpl::Masks> MgmtSysImpl::splitIntoWakeUps(
    const std::vector<std::pair<uint32_t, uint32_t>>& posted) {
    std::vector<Masks> wakeUps(1);
    bool connectPosted = false;
    for (const auto& [source, event] : posted) {
        if (source == SOURCE_MGMT_UI && event == EVENT_UI_TEARDOWN && connectPosted) {
            wakeUps.emplace_back();
            connectPosted = false;
        }
        if (source == SOURCE_MGMT_UI && event == EVENT_UI_CONNECT) connectPosted = true;
        wakeUps.back()[source] |= event;
    }
    return wakeUps;
}

void MgmtSysImpl::handle(Masks& events) {
    switch (state_) {
        case SESSION_CONNECT_PROMPT:
            handleConnectPrompt(events);
            break;
        case SESSION_LAUNCH:
            handleLaunch(events);
            break;
        case SESSION_ACTIVATION:
            handleActivation(events);
            break;
        case SESSION_ACTIVE:
            handleActive(events);
            break;
        case TEARDOWN:
            handleTeardown(events);
            break;
        default:
            break;
    }
}

void MgmtSysImpl::enter(int32_t state, const char* transition) {
    MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s", transition);
    state_ = state;
    if (state != SESSION_CONNECT_PROMPT) return;
    releaseClaim();
    if (const int32_t result =
            quil_rtos_event_set(sessionClosedEvent_, kBackAtPromptBit, QUIL_RTOS_EVENT_OR);
        result != QUIL_OK)
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "quil_rtos_event_set failed");
}

void MgmtSysImpl::logUnrecognised(const char* stateName, const Masks& events) {
    for (uint32_t source = 0; source < SOURCE_COUNT; ++source) {
        if (events[source] != 0) {
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_OK, "%s: UNRECOGNIZED EVENT: 0x%x (%s)!",
                         stateName, events[source], kSourceNames[source]);
        }
    }
}

void MgmtSysImpl::userMessageWithPeer(uint32_t id) {
    PeerSnapshot peer;
    {
        std::lock_guard lock(snapshotLock_);
        peer = peer_;
    }
    // The messages that name the peer are left out while no peer address is known.
    const bool namesPeer = id >= MGMT_SYS_MSG_CONNECT_TIMEOUT && id <= MGMT_SYS_MSG_CONNECTED;
    if (namesPeer && peer.address.empty()) return;
    const auto& b = peer.identity;
    // Informational: a line the log could not take changes nothing.
    (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SYS, QUIL_EVENT_LEVEL_INFO, QUIL_OK, id,
                                  peer.address.c_str(), b[0], b[1], b[2], b[3], b[4], b[5]);
}

int32_t MgmtSysImpl::openSessionChannel() {
    const PeerSnapshot peer = session_->peerSnapshot();
    if (!peer.address.empty()) {
        const auto& b = peer.identity;
        // Informational: a line the log could not take changes nothing.
        (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SYS, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                      MGMT_SYS_MSG_CONNECTING, peer.address.c_str(), b[0], b[1],
                                      b[2], b[3], b[4], b[5]);
    }
    channelState_ = CHANNEL_OPEN_REQUESTED;
    {
        std::lock_guard lock(snapshotLock_);
        peer_ = {};
    }
    {
        // An end reported from here on is the new channel's; one reported before (a late
        // report of the last session) must not make connects wait for this one.
        std::lock_guard lock(claimLock_);
        claimedSessionEnded_ = false;
        publishClaimWait();
    }
    const int32_t result =
        session_->open([this](uint32_t mask, uint32_t* value) { sessionCallback(mask, value); });
    if (result != QUIL_OK)
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "Failed quil_mgmt_sess_client_open call!");
    return result;
}

// A disconnect request meeting the session's own end in one wake-up: the session object is
// back in INIT and answers a reset with no report, so the teardown must not wait for one.
void MgmtSysImpl::noteEndedChannel(uint32_t& sess) {
    if (!takeChannelEnds(sess)) return;
    MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                 "%s: the session channel ended with the teardown request", mgmtStateName(state_));
    channelState_ = CHANNEL_INIT;
}

void MgmtSysImpl::startTeardown(int32_t teardownCause, uint32_t disconnectCause) {
    if (channelState_ != CHANNEL_INIT) {
        session_->reset(disconnectCause);
    } else {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                     "Session channel in INIT, posting EVENT_TEARDOWN_SESSION_DONE");
        postEvent(SOURCE_MGMT_SYS, EVENT_TEARDOWN_SESSION_DONE);
    }
    teardownCause_ = teardownCause;
    state_ = TEARDOWN;
    logSessionSummary();
}

void MgmtSysImpl::logSessionSummary() {
    const std::optional<SessionTraffic> traffic = session_->trafficTotals();
    if (!traffic) return;
    // A session that never became active has no length to average over.
    const int64_t nowNs = static_cast<int64_t>(quil_rtos_clock_get_us()) * 1000;
    const uint64_t elapsedMs = sessionStarted_ && nowNs > sessionStartNs_
                                   ? static_cast<uint64_t>(nowNs - sessionStartNs_) / 1000000
                                   : 0;
    sessionStarted_ = false;
    // A statistics line of the media transport, at the error level like its others: filter
    // modes 1 and up keep it.
    if (const std::optional<std::string> text = sessionSummaryText(elapsedMs, *traffic)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_VGMAC, QUIL_EVENT_LEVEL_ERROR, QUIL_OK, "%s",
                                text->c_str());
    }
}

void MgmtSysImpl::handleConnectPrompt(Masks& events) {
    uint32_t& ui = events[SOURCE_MGMT_UI];
    bool matched = false;
    if (take(ui, EVENT_UI_CONNECT)) {
        matched = true;
        if (int32_t result = openSessionChannel(); result != QUIL_OK) {
            // The session object refused the channel (it is still busy with the last one):
            // no session starts, so the application hears of it at once.
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, result,
                         "SESSION_CONNECT_PROMPT: failed mgmt_sys_open_sess_chan call!");
            channelState_ = CHANNEL_INIT;
            releaseClaim();
            uint32_t cause = 0;
            SessionEventCallback callback;
            {
                std::lock_guard lock(callbackLock_);
                callback = sessionEventCallback_;
            }
            if (callback) callback(QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, &cause);
        } else {
            enter(SESSION_LAUNCH, "SESSION_CONNECT_PROMPT: transition 9 into SESSION_LAUNCH");
        }
    }
    if (take(ui, EVENT_UI_TEARDOWN)) matched = true;
    if (!matched) logUnrecognised(mgmtStateName(SESSION_CONNECT_PROMPT), events);
}

void MgmtSysImpl::handleLaunch(Masks& events) {
    uint32_t& sess = events[SOURCE_MGMT_SESS];
    if (take(events[SOURCE_MGMT_UI], EVENT_UI_TEARDOWN)) {
        noteEndedChannel(sess);
        startTeardown(4, 769);
        enter(TEARDOWN, "SESSION_LAUNCH: transition 10 into TEARDOWN");
        return;
    }
    bool matched = false;
    if (take(sess, EVENT_SESS_OPEN)) {
        matched = true;
        userMessageWithPeer(MGMT_SYS_MSG_CONNECTED);
        channelState_ = CHANNEL_OPEN;
        if (int32_t result = session_->activate(); result != QUIL_OK) {
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result,
                         "SESSION_LAUNCH: session activation refused");
        }
        enter(SESSION_ACTIVATION, "SESSION_LAUNCH: transition 12 into OSD_DEACTIVATION");
    }
    // The OPEN row does not stop the rows below: an open and its time-out in one wake-up end
    // in a teardown.
    if (take(sess, EVENT_SESS_OPEN_TIMEOUT)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(3, 0);
        enter(TEARDOWN, "SESSION_LAUNCH: transition 15 into TEARDOWN (SESS_OPEN_TIMEOUT)");
    } else if (take(sess, EVENT_SESS_OPEN_INVALID)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(0, 0);
        enter(TEARDOWN, "SESSION_LAUNCH: transition 36 into TEARDOWN");
    } else if (take(sess, EVENT_SESS_RESET)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(7, 0);
        enter(TEARDOWN, "SESSION_LAUNCH: transition EVENT_SESS_RESET into TEARDOWN");
    } else if (take(sess, EVENT_SESS_LOST)) {
        // The data transport was lost while the session opened: the session has ended.
        channelState_ = CHANNEL_INIT;
        startTeardown(6, 0);
        enter(TEARDOWN, "SESSION_LAUNCH: transition EVENT_SESS_LOST into TEARDOWN");
    } else if (take(sess, EVENT_SESS_CLOSED)) {
        // The host closed the session as it opened (also in the wake-up of its OPEN).
        channelState_ = CHANNEL_INIT;
        startTeardown(7, 0);
        enter(TEARDOWN, "SESSION_LAUNCH: transition EVENT_SESS_CLOSED into TEARDOWN");
    } else if (!matched) {
        logUnrecognised(mgmtStateName(SESSION_LAUNCH), events);
    }
}

void MgmtSysImpl::handleActivation(Masks& events) {
    uint32_t& sess = events[SOURCE_MGMT_SESS];
    if (take(events[SOURCE_MGMT_UI], EVENT_UI_TEARDOWN)) {
        noteEndedChannel(sess);
        startTeardown(5, 769);
        enter(TEARDOWN, "SESSION_ACTIVATION: transition 13 into TEARDOWN");
    } else if (take(sess, EVENT_SESS_LOST)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(6, 0);
        enter(TEARDOWN, "SESSION_ACTIVATION: transition 16 into TEARDOWN");
    } else if (take(sess, EVENT_SESS_CLOSED)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(7, 0);
        enter(TEARDOWN, "SESSION_ACTIVATION: transition 29 into TEARDOWN");
    } else if (take(sess, EVENT_SESS_RESET)) {
        // A secure-channel termination reset the session while it was being activated; it
        // ends the session even when its ACTIVE came in the same wake-up.
        channelState_ = CHANNEL_INIT;
        startTeardown(7, 0);
        enter(TEARDOWN, "SESSION_ACTIVATION: transition EVENT_SESS_RESET into TEARDOWN");
    } else if (take(sess, EVENT_SESS_OPEN_TIMEOUT)) {
        // An open failure can end an opened session too: a failed reconnection attempt, or
        // the recovery from a failed step, keeps the attempt's report.
        channelState_ = CHANNEL_INIT;
        startTeardown(3, 0);
        enter(TEARDOWN, "SESSION_ACTIVATION: transition EVENT_SESS_OPEN_TIMEOUT into TEARDOWN");
    } else if (take(sess, EVENT_SESS_OPEN_INVALID)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(0, 0);
        enter(TEARDOWN, "SESSION_ACTIVATION: transition EVENT_SESS_OPEN_INVALID into TEARDOWN");
    } else if (take(sess, EVENT_SESS_ACTIVE)) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s", kAsterisks);
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s", kAsterisks);
        // Informational: a line the log could not take changes nothing.
        (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SYS, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                      MGMT_SYS_MSG_SESSION_ACTIVE);
        channelState_ = CHANNEL_ACTIVE;
        sessionStartNs_ = static_cast<int64_t>(quil_rtos_clock_get_us()) * 1000;
        sessionStarted_ = true;
        enter(SESSION_ACTIVE, "SESSION_ACTIVATION: transition 25 into SESSION_ACTIVE");
    } else {
        logUnrecognised(mgmtStateName(SESSION_ACTIVATION), events);
    }
}

void MgmtSysImpl::handleActive(Masks& events) {
    uint32_t& sess = events[SOURCE_MGMT_SESS];
    if (take(events[SOURCE_MGMT_UI], EVENT_UI_TEARDOWN)) {
        noteEndedChannel(sess);
        startTeardown(5, 768);
        enter(TEARDOWN, "SESSION_ACTIVE: transition 26 into TEARDOWN");
        return;
    }
    // A standby change arriving with the session's end must not hide that end.
    const bool standby = take(sess, EVENT_SESS_STANDBY_STATUS_CHANGED);
    if (standby)
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                     "SESSION_ACTIVE: Session standby status changed");
    if (take(sess, EVENT_SESS_LOST)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(6, 0);
        enter(TEARDOWN, "SESSION_ACTIVE: transition 27 into TEARDOWN");
    } else if (take(sess, EVENT_SESS_CLOSED)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(7, 0);
        enter(TEARDOWN, "SESSION_ACTIVE: transition 32 into TEARDOWN");
    } else if (take(sess, EVENT_SESS_RESET)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(7, 0);
        enter(TEARDOWN, "SESSION_ACTIVE: transition EVENT_SESS_RESET into TEARDOWN");
    } else if (take(sess, EVENT_SESS_OPEN_TIMEOUT)) {
        // A reconnection attempt that failed ends the session with the attempt's report.
        channelState_ = CHANNEL_INIT;
        startTeardown(3, 0);
        enter(TEARDOWN, "SESSION_ACTIVE: transition EVENT_SESS_OPEN_TIMEOUT into TEARDOWN");
    } else if (take(sess, EVENT_SESS_OPEN_INVALID)) {
        channelState_ = CHANNEL_INIT;
        startTeardown(0, 0);
        enter(TEARDOWN, "SESSION_ACTIVE: transition EVENT_SESS_OPEN_INVALID into TEARDOWN");
    } else if (!standby) {
        logUnrecognised(mgmtStateName(SESSION_ACTIVE), events);
    }
}

void MgmtSysImpl::handleTeardown(Masks& events) {
    const char* name = mgmtStateName(TEARDOWN);
    if (take(events[SOURCE_MGMT_SYS], EVENT_TEARDOWN_SESSION_DONE)) {
        if (uint32_t message = teardownMessage(teardownCause_); message != 0)
            userMessageWithPeer(message);
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s", kAsterisks);
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s", kAsterisks);
        channelState_ = CHANNEL_INIT;
        logUnrecognised(name, events);
        enter(SESSION_CONNECT_PROMPT, "TEARDOWN.RESET_SESSION: transition 14");
        return;
    }
    // The session object may end the channel with another report than the reset asked for
    // (a host close queued ahead of it, an open time-out crossing a cancel): each one ends it.
    uint32_t& sess = events[SOURCE_MGMT_SESS];
    for (const ChannelEnd& end : kChannelEnds) {
        if (take(sess, end.event)) {
            channelState_ = CHANNEL_INIT;
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "TEARDOWN.RESET_SESSION: %s", end.text);
        }
    }
    logUnrecognised(name, events);
    if (channelState_ == CHANNEL_INIT) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                     "TEARDOWN.RESET_SESSION: all reset, posting EVENT_TEARDOWN_SESSION_DONE");
        postEvent(SOURCE_MGMT_SYS, EVENT_TEARDOWN_SESSION_DONE);
    }
}

}  // namespace vorna::api
