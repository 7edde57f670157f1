// The session's states from INIT to OPEN.ACTIVE, and the staged teardown back to INIT.
// Transition numbers in the log lines are the ones support engineers know them by.
#include <atomic>
#include <cstring>

#include "core/api/mgmt_sess_impl.h"
#include "core/api/mgmt_stat.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::session {

namespace {

constexpr int32_t kOpenTimedOut = -509;
constexpr int32_t kNoCommonCipher = -514;

#define DEBUG_LOG(...) SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, __VA_ARGS__)

std::atomic<void (*)(void*)> g_endHook{nullptr};
std::atomic<void*> g_endHookContext{nullptr};
std::atomic<void (*)(void*)> g_initResetHook{nullptr};
std::atomic<void*> g_initResetHookContext{nullptr};

// The statistics module's view of a public session event.
uint32_t statMask(uint32_t mask) {
    uint32_t stat = 0;
    if (mask & QUIL_MGMT_SYS_SESS_EVENT_OPEN) stat |= QUIL_MGMT_STAT_EVENT_OPEN;
    if (mask & QUIL_MGMT_SYS_SESS_EVENT_RESET) stat |= QUIL_MGMT_STAT_EVENT_RESET;
    if (mask & QUIL_MGMT_SYS_SESS_EVENT_ACTIVE) stat |= QUIL_MGMT_STAT_EVENT_ACTIVE;
    if (mask & (QUIL_MGMT_SYS_SESS_EVENT_CLOSED | 64)) stat |= QUIL_MGMT_STAT_EVENT_CLOSED;
    return stat;
}

}  // namespace

void sessionTestSetEndHook(void (*hook)(void* context), void* context) {
    g_endHookContext = context;
    g_endHook = hook;
}

void sessionTestSetInitResetHook(void (*hook)(void* context), void* context) {
    g_initResetHookContext = context;
    g_initResetHook = hook;
}

// ---- bookkeeping ------------------------------------------------------------------------

void MgmtSess::Impl::setState(SessionState next) {
    const auto value = static_cast<int32_t>(next);
    if (rec_.fsmState.exchange(value) == value) return;
    if (next == SessionState::TeardownVchan || next == SessionState::TeardownNonVchan ||
        next == SessionState::Teardown) {
        m_.data->setSessionTeardown();
        m_.kmp->setSessionTeardown();
    }
}

void MgmtSess::Impl::report(uint32_t mask, uint32_t* value) {
    SessionEventCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackLock_);
        callback = sessionCallback_;
    }
    if (callback) callback(mask, value);
    mgmt_stat_quil_sess_cback(statMask(mask));
}

// The state last: an open from another thread is accepted as soon as it reads INIT.
void MgmtSess::Impl::resetConnectionState() {
    rec_.openSubstate = OpenSubstate::Inactive;
    for (Chan chan : {kSsig, kData, kUsb, kHda, kImg, kDdc, kKmp, kVchan})
        rec_.chan[chan] = kChanClosed;
    rec_.fsmState = static_cast<int32_t>(SessionState::Init);
}

// The session's report is cleared before the state becomes INIT: after it, the callback and
// report belong to the next session, whose open may already have come in.
void MgmtSess::Impl::resetContext() {
    if (!rec_.reconnecting.load()) {
        {
            std::lock_guard<std::mutex> lock(callbackLock_);
            sessionCallback_ = nullptr;
        }
        rec_.reportEvent = 0;
        rec_.disconnectCause = 0;
        clearStandby();
    }
    resetConnectionState();
}

void MgmtSess::Impl::refreshNegotiated() {
    if (!priNegotiatedMedia(&negotiated_)) negotiated_ = NegotiatedMedia{};
}

// ---- INIT and SIGNALING_CHANNEL ------------------------------------------------------------

