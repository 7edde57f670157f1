// MgmtSysImpl: the management system's only implementation. Its constructor starts the core
// library module by module (torn down in reverse when a step fails), its thread
// "Vorna-MgmtSys" runs one small state machine per session, and its destructor shuts the
// library down (private to core/api).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/mgmt_sys.h"
#include "core/runtime/rtos.h"

namespace vorna::api {

// One step of the system start-up. A step without init names a module that is not linked
// into this build yet: it is logged and skipped.
struct StartupStep {
    const char* name;
    int32_t (*init)(const ClientStartup& startup);  // 0 when started
    void (*exit)();                                 // undoes init; null: nothing to undo
    const char* failureText;                        // "{}" becomes the decimal code
};

using SessionFactory = std::function<std::unique_ptr<ISessionControl>(const ClientStartup&)>;

// What the management system starts: its module steps in order and the session object.
struct MgmtSysWiring {
    std::vector<StartupStep> steps;
    SessionFactory makeSession;
    bool watchConfiguration = false;  // re-apply the log presets when the configuration changes
    // For tests: run when shut-down begins to wait for calls still inside the session object.
    std::function<void()> onShutDownWaitsForSessionUses{};
};

// The library's session object over its managers.
std::unique_ptr<ISessionControl> makeLibrarySession(const ClientStartup& startup);

// The library's own modules and session object.
MgmtSysWiring productionWiring();

// Management states, events and teardown causes.
enum MgmtState : int32_t {
    SESSION_CONNECT_PROMPT = 0,
    SESSION_LAUNCH = 1,
    SESSION_ACTIVATION = 2,
    SESSION_ACTIVE = 3,
    TEARDOWN = 4,
};

enum MgmtEventSource : uint32_t {
    SOURCE_MGMT_SYS = 0,
    SOURCE_MGMT_SESS = 1,
    SOURCE_MGMT_UI = 2,
    SOURCE_COUNT = 3
};

enum : uint32_t {
    EVENT_TEARDOWN_SESSION_DONE = 2,  // MGMT_SYS
    EVENT_SESS_OPEN = 1,              // MGMT_SESS
    EVENT_SESS_OPEN_TIMEOUT = 2,
    EVENT_SESS_OPEN_INVALID = 4,
    EVENT_SESS_ACTIVE = 32,
    EVENT_SESS_LOST = 64,
    EVENT_SESS_CLOSED = 128,
    EVENT_SESS_RESET = 256,
    EVENT_SESS_STANDBY_STATUS_CHANGED = 1024,
    EVENT_UI_CONNECT = 4,  // MGMT_UI
    EVENT_UI_TEARDOWN = 8,
};

// Session channel states.
enum : int32_t {
    CHANNEL_INIT = 0,
    CHANNEL_OPEN_REQUESTED = 1,
    CHANNEL_OPEN = 2,
    CHANNEL_ACTIVE = 3
};

inline constexpr uint32_t kTeardownWaitMs = 8000;
inline constexpr size_t kMaxSessionTagLength = 127;
inline constexpr size_t kMaxServerNameLength = 255;

const char* mgmtStateName(int32_t state);

class MgmtSysImpl final : public MgmtSys {
public:
    // Throws std::runtime_error with the failing step's text; what was started by then is
    // stopped again, so a later start-up works.
    explicit MgmtSysImpl(const ClientStartup& startup, MgmtSysWiring wiring = productionWiring());
    ~MgmtSysImpl() override;
    MgmtSysImpl(const MgmtSysImpl&) = delete;
    MgmtSysImpl& operator=(const MgmtSysImpl&) = delete;

    void setSessionEventCallback(SessionEventCallback callback) override;
    void setReconnectingCallback(ReconnectingCallback callback) override;
    void setCollaborationInfoCallback(CollaborationInfoCallback callback) override;
    void collaborationShowUi(uint32_t a, uint32_t b, uint32_t c) override;
    void setDirectBypass(uint8_t value) override;
    void setAsyncTargetDiscovery(uint8_t value) override;
    uint8_t getDirectBypass() override;
    uint8_t getAsyncTargetDiscovery() override;
    std::string getSessionInfo(int32_t kind) override;
    int32_t quil_mgmt_sys_sess_connect(const SessionConnectRequest& request) override;
    int32_t preconnectWithGateways(std::string gatewaysXml, bool keepDuplicates,
                                   BrokerKeyChange& brokerKey) override;
    int32_t teardownSession() override;
    void cancelReconnection(int32_t reason) override;
    void requestStandby(int32_t mask) override;
    bool isTearingDown() override;
    int32_t shutDown() override;

    // The management state as the thread last left it (for tests and logs).
    int32_t state() const { return publishedState_.load(); }

private:
    // A call's use of the session object outside the management thread (which shut-down joins
    // first): null once shut-down has taken the object, else the object, which shut-down destroys
    // only once every use begun before it took the object has ended. No lock is held across
    // the use: the session thread takes sessionPointerLock_ in each report.
    class SessionUse {
    public:
        explicit SessionUse(MgmtSysImpl& system);
        ~SessionUse();
        SessionUse(const SessionUse&) = delete;
        SessionUse& operator=(const SessionUse&) = delete;
        ISessionControl* get() const { return session_; }

