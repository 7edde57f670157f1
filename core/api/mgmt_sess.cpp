// MgmtSess: construction, destruction and the operations of the management system.
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/api/disconnect_cause.h"
#include "core/api/mgmt_sess_impl.h"
#include "core/api/mgmt_stat.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"

#define SYS_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SYS, (level), (code), __VA_ARGS__)

namespace vorna::session {

namespace {

constexpr uint32_t kDefaultSsigPort = 4172;
// The longest session tag the PRI context keeps; a longer tag is cut to it.
constexpr size_t kMaxTagLength = 127;

// The modules the session starts, in start order; they are stopped in kStopOrder.
enum Module {
    kModSock,
    kModSsig,
    kModData,
    kModFcc,
    kModUfcc,
    kModHdc,
    kModCollaboration,
    kModUhdc,
    kModDdc,
    kModUsb,
    kModKmp,
    kModDesktopImg,
    kModHda,
    kModTraceRoute,
    kModVchan,
    kModCount
};
constexpr Module kStopOrder[] = {kModVchan, kModTraceRoute, kModHda,  kModDesktopImg,
                                 kModKmp,   kModUsb,        kModDdc,  kModCollaboration,
                                 kModHdc,   kModUhdc,       kModUfcc, kModFcc,
                                 kModData,  kModSsig,       kModSock};

[[noreturn]] void startFailed(const char* message, int32_t code) {
    throw std::runtime_error(std::string(message) + std::to_string(code));
}

// A port number in decimal digits only, 0..65535; false leaves *port unchanged.
bool parsePort(const std::string& text, uint32_t* port) {
    uint32_t parsed = 0;
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(text.data(), end, parsed, 10);
    if (error != std::errc() || next != end || parsed > UINT16_MAX) return false;
    *port = parsed;
    return true;
}

uint32_t envUint32(const char* name, uint32_t fallback) {
    uint32_t value = 0;
    return quil_mgmt_env_get_uint32_by_name(name, &value) == QUIL_OK ? value : fallback;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

MgmtSess::Impl::Impl(const SessionManagers& managers, std::string vchanPluginFolder,
                     AudioStartup audio)
    : m_(managers) {
    traceRouteTask_ = std::make_unique<PeriodicTask>([this] {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Starting a trace route process");
        int32_t result = m_.traceRoute->begin();
        if (result != QUIL_OK) {
            quil_assert(0, "MgmtSess::Impl trace route task", __LINE__);
        }
    });
    try {
        initManagers(vchanPluginFolder, audio);
        rec_.chan.fill(kChanClosed);
        int32_t result = m_.signalling->registerTermination(&Impl::schanTerminateCback, this);
        if (result != QUIL_OK) startFailed("Unable to register with SChan: ", result);

        m_.data->registerRttCallback(&mgmt_stat_counter_cback, QUIL_MGMT_STAT_RTT_MS);
        m_.data->registerPacketLossCallback(&mgmt_stat_counter_cback,
                                            QUIL_MGMT_STAT_PACKETS_RECEIVED);
        m_.data->registerPacketLossCallback(&mgmt_stat_counter_cback, QUIL_MGMT_STAT_PACKETS_LOST);
        m_.data->registerBytesReceivedCallback(&mgmt_stat_bytes_received_cback, 0);
        m_.imaging->registerEventCallback(&mgmt_stat_image_cback, nullptr);
        m_.traceRoute->registerCallback(&Impl::traceRouteResultCback, this);
        resetContext();
        reconnectTick_ = std::make_unique<PeriodicTask>([this] {
            if (state() == SessionState::Reconnect) post(EVENT_RECONNECT_TICK);
        });
        resumeTimer_ = std::make_unique<PeriodicTask>(
            [this] { cancelReconnection(QUIL_MGMT_SESS_RECONNECT_CANCEL_TIMEOUT); });
        gatewayWait_ = std::make_unique<PeriodicTask>(
            [this] { post(EVENT_GATEWAY_WAIT_DONE, gatewayWaitAttempt_.load()); });
        try {
            loop_ = std::thread([this] { eventLoop(); });
        } catch (const std::system_error& e) {
            SESS_LOG(QUIL_EVENT_LEVEL_ERROR, e.code().value(),
                     "Unable to start the session thread");
            throw;
        }
    } catch (...) {
        // No destructor runs for an object whose construction fails: the managers stop here,
        // whatever failed once they had started (a manager, memory, the thread).
        stopManagers();
        throw;
    }
    publish();
}

void MgmtSess::Impl::initManagers(const std::string& vchanPluginFolder, const AudioStartup& audio) {
    int32_t result = quil_mgmt_stat_init();
    if (result != QUIL_OK) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "Failed to initialize stat manager.");
    }
    auto started = [this](Module module) { started_[module] = true; };