void MgmtSess::Impl::initProcessing(const SessionEvent& event) {
    switch (event.id) {
        case EVENT_CLIENT_OPEN: {
            SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Vorna session type");
            DEBUG_LOG("INIT: transition 1 to SIGNALING_CHANNEL");
            reopenSignalling();
            break;
        }
        case EVENT_SSIG_OPEN:
            DEBUG_LOG("INIT: transition 2 to OPEN_VORNA");
            openVornaData(SessionState::Init);
            break;
        case EVENT_RESET:
            // A disconnect that crossed the end of the last session: taken only after the
            // next open, tearing down would end the new session before it started; taken
            // before it, the teardown would be of a session that is over, and its end would
            // clear what the next one has set up. A reset of no ended session leaves INIT at
            // once: an open accepted while it is taken up would be swallowed by its teardown.
            if (!leaveInitForReset(event)) {
                DEBUG_LOG("INIT: reset of a session that has ended, dropped");
                break;
            }
            if (auto hook = g_initResetHook.load()) hook(g_initResetHookContext.load());
            [[fallthrough]];
        case EVENT_SSIG_OPEN_TIMEOUT:
        case EVENT_SSIG_OPEN_INVALID:
            DEBUG_LOG("INIT: transition 8 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_RESET, event.value);
            break;
        default:
            DEBUG_LOG("INIT: unknown event type %d received", static_cast<int>(event.id));
            break;
    }
}

// Opens signalling (the first stage of a session or of a reconnect attempt).
void MgmtSess::Impl::reopenSignalling() {
    rec_.chan[kSsig] = kChanOpening;
    setState(SessionState::SignalingChannel);
    int32_t result = m_.signalling->clientOpen(&Impl::ssigCback, this);
    if (result != QUIL_OK) {
        rec_.chan[kSsig] = kChanClosed;  // nothing was opened, so nothing is to be reset
        throw SessionStepError("Failed to open SSIG client: " + std::to_string(result),
                               kCauseSsigFailure);
    }
}

void MgmtSess::Impl::signalingChannelProcessing(const SessionEvent& event) {
    switch (event.id) {
        case EVENT_SSIG_OPEN:
            DEBUG_LOG("SIGNALING_CHANNEL: transition 3 into OPEN_VORNA");
            openVornaData(SessionState::SignalingChannel);
            break;
        case EVENT_SSIG_OPEN_TIMEOUT: {
            DEBUG_LOG("SIGNALING_CHANNEL: transition 16 into TEARDOWN");
            bool aesEnabled = true;
            if (priAesGcmEnabled(&aesEnabled) && !aesEnabled) {
                rec_.disconnectCause = kCauseAesDisabled;
                SESS_LOG(QUIL_EVENT_LEVEL_CRITICAL, 0,
                         "SIGNALING_CHANNEL: AES-GCM-128 and AES-GCM-256 encryption is disabled. "
                         "It is possible that "
                         "the channel was closed by Security Gateway");
            }
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, std::nullopt);
            break;
        }
        case EVENT_SSIG_OPEN_INVALID:
            DEBUG_LOG("SIGNALING_CHANNEL: transition 16 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, event.value);
            break;
        case EVENT_RESET:
            DEBUG_LOG("SIGNALING_CHANNEL: transition 20 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_RESET, event.value);
            break;
        default:
            break;
    }
}

// Signalling is open: open the data transport. A transport that cannot open ends the
// session through a reset with the matching cause.
void MgmtSess::Impl::openVornaData(SessionState arrivedIn) {
    rec_.chan[kSsig] = kChanOpen;
    rec_.chan[kData] = kChanOpening;
    setState(SessionState::OpenVorna);
    int32_t result = m_.data->open(&Impl::vornaDataCback, this);
    if (result == QUIL_OK) return;
    uint32_t cause = result == kNoCommonCipher ? kCauseNoCommonCipher : kCauseVornaOpenTimeout;
    if (result != kOpenTimedOut && result != kNoCommonCipher) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "%s: quil_mgmt_vorna_data_open failed",
                 "MgmtSess::Impl::open_vorna_data");
    }
    rec_.chan[kData] = kChanClosed;  // the transport never opened: only signalling is reset
    reset(cause);
    setState(arrivedIn);
}

// ---- OPEN_VORNA and OPEN_MEDIA --------------------------------------------------------------

