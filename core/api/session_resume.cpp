// Session resume: reconnecting mode, the RECONNECT state, its two timers and the cancel
// reasons. A lost data channel of a session whose host agreed to resume is re-established
// to the same target (or a newly located one behind security gateways) until the resume
// window runs out, the host rejects the resume or the application cancels.
#include "core/api/disconnect_cause.h"
#include "core/api/mgmt_sess_impl.h"
#include "core/api/mgmt_stat.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"

namespace vorna::session {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kAttemptSpacingNs = 5 * kNsPerSecond;
constexpr uint64_t kGatewayWaitMs = 10000;

std::atomic<void (*)(void*)> g_attemptHook{nullptr};
std::atomic<void*> g_attemptHookContext{nullptr};

// Log texts of the cancel reasons.
constexpr const char* kCancelReasonTexts[] = {
    "Reconnection is cancelled for unknown reason",
    "The user has cancelled reconnection",
    "Resume timeout has expired",
    "Resume attempt is rejected by peer",
};

constexpr const char* kReconnectStateNames[] = {
    "QUIL_MGMT_SESS_RECONNECT_STATE_UNCONNECTED", "QUIL_MGMT_SESS_RECONNECT_STATE_CONNECTED",
    "QUIL_MGMT_SESS_RECONNECT_STATE_CONGESTED", "QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING"};

}  // namespace

void sessionTestSetAttemptHook(void (*hook)(void* context), void* context) {
    g_attemptHookContext = context;
    g_attemptHook = hook;
}

// ---- bookkeeping --------------------------------------------------------------------------

void MgmtSess::Impl::ssigCbackSessionResume(uint32_t timeoutSeconds) {
    uint32_t sessionTimeout = 60;
    if (quil_mgmt_env_get_uint32_by_name("vorna.session_timeout", &sessionTimeout) != QUIL_OK)
        sessionTimeout = 60;
    if (timeoutSeconds > sessionTimeout) {
        rec_.currentResumeTimeout = static_cast<int32_t>(timeoutSeconds - sessionTimeout);
    }
    rec_.negotiatedResumeTimeout = timeoutSeconds;
    rec_.resumeSupported = rec_.currentResumeTimeout.load() != 0;
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0,
             "Session resume has been negotiated. Timeout supported = %d, Negotiated timeout = %d "
             "secs, Current "
             "timeout = %d secs",
             rec_.resumeSupported.load() ? 1 : 0, static_cast<int>(timeoutSeconds),
             rec_.currentResumeTimeout.load());
}

int64_t MgmtSess::Impl::resumeWindowNs() const {
    return rec_.negotiatedResumeTimeout.load() * kNsPerSecond;
}

int64_t MgmtSess::Impl::remainingWindowMs(int64_t nowNs) const {
    return (resumeWindowNs() - (nowNs - rec_.lossTimeNs)) / kNsPerMs;
}

void MgmtSess::Impl::callReconnectingCallback(uint32_t reconnectState) {
    if (reconnectState > QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING) {
        quil_assert(0, "MgmtSess::Impl::callReconnectingCallback", __LINE__);
    }
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s: %s", "MgmtSess::Impl::callReconnectingCallback",
             kReconnectStateNames[reconnectState]);
    ReconnectingCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackLock_);
        callback = reconnectingCallback_;
    }
    if (callback) callback(reconnectState);
}

void MgmtSess::Impl::stopReconnectTimers() {
    reconnectTick_->stop();
    resumeTimer_->stop();
    gatewayWait_->stop();
    gatewayWaitAttempt_ = 0;
}

// ---- entering reconnecting mode -------------------------------------------------------------

// A mode is counted when it begins, before it is set: a cancel that finds it set names this
// mode or an earlier one. A loss during an attempt starts the window afresh, not a new mode:
// a cancel asked before it still ends the resume.
void MgmtSess::Impl::beginReconnectingMode() {
    if (!rec_.reconnecting.load()) rec_.reconnectModes.fetch_add(1);
    rec_.reconnecting = true;
}

