// The session state machine's insides (private to core/api). The operations live in:
//   mgmt_sess.cpp          construction, destruction and the management system's operations
//   session_loop.cpp       event queue, event loop, manager callbacks, handling in every state
//   session_states.cpp     the states from INIT to OPEN.ACTIVE and the teardown
//   session_resume.cpp     reconnecting mode, the RECONNECT state and its timers
//   session_standby.cpp    standby requests and answers
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/api/disconnect_cause.h"
#include "core/api/mgmt_sess.h"
#include "core/api/periodic_task.h"
#include "core/api/session_events.h"
#include "core/api/session_pri.h"

#define SESS_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SESS, (level), (code), __VA_ARGS__)

namespace vorna::session {

// Disconnect causes the session machine produces or reacts to.
enum : uint32_t {
    kCauseManualDisconnect = QUIL_DISCONNECT_CAUSE_DEVICE_OSD_USER_DISCONNECT,
    kCauseVornaOpenTimeout = QUIL_DISCONNECT_CAUSE_VORNA_OPEN_TIMEOUT,
    kCauseVornaLost = QUIL_DISCONNECT_CAUSE_VORNA_LOST,
    kCauseNoCommonCipher = QUIL_DISCONNECT_CAUSE_NO_COMMON_CIPHER,
    kCauseAesDisabled = QUIL_DISCONNECT_CAUSE_SSIG_CLOSED_AES_DISABLED,
    kCauseSsigFailure = 1088,  // "device:internal: SSIG failure"
    kCauseSwitchUser = QUIL_DISCONNECT_CAUSE_HOST_SWITCH_USER,
};

// A handling step that fails ends the session with this cause (see the event loop).
class SessionStepError : public std::runtime_error {
public:
    SessionStepError(const std::string& text, uint32_t cause)
        : std::runtime_error(text), cause_(cause) {}
    uint32_t cause() const { return cause_; }

private:
    uint32_t cause_;
};

// The spacing of the RECONNECT state's ticks.
inline constexpr uint64_t kReconnectTickMs = 1000;

// Channel states.
enum ChanState : int32_t { kChanClosed = 0, kChanOpening = 1, kChanOpen = 2, kChanActive = 3 };

// The managers whose channel state the session keeps, in the record's order.
enum Chan : size_t { kSsig, kData, kUsb, kHda, kImg, kDdc, kKmp, kDesktop, kVchan, kChanCount };

// The session-target a gateway locator chose.
struct ConnectionRecord {
    std::string endpointAddress;
    std::string fqdn;
    std::string port;
    std::string region;
    uint32_t connectionType = 0;
};

// The state machine's variables; everything here but the atomics is touched only on the
// session thread.
struct SessionRecord {
    std::atomic<OpenSubstate> openSubstate{OpenSubstate::Inactive};
    uint32_t standbyPending = 0;
    uint32_t standbyInProgressMask = 0;
    uint32_t savedStandbyMask = 0;
    bool standbySaved = false;
    uint32_t standbyStatus = 0;
    uint32_t reportEvent = 0;
    uint32_t disconnectCause = 0;
    std::array<int32_t, kChanCount> chan{};
    uint32_t ssigResetCause = 0;
    bool collaborationResetAsked = false;             // in this teardown's step 2 or after it
    std::atomic<int64_t> negotiatedResumeTimeout{0};  // seconds
    std::atomic<int32_t> currentResumeTimeout{0};     // seconds
    std::atomic<bool> resumeSupported{false};
    int64_t lossTimeNs = 0;  // both on the managers' clock (managerClockNowNs)
    int64_t lastAttemptTimeNs = 0;
    std::atomic<bool> reconnecting{false};
    // Reconnecting modes begun so far: a cancel asked in one mode must not end the next, whose
    // window is its own.
    std::atomic<uint32_t> reconnectModes{0};
    bool switchUserAttemptMade = false;  // the one immediate reconnect of a switch-user close
    int32_t reconnectAttempts = 0;
    std::string targetAddress;
    uint32_t targetPort = 0;
    std::string sessionTag;
    std::mutex resumeDataLock;
    uint8_t resumeData[32] = {};
    std::atomic<int32_t> fsmState{0};
};

class MgmtSess::Impl {
public:
    Impl(const SessionManagers& managers, std::string vchanPluginFolder, AudioStartup audio);
    ~Impl();