void MgmtSess::Impl::openVornaProcessing(const SessionEvent& event) {
    switch (event.id) {
        case EVENT_VORNA_DATA_OPEN:
            DEBUG_LOG("OPEN_VORNA: transition 10 into OPEN_MEDIA");
            rec_.chan[kData] = kChanOpen;
            setState(SessionState::OpenMedia);
            openMgrChans();
            // Checked on entry as well: an answer without media groups leaves nothing to wait
            // for, so the session is OPEN as soon as the data transport is.
            enterOpenWhenMediaOpen();
            break;
        case EVENT_VORNA_DATA_OPEN_TIMEOUT:
            DEBUG_LOG("OPEN_VORNA: transition 49 into TEARDOWN");
            rec_.chan[kData] = kChanClosed;
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, std::nullopt);
            break;
        case EVENT_SSIG_CLOSED:
            DEBUG_LOG("OPEN_VORNA: transition 11 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, std::nullopt);
            break;
        case EVENT_SSIG_LOST:
            DEBUG_LOG("OPEN_VORNA: transition 12 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, std::nullopt);
            break;
        case EVENT_VORNA_DATA_LOST:
        case EVENT_VORNA_DATA_RESET:
            DEBUG_LOG("OPEN_VORNA: transition 51 into TEARDOWN");
            rec_.chan[kData] = kChanClosed;
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_LOST, std::nullopt);
            break;
        case EVENT_RESET:
            DEBUG_LOG("OPEN_VORNA: transition 9 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_RESET, event.value);
            break;
        default:
            break;
    }
}

// Opens the negotiated media managers (and the desktop manager, which always takes part).
// A manager that refuses to open counts as one whose open timed out.
void MgmtSess::Impl::openMgrChans() {
    refreshNegotiated();
    auto openOne = [this](bool negotiated, Chan chan, IMediaManager* manager,
                          ManagerCallback callback, uint32_t timeoutEvent, const char* name) {
        if (!negotiated) return;
        rec_.chan[chan] = kChanOpening;
        int32_t result = manager->open(callback, this);
        if (result != QUIL_OK && timeoutEvent != 0) {
            SESS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "%s: %s open failed",
                     "MgmtSess::Impl::open_mgr_chans", name);
            post(timeoutEvent);
        }
    };
    openOne(negotiated_.usb, kUsb, m_.usb, &Impl::usbCback, EVENT_USB_OPEN_TIMEOUT, "USB");
    openOne(negotiated_.kmp, kKmp, m_.kmp, &Impl::kmpCback, EVENT_KMP_OPEN_TIMEOUT, "KMP");
    openOne(negotiated_.img, kImg, m_.imaging, &Impl::imgCback, 0, "IMG");
    openOne(negotiated_.hda, kHda, m_.audio, &Impl::hdaCback, EVENT_HDA_OPEN_TIMEOUT, "HDA");
    openOne(negotiated_.ddc, kDdc, m_.ddc, &Impl::ddcCback, 0, "DDC");
    openOne(true, kDesktop, m_.desktop, &Impl::desktopCback, 0, "desktop");
    if (negotiated_.collaboration && collaboration_) {
        collaboration_->open(
            [this](uint32_t collaborationEvent) { collaborationCback(collaborationEvent); });
    }
    openOne(negotiated_.vchan, kVchan, m_.vchan, &Impl::vchanCback, EVENT_VCHAN_OPEN_TIMEOUT,
            "VCHAN");
}

void MgmtSess::Impl::openMediaProcessing(const SessionEvent& event) {
    auto opened = [this, &event](Chan chan) {
        DEBUG_LOG("OPEN_MEDIA: transition 7 (%s) into OPEN_MEDIA", sessionEventName(event.id));
        rec_.chan[chan] = kChanOpen;
    };
    auto timedOut = [this](Chan chan, const char* name) {
        DEBUG_LOG("OPEN_MEDIA: transition 13 into TEARDOWN (%s)", name);
        rec_.chan[chan] = kChanClosed;
        startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, std::nullopt);
    };
    switch (event.id) {
        case EVENT_RESET:
            DEBUG_LOG("OPEN_MEDIA: transition 21 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_RESET, event.value);
            return;
        case EVENT_SSIG_CLOSED:
            DEBUG_LOG("OPEN_MEDIA: transition 15 into TEARDOWN");
            // Within a resume, a switch-user close of an attempt earns its own immediate
            // reconnect; without one, the single immediate reconnect has been made already.
            if (event.value == kCauseSwitchUser && resumeTimer_->running())
                rec_.switchUserAttemptMade = false;
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, event.value);
            return;
        case EVENT_SSIG_LOST:
            DEBUG_LOG("OPEN_MEDIA: transition 14 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, std::nullopt);
            return;
        case EVENT_VORNA_DATA_LOST:
            DEBUG_LOG("OPEN_MEDIA: transition 50 into TEARDOWN");
            rec_.chan[kData] = kChanClosed;
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, std::nullopt);
            return;
        case EVENT_USB_OPEN:
            opened(kUsb);
            break;
        case EVENT_KMP_OPEN:
            opened(kKmp);
            handOverHoipController();
            break;
        case EVENT_IMG_OPEN:
            opened(kImg);
            break;
        case EVENT_HDA_OPEN:
            opened(kHda);
            break;
        case EVENT_DDC_OPEN:
            opened(kDdc);
            break;
        case EVENT_VCHAN_OPEN:
            opened(kVchan);
            break;
        case EVENT_COLLABORATION_OPEN:
            DEBUG_LOG("OPEN_MEDIA: transition 7 (EVENT_COLLABORATION_OPEN) into OPEN_MEDIA");
            break;
        case EVENT_USB_OPEN_TIMEOUT:
            timedOut(kUsb, "EVENT_USB_OPEN_TIMEOUT");
            return;
        case EVENT_KMP_OPEN_TIMEOUT:
            timedOut(kKmp, "EVENT_KMP_OPEN_TIMEOUT");
            return;
        case EVENT_IMG_OPEN_TIMEOUT:
            timedOut(kImg, "EVENT_IMG_OPEN_TIMEOUT");
            return;
        case EVENT_HDA_OPEN_TIMEOUT:
            timedOut(kHda, "EVENT_HDA_OPEN_TIMEOUT");
            return;
        case EVENT_DDC_OPEN_TIMEOUT:
            timedOut(kDdc, "EVENT_DDC_OPEN_TIMEOUT");
            return;
        case EVENT_VCHAN_OPEN_TIMEOUT:
            timedOut(kVchan, "EVENT_VHCAN_OPEN_TIMEOUT");
            return;
        default:
            break;
    }
    enterOpenWhenMediaOpen();
}