// On a data loss in OPEN: true when reconnecting mode began.
bool MgmtSess::Impl::enterReconnectingMode(const SessionEvent& lost) {
    ResumeOffer offer;
    if (!rec_.resumeSupported.load() || !priResumeOffer(&offer) || !offer.negotiated ||
        !lost.timePresent) {
        return false;
    }
    const int64_t now = managerClockNowNs();
    rec_.lossTimeNs = lost.lossTimeNs;
    if (now - rec_.lossTimeNs >= resumeWindowNs()) {
        SESS_LOG(
            QUIL_EVENT_LEVEL_DEBUG, 0,
            "%s: Session resume timeout has already expired. Session resume will not be attempted",
            "MgmtSess::Impl::open_processing");
        return false;
    }
    beginReconnectingMode();
    rec_.reconnectAttempts = 0;
    rec_.lastAttemptTimeNs = now;
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Entering reconnecting mode.");
    const int64_t remaining = remainingWindowMs(now);
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s: Start resume timer - timeout = %d ms",
             "MgmtSess::Impl::open_processing", static_cast<int>(remaining));
    resumeTimer_->start(static_cast<uint64_t>(remaining));
    callReconnectingCallback(QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING);
    saveStandbyModeForReconnect();
    return true;
}

// ---- RECONNECT ------------------------------------------------------------------------------

void MgmtSess::Impl::reconnectProcessing(const SessionEvent& event) {
    const bool reconnecting = rec_.reconnecting.load();
    if (event.id == EVENT_RESET) {
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: transition 54 into TEARDOWN",
                 "MgmtSess::Impl::reconnect_processing");
        gatewayWait_->stop();
        gatewayWaitAttempt_ = 0;
        startTeardown(QUIL_MGMT_SYS_SESS_EVENT_RESET, event.value);
    } else if (event.id == EVENT_RECONNECT_TICK && reconnecting) {
        attemptCheck();
    } else if (event.id == EVENT_RECONNECT_IMMEDIATE && reconnecting) {
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: transition 53 into SIGNALING_CHANNEL",
                 "MgmtSess::Impl::reconnect_processing");
        resetForAttempt();
        priSetTag(rec_.sessionTag, true);
        restoreSsigPort();
        preconnect(rec_.targetAddress, rec_.targetPort, rec_.sessionTag);
        reopenSignalling();
    } else if (event.id == EVENT_GATEWAY_WAIT_DONE && reconnecting) {
        if (event.value == 0 || event.value != gatewayWaitAttempt_.load())
            return;  // a wait that was called off
        gatewayWait_->stop();
        gatewayWaitAttempt_ = 0;
        const uint64_t resetsBefore = resetCount();
        int32_t result = connectToSessionTarget();
        if (resetCount() != resetsBefore) {
            // A reset came in during the lookup: its event, queued behind this one, ends the
            // attempt, which must not open signalling first.
            SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Gateway failover overtaken by a reset");
            return;
        }
        if (result != QUIL_OK) {
            SESS_LOG(QUIL_EVENT_LEVEL_ERROR, result,
                     "Reconnection failed when doing session gateway failover");
        }
        reopenSignalling();
    } else {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                 "%s: Invalid message [msg->event_type = 0x%x]",
                 "MgmtSess::Impl::reconnect_processing", event.id);
    }
}

void MgmtSess::Impl::attemptCheck() {
    const int64_t now = managerClockNowNs();
    if (now - rec_.lossTimeNs >= resumeWindowNs()) {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "%s: Session resume timeout has expired. Aborting session resume",
                 "MgmtSess::Impl::reconnect_processing");
        cancelReconnection(QUIL_MGMT_SESS_RECONNECT_CANCEL_TIMEOUT);
        return;
    }
    if (gatewayWaitAttempt_.load() != 0) return;  // an attempt is waiting to locate its target
    if (now - rec_.lastAttemptTimeNs < kAttemptSpacingNs) {
        reconnectTick_->start(kReconnectTickMs);
        return;
    }
    ++rec_.reconnectAttempts;
    rec_.lastAttemptTimeNs = now;
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Trying to reconnect - Attempt #%d", rec_.reconnectAttempts);
    const int64_t remaining = remainingWindowMs(now);
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Setting resume timeout to %d ms",
             static_cast<int>(remaining));
    resumeTimer_->start(static_cast<uint64_t>(remaining));
    callReconnectingCallback(QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING);
    // A disconnect from that callback ended reconnecting mode; its reset, queued, ends the
    // session from here. An attempt made now would clear the session's callback with the
    // record, and the application would never hear the end.
    if (!rec_.reconnecting.load()) return;
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "Transition 53 into SIGNALING_CHANNEL");
    reopen();
}