    if ((result = m_.infrastructure->sockInit()) != QUIL_OK)
        startFailed("Unable to initialize socket: ", result);
    started(kModSock);
    if ((result = m_.signalling->init()) != QUIL_OK)
        startFailed("Unable to initialize SSIG: ", result);
    started(kModSsig);
    if ((result = m_.data->init()) != QUIL_OK)
        startFailed("Unable to initialize Vorna Data: ", result);
    started(kModData);
    if ((result = m_.infrastructure->fccInit()) != QUIL_OK)
        startFailed("Unable to initialize FCC: ", result);
    started(kModFcc);
    if ((result = m_.infrastructure->ufccInit()) != QUIL_OK)
        startFailed("Unable to initialize UFCC: ", result);
    started(kModUfcc);
    if ((result = m_.infrastructure->hdcInit()) != QUIL_OK)
        startFailed("Unable to initialize HDC: ", result);
    started(kModHdc);
    collaboration_ = m_.infrastructure->createCollaboration();
    if (!collaboration_) throw std::runtime_error("Unable to initialize MgmtCollaboration.");
    started(kModCollaboration);
    if ((result = m_.infrastructure->uhdcInit()) != QUIL_OK)
        startFailed("Unable to initialize UHDC: ", result);
    started(kModUhdc);
    m_.ddc->init();  // its result is not used
    started(kModDdc);
    if ((result = m_.usb->sessionInit()) != QUIL_OK)
        startFailed("Unable to initialize USB: ", result);
    started(kModUsb);
    if ((result = m_.kmp->init()) != QUIL_OK) startFailed("Unable to initialize KMP: ", result);
    started(kModKmp);
    m_.desktop->init();  // results not used
    m_.imaging->init();
    started(kModDesktopImg);
    if ((result = m_.audio->init(audio)) != QUIL_OK)
        startFailed("Unable to initialize HDA: ", result);
    started(kModHda);
    if ((result = m_.traceRoute->init()) != QUIL_OK)
        startFailed("Unable to initialize trace route: ", result);
    started(kModTraceRoute);
    if ((result = m_.vchan->init(vchanPluginFolder)) != QUIL_OK)
        startFailed("Unable to initialize vchan: ", result);
    started(kModVchan);
}

void MgmtSess::Impl::stopManagers() {
    for (Module module : kStopOrder) {
        if (!started_[module]) continue;
        started_[module] = false;
        switch (module) {
            case kModVchan:
                m_.vchan->exit();
                break;
            case kModTraceRoute:
                m_.traceRoute->exit();
                break;
            case kModHda:
                m_.audio->exit();
                break;
            case kModDesktopImg:
                m_.imaging->deinit();
                m_.desktop->exit();
                break;
            case kModKmp:
                m_.kmp->exit();
                break;
            case kModUsb:
                m_.usb->sessionShutdown();
                break;
            case kModDdc:
                m_.ddc->exit();
                break;
            case kModCollaboration:
                collaboration_.reset();
                break;
            case kModHdc:
                m_.infrastructure->hdcExit();
                break;
            case kModUhdc:
                m_.infrastructure->uhdcExit();
                break;
            case kModUfcc:
                m_.infrastructure->ufccExit();
                break;
            case kModFcc:
                m_.infrastructure->fccExit();
                break;
            case kModData:
                m_.data->exit();
                break;
            case kModSsig:
                m_.signalling->exit();
                break;
            case kModSock:
                m_.infrastructure->sockExit();
                break;
            case kModCount:
                break;
        }
    }
}

// ---- destruction ------------------------------------------------------------------------

MgmtSess::Impl::~Impl() {
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "Shutting down");
    unpublish();
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        stop_ = true;
    }
    queueSignal_.notify_all();
    if (loop_.joinable()) loop_.join();
    // Stopped, not destroyed: a termination the signalling manager reported before the
    // unpublish may still stop them from its thread until that manager has stopped.
    stopReconnectTimers();
    // A trace route still running would fail once its service stopped.
    traceRouteTask_->stop();
    stopManagers();
    std::lock_guard<std::mutex> lock(targetLock_);
    connection_.reset();
    locator_.reset();
}

// ---- operations -------------------------------------------------------------------------