    // ---- operations of the management system (mgmt_sess.cpp) ----
    int32_t open(SessionEventCallback callback);
    int32_t activate();
    void reset(uint32_t cause);
    int32_t preconnect(const std::string& address, uint32_t port, const std::string& tag);
    // A session without security gateways: drops the target locator, then preconnects.
    int32_t connectDirect(const std::string& address, uint32_t port, const std::string& tag);
    void setGateways(SessionGatewayList gateways);
    int32_t connectToSessionTarget();
    // The locator's target, or none (logged); resetsBefore is the reset count it started at.
    std::optional<TargetLocatorResult> locateSessionTarget(uint64_t& resetsBefore);
    // Stores the found target unless a reset came since the lookup started.
    bool keepTargetUnlessOvertaken(const TargetLocatorResult& found, uint64_t resetsBefore);
    void preconnectToTarget(const TargetLocatorResult& found, uint32_t port, uint32_t defaultPort);
    // Resets requested so far (a lookup that one overtook is void).
    uint64_t resetCount();
    void requestStandby(uint32_t mask);
    void setReconnectingCallback(ReconnectingCallback callback);
    void setCollaborationInfoCallback(CollaborationInfoCallback callback);
    void collaborationShowUi(uint32_t a, uint32_t b, uint32_t c);
    std::string getSessionInfo(uint32_t kind) const;
    void restoreSsigPort();
    void cancelReconnection(uint32_t reason);  // session_resume.cpp

    SessionState state() const { return static_cast<SessionState>(rec_.fsmState.load()); }
    bool isTearingDown() const;
    std::atomic<uint8_t> directBypassEnabled{0};
    std::atomic<uint8_t> asyncTargetDiscovery{0};

    // ---- queue and loop (session_loop.cpp) ----
    void postEvent(const SessionEvent& event);
    void post(uint32_t id, uint32_t value = 0) { postEvent(SessionEvent{id, value, 0, false}); }
    void postClientOpen();
    // A reset queued before the last open, or before the last session end was reported,
    // belongs to a session that has ended since.
    bool queuedBeforeLastOpen(const SessionEvent& event);
    bool queuedBeforeLastEnd(const SessionEvent& event);
    // A reset in INIT: false when it is of an ended session; otherwise the state becomes
    // TEARDOWN in the same step, so that an open cannot slip in between.
    bool leaveInitForReset(const SessionEvent& event);
    void countSessionEnd();
    static bool isCurrent(const void* context);
    void publish();
    void unpublish();

    // The manager callbacks (context: the Impl).
    static void ssigCback(void* context, uint32_t flags, void* data);
    static void vornaDataCback(void* context, uint32_t flags, void* data);
    static void usbCback(void* context, uint32_t flags, void* data);
    static void kmpCback(void* context, uint32_t flags, void* data);
    static void imgCback(void* context, uint32_t flags, void* data);
    static void hdaCback(void* context, uint32_t flags, void* data);
    static void ddcCback(void* context, uint32_t flags, void* data);
    static void desktopCback(void* context, uint32_t flags, void* data);
    static void vchanCback(void* context, uint32_t flags, void* data);
    void collaborationCback(uint32_t event);
    static int32_t schanTerminateCback(void* context, uint32_t kind);
    static void traceRouteResultCback(void* context, int32_t result, const uint32_t* value);

private:
    friend class MgmtSess;

    // construction and destruction
    void initManagers(const std::string& vchanPluginFolder, const AudioStartup& audio);
    void stopManagers();
    void dropConnectionRecord();

    // loop
    void eventLoop();
    bool testSettle();
    bool timersIdle() const;
    void handleEvent(const SessionEvent& event);
    void recoverFromFailedStep(const char* what, uint32_t cause);
    void handleEventsOmniState(const SessionEvent& event);
    void endReconnectingByUser(const SessionEvent& reset);
    void postBits(const char* name, uint32_t flags, const EventBit* bits, size_t count);