    private:
        MgmtSysImpl& system_;
        ISessionControl* session_;
    };

    void startUp(const ClientStartup& startup);
    // The real-time layer and the session-closed event, set as no session is open.
    void startRtos();
    // The wired modules in order; each one started counts, for stopModules to undo.
    void runStartupSteps(const ClientStartup& startup);
    // Takes the session object away and waits for the uses still under way (none can start
    // after it), so that the caller can destroy it.
    std::unique_ptr<ISessionControl> takeSession();
    // 0, or the failure of the real-time layer's exit (kept for later calls).
    int32_t stopModules();
    void stopPerfMon();
    // Sets the broker key of a connect that has claimed the session; false when the PRI
    // context refuses it.
    bool setClaimedBrokerKey(ISessionControl& session, BrokerKeyChange& change);
    // The tag, names, host certificate and preconnect of a connect that has claimed the
    // session; QUIL_OK, or the failure that ends the connect.
    int32_t prepareClaimedConnect(ISessionControl& session, const SessionConnectRequest& request,
                                  const std::string& address, const std::string& serverName,
                                  uint32_t port);
    // Claims the session for a connect; false when a session is open or opening. A session
    // that has reported its end still holds the claim until the state machine has taken the
    // end in: a connect waits for that (at most the teardown's wait, on the runtime's clock)
    // rather than be refused.
    bool claimSession();
    void releaseClaim();
    void publishClaimWait();
    void noteSessionEnd(uint32_t mask);
    void postEvent(uint32_t source, uint32_t event);
    int32_t openSessionChannel();
    void noteEndedChannel(uint32_t& sessionEvents);
    void startTeardown(int32_t teardownCause, uint32_t disconnectCause);
    void logSessionSummary();
    void sessionCallback(uint32_t mask, uint32_t* value);
    void notifySessionEvent(uint32_t mask, const uint32_t* value);
    void setSessionOpen(bool open);
    void run();

    // One wake-up of the state machine: the merged masks of each source.
    using Masks = std::array<uint32_t, SOURCE_COUNT>;
    static std::vector<Masks> splitIntoWakeUps(
        const std::vector<std::pair<uint32_t, uint32_t>>& posted);
    void handle(Masks& events);
    void handleConnectPrompt(Masks& events);
    void handleLaunch(Masks& events);
    void handleActivation(Masks& events);
    void handleActive(Masks& events);
    void handleTeardown(Masks& events);
    void enter(int32_t state, const char* transition);
    void logUnrecognised(const char* stateName, const Masks& events);
    void userMessageWithPeer(uint32_t id);

    MgmtSysWiring wiring_;
    size_t stepsStarted_ = 0;
    bool rtosStarted_ = false;
    bool perfMonStarted_ = false;  // by this start-up
    int32_t stopResult_ = 0;       // the failure of the last quil_rtos_exit, 0 when none

    // Touched only by the management thread.
    int32_t state_ = SESSION_CONNECT_PROMPT;
    int32_t teardownCause_ = 0;
    int32_t channelState_ = CHANNEL_INIT;
    int64_t sessionStartNs_ = 0;
    bool sessionStarted_ = false;  // ACTIVE reached since the last teardown
    std::atomic<int32_t> publishedState_{SESSION_CONNECT_PROMPT};

    std::mutex snapshotLock_;
    PeerSnapshot peer_;

    std::mutex callbackLock_;
    SessionEventCallback sessionEventCallback_;

    // The session thread reads the pointer (its reports refresh the peer snapshot) until the
    // session object has stopped, so shut-down clears it under the lock before destroying it.
    // The lock also counts the SessionUses under way; shut-down waits on sessionUsesEnded_.
    std::mutex sessionPointerLock_;
    std::unique_ptr<ISessionControl> session_;
    uint32_t sessionUses_ = 0;
    std::condition_variable sessionUsesEnded_;

    // Set while the session's OPEN has been reported and its end (RESET, CLOSED, LOST, or an
    // open failure of a reconnection) not yet;
    // bit kSessionClosedBit of the event group mirrors its negation for the timed wait, and
    // kClaimWaitOverBit tells a connect that waits for the claim (see publishClaimWait).
    std::mutex sessionOpenLock_;
    bool sessionOpen_ = false;
    quil_rtos_event sessionClosedEvent_ = nullptr;

    // A connect claims the session until the state machine is back at the connect prompt. The
    // claim changes under claimLock_, and kClaimWaitOverBit tells a connect that waits for it.
    static constexpr uint32_t kClaimWaitOverBit = 4;  // beside the closed and at-prompt bits
    std::mutex claimLock_;
    std::atomic<bool> sessionClaimed_{false};
    // The claimed session's channel has reported its end: the state machine is on its way back
    // to the prompt and needs nothing more from the session object.
    bool claimedSessionEnded_ = false;
    bool claimWaitsStopped_ = false;  // no state machine is left to give a claim back

    std::mutex queueLock_;
    std::condition_variable queueSignal_;
    bool stop_ = false;
    std::vector<std::pair<uint32_t, uint32_t>> events_;
    std::thread thread_;
};

}  // namespace vorna::api