int32_t MgmtSess::Impl::open(SessionEventCallback callback) {
    if (!callback) {
        quil_assert(0, "quil_mgmt_sess_client_open", __LINE__);
    }
    // The state is looked at and the open posted in one step against the session thread
    // leaving INIT for a reset (leaveInitForReset).
    std::lock_guard<std::mutex> openLock(openLock_);
    SessionState current = state();
    if (current != SessionState::Init && current != SessionState::Reconnect) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                 "Session channel state: %d != INIT or RECONNECT!", static_cast<int>(current));
        return QUIL_ERR_NOT_INIT;
    }
    {
        std::lock_guard<std::mutex> lock(callbackLock_);
        sessionCallback_ = std::move(callback);
    }
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "quil_mgmt_sess_client_open: Queuing EVENT_CLIENT_OPEN");
    rec_.currentResumeTimeout = 0;
    rec_.resumeSupported = false;
    rec_.negotiatedResumeTimeout = 0;
    postClientOpen();
    return QUIL_OK;
}

int32_t MgmtSess::Impl::activate() {
    quil_mgmt_stat_session_active();
    SessionState current = state();
    if (current != SessionState::Open && current != SessionState::Teardown) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "quil_mgmt_sess_activate: cannot activate because fsm_state is: %d!",
                 static_cast<int>(current));
        return QUIL_ERR_NOT_INIT;
    }
    if (current == SessionState::Open && rec_.openSubstate.load() != OpenSubstate::Inactive) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "quil_mgmt_sess_activate has been called already!");
        return QUIL_ERR_NOT_INIT;
    }
    if (current == SessionState::Teardown) {
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "quil_mgmt_sess_activate: In teardown so ignoring activate call");
        return QUIL_OK;
    }
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "quil_mgmt_sess_activate: Queuing EVENT_ACTIVATE");
    post(EVENT_ACTIVATE);
    uint32_t minutes = envUint32("vorna.periodic_traceroute_interval", 0);
    if (minutes != 0) {
        try {
            traceRouteTask_->start(static_cast<uint64_t>(minutes) * 60000u);
        } catch (const std::system_error& e) {
            // The activation is under way: the session goes on without the periodic task.
            SESS_LOG(QUIL_EVENT_LEVEL_ERROR, e.code().value(),
                     "Unable to start the periodic trace route: %s", e.what());
        }
    }
    return QUIL_OK;
}

void MgmtSess::Impl::reset(uint32_t cause) {
    dropConnectionRecord();
    traceRouteTask_->stop();
    SessionEvent event{EVENT_RESET, cause};
    if (quil_disconnect_cause_is_manual_disconnect(cause) && rec_.reconnecting.exchange(false)) {
        stopReconnectTimers();
        event.endedReconnecting = true;
    }
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "quil_mgmt_sess_reset: Queuing EVENT_RESET");
    postEvent(event);
}

void MgmtSess::Impl::dropConnectionRecord() {
    std::lock_guard<std::mutex> lock(targetLock_);
    connection_.reset();
    ++resets_;
}

int32_t MgmtSess::Impl::preconnect(const std::string& address, uint32_t port,
                                   const std::string& tag) {
    if (priSetPeerAddress(address) != QUIL_OK) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NULL_PTR, "%s: Failed to get PRI context",
                 "MgmtSess::Impl::preconnect");
        return QUIL_ERR_NULL_PTR;
    }
    m_.infrastructure->videoHeadReprobe();
    if (quil_mgmt_stat_restart_session() != QUIL_OK) {
        quil_assert(0, "MgmtSess::Impl::preconnect", __LINE__);
    }
    uint8_t resumeData[32];
    {
        std::lock_guard<std::mutex> lock(rec_.resumeDataLock);
        std::memcpy(resumeData, rec_.resumeData, sizeof resumeData);
    }
    int32_t result = m_.data->prepConnection(address, rec_.reconnecting.load(), resumeData);
    if (result != QUIL_OK) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "%s: Failed to prepare for connection",
                 "MgmtSess::Impl::preconnect");
        return result;
    }
    std::lock_guard<std::mutex> lock(targetLock_);
    rec_.targetAddress = address;
    rec_.targetPort = port;
    rec_.sessionTag = tag;
    return QUIL_OK;
}

int32_t MgmtSess::Impl::connectDirect(const std::string& address, uint32_t port,
                                      const std::string& tag) {
    // The locator of an earlier gateway session would send this session's resumes to that
    // session's target, and its target would answer this session's information: a session
    // the host ended was never reset.
    {
        std::lock_guard<std::mutex> lock(targetLock_);
        locator_.reset();
        connection_.reset();
    }
    return preconnect(address, port, tag);
}