    // states (session_states.cpp)
    void setState(SessionState state);
    void initProcessing(const SessionEvent& event);
    void signalingChannelProcessing(const SessionEvent& event);
    void openVornaProcessing(const SessionEvent& event);
    void openMediaProcessing(const SessionEvent& event);
    void openProcessing(const SessionEvent& event);
    void openInactiveProcessing(const SessionEvent& event);
    void openVornaDataActivationProcessing(const SessionEvent& event);
    void openMediaActivationProcessing(const SessionEvent& event);
    void openActiveProcessing(const SessionEvent& event);
    void teardownVchanProcessing(const SessionEvent& event);
    void teardownNonVchanProcessing(const SessionEvent& event);
    void teardownProcessing(const SessionEvent& event);
    void managerChannelReset(uint32_t resetEvent);  // the channel of an EVENT_*_RESET
    void resetCollaborationOpenedInTeardown();
    void postTeardownDoneWhenAllReset();
    void teardownDone();
    void openVornaData(SessionState arrivedIn);
    void openMgrChans();
    void activateMediaMgrChans();
    bool openMediaComplete();
    bool mediaActivationComplete();
    void enterOpenWhenMediaOpen();
    void enterActiveWhenMediaActive();
    void handOverHoipController();
    void startTeardown(uint32_t reportEvent, std::optional<uint32_t> cause);
    void resetMgrChansPart1();
    void resetMgrChansPart2(uint32_t cause);
    void resetSsig(uint32_t cause);
    void dataChannelReset();
    void sessionEnd();
    void resetContext();
    void resetConnectionState();  // the state and the channels, not the session's report
    void report(uint32_t mask, uint32_t* value);
    void refreshNegotiated();

    // resume (session_resume.cpp)
    void ssigCbackSessionResume(uint32_t timeoutSeconds);
    void callReconnectingCallback(uint32_t state);
    void beginReconnectingMode();
    bool enterReconnectingMode(const SessionEvent& lost);
    void reconnectProcessing(const SessionEvent& event);
    void attemptCheck();
    void reopen();
    // Readies the record for an attempt's new connection.
    void resetForAttempt();
    void reopenSignalling();
    void completeReconnection();
    void processReconnectCancel(uint32_t reason);
    void stopReconnectTimers();
    int64_t remainingWindowMs(int64_t nowNs) const;
    int64_t resumeWindowNs() const;

    // standby (session_standby.cpp)
    int32_t processStandbyRequest(uint32_t mask);
    void processStandbyResponse(const SessionEvent& event);
    void completeStandbyRequest();
    void saveStandbyRequest(uint32_t mask);
    void saveStandbyModeForReconnect();
    void clearStandby();
    void runSavedStandbyRequest();

    SessionManagers m_;

    // Makes an open's look at the state, its callback and its post one step against the
    // session thread leaving INIT for a reset. Taken before the other locks; no callback is
    // called under it.
    std::mutex openLock_;
    std::mutex queueLock_;
    bool stop_ = false;
    bool handling_ = false;  // an event is being handled (for testSettle)
    uint64_t handled_ = 0;   // events handled so far (for testSettle)
    std::deque<SessionEvent> queue_;
    uint32_t opens_ = 0;  // sessions opened so far, counted in queue order
    uint32_t ends_ = 0;   // session ends reported so far
    std::condition_variable queueSignal_;

    std::mutex callbackLock_;  // guards the two callbacks below
    ReconnectingCallback reconnectingCallback_;
    SessionEventCallback sessionCallback_;

    SessionRecord rec_;
    NegotiatedMedia negotiated_;
    std::shared_ptr<IMgmtCollaboration> collaboration_;
    std::unique_ptr<PeriodicTask> traceRouteTask_;
    std::unique_ptr<PeriodicTask> resumeTimer_;
    std::unique_ptr<PeriodicTask> reconnectTick_;
    std::unique_ptr<PeriodicTask> gatewayWait_;
    std::atomic<uint32_t> gatewayWaitAttempt_{0};  // the attempt whose wait runs, 0: none
    std::thread loop_;

    // Guards the locator, the connection record and the reset count; never held while a
    // locator runs, so a reset does not wait behind a slow target lookup.
    mutable std::mutex targetLock_;
    std::shared_ptr<ITargetLocator> locator_;  // shared with a lookup under way
    uint64_t resets_ = 0;                      // resets so far: a lookup they overtook is void
    std::optional<ConnectionRecord> connection_;

    std::array<bool, 16> started_{};  // which modules initManagers started
};

// For tests: called on the session thread when a reconnect attempt is about to ready the
// record for its new connection. Null removes it.
void sessionTestSetAttemptHook(void (*hook)(void* context), void* context);
// For tests: called on the session thread when a session's end has made the state INIT (an
// open is accepted from then on) and the end is not reported yet. Null removes it.
void sessionTestSetEndHook(void (*hook)(void* context), void* context);
// For tests: called on the session thread when a reset in INIT is taken up (it is of no
// session that has ended), before its teardown starts. Null removes it.
void sessionTestSetInitResetHook(void (*hook)(void* context), void* context);

}  // namespace vorna::session