void MgmtSess::Impl::enterOpenWhenMediaOpen() {
    if (!openMediaComplete()) return;
    DEBUG_LOG("OPEN_MEDIA: transition 5 into OPEN");
    setState(SessionState::Open);
    rec_.openSubstate = OpenSubstate::Inactive;
    if (rec_.reconnecting.load()) {
        activate();
    } else {
        uint32_t none = 0;
        report(QUIL_MGMT_SYS_SESS_EVENT_OPEN, &none);
    }
}

void MgmtSess::Impl::handOverHoipController() {
    HoipControllerPtr controller = m_.kmp->getHoipController();
    if (!controller) {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_FAILURE,
                 "HoIP was not negotiated, remote USB devices will not use HoIP");
    }
    m_.usb->setHoipController(std::move(controller));
}

bool MgmtSess::Impl::openMediaComplete() {
    const std::pair<bool, Chan> managers[] = {{negotiated_.usb, kUsb}, {negotiated_.kmp, kKmp},
                                              {negotiated_.img, kImg}, {negotiated_.hda, kHda},
                                              {negotiated_.ddc, kDdc}, {negotiated_.vchan, kVchan}};
    for (const auto& [negotiated, chan] : managers) {
        if (negotiated && rec_.chan[chan] != kChanOpen) return false;
    }
    return !negotiated_.collaboration || (collaboration_ && collaboration_->isOpen());
}

// ---- OPEN ---------------------------------------------------------------------------------

void MgmtSess::Impl::openProcessing(const SessionEvent& event) {
    switch (event.id) {
        case EVENT_RESET:
            DEBUG_LOG("OPEN: transition 22 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_RESET, event.value);
            return;
        case EVENT_SSIG_CLOSED:
        case EVENT_VORNA_DATA_CLOSED:
            DEBUG_LOG("OPEN: transition 18 into TEARDOWN");
            if (event.value == kCauseSwitchUser) {
                beginReconnectingMode();
                rec_.switchUserAttemptMade = false;
                SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Reconnecting to switch user.");
                // Kept across the reconnect, the old connection's standby status and the
                // answers it still awaited would hold the new one's requests.
                saveStandbyModeForReconnect();
            }
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_CLOSED, event.value);
            return;
        case EVENT_SSIG_LOST:
            DEBUG_LOG("OPEN: transition 17 into TEARDOWN");
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_LOST, std::nullopt);
            return;
        case EVENT_VORNA_DATA_LOST:
        case EVENT_VORNA_DATA_RESET:
            DEBUG_LOG("OPEN: transition 51 (%s) into TEARDOWN", sessionEventName(event.id));
            rec_.chan[kData] = kChanClosed;
            rec_.reportEvent = QUIL_MGMT_SYS_SESS_EVENT_LOST;
            setState(SessionState::Teardown);
            if (event.id == EVENT_VORNA_DATA_LOST) enterReconnectingMode(event);
            resetMgrChansPart1();
            return;
        case EVENT_PING_DROPOUT:
            callReconnectingCallback(QUIL_MGMT_SESS_RECONNECT_STATE_CONGESTED);
            return;
        case EVENT_PING_RECOVERY:
            callReconnectingCallback(QUIL_MGMT_SESS_RECONNECT_STATE_CONNECTED);
            return;
        default:
            break;
    }
    switch (rec_.openSubstate.load()) {
        case OpenSubstate::Inactive:
            openInactiveProcessing(event);
            break;
        case OpenSubstate::VornaDataActivation:
            openVornaDataActivationProcessing(event);
            break;
        case OpenSubstate::MediaActivation:
            openMediaActivationProcessing(event);
            break;
        case OpenSubstate::Active:
            openActiveProcessing(event);
            break;
    }
}