void MgmtSess::Impl::setGateways(SessionGatewayList gateways) {
    TargetLocatorParams params;
    params.directBypass = directBypassEnabled.load() != 0;
    params.asyncTargetDiscovery = asyncTargetDiscovery.load() != 0;
    try {
        auto locator = m_.infrastructure->createTargetLocator(params, std::move(gateways));
        std::lock_guard<std::mutex> lock(targetLock_);
        locator_ = std::move(locator);
    } catch (const std::exception& e) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Failed to set session gateways: %s",
                 e.what());
    }
}

uint64_t MgmtSess::Impl::resetCount() {
    std::lock_guard<std::mutex> lock(targetLock_);
    return resets_;
}

int32_t MgmtSess::Impl::connectToSessionTarget() {
    uint64_t resetsBefore = 0;
    const std::optional<TargetLocatorResult> found = locateSessionTarget(resetsBefore);
    if (!found) return QUIL_ERR_FAILURE;
    const uint32_t defaultPort = envUint32("vorna.tcp_port", kDefaultSsigPort);
    uint32_t port = defaultPort;
    if (!parsePort(found->port, &port)) {
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "Failed to parse the connection port, using the default port %u", defaultPort);
    }
    if (found->endpointAddress.empty()) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "Session Target Endpoint IP address is empty.");
        return QUIL_ERR_FAILURE;
    }
    if (!keepTargetUnlessOvertaken(*found, resetsBefore)) return QUIL_ERR_FAILURE;
    preconnectToTarget(*found, port, defaultPort);
    return QUIL_OK;
}

std::optional<TargetLocatorResult> MgmtSess::Impl::locateSessionTarget(uint64_t& resetsBefore) {
    std::shared_ptr<ITargetLocator> locator;
    {
        std::lock_guard<std::mutex> lock(targetLock_);
        locator = locator_;
        resetsBefore = resets_;
    }
    if (!locator) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Session target locator not set");
        return std::nullopt;
    }
    // Outside the lock: a gateway lookup can take long, and a reset must not wait for it.
    std::optional<TargetLocatorResult> found = locator->run();
    if (!found) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "All session targets are unavailable");
        return std::nullopt;
    }
    if (!found->hasEndpointInfo) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "Failed to retrieve session target endpoint information.");
        return std::nullopt;
    }
    return found;
}

bool MgmtSess::Impl::keepTargetUnlessOvertaken(const TargetLocatorResult& found,
                                               uint64_t resetsBefore) {
    std::lock_guard<std::mutex> lock(targetLock_);
    if (resets_ != resetsBefore) {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_FAILURE,
                 "Session target lookup was overtaken by a reset; its target is not used");
        return false;
    }
    connection_ = ConnectionRecord{found.endpointAddress, found.fqdn, found.port, found.region,
                                   found.connectionType};
    return true;
}

void MgmtSess::Impl::preconnectToTarget(const TargetLocatorResult& found, uint32_t port,
                                        uint32_t defaultPort) {
    SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(quil_mgmt_sys_sess_connect): Entering...");
    if (found.sessionTag.empty()) {
        SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, 0, "No Session Tag found");
    }
    if (port != 0) {
        SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, 0, "Session Port found as '%u'", port);
    } else {
        SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, 0, "No Session Port found");
    }
    SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, 0, "Session Addr found as '%s'",
            found.endpointAddress.c_str());
    std::string tag = found.sessionTag.substr(0, kMaxTagLength);
    int32_t result = priSetTag(tag, false);
    if (result != QUIL_OK) {
        SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result,
                "quil_mgmt_sys_sess_connect: quil_pri_client_set_tag() failed");
    }
    // A target without a port of its own is reached on the default port; the stored copy
    // says so too, as a reconnect to the stored target sets its port again.
    const uint32_t signallingPort = port != 0 ? port : defaultPort;
    priSetServerNameAndPort(found.endpointAddress, static_cast<uint16_t>(signallingPort));
    preconnect(found.endpointAddress, signallingPort, tag);
}

void MgmtSess::Impl::requestStandby(uint32_t mask) {
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Posting EVENT_STANDBY - mask = 0x%x", mask);
    post(EVENT_STANDBY, mask);
}

void MgmtSess::Impl::setReconnectingCallback(ReconnectingCallback callback) {
    std::lock_guard<std::mutex> lock(callbackLock_);
    reconnectingCallback_ = std::move(callback);
}

void MgmtSess::Impl::setCollaborationInfoCallback(CollaborationInfoCallback callback) {
    if (collaboration_) collaboration_->setCollaborationInfoCallback(std::move(callback));
}

