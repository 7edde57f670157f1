// The session's event queue, its event loop and the manager callbacks that feed it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "core/api/disconnect_cause.h"
#include "core/api/mgmt_sess_impl.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"

namespace vorna::session {

namespace {

// The session object whose callbacks may still post; cleared first thing at destruction.
std::atomic<const void*> g_current{nullptr};

struct EventName {
    uint32_t id;
    const char* name;
};

#define EVENT_NAME(e) \
    { e, #e }
constexpr EventName kEventNames[] = {
    EVENT_NAME(EVENT_CLIENT_OPEN),
    EVENT_NAME(EVENT_ACTIVATE),
    EVENT_NAME(EVENT_RESET),
    EVENT_NAME(EVENT_TEARDOWN_DONE),
    EVENT_NAME(EVENT_SSIG_OPEN),
    EVENT_NAME(EVENT_SSIG_OPEN_TIMEOUT),
    EVENT_NAME(EVENT_SSIG_OPEN_INVALID),
    EVENT_NAME(EVENT_SSIG_RESET),
    EVENT_NAME(EVENT_SSIG_CLOSED),
    EVENT_NAME(EVENT_SSIG_LOST),
    EVENT_NAME(EVENT_VORNA_DATA_OPEN),
    EVENT_NAME(EVENT_VORNA_DATA_OPEN_TIMEOUT),
    EVENT_NAME(EVENT_VORNA_DATA_LOST),
    EVENT_NAME(EVENT_VORNA_DATA_CLOSED),
    EVENT_NAME(EVENT_VORNA_DATA_ACTIVE),
    EVENT_NAME(EVENT_VORNA_DATA_RESET),
    EVENT_NAME(EVENT_USB_OPEN),
    EVENT_NAME(EVENT_USB_OPEN_TIMEOUT),
    EVENT_NAME(EVENT_USB_ACTIVE),
    EVENT_NAME(EVENT_USB_RESET),
    EVENT_NAME(EVENT_KMP_OPEN),
    EVENT_NAME(EVENT_KMP_OPEN_TIMEOUT),
    EVENT_NAME(EVENT_KMP_ACTIVE),
    EVENT_NAME(EVENT_KMP_RESET),
    EVENT_NAME(EVENT_IMG_OPEN),
    EVENT_NAME(EVENT_IMG_OPEN_TIMEOUT),
    EVENT_NAME(EVENT_IMG_ACTIVE),
    EVENT_NAME(EVENT_IMG_RESET),
    EVENT_NAME(EVENT_HDA_OPEN),
    EVENT_NAME(EVENT_HDA_OPEN_TIMEOUT),
    EVENT_NAME(EVENT_HDA_ACTIVE),
    EVENT_NAME(EVENT_HDA_RESET),
    EVENT_NAME(EVENT_DDC_OPEN),
    EVENT_NAME(EVENT_DDC_OPEN_TIMEOUT),
    EVENT_NAME(EVENT_DDC_ACTIVE),
    EVENT_NAME(EVENT_DDC_RESET),
    EVENT_NAME(EVENT_DESKTOP_OPEN),
    EVENT_NAME(EVENT_DESKTOP_ACTIVE),
    EVENT_NAME(EVENT_DESKTOP_RESET),
    EVENT_NAME(EVENT_COLLABORATION_OPEN),
    EVENT_NAME(EVENT_COLLABORATION_ACTIVATE),
    EVENT_NAME(EVENT_COLLABORATION_RESET),
    EVENT_NAME(EVENT_VCHAN_OPEN),
    EVENT_NAME(EVENT_VCHAN_OPEN_TIMEOUT),
    EVENT_NAME(EVENT_VCHAN_ACTIVE),
    EVENT_NAME(EVENT_VCHAN_RESET),
    EVENT_NAME(EVENT_STANDBY),
    EVENT_NAME(EVENT_IMG_STANDBY_ON),
    EVENT_NAME(EVENT_IMG_STANDBY_OFF),
    EVENT_NAME(EVENT_HDA_STANDBY_ON),
    EVENT_NAME(EVENT_HDA_STANDBY_OFF),
    EVENT_NAME(EVENT_RECONNECT_TICK),
    EVENT_NAME(EVENT_RECONNECT_CANCEL),
    EVENT_NAME(EVENT_PING_DROPOUT),
    EVENT_NAME(EVENT_PING_RECOVERY),
    EVENT_NAME(EVENT_RECONNECT_IMMEDIATE),
    EVENT_NAME(EVENT_GATEWAY_WAIT_DONE),
};
#undef EVENT_NAME

// Bits of each manager's flags word, in the order they are examined.
constexpr EventBit kUsbBits[] = {{0x1, EVENT_USB_RESET},
                                 {0x2, EVENT_USB_OPEN},
                                 {0x4, EVENT_USB_OPEN_TIMEOUT},
                                 {0x8, EVENT_USB_ACTIVE}};
constexpr EventBit kKmpBits[] = {{0x1, EVENT_KMP_RESET},
                                 {0x2, EVENT_KMP_OPEN},
                                 {0x4, EVENT_KMP_OPEN_TIMEOUT},
                                 {0x10, EVENT_KMP_ACTIVE}};
constexpr EventBit kImgBits[] = {{0x1, EVENT_IMG_RESET},        {0x2, EVENT_IMG_OPEN},
                                 {0x4, EVENT_IMG_OPEN_TIMEOUT}, {0x8, EVENT_IMG_ACTIVE},
                                 {0x40, EVENT_IMG_STANDBY_ON},  {0x80, EVENT_IMG_STANDBY_OFF}};
constexpr EventBit kHdaBits[] = {{0x1, EVENT_HDA_RESET},        {0x2, EVENT_HDA_OPEN},
                                 {0x4, EVENT_HDA_OPEN_TIMEOUT}, {0x10, EVENT_HDA_ACTIVE},
                                 {0x80, EVENT_HDA_STANDBY_ON},  {0x100, EVENT_HDA_STANDBY_OFF}};
constexpr EventBit kDdcBits[] = {{0x1, EVENT_DDC_RESET},
                                 {0x2, EVENT_DDC_OPEN},
                                 {0x4, EVENT_DDC_OPEN_TIMEOUT},
                                 {0x8, EVENT_DDC_ACTIVE}};
constexpr EventBit kDesktopBits[] = {
    {0x1, EVENT_DESKTOP_OPEN}, {0x4, EVENT_DESKTOP_RESET}, {0x2, EVENT_DESKTOP_ACTIVE}};
constexpr EventBit kVchanBits[] = {{0x1, EVENT_VCHAN_RESET},
                                   {0x2, EVENT_VCHAN_OPEN},
                                   {0x4, EVENT_VCHAN_OPEN_TIMEOUT},
                                   {0x10, EVENT_VCHAN_ACTIVE}};

}  // namespace

const char* sessionEventName(uint32_t id) {
    for (const EventName& entry : kEventNames) {
        if (entry.id == id) return entry.name;
    }
    return "EVENT_UNKNOWN";
}

// ---- current session ----------------------------------------------------------------

bool MgmtSess::Impl::isCurrent(const void* context) {
    return context != nullptr && g_current.load() == context;
}
void MgmtSess::Impl::publish() {
    g_current.store(this);
}
void MgmtSess::Impl::unpublish() {
    const void* expected = this;
    g_current.compare_exchange_strong(expected, nullptr);
}

// ---- queue and loop -----------------------------------------------------------------

void MgmtSess::Impl::postEvent(const SessionEvent& event) {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queue_.push_back(event);
        queue_.back().opensBefore = opens_;
        queue_.back().endsBefore = ends_;
    }
    queueSignal_.notify_all();
}

// Counted and queued under one lock: every event queued ahead of EVENT_CLIENT_OPEN is known
// to have been posted before this open.
void MgmtSess::Impl::postClientOpen() {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        ++opens_;
        queue_.push_back(SessionEvent{EVENT_CLIENT_OPEN});
        queue_.back().opensBefore = opens_;
        queue_.back().endsBefore = ends_;
    }
    queueSignal_.notify_all();
}