void MgmtSess::Impl::openActiveProcessing(const SessionEvent& event) {
    if (event.id == EVENT_STANDBY) {
        DEBUG_LOG("OPEN.ACTIVE: standby message received (mask: 0x%x)", event.value);
        processStandbyRequest(event.value);
    } else if (event.id >= EVENT_IMG_STANDBY_ON && event.id <= EVENT_HDA_STANDBY_OFF) {
        processStandbyResponse(event);
    }
}

void MgmtSess::Impl::openInactiveProcessing(const SessionEvent& event) {
    if (event.id != EVENT_ACTIVATE) return;
    DEBUG_LOG("OPEN.INACTIVE: transition 38 into OPEN.VORNA_DATA_ACTIVATION");
    rec_.openSubstate = OpenSubstate::VornaDataActivation;
    int32_t result = m_.data->activate();
    if (result != QUIL_OK) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "%s: quil_mgmt_vorna_data_activate failed",
                 "MgmtSess::Impl::open_inactive_processing");
        throw SessionStepError("Failed to activate Vorna Data: " + std::to_string(result),
                               kCauseVornaLost);
    }
}

void MgmtSess::Impl::openVornaDataActivationProcessing(const SessionEvent& event) {
    if (event.id != EVENT_VORNA_DATA_ACTIVE) return;
    DEBUG_LOG("OPEN.VORNA_DATA_ACTIVATION: transition 40 into OPEN.MEDIA_ACTIVATION");
    rec_.chan[kData] = kChanActive;
    rec_.openSubstate = OpenSubstate::MediaActivation;
    activateMediaMgrChans();
    // Checked on entry as well: without media groups the session is ACTIVE as soon as the
    // media activation starts.
    enterActiveWhenMediaActive();
}

void MgmtSess::Impl::activateMediaMgrChans() {
    if (negotiated_.usb) m_.usb->activate();
    if (negotiated_.kmp) m_.kmp->activate();
    if (negotiated_.img) m_.imaging->activate();
    if (negotiated_.hda) m_.audio->activate();
    if (negotiated_.ddc) m_.ddc->activate();
    m_.desktop->activate();
    if (negotiated_.collaboration && collaboration_) {
        if (!collaboration_->isOpen()) {
            quil_assert(0, "MgmtSess::Impl::activate_media_mgr_chans", __LINE__);
        }
        collaboration_->activate();
    }
    if (negotiated_.vchan) m_.vchan->activate();
}

void MgmtSess::Impl::openMediaActivationProcessing(const SessionEvent& event) {
    auto activated = [this, &event](Chan chan) {
        DEBUG_LOG("OPEN.MEDIA_ACTIVATION: transition 41 (%s) into OPEN.MEDIA_ACTIVATION",
                  sessionEventName(event.id));
        rec_.chan[chan] = kChanActive;
    };
    switch (event.id) {
        case EVENT_USB_ACTIVE:
            activated(kUsb);
            break;
        case EVENT_KMP_ACTIVE:
            activated(kKmp);
            break;
        case EVENT_IMG_ACTIVE:
            activated(kImg);
            break;
        case EVENT_HDA_ACTIVE:
            activated(kHda);
            break;
        case EVENT_DDC_ACTIVE:
            activated(kDdc);
            break;
        case EVENT_VCHAN_ACTIVE:
            activated(kVchan);
            break;
        case EVENT_COLLABORATION_ACTIVATE:
            DEBUG_LOG(
                "OPEN.MEDIA_ACTIVATION: transition 41 (EVENT_COLLABORATION_ACTIVE) into "
                "OPEN.MEDIA_ACTIVATION");
            break;
        default:
            break;
    }
    enterActiveWhenMediaActive();
}