// A new attempt. Behind security gateways the target is located again after a 10-second
// wait; the wait is a timer, so a disconnect or a cancel during it is handled at once.
void MgmtSess::Impl::reopen() {
    resetForAttempt();
    bool throughGateways = false;
    {
        std::lock_guard<std::mutex> lock(targetLock_);
        throughGateways = locator_ != nullptr;
    }
    if (throughGateways) {
        // The attempt waits in RECONNECT, where a disconnect or a cancel is handled.
        setState(SessionState::Reconnect);
        reconnectTick_->stop();
        gatewayWaitAttempt_ = static_cast<uint32_t>(rec_.reconnectAttempts);
        gatewayWait_->start(kGatewayWaitMs);
        return;
    }
    int32_t result = priSetTag(rec_.sessionTag, true);
    if (result != QUIL_OK) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "%s: setting the session tag failed",
                 "MgmtSess::Impl::reopen");
    }
    restoreSsigPort();
    preconnect(rec_.targetAddress, rec_.targetPort, rec_.sessionTag);
    reopenSignalling();
}

// The attempt keeps the session's callback, its report and its standby state whatever it
// finds of reconnecting mode now: a disconnect from the application's thread can end the mode
// after the attempt was decided on, and the reset it queued, which ends the session, must
// still be reported.
void MgmtSess::Impl::resetForAttempt() {
    if (auto hook = g_attemptHook.load()) hook(g_attemptHookContext.load());
    resetConnectionState();
}

void MgmtSess::Impl::completeReconnection() {
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Reconnecting complete, informing top layer.",
             "MgmtSess::Impl::open_media_activation_processing");
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Leaving reconnecting mode.");
    rec_.reconnecting = false;
    rec_.switchUserAttemptMade = false;
    stopReconnectTimers();
    // The resumed session starts afresh: a later loss must not be taken for a switch-user
    // close, nor report the cause of the loss that was just recovered from.
    rec_.reportEvent = 0;
    rec_.disconnectCause = 0;
    m_.desktop->profileApply();
    callReconnectingCallback(QUIL_MGMT_SESS_RECONNECT_STATE_CONNECTED);
}

// ---- cancelling ---------------------------------------------------------------------------

void MgmtSess::Impl::cancelReconnection(uint32_t reason) {
    // Read before the flag: a resume timer that ran out as its resume completed names that
    // resume, and a resume begun after it is not ended by it.
    SessionEvent cancel{EVENT_RECONNECT_CANCEL, reason};
    cancel.reconnectMode = rec_.reconnectModes.load();
    if (!rec_.reconnecting.load()) {
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "Attempted to cancel reconnection when not reconnecting. Ignoring.");
        return;
    }
    if (reason > QUIL_MGMT_SESS_RECONNECT_CANCEL_REJECTED) {
        quil_assert(0, "MgmtSess::Impl::cancelReconnection", __LINE__);
    }
    SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Cancelling reconnection - reason: %s",
             kCancelReasonTexts[reason]);
    postEvent(cancel);
}

void MgmtSess::Impl::processReconnectCancel(uint32_t reason) {
    if (reason > QUIL_MGMT_SESS_RECONNECT_CANCEL_REJECTED)
        reason = QUIL_MGMT_SESS_RECONNECT_CANCEL_UNKNOWN;
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: Processing EVENT_RECONNECT_CANCEL, reason: %d",
             "MgmtSess::Impl::handle_events_omni_state", static_cast<int>(reason));
    rec_.reconnecting = false;
    stopReconnectTimers();
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: Transition into TEARDOWN",
             "MgmtSess::Impl::handle_events_omni_state");
    rec_.reportEvent = QUIL_MGMT_SYS_SESS_EVENT_LOST;
    rec_.disconnectCause = quil_disconnect_cause_from_reconnect_cancel(reason);
    // A teardown already under way (of a failed attempt) now ends the session; starting a
    // second one would reset managers that are still resetting.
    if (isTearingDown()) return;
    setState(SessionState::Teardown);
    resetMgrChansPart1();
}

}  // namespace vorna::session