bool MgmtSess::Impl::queuedBeforeLastOpen(const SessionEvent& event) {
    std::lock_guard<std::mutex> lock(queueLock_);
    return event.opensBefore != opens_;
}

bool MgmtSess::Impl::queuedBeforeLastEnd(const SessionEvent& event) {
    std::lock_guard<std::mutex> lock(queueLock_);
    return event.endsBefore != ends_;
}

bool MgmtSess::Impl::leaveInitForReset(const SessionEvent& event) {
    std::lock_guard<std::mutex> lock(openLock_);
    if (queuedBeforeLastOpen(event) || queuedBeforeLastEnd(event)) return false;
    setState(SessionState::Teardown);
    return true;
}

void MgmtSess::Impl::countSessionEnd() {
    std::lock_guard<std::mutex> lock(queueLock_);
    ++ends_;
}

void MgmtSess::Impl::eventLoop() {
    quil_rtos_thread_set_name("Vorna-MgmtSess");
    for (;;) {
        SessionEvent event;
        {
            std::unique_lock<std::mutex> lock(queueLock_);
            if (handling_) {
                handling_ = false;
                ++handled_;
            }
            queueSignal_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;  // pending events are dropped
            event = queue_.front();
            queue_.pop_front();
            handling_ = true;
        }
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "--> In state %d got message %u", rec_.fsmState.load(),
                 event.id);
        try {
            handleEvent(event);
        } catch (const SessionStepError& e) {
            recoverFromFailedStep(e.what(), e.cause());
        } catch (const std::exception& e) {
            recoverFromFailedStep(e.what(), kCauseVornaLost);
        }
    }
}