void MgmtSess::Impl::collaborationShowUi(uint32_t a, uint32_t b, uint32_t c) {
    if (collaboration_) collaboration_->showUi(a, b, c);
}

std::string MgmtSess::Impl::getSessionInfo(uint32_t kind) const {
    std::lock_guard<std::mutex> lock(targetLock_);
    switch (kind) {
        case 0:
            return connection_ && connection_->connectionType == 1 ? "relay" : "direct";
        case 1:
            return connection_ ? connection_->region : std::string();
        case 2:
            return connection_ ? connection_->fqdn : std::string();
        default:
            return std::string();
    }
}

bool MgmtSess::Impl::isTearingDown() const {
    SessionState current = state();
    return current == SessionState::TeardownVchan || current == SessionState::TeardownNonVchan ||
           current == SessionState::Teardown;
}

void MgmtSess::Impl::restoreSsigPort() {
    uint32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(targetLock_);
        port = rec_.targetPort;
    }
    if (!priSetSsigPort(static_cast<uint16_t>(port & 0xFFFF))) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NULL_PTR,
                 "Cannot restore ssig port: PRI context is null");
    }
}

void MgmtSess::Impl::traceRouteResultCback(void* /*context*/, int32_t result,
                                           const uint32_t* /*value*/) {
    if (result == 1) {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Trace route completed successfully.");
    } else {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "Errors found in trace route.  Result: %d", result);
    }
}

// ---- the facade ------------------------------------------------------------------------

MgmtSess::MgmtSess(const SessionManagers& managers, std::string vchanPluginFolder,
                   AudioStartup audio)
    : impl_(std::make_unique<Impl>(managers, std::move(vchanPluginFolder), audio)) {}

MgmtSess::~MgmtSess() = default;

int32_t MgmtSess::open(SessionEventCallback callback) {
    return impl_->open(std::move(callback));
}
int32_t MgmtSess::activate() {
    return impl_->activate();
}
void MgmtSess::reset(uint32_t cause) {
    impl_->reset(cause);
}
int32_t MgmtSess::preconnect(const std::string& address, uint32_t port, const std::string& tag) {
    return impl_->connectDirect(address, port, tag);
}
void MgmtSess::setGateways(SessionGatewayList gateways) {
    impl_->setGateways(std::move(gateways));
}
int32_t MgmtSess::connectToSessionTarget() {
    return impl_->connectToSessionTarget();
}
void MgmtSess::cancelReconnection(uint32_t reason) {
    impl_->cancelReconnection(reason);
}
void MgmtSess::requestStandby(uint32_t mask) {
    impl_->requestStandby(mask);
}
void MgmtSess::setReconnectingCallback(ReconnectingCallback callback) {
    impl_->setReconnectingCallback(std::move(callback));
}
void MgmtSess::setCollaborationInfoCallback(CollaborationInfoCallback callback) {
    impl_->setCollaborationInfoCallback(std::move(callback));
}
void MgmtSess::collaborationShowUi(uint32_t a, uint32_t b, uint32_t c) {
    impl_->collaborationShowUi(a, b, c);
}
std::string MgmtSess::getSessionInfo(uint32_t kind) const {
    return impl_->getSessionInfo(kind);
}
uint8_t MgmtSess::getDirectBypass() const {
    return impl_->directBypassEnabled.load();
}
uint8_t MgmtSess::setDirectBypass(uint8_t value) {
    return impl_->directBypassEnabled.exchange(value);
}
uint8_t MgmtSess::getAsyncTargetDiscovery() const {
    return impl_->asyncTargetDiscovery.load();
}
uint8_t MgmtSess::setAsyncTargetDiscovery(uint8_t value) {
    return impl_->asyncTargetDiscovery.exchange(value);
}
bool MgmtSess::isTearingDown() const {
    return impl_->isTearingDown();
}
void MgmtSess::restoreSsigPort() {
    impl_->restoreSsigPort();
}
SessionState MgmtSess::state() const {
    return impl_->state();
}
bool MgmtSess::testSettle() {
    return impl_->testSettle();
}

const char* sessionStateName(SessionState state) {
    static constexpr const char* kNames[] = {
        "INIT",           "SIGNALING_CHANNEL",  "OPEN_VORNA", "OPEN_MEDIA", "OPEN",
        "TEARDOWN_VCHAN", "TEARDOWN_NON_VCHAN", "TEARDOWN",   "RECONNECT"};
    auto index = static_cast<size_t>(state);
    return index < std::size(kNames) ? kNames[index] : "UNKNOWN";
}

}  // namespace vorna::session