void MgmtSess::Impl::enterActiveWhenMediaActive() {
    if (!mediaActivationComplete()) return;
    DEBUG_LOG("OPEN.MEDIA_ACTIVATION: transition 34 into OPEN.ACTIVE");
    int32_t result = m_.data->notifyPeer();
    if (result != QUIL_OK) {
        SESS_LOG(
            QUIL_EVENT_LEVEL_ERROR, result,
            "OPEN.MEDIA_ACTIVATION: Not transitioning into OPEN.ACTIVE; could not notify peer.");
        return;
    }
    rec_.openSubstate = OpenSubstate::Active;
    uint32_t none = 0;
    report(QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, &none);
    m_.traceRoute->begin();  // one trace route per activation; its result does not matter here
    if (rec_.reconnecting.load()) completeReconnection();
    runSavedStandbyRequest();
}

bool MgmtSess::Impl::mediaActivationComplete() {
    const std::pair<bool, Chan> managers[] = {{negotiated_.usb, kUsb}, {negotiated_.kmp, kKmp},
                                              {negotiated_.img, kImg}, {negotiated_.hda, kHda},
                                              {negotiated_.ddc, kDdc}, {negotiated_.vchan, kVchan}};
    for (const auto& [negotiated, chan] : managers) {
        if (negotiated && rec_.chan[chan] != kChanActive) return false;
    }
    return !negotiated_.collaboration || (collaboration_ && collaboration_->isActive());
}

// ---- teardown -----------------------------------------------------------------------------

void MgmtSess::Impl::startTeardown(uint32_t reportEvent, std::optional<uint32_t> cause) {
    rec_.reportEvent = reportEvent;
    if (cause) rec_.disconnectCause = *cause;
    setState(SessionState::Teardown);
    resetMgrChansPart1();
}

// The virtual channels go first, alone.
void MgmtSess::Impl::resetMgrChansPart1() {
    setState(SessionState::TeardownVchan);
    if (rec_.chan[kVchan] == kChanClosed) {
        DEBUG_LOG("%s: queuing EVENT_VCHAN_RESET", "MgmtSess::Impl::reset_mgr_chans_part1");
        post(EVENT_VCHAN_RESET);
        return;
    }
    if (m_.vchan->reset() != QUIL_OK) {
        throw std::runtime_error("Failed to reset management vchan");
    }
}

void MgmtSess::Impl::teardownVchanProcessing(const SessionEvent& event) {
    if (event.id == EVENT_VCHAN_RESET || event.id == EVENT_VCHAN_OPEN_TIMEOUT) {
        DEBUG_LOG("TEARDOWN: transition 36 (%s) into TEARDOWN", sessionEventName(event.id));
        rec_.chan[kVchan] = kChanClosed;
    } else if (rec_.chan[kVchan] != kChanClosed) {
        DEBUG_LOG("TEARDOWN: VCHAN not reset");
        return;
    }
    DEBUG_LOG("TEARDOWN: transition 38 (TEARDOWN_VCHAN) into TEARDOWN_NON_VCHAN");
    setState(SessionState::TeardownNonVchan);
    post(EVENT_RESET, rec_.disconnectCause);
}

void MgmtSess::Impl::teardownNonVchanProcessing(const SessionEvent& event) {
    if (event.id != EVENT_RESET) {
        SESS_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE, "TEARDOWN: unexpected event type %d",
                 static_cast<int>(event.id));
        return;
    }
    DEBUG_LOG("TEARDOWN: transition 37 (EVENT_RESET) into TEARDOWN");
    setState(SessionState::Teardown);
    resetMgrChansPart2(event.value);
}

// Resets a signalling channel. One the signalling layer no longer holds (-503) has nothing
// left to report, so it counts as reset.
void MgmtSess::Impl::resetSsig(uint32_t cause) {
    if (m_.signalling->reset(cause) == QUIL_ERR_NOT_INIT) {
        DEBUG_LOG("quil_mgmt_ssig_reset called when channel is in invalid state");
        rec_.chan[kSsig] = kChanClosed;
    }
}