bool MgmtSess::Impl::timersIdle() const {
    return traceRouteTask_->idle() && resumeTimer_->idle() && reconnectTick_->idle() &&
           gatewayWait_->idle();
}

// Settled when, between two looks at the loop that both find it waiting on an empty queue
// with nothing handled in between, no timer was due: nothing can then post until the clock
// moves or a caller posts.
bool MgmtSess::Impl::testSettle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto loopIdle = [this](uint64_t* handled) {
        std::lock_guard<std::mutex> lock(queueLock_);
        *handled = handled_;
        return !handling_ && queue_.empty();
    };
    for (;;) {
        uint64_t before = 0;
        uint64_t after = 0;
        if (loopIdle(&before) && timersIdle() && loopIdle(&after) && before == after) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void MgmtSess::Impl::handleEvent(const SessionEvent& event) {
    handleEventsOmniState(event);
    switch (state()) {
        case SessionState::Init:
            initProcessing(event);
            break;
        case SessionState::SignalingChannel:
            signalingChannelProcessing(event);
            break;
        case SessionState::OpenVorna:
            openVornaProcessing(event);
            break;
        case SessionState::OpenMedia:
            openMediaProcessing(event);
            break;
        case SessionState::Open:
            openProcessing(event);
            break;
        case SessionState::TeardownVchan:
            teardownVchanProcessing(event);
            break;
        case SessionState::TeardownNonVchan:
            teardownNonVchanProcessing(event);
            break;
        case SessionState::Teardown:
            teardownProcessing(event);
            break;
        case SessionState::Reconnect:
            reconnectProcessing(event);
            break;
        default:
            throw std::runtime_error("Received message in invalid state");
    }
}

// A handling step failed. The session it belongs to ends (with the cause of the failure,
// reported as a reset) and the loop goes on, so the next session can start: first through
// the ordinary teardown; when the failure happened inside the teardown, every manager that
// is not closed is reset and the session ends at once.
void MgmtSess::Impl::recoverFromFailedStep(const char* what, uint32_t cause) {
    SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Session management event loop failed: %s",
             what);
    if (rec_.reconnecting.exchange(false)) {
        stopReconnectTimers();
    }
    if (!isTearingDown()) {
        try {
            startTeardown(QUIL_MGMT_SYS_SESS_EVENT_RESET, cause);
            return;
        } catch (const std::exception& e) {
            SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                     "Session management event loop failed: %s", e.what());
        }
    }
    if (rec_.reportEvent == 0) {
        rec_.reportEvent = QUIL_MGMT_SYS_SESS_EVENT_RESET;
        rec_.disconnectCause = cause;
    }
    // A teardown under way tells the host what it tells the application, as its own resets
    // would have: the failed step is this side's matter.
    const uint32_t resetCause = rec_.disconnectCause;
    // Best effort: nothing may stop the session from ending now.
    auto quietly = [](auto&& step) {
        try {
            step();
        } catch (const std::exception&) {
        }
    };
    if (rec_.chan[kVchan] != kChanClosed) quietly([this] { m_.vchan->reset(); });
    if (rec_.chan[kData] != kChanClosed)
        quietly([this, resetCause] { m_.data->reset(resetCause); });
    if (rec_.chan[kUsb] != kChanClosed)
        quietly([this] {
            m_.usb->clearHoipController();
            m_.usb->reset();
        });
    if (rec_.chan[kKmp] != kChanClosed) quietly([this] { m_.kmp->reset(); });
    if (rec_.chan[kImg] != kChanClosed) quietly([this] { m_.imaging->reset(); });
    if (rec_.chan[kHda] != kChanClosed) quietly([this] { m_.audio->reset(); });
    if (rec_.chan[kDdc] != kChanClosed) quietly([this] { m_.ddc->reset(); });
    if (rec_.chan[kDesktop] != kChanClosed) quietly([this] { m_.desktop->reset(); });
    if (collaboration_)
        quietly([this] {
            if (collaboration_->isOpen()) collaboration_->reset();
        });
    if (rec_.chan[kSsig] != kChanClosed)
        quietly([this, resetCause] { m_.signalling->reset(resetCause); });
    quietly([this] { sessionEnd(); });
}

// ---- handling in every state -----------------------------------------------------------

void MgmtSess::Impl::handleEventsOmniState(const SessionEvent& event) {
    switch (event.id) {
        case EVENT_RESET:
            if (quil_disconnect_cause_is_manual_disconnect(event.value))
                endReconnectingByUser(event);
            break;
        case EVENT_RECONNECT_CANCEL:
            if (!rec_.reconnecting.load()) break;
            if (event.reconnectMode != rec_.reconnectModes.load()) {
                SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                         "Cancel of an earlier reconnecting mode (reason %u), ignored",
                         event.value);
                break;
            }
            processReconnectCancel(event.value);
            break;
        case EVENT_SSIG_OPEN_INVALID:
            SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s: Processing EVENT_SSIG_OPEN_INVALID, reason: %d",
                     "MgmtSess::Impl::handle_events_omni_state", static_cast<int>(event.value));
            if (quil_disconnect_cause_is_resume_rejection(event.value))
                cancelReconnection(QUIL_MGMT_SESS_RECONNECT_CANCEL_REJECTED);
            break;
        case EVENT_STANDBY:
            if (!(state() == SessionState::Open &&
                  rec_.openSubstate.load() == OpenSubstate::Active)) {
                saveStandbyRequest(event.value);
            }
            break;
        default:
            break;
    }
}

// reset() ends reconnecting mode on the caller's thread, but a data loss or a switch-user
// close queued ahead of the reset can start it after the caller looked. Either way the user's
// disconnect ends the session as a reset, also when it came during a teardown, whose own
// report (the loss, the failed attempt) would otherwise end the session.
void MgmtSess::Impl::endReconnectingByUser(const SessionEvent& reset) {
    if (rec_.reconnecting.exchange(false)) {
        SESS_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Manual disconnect: leaving reconnecting mode.");
        stopReconnectTimers();
    } else if (!reset.endedReconnecting) {
        return;
    }
    if (isTearingDown()) {
        rec_.reportEvent = QUIL_MGMT_SYS_SESS_EVENT_RESET;
        rec_.disconnectCause = reset.value;
    }
}

// ---- manager callbacks ----------------------------------------------------------------

void MgmtSess::Impl::postBits(const char* name, uint32_t flags, const EventBit* bits,
                              size_t count) {
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s_cback): event: 0x%x", name, flags);
    for (size_t i = 0; i < count; ++i) {
        if ((flags & bits[i].bit) == 0) continue;
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s_cback): queuing %s", name,
                 sessionEventName(bits[i].event));
        post(bits[i].event);
    }
}

void MgmtSess::Impl::ssigCback(void* context, uint32_t flags, void* data) {
    if (!isCurrent(context)) return;
    auto* self = static_cast<Impl*>(context);
    const uint32_t cause = data != nullptr ? *static_cast<const uint32_t*>(data) : 0;
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(ssig_cback): event: 0x%x, cause: 0x%x", flags, cause);
    auto queue = [self](const char* name, uint32_t id, uint32_t value) {
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(ssig_cback): queuing %s", name);
        self->post(id, value);
    };
    if (flags & kSsigOpen) {
        ResumeOffer offer;
        if (!priResumeOffer(&offer)) {
            quil_assert(0, "ssig_cback", __LINE__);
        }
        if (offer.negotiated) self->ssigCbackSessionResume(offer.timeoutSeconds);
        if (offer.dataPresent) {
            std::lock_guard<std::mutex> lock(self->rec_.resumeDataLock);
            std::memcpy(self->rec_.resumeData, offer.data, sizeof offer.data);
        }
        queue("EVENT_SSIG_OPEN", EVENT_SSIG_OPEN, 0);
    }
    if (flags & kSsigOpenTimeout) queue("EVENT_SSIG_OPEN_TIMEOUT", EVENT_SSIG_OPEN_TIMEOUT, 0);
    if (flags & kSsigOpenInvalid) queue("EVENT_SSIG_OPEN_INVALID", EVENT_SSIG_OPEN_INVALID, cause);
    if (flags & kSsigReset) queue("EVENT_SSIG_RESET", EVENT_SSIG_RESET, 0);
    if (flags & kSsigClosed) queue("EVENT_SSIG_CLOSED", EVENT_SSIG_CLOSED, cause);
    if (flags & kSsigLost) queue("EVENT_SSIG_LOST", EVENT_SSIG_LOST, 0);
}