void MgmtSess::Impl::resetMgrChansPart2(uint32_t cause) {
    bool pending = false;
    rec_.collaborationResetAsked = false;
    if (rec_.chan[kSsig] != kChanClosed) {
        rec_.ssigResetCause = cause;
        if (rec_.chan[kData] == kChanClosed) resetSsig(cause);
        pending = rec_.chan[kSsig] != kChanClosed;
    }
    if (rec_.chan[kData] != kChanClosed) {
        m_.data->reset(cause);
        pending = true;
    }
    if (rec_.chan[kUsb] != kChanClosed) {
        m_.usb->clearHoipController();
        m_.usb->reset();
        pending = true;
    }
    const std::pair<Chan, IMediaManager*> others[] = {{kKmp, m_.kmp},
                                                      {kImg, m_.imaging},
                                                      {kHda, m_.audio},
                                                      {kDdc, m_.ddc},
                                                      {kDesktop, m_.desktop}};
    for (const auto& [chan, manager] : others) {
        if (rec_.chan[chan] == kChanClosed) continue;
        manager->reset();
        pending = true;
    }
    if (collaboration_ && collaboration_->isOpen()) {
        rec_.collaborationResetAsked = true;
        collaboration_->reset();
        return;
    }
    if (!pending) {
        DEBUG_LOG("No controlled manager channels reset, queuing EVENT_TEARDOWN_DONE");
        post(EVENT_TEARDOWN_DONE);
    }
}

// The signalling reset waits for the data channel; a second report of the data channel (a
// loss followed by the reset it crossed) must not reset signalling again.
void MgmtSess::Impl::dataChannelReset() {
    const bool wasOpen = rec_.chan[kData] != kChanClosed;
    rec_.chan[kData] = kChanClosed;
    if (wasOpen && rec_.chan[kSsig] != kChanClosed) resetSsig(rec_.ssigResetCause);
}

void MgmtSess::Impl::teardownProcessing(const SessionEvent& event) {
    switch (event.id) {
        case EVENT_TEARDOWN_DONE:
            teardownDone();
            return;
        case EVENT_SSIG_OPEN_TIMEOUT:
        case EVENT_SSIG_OPEN_INVALID:
        case EVENT_SSIG_CLOSED:
        case EVENT_SSIG_LOST:
            DEBUG_LOG("TEARDOWN: transition into TEARDOWN, event %d", static_cast<int>(event.id));
            break;
        case EVENT_SSIG_RESET:
            DEBUG_LOG("TEARDOWN: transition 29 into TEARDOWN");
            rec_.chan[kSsig] = kChanClosed;
            break;
        case EVENT_VORNA_DATA_CLOSED:
        case EVENT_VORNA_DATA_RESET:
            DEBUG_LOG("TEARDOWN: transition 33 into TEARDOWN");
            dataChannelReset();
            break;
        case EVENT_VORNA_DATA_LOST:
            // A transport whose peer resets the connection while its goodbye awaits an answer
            // closes its channel and reports the loss in place of its reset: nothing follows.
            if (rec_.chan[kData] == kChanClosed) break;
            DEBUG_LOG("TEARDOWN: transition 33 (%s) into TEARDOWN", sessionEventName(event.id));
            dataChannelReset();
            break;
        case EVENT_USB_RESET:
        case EVENT_KMP_RESET:
        case EVENT_IMG_RESET:
        case EVENT_DDC_RESET:
        case EVENT_HDA_RESET:
            DEBUG_LOG("TEARDOWN: transition 30 (%s) into TEARDOWN", sessionEventName(event.id));
            managerChannelReset(event.id);
            break;
        case EVENT_COLLABORATION_OPEN:
            resetCollaborationOpenedInTeardown();
            break;
        case EVENT_COLLABORATION_RESET:
            DEBUG_LOG("TEARDOWN: transition 30 (EVENT_COLLABORATION_RESET) into TEARDOWN");
            if (collaboration_ && collaboration_->isOpen()) {
                quil_assert(0, "MgmtSess::Impl::teardown_processing", __LINE__);
            }
            break;
        default:
            break;
    }
    postTeardownDoneWhenAllReset();
}

void MgmtSess::Impl::managerChannelReset(uint32_t resetEvent) {
    static constexpr std::pair<uint32_t, Chan> kResetChan[] = {{EVENT_USB_RESET, kUsb},
                                                               {EVENT_KMP_RESET, kKmp},
                                                               {EVENT_IMG_RESET, kImg},
                                                               {EVENT_DDC_RESET, kDdc},
                                                               {EVENT_HDA_RESET, kHda}};
    for (const auto& [id, chan] : kResetChan) {
        if (id == resetEvent) rec_.chan[chan] = kChanClosed;
    }
}