void MgmtSess::Impl::vornaDataCback(void* context, uint32_t flags, void* data) {
    if (!isCurrent(context)) return;
    auto* self = static_cast<Impl*>(context);
    SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(vorna_data_cback): event: 0x%x", flags);
    auto queue = [self](SessionEvent event) {
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(vorna_data_cback): queuing %s",
                 sessionEventName(event.id));
        self->postEvent(event);
    };
    if (flags & kDataReset) queue({EVENT_VORNA_DATA_RESET});
    if (flags & kDataOpen) queue({EVENT_VORNA_DATA_OPEN});
    if (flags & kDataOpenTimeout) queue({EVENT_VORNA_DATA_OPEN_TIMEOUT});
    if (flags & kDataLost) {
        SessionEvent lost{EVENT_VORNA_DATA_LOST};
        if (data != nullptr) {
            std::memcpy(&lost.lossTimeNs, data, sizeof lost.lossTimeNs);
            lost.timePresent = true;
        }
        queue(lost);
    }
    if (flags & kDataClosed) {
        SessionEvent closed{EVENT_VORNA_DATA_CLOSED};
        if (data != nullptr) std::memcpy(&closed.value, data, sizeof closed.value);
        queue(closed);
    }
    if (flags & kDataActive) queue({EVENT_VORNA_DATA_ACTIVE});
    if (flags & kDataPingDropout) queue({EVENT_PING_DROPOUT});
    if (flags & kDataPingRecovery) queue({EVENT_PING_RECOVERY});
}

#define MEDIA_CBACK(function, name, table)                                           \
    void MgmtSess::Impl::function(void* context, uint32_t flags, void* /*data*/) {   \
        if (!isCurrent(context)) return;                                             \
        static_cast<Impl*>(context)->postBits(name, flags, table, std::size(table)); \
    }
MEDIA_CBACK(usbCback, "usb", kUsbBits)
MEDIA_CBACK(kmpCback, "kmp", kKmpBits)
MEDIA_CBACK(imgCback, "img", kImgBits)
MEDIA_CBACK(hdaCback, "hda", kHdaBits)
MEDIA_CBACK(ddcCback, "ddc", kDdcBits)
MEDIA_CBACK(desktopCback, "desktop", kDesktopBits)
#undef MEDIA_CBACK

void MgmtSess::Impl::vchanCback(void* context, uint32_t flags, void* /*data*/) {
    if (!isCurrent(context)) {
        SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "(vchan_cback): event: 0x%x; but MgmtSess is no longer active. Dropping event.",
                 flags);
        return;
    }
    static_cast<Impl*>(context)->postBits("vchan", flags, kVchanBits, std::size(kVchanBits));
}

void MgmtSess::Impl::collaborationCback(uint32_t event) {
    if (!isCurrent(this)) return;
    switch (event) {
        case 1:
            SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "Queuing EVENT_COLLABORATION_OPEN");
            post(EVENT_COLLABORATION_OPEN);
            break;
        case 2:
            SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "Queuing EVENT_COLLABORATION_ACTIVATE");
            post(EVENT_COLLABORATION_ACTIVATE);
            break;
        case 4:
            SESS_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "Queuing EVENT_COLLABORATION_RESET");
            post(EVENT_COLLABORATION_RESET);
            break;
        default:
            SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                     "Invalid collaboration event(%u) used in collaboration callback", event);
            break;
    }
}

int32_t MgmtSess::Impl::schanTerminateCback(void* context, uint32_t kind) {
    if (!isCurrent(context)) return QUIL_OK;
    static_cast<Impl*>(context)->reset(quil_disconnect_cause_from_schan_termination(kind));
    return QUIL_OK;
}

}  // namespace vorna::session