// The collaboration manager opens on a thread of its own: one still opening when the resets
// were asked for has opened since, and would keep the teardown waiting.
void MgmtSess::Impl::resetCollaborationOpenedInTeardown() {
    if (rec_.collaborationResetAsked || !collaboration_ || !collaboration_->isOpen()) return;
    DEBUG_LOG("TEARDOWN: collaboration opened during the teardown, resetting it");
    rec_.collaborationResetAsked = true;
    collaboration_->reset();
}

// Every channel reset: the teardown is done. The log names each channel still open.
void MgmtSess::Impl::postTeardownDoneWhenAllReset() {
    static constexpr std::pair<Chan, const char*> kOpenChecks[] = {
        {kSsig, "TEARDOWN: SSIG channel not reset"},
        {kData, "TEARDOWN: Vorna data channel not reset"},
        {kUsb, "TEARDOWN: USB channel not reset"},
        {kKmp, "TEARDOWN: KMP channel not reset"},
        {kImg, "TEARDOWN: IMG channel not reset"},
        {kHda, "TEARDOWN: HDA channel not reset"},
        {kDdc, "TEARDOWN: DDC channel not reset"}};
    bool stillOpen = false;
    for (const auto& [chan, text] : kOpenChecks) {
        if (rec_.chan[chan] == kChanClosed) continue;
        DEBUG_LOG("%s", text);
        stillOpen = true;
    }
    if (collaboration_ && collaboration_->isOpen()) {
        DEBUG_LOG("TEARDOWN: Collaboration channel not reset");
        stillOpen = true;
    }
    if (rec_.chan[kVchan] != kChanClosed) {
        DEBUG_LOG("TEARDOWN: VCHAN not reset");
    } else if (!stillOpen) {
        post(EVENT_TEARDOWN_DONE);
    }
}

// The teardown is over: the session reconnects when it is in reconnecting mode, and ends
// otherwise.
void MgmtSess::Impl::teardownDone() {
    if (rec_.reconnecting.load() && rec_.switchUserAttemptMade && !resumeTimer_->running()) {
        // A switch-user close gets one immediate reconnect, without a resume window to bound
        // further ones: its failure ends the session, whichever cause the failure brought.
        // Within a resume the window bounds the attempts, so a switch-user close of one goes on.
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Reconnecting to switch user failed.");
        rec_.reconnecting = false;
        rec_.switchUserAttemptMade = false;
        sessionEnd();
        return;
    }
    if (!rec_.reconnecting.load()) {
        sessionEnd();
        return;
    }
    DEBUG_LOG("TEARDOWN: transition 52 into RECONNECT");
    setState(SessionState::Reconnect);
    // The cause outlives the switch-user close through the attempts after it: an attempt
    // failing after the immediate reconnect waits for the tick.
    if (rec_.disconnectCause == kCauseSwitchUser && !rec_.switchUserAttemptMade) {
        rec_.switchUserAttemptMade = true;
        post(EVENT_RECONNECT_IMMEDIATE);
    } else {
        reconnectTick_->start(kReconnectTickMs);
    }
    quil_mgmt_stat_session_reconnecting();
}

// Transition 19: the session is over; report how it ended.
void MgmtSess::Impl::sessionEnd() {
    DEBUG_LOG("TEARDOWN: transition 19 into INIT");
    stopReconnectTimers();  // none may outlive the session, whichever thread ended its mode
    // A session the host ended was never reset, and a reset is what stops the trace route.
    traceRouteTask_->stop();
    {
        std::lock_guard<std::mutex> lock(rec_.resumeDataLock);
        std::memset(rec_.resumeData, 0, sizeof rec_.resumeData);
    }
    DataSessionTotals totals;
    if (m_.data->getTotals(&totals) == QUIL_OK) m_.data->logStatFrames(totals);
    // What is reported is taken before the context is reset, and the reset makes the state
    // INIT last: an open accepted from then on keeps the callback it stored.
    SessionEventCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackLock_);
        callback = sessionCallback_;
    }
    const uint32_t reportEvent = rec_.reportEvent;
    uint32_t cause = rec_.disconnectCause;
    negotiated_ = NegotiatedMedia{};
    resetContext();
    if (auto hook = g_endHook.load()) hook(g_endHookContext.load());
    quil_mgmt_stat_session_ended();
    if (callback) callback(reportEvent, &cause);
    mgmt_stat_quil_sess_cback(statMask(reportEvent));
    // Counted once reported: a reset asked for before the application heard of the end is
    // of this session.
    countSessionEnd();
}

}  // namespace vorna::session
