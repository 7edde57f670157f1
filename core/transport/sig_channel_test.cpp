#include "core/transport/sig_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using vorna::testing::EventLogCapture;
using vorna::testing::eventually;

const std::string kVersion1Tag = "SCS1" + std::string(100, 'A');

// The session context as the channel sees it.
struct FakeChannelSession {
    std::mutex mutex;
    bool allocated = false;
    int allocations = 0;
    int releases = 0;
    std::string tag;
    uint16_t port = 0;
    std::string peer, local;
    int retryOfferCleared = 0;
    bool holdOnAddresses = false;  // the channel's thread waits at the gate as it stores them
    quil_ssig_open_params params{};
};
FakeChannelSession* g_channelSession = nullptr;

int32_t sessionAllocate(void*) {
    std::lock_guard lock(g_channelSession->mutex);
    if (g_channelSession->allocated) return -510;
    g_channelSession->allocated = true;
    ++g_channelSession->allocations;
    return 0;
}
int32_t sessionRelease(void*) {
    std::lock_guard lock(g_channelSession->mutex);
    g_channelSession->allocated = false;
    ++g_channelSession->releases;
    return 0;
}
void sessionRead(void*, quil_ssig_open_params* out) {
    std::lock_guard lock(g_channelSession->mutex);
    *out = g_channelSession->params;
}
void waitAtGate();
void sessionStoreAddresses(void*, const char* peer, const char* local) {
    bool hold = false;
    {
        std::lock_guard lock(g_channelSession->mutex);
        g_channelSession->peer = peer;
        g_channelSession->local = local;
        hold = g_channelSession->holdOnAddresses;
    }
    if (hold) waitAtGate();
}
void sessionClearRetryOffer(void*) {
    std::lock_guard lock(g_channelSession->mutex);
    ++g_channelSession->retryOfferCleared;
}
int32_t sessionSetTag(void*, const char* tag) {
    std::lock_guard lock(g_channelSession->mutex);
    g_channelSession->tag = tag;
    return 0;
}
void sessionStorePort(void*, uint16_t port) {
    std::lock_guard lock(g_channelSession->mutex);
    g_channelSession->port = port;
}
int32_t sessionMac(void*, uint8_t mac[6]) {
    const uint8_t value[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0xF5};
    std::memcpy(mac, value, 6);
    return 0;
}
const quil_ssig_session kSession = {nullptr,       sessionAllocate,       sessionRelease,
                                    sessionRead,   sessionStoreAddresses, sessionClearRetryOffer,
                                    sessionSetTag, sessionStorePort,      sessionMac};

// The secure data connections: records opens and resets; the test raises their events.
struct OpenCall {
    std::string sni, host;
    uint16_t port;
    uint16_t miren;
    scdat_handle handle;
};
struct FakeSecure {
    std::mutex mutex;
    std::vector<OpenCall> opens;
    std::vector<scdat_handle> resets;
    schan_event_cback callback = nullptr;
    void* context = nullptr;
    uintptr_t next = 0x1000;
    bool answerResets = true;
    int32_t openAnswer = 0;  // what the open answers: the real layer's -505 when it is full
    std::thread feeder;      // the secure data thread of a test, ended by the layer's exit
    int timersDeletedAtExit = -1;
};
FakeSecure* g_secure = nullptr;

int32_t secureInit() {
    return 0;
}
// What the module's exit has freed, seen from the timer deletes.
std::atomic<int> g_timersDeleted{0};
std::atomic<bool> g_timerDeletedWhileThreadRan{false};
std::atomic<bool> g_signallingThreadEnded{false};

// Touched on the signalling thread; its end is that thread's end.
struct ThreadEndMark {
    bool touched = false;
    ~ThreadEndMark() { g_signallingThreadEnded = true; }
};
thread_local ThreadEndMark t_endMark;

void onTimerDelete() {
    if (!g_signallingThreadEnded) g_timerDeletedWhileThreadRan = true;
    ++g_timersDeleted;
}

// Like the secure data manager, ends its thread (and with it every callback) before returning.
void secureExit() {
    g_secure->timersDeletedAtExit = g_timersDeleted.load();
    if (g_secure->feeder.joinable()) g_secure->feeder.join();
}
int32_t secureOpen(const char* sni, const char* host, uint16_t port, const uint8_t*, const uint8_t*,
                   const uint8_t*, uint32_t, const char*, const char*, uint16_t miren,
                   schan_event_cback callback, void* context, scdat_handle* out) {
    std::lock_guard lock(g_secure->mutex);
    *out = reinterpret_cast<scdat_handle>(g_secure->next += 0x10);
    g_secure->opens.push_back({sni, host, port, miren, *out});
    g_secure->callback = callback;
    g_secure->context = context;
    if (g_secure->openAnswer != 0) *out = nullptr;
    return g_secure->openAnswer;
}
// Like the secure data manager, answers a reset with a reset event unless the test raises it.
int32_t secureReset(scdat_handle handle) {
    bool answer = false;
    {
        std::lock_guard lock(g_secure->mutex);
        g_secure->resets.push_back(handle);
        answer = g_secure->answerResets;
    }
    if (answer) {
        schan_event_record record{"192.0.2.7", 4172, "198.51.100.2", 0, handle};
        g_secure->callback(g_secure->context, SCHAN_EVENT_RESET, &record);
    }
    return 0;
}
const quil_ssig_secure_layer kSecure = {secureInit, secureExit, secureOpen, secureReset};

// Sub-clients scripted by the test: what the connect (or legacy) client does with each event.
enum class Script {
    AcceptOnData,
    RejectedOnData,
    TimeoutOnMsgTimer,
    LegacyEstablished,
    BlockOnData,
    AnswerHeldPastTheStep  // the answer's handling outlasts the step; the step's own time-out
};
Script g_script = Script::AcceptOnData;

// Holds the sub-client of BlockOnData on data until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    bool isEntered() {
        std::lock_guard lock(mutex);
        return entered;
    }
    void letThrough() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};
Gate g_gate;
std::vector<uint32_t> g_createEvents;  // the signalling thread's, read once it has settled
std::vector<uint32_t> g_clientEvents;  // what the running sub-client was given, likewise

// Holds the signalling thread on the gate until the test opens it.
void waitAtGate() {
    std::unique_lock lock(g_gate.mutex);
    g_gate.entered = true;
    g_gate.changed.wait(lock, [] { return g_gate.open; });
}

void restartMsgTimer(quil_ssig_chan* chan) {
    (void)quil_vtimer_deactivate(chan->msg_timer);
    ASSERT_EQ(quil_vtimer_restart(chan->msg_timer, QUIL_SSIG_MSG_SECONDS, 0, 0), 0);
}

void scriptedClient(quil_ssig_chan* chan, uint32_t event) {
    g_clientEvents.push_back(event);
    if (event == QUIL_SSIG_EVENT_RESET) {  // every client ends on a reset, reporting nothing
        chan->status = QUIL_SSIG_STATUS_IDLE;
        chan->subclient = nullptr;
        return;
    }
    switch (g_script) {
        case Script::BlockOnData:
            if (event != QUIL_SSIG_EVENT_SCHAN_RX_DATA) return;
            waitAtGate();
            // A state function that goes on using the channel's timers while the module stops.
            return restartMsgTimer(chan);
        case Script::AnswerHeldPastTheStep:
            if (event == QUIL_SSIG_EVENT_SCHAN_RX_DATA) {
                waitAtGate();
                return restartMsgTimer(chan);  // the next step, with its own time
            }
            if (event != QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY) return;
            chan->report_mask = QUIL_SSIG_REPORT_OPEN_TIMEOUT;
            chan->status = QUIL_SSIG_STATUS_FAILED;
            chan->retries = 0;
            break;
        case Script::AcceptOnData:
            if (event != QUIL_SSIG_EVENT_SCHAN_RX_DATA) return;
            chan->report_mask = QUIL_SSIG_REPORT_OPEN;
            chan->status = QUIL_SSIG_STATUS_NEGOTIATED;
            chan->retries = 0;
            break;
        case Script::RejectedOnData:
            if (event != QUIL_SSIG_EVENT_SCHAN_RX_DATA) return;
            chan->retries = static_cast<uint8_t>(chan->retries - 1);  // no report: retry
            break;
        case Script::TimeoutOnMsgTimer:
            if (event != QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY) return;
            chan->report_mask = QUIL_SSIG_REPORT_OPEN_TIMEOUT;
            chan->status = QUIL_SSIG_STATUS_FAILED;
            chan->retries = 0;
            break;
        case Script::LegacyEstablished:
            if (event != QUIL_SSIG_EVENT_TIMER_PING_PONG_EXPIRY) return;
            chan->report_mask = QUIL_SSIG_REPORT_CLOSED;
            chan->cause = QUIL_SSIG_CAUSE_KEEPALIVE;
            break;
    }
    chan->subclient = nullptr;
}

void createClient(quil_ssig_chan* chan, uint32_t event) {
    t_endMark.touched = true;
    g_createEvents.push_back(event);
    chan->subclient = scriptedClient;
    if (g_script == Script::TimeoutOnMsgTimer || g_script == Script::AnswerHeldPastTheStep) {
        restartMsgTimer(chan);
    }
    if (g_script == Script::LegacyEstablished) {
        chan->status = QUIL_SSIG_STATUS_LEGACY;
        chan->report(chan->report_context, QUIL_SSIG_REPORT_OPEN, &chan->cause);
        (void)quil_vtimer_deactivate(chan->ping_pong_timer);
        ASSERT_EQ(quil_vtimer_restart(chan->ping_pong_timer, QUIL_SSIG_PING_PONG_SECONDS, 0, 0), 0);
    }
}

struct ChannelReport {
    uint32_t mask;
    uint32_t cause;
};
std::mutex g_reportMutex;
std::vector<ChannelReport> g_reports;

void report(void*, uint32_t mask, const uint32_t* cause) {
    std::lock_guard lock(g_reportMutex);
    g_reports.push_back({mask, *cause});
}

std::vector<ChannelReport> reports() {
    std::lock_guard lock(g_reportMutex);
    return g_reports;
}

class SignallingChannel : public ::testing::Test {
protected:
    void SetUp() override {
        g_channelSession = &session_;
        g_secure = &secure_;
        g_script = Script::AcceptOnData;
        g_createEvents.clear();
        g_clientEvents.clear();
        g_reports.clear();
        g_timersDeleted = 0;
        g_timerDeletedWhileThreadRan = false;
        g_signallingThreadEnded = false;
        g_gate.entered = false;
        g_gate.open = false;
        std::strcpy(session_.params.sni_host, "host.example");
        std::strcpy(session_.params.target_host, "192.0.2.7");
        session_.params.port = 4172;
        std::strcpy(session_.params.session_tag, kVersion1Tag.c_str());
        quil_rtos_test_clock_install(nullptr);
        ASSERT_EQ(quil_rtos_init(), 0);
        ASSERT_EQ(quil_rtos_open(), 0);
        ASSERT_EQ(quil_vtimer_init(), 0);
    }
    void TearDown() override {
        quil_mgmt_ssig_exit();
        quil_vtimer_test_set_delete_wait_hook(nullptr);
        quil_vtimer_test_set_callback_hook(nullptr);
        if (secure_.feeder.joinable()) secure_.feeder.join();
        quil_vtimer_exit();
        EXPECT_EQ(quil_rtos_exit(), 0);
        quil_rtos_test_clock_reset();
        g_channelSession = nullptr;
        g_secure = nullptr;
    }

    void start(bool withClients = true) {
        const quil_ssig_config config{&kSession, &kSecure, withClients ? createClient : nullptr,
                                      withClients ? createClient : nullptr};
        ASSERT_EQ(quil_mgmt_ssig_init(&config), 0);
    }

    // Moves the test clock in 100 ms ticks, letting the timer thread serve each one (and run
    // its callbacks), then lets the signalling thread handle what they queued.
    void advance(uint32_t ms) {
        tick(ms);
        settle();
    }
    static void tick(uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += QUIL_VTIMER_TICK_MS) {
            const uint64_t served = quil_vtimer_test_ticks_served();
            quil_rtos_test_clock_advance(QUIL_VTIMER_TICK_MS);
            ASSERT_TRUE(quil_rtos_timer_test_settle());
            ASSERT_TRUE(eventually([&] { return quil_vtimer_test_ticks_served() == served + 1; }));
        }
    }
    static void settle() {
        ASSERT_TRUE(eventually([] { return quil_mgmt_ssig_test_idle(); }));
    }

    size_t opens() {
        std::lock_guard lock(secure_.mutex);
        return secure_.opens.size();
    }
    OpenCall lastOpen() {
        std::lock_guard lock(secure_.mutex);
        return secure_.opens.back();
    }
    size_t resets() {
        std::lock_guard lock(secure_.mutex);
        return secure_.resets.size();
    }
    // The secure data layer reports an event for the last opened connection (or another).
    void raise(uint32_t event, uint32_t classification = QUIL_SSIG_PEER_TRUSTED,
               scdat_handle handle = nullptr) {
        schan_event_record record{"192.0.2.7", 4172, "198.51.100.2", classification,
                                  handle != nullptr ? handle : lastOpen().handle};
        secure_.callback(secure_.context, event, &record);
        settle();
    }
    void openChannel() {
        ASSERT_EQ(quil_mgmt_ssig_client_open(report, nullptr), 0);
        settle();
        ASSERT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_SECURE);
    }
    // Reset by the session: the channel must end idle and tell the session so.
    void resetToIdle() {
        ASSERT_EQ(quil_mgmt_ssig_reset(0), 0);
        settle();
        EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_INIT);
        ASSERT_FALSE(reports().empty());
        EXPECT_EQ(reports().back().mask, QUIL_SSIG_REPORT_RESET);
    }
    std::vector<uint32_t> masks() {
        std::vector<uint32_t> out;
        for (const ChannelReport& r : reports()) out.push_back(r.mask);
        return out;
    }
    // After a TLS open the invite expiry raced: the channel is connected, the sub-client never
    // heard of the expiry, the host's first data opens the channel, and the log says why the
    // expiry went no further.
    void expectOpenedWithoutTheExpiry(EventLogCapture& log, const char* ignoredLine) {
        EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_CONNECTED);
        EXPECT_TRUE(g_clientEvents.empty());
        raise(SCHAN_EVENT_RX_DATA);
        EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN});
        log.close();
        EXPECT_TRUE(log.contains(ignoredLine)) << ignoredLine;
        resetToIdle();
    }

    FakeChannelSession session_;
    FakeSecure secure_;
};

TEST_F(SignallingChannel, NoTlsOpenWithinSixtySecondsReportsOpenTimeout) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    secure_.answerResets = false;
    start();
    openChannel();
    EXPECT_EQ(lastOpen().host, "192.0.2.7");
    EXPECT_EQ(lastOpen().port, 4172);
    advance(59900);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(resets(), 0u);
    advance(100);
    EXPECT_EQ(resets(), 1u);  // the connection is reset, the report waits for it to close
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_CLOSING);
    raise(SCHAN_EVENT_RESET);
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN_TIMEOUT});
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_COMPLETE);
    resetToIdle();
    log.close();
    EXPECT_TRUE(log.contains("Initiating session with: (192.0.2.7)"));
    EXPECT_TRUE(log.contains("Session timeout (192.0.2.7)!"));
}

TEST_F(SignallingChannel, ResetMakesTheChannelIdleWithTheDefaultTagAndPort) {
    start();
    EXPECT_EQ(session_.tag, "ssig:0A-1B-2C-3D-4E-F5");
    openChannel();
    session_.tag = "changed";
    session_.port = 9000;
    resetToIdle();
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_RESET});  // nothing else to say
    EXPECT_EQ(session_.tag, "ssig:0A-1B-2C-3D-4E-F5");
    EXPECT_EQ(session_.port, 4172);
    EXPECT_EQ(session_.releases, 1);
    EXPECT_FALSE(session_.allocated);
    char local[QUIL_SSIG_ADDRESS_SIZE];
    quil_mgmt_ssig_get_local_address(local);
    EXPECT_STREQ(local, "");
}

TEST_F(SignallingChannel, IdleResetAndSecondOpenAreRefused) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    start();
    EXPECT_EQ(quil_mgmt_ssig_reset(0), -503);
    ASSERT_EQ(quil_mgmt_ssig_client_open(report, nullptr), 0);
    EXPECT_EQ(quil_mgmt_ssig_client_open(report, nullptr), -501);  // before the thread took it
    settle();
    EXPECT_EQ(quil_mgmt_ssig_client_open(report, nullptr), -501);
    EXPECT_EQ(opens(), 1u);
    log.close();
    EXPECT_TRUE(log.contains("(quil_mgmt_ssig_reset): Signaling channel is not allocated!"));
    EXPECT_TRUE(log.contains("(quil_mgmt_ssig_client_open): Signaling channel is in use!"));
}

// An open whose session context cannot be had is refused and leaves the channel free: the
// next open, once the context can be had, goes ahead.
TEST_F(SignallingChannel, OpenWithoutASessionContextIsRefusedAndLeavesTheChannelFree) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    start();
    session_.allocated = true;  // held elsewhere
    EXPECT_EQ(quil_mgmt_ssig_client_open(report, nullptr), -501);
    settle();
    EXPECT_EQ(opens(), 0u);
    session_.allocated = false;
    ASSERT_EQ(quil_mgmt_ssig_client_open(report, nullptr), 0);
    settle();
    EXPECT_EQ(opens(), 1u);
    log.close();
    EXPECT_TRUE(log.contains("(quil_mgmt_ssig_client_open): Could not allocate!"));
}

TEST_F(SignallingChannel, TrustedHostAcceptedReportsOpenOnceTheConnectionClosed) {
    start();
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED);
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_CONNECTED);
    EXPECT_EQ(g_createEvents, std::vector<uint32_t>{QUIL_SSIG_EVENT_SCHAN_OPEN});
    EXPECT_EQ(session_.local, "198.51.100.2");
    char local[QUIL_SSIG_ADDRESS_SIZE];
    quil_mgmt_ssig_get_local_address(local);
    EXPECT_STREQ(local, "198.51.100.2");
    raise(SCHAN_EVENT_RX_DATA);
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN});
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_COMPLETE);
    // The invite timer stopped at the trusted open: no expiry long after.
    advance(61000);
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN});
    resetToIdle();
}

TEST_F(SignallingChannel, NoSubClientReportsFailureCause) {
    start(false);
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(reports()[0].cause, QUIL_SSIG_CAUSE_FAILURE);
}

// The secure data layer refuses an open when its blocks or its message queue are full (a
// host flooding the connection while the signalling thread is busy fills the queue). That is
// a failure of the attempt, told to the session, on the first open as on a retry.
// A session may reset the channel as it hears how the attempt ended, before the channel has
// finished closing: the reset waits for the close and makes the channel idle, reported once.
void resetOnTheFirstReport(void* context, uint32_t mask, const uint32_t* cause) {
    const bool first = reports().empty();
    report(context, mask, cause);
    if (first) {
        EXPECT_EQ(quil_mgmt_ssig_reset(0), 0);
    }
}

TEST_F(SignallingChannel, AResetAsTheEndIsReportedMakesTheChannelIdleOnce) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    start();
    secure_.openAnswer = QUIL_ERR_NO_ROOM;
    ASSERT_EQ(quil_mgmt_ssig_client_open(resetOnTheFirstReport, nullptr), 0);
    settle();
    EXPECT_EQ(masks(),
              (std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN_INVALID, QUIL_SSIG_REPORT_RESET}));
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_INIT);
    EXPECT_EQ(session_.releases, 1);
    EXPECT_FALSE(session_.allocated);
    log.close();
    EXPECT_TRUE(log.contains("(fsm_chan_closed): event RESET already closed")) << log.allText();
}

TEST_F(SignallingChannel, ARefusedSecureOpenReportsFailure) {
    struct Case {
        const char* name;
        bool retry;
        const char* logged;
    };
    const Case cases[] = {
        {"first open", false, "(fsm_chan_init): the secure data connection could not be opened"},
        {"retry", true, "(fsm_chan_closed): the secure data connection could not be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
        g_script = Script::RejectedOnData;
        g_reports.clear();
        start();
        if (c.retry) {
            openChannel();
            raise(SCHAN_EVENT_OPEN, 5);
            secure_.openAnswer = QUIL_ERR_NO_ROOM;
            raise(SCHAN_EVENT_RX_DATA);  // the sub-client's rejection asks for a new connection
        } else {
            secure_.openAnswer = QUIL_ERR_NO_ROOM;
            ASSERT_EQ(quil_mgmt_ssig_client_open(report, nullptr), 0);
            settle();
        }
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN_INVALID);
        EXPECT_EQ(reports()[0].cause, QUIL_SSIG_CAUSE_FAILURE);
        EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_COMPLETE);
        advance(61000);  // no invite time-out of a connection that never was
        EXPECT_EQ(reports().size(), 1u);
        secure_.openAnswer = 0;
        resetToIdle();
        log.close();
        EXPECT_TRUE(log.contains(c.logged));
        quil_mgmt_ssig_exit();
    }
}

TEST_F(SignallingChannel, UntrustedHostRejectedRetriesOnANewConnection) {
    g_script = Script::RejectedOnData;
    start();
    openChannel();
    raise(SCHAN_EVENT_OPEN, 5);
    raise(SCHAN_EVENT_RX_DATA);
    EXPECT_EQ(opens(), 2u);  // reopened at once, no report
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_SECURE);
    raise(SCHAN_EVENT_OPEN, 5);
    EXPECT_EQ(g_createEvents, (std::vector<uint32_t>{QUIL_SSIG_EVENT_SCHAN_OPEN_UNTRUSTED,
                                                     QUIL_SSIG_EVENT_SCHAN_OPEN_UNTRUSTED}));
    resetToIdle();
}

TEST_F(SignallingChannel, LossReportsDependOnWhetherALegacySessionWasEstablished) {
    struct Case {
        Script script;
        uint32_t classification;
        std::vector<uint32_t> masks;
    };
    const Case cases[] = {
        {Script::LegacyEstablished,
         QUIL_SSIG_PEER_LEGACY,
         {QUIL_SSIG_REPORT_OPEN, QUIL_SSIG_REPORT_LOST}},
        {Script::AcceptOnData, QUIL_SSIG_PEER_TRUSTED, {QUIL_SSIG_REPORT_OPEN_TIMEOUT}},
    };
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    start();
    for (const Case& c : cases) {
        g_script = c.script;
        g_reports.clear();
        openChannel();
        raise(SCHAN_EVENT_OPEN, c.classification);
        raise(SCHAN_EVENT_LOST);
        EXPECT_EQ(masks(), c.masks);
        EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_COMPLETE);
        resetToIdle();
    }
    EXPECT_EQ(session_.retryOfferCleared, 1);
    // Only the loss during the negotiation tells the user the host did not answer.
    EXPECT_EQ(log.closeAndFind("Session timeout (192.0.2.7)!").size(), 1u);
}

// A connection lost before its TLS open completes ends the attempt as a time-out at once: the
// session hears of it and the channel waits for the reset, with no timer left to end it.
TEST_F(SignallingChannel, ALossBeforeTheTlsOpenReportsOpenTimeout) {
    start();
    openChannel();
    raise(SCHAN_EVENT_LOST);
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN_TIMEOUT});
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_COMPLETE);
    advance(61000);
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN_TIMEOUT});
    resetToIdle();
}

// A connection reset while a sub-client negotiates on it ends the attempt as a failure: the
// channel closes through the reset it asks for, then reports, and waits for the session.
TEST_F(SignallingChannel, AConnectionResetDuringTheNegotiationReportsFailure) {
    start();
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED);
    ASSERT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_CONNECTED);
    raise(SCHAN_EVENT_RESET);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(reports()[0].cause, QUIL_SSIG_CAUSE_FAILURE);
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_COMPLETE);
    resetToIdle();
}

TEST_F(SignallingChannel, MessageAndPingPongTimersRunOnTheTestClock) {
    start();
    g_script = Script::TimeoutOnMsgTimer;
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED);
    advance(900);
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_CONNECTED);
    advance(100);
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN_TIMEOUT});
    resetToIdle();

    g_script = Script::LegacyEstablished;
    g_reports.clear();
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_LEGACY);
    advance(9900);
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN});
    advance(100);
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_CLOSED);
    EXPECT_EQ(reports()[1].cause, QUIL_SSIG_CAUSE_KEEPALIVE);
    resetToIdle();
}

TEST_F(SignallingChannel, AnExpiryOvertakenByARestartOfItsTimerIsIgnored) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    g_script = Script::AnswerHeldPastTheStep;
    start();
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED);
    advance(900);
    // The host's answer comes 100 ms before the step's time runs out; its handling takes
    // longer, and the expiry queues behind it.
    schan_event_record record{"192.0.2.7", 4172, "198.51.100.2", 0, lastOpen().handle};
    secure_.callback(secure_.context, SCHAN_EVENT_RX_DATA, &record);
    ASSERT_TRUE(eventually([] { return g_gate.isEntered(); }));
    tick(100);
    g_gate.letThrough();
    settle();
    // The answer started the next step: the expiry of the one before it ends nothing.
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_CONNECTED);
    EXPECT_TRUE(reports().empty());
    advance(900);
    EXPECT_TRUE(reports().empty());
    advance(100);  // the new step's own time-out still counts
    EXPECT_EQ(masks(), std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN_TIMEOUT});
    log.close();
    EXPECT_TRUE(
        log.contains("(quil_mgmt_ssig_thread_entry): TIMER_MSG_EXPIRY of a timer restarted "
                     "since - ignoring"));
    resetToIdle();
}

TEST_F(SignallingChannel, AnInviteExpiryQueuedAsTheTlsOpenStoppedItsTimerIsIgnored) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    start();
    openChannel();
    advance(59900);
    // The TLS open comes 100 ms before the invite time runs out; while the channel takes it
    // up, the invite timer expires and its expiry queues behind the open.
    session_.holdOnAddresses = true;
    schan_event_record record{"192.0.2.7", 4172, "198.51.100.2", QUIL_SSIG_PEER_TRUSTED,
                              lastOpen().handle};
    secure_.callback(secure_.context, SCHAN_EVENT_OPEN, &record);
    ASSERT_TRUE(eventually([] { return g_gate.isEntered(); }));
    tick(100);
    g_gate.letThrough();
    settle();
    // The open stopped the invite timer: the negotiation it started never hears of it.
    expectOpenedWithoutTheExpiry(log,
                                 "(quil_mgmt_ssig_thread_entry): TIMER_INVITE_EXPIRY of a timer "
                                 "stopped since - ignoring");
}

// The TLS open of the connection whose invite time runs out, raised from the timer thread.
scdat_handle g_openHandle = nullptr;
std::atomic<bool> g_openRaised{false};

// Between the timer thread's look at the invite timer and the start of its expiry callback,
// the TLS open comes and the channel takes it up, stopping that timer.
void openTlsAsTheExpiryStarts() {
    if (g_openRaised.exchange(true)) return;
    schan_event_record record{"192.0.2.7", 4172, "198.51.100.2", QUIL_SSIG_PEER_TRUSTED,
                              g_openHandle};
    g_secure->callback(g_secure->context, SCHAN_EVENT_OPEN, &record);
    EXPECT_TRUE(eventually([] {
        return quil_mgmt_ssig_test_idle() &&
               quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_CONNECTED;
    }));
}

TEST_F(SignallingChannel, AnInviteExpiryWhoseTimerStopsAsItsCallbackStartsIsIgnored) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    start();
    openChannel();
    advance(59900);
    g_openHandle = lastOpen().handle;
    g_openRaised = false;
    quil_vtimer_test_set_callback_hook(openTlsAsTheExpiryStarts);
    tick(100);
    quil_vtimer_test_set_callback_hook(nullptr);
    ASSERT_TRUE(g_openRaised.load());
    settle();
    // The open stopped the invite timer before the expiry was queued: the negotiation the open
    // started never hears of it.
    expectOpenedWithoutTheExpiry(log,
                                 "(queueExpiry): TIMER_INVITE_EXPIRY of a timer stopped or "
                                 "restarted as it expired - ignoring");
}

TEST_F(SignallingChannel, ResetWhileClosingClosesAtOnce) {
    secure_.answerResets = false;
    start();
    openChannel();
    advance(60000);
    ASSERT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_CLOSING);
    resetToIdle();  // no TLS close awaited
    EXPECT_EQ(masks(),
              (std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN_TIMEOUT, QUIL_SSIG_REPORT_RESET}));
}

TEST_F(SignallingChannel, EventsForAnotherConnectionAreIgnored) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    start();
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED, reinterpret_cast<scdat_handle>(0x77));
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_SECURE);
    log.close();
    EXPECT_TRUE(log.contains(
        "(quil_mgmt_ssig_thread_entry): Ignoring event (3) message because chan=NULL!"));
}

TEST_F(SignallingChannel, SniNameAndMirenFlagOfTheOpen) {
    struct Case {
        const char* sni;
        const char* alt;
        uint32_t flags;
        const char* tag;
        const char* expectedSni;
        uint16_t miren;
    };
    const std::string shortTag = kVersion1Tag.substr(0, 103);  // one short of a version-1 tag
    const Case cases[] = {
        {"vorna-default-sni", "second.example", 0, kVersion1Tag.c_str(), "second.example", 1},
        {"host.example", "second.example", 0, "ssig:0A-1B-2C-3D-4E-F5", "host.example", 0},
        {"host.example", "second.example", 2, "tzk9", "second.example", 0},
        {"vorna-default-sni", "", 2, shortTag.c_str(), "vorna-default-sni", 0},
    };
    start();
    for (const Case& c : cases) {
        std::strcpy(session_.params.sni_host, c.sni);
        std::strcpy(session_.params.alt_sni_host, c.alt);
        session_.params.connection_flags = c.flags;
        std::snprintf(session_.params.session_tag, sizeof session_.params.session_tag, "%s", c.tag);
        openChannel();
        EXPECT_EQ(lastOpen().sni, c.expectedSni) << c.sni << " " << c.flags;
        EXPECT_EQ(lastOpen().miren, c.miren) << c.tag;
        EXPECT_STREQ(quil_mgmt_ssig_choose_sni(&session_.params), c.expectedSni);
        resetToIdle();
    }
}

TEST_F(SignallingChannel, ExitFreesTimersOnlyOnceNoThreadCanUseThem) {
    quil_vtimer_test_set_delete_wait_hook(onTimerDelete);
    start();
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED);
    // The state machine is busy as the exit begins: the data ends the client, which stops the
    // timers and resets the connection.
    schan_event_record record{"192.0.2.7", 4172, "198.51.100.2", 0, lastOpen().handle};
    for (int i = 0; i < 3; ++i) secure_.callback(secure_.context, SCHAN_EVENT_RX_DATA, &record);
    quil_mgmt_ssig_exit();
    EXPECT_EQ(g_timersDeleted.load(), 3);
    EXPECT_FALSE(g_timerDeletedWhileThreadRan.load());
    EXPECT_EQ(secure_.timersDeletedAtExit, 0);  // the secure layer stopped first
}

TEST_F(SignallingChannel, ASecureDataEventWaitingForRoomDoesNotHoldUpTheExit) {
    g_script = Script::BlockOnData;
    start();
    openChannel();
    raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED);
    const scdat_handle handle = lastOpen().handle;
    // The secure data thread sends more than the queue takes while the client holds the
    // signalling thread: it ends up waiting for room.
    secure_.feeder = std::thread([this, handle] {
        schan_event_record record{"192.0.2.7", 4172, "198.51.100.2", 0, handle};
        for (uint32_t i = 0; i < QUIL_SSIG_QUEUE_DEPTH + 10; ++i) {
            secure_.callback(secure_.context, SCHAN_EVENT_RX_DATA, &record);
        }
    });
    ASSERT_TRUE(eventually([] { return g_gate.isEntered(); }));
    auto exiting = std::async(std::launch::async, quil_mgmt_ssig_exit);
    // The address reads empty once the exit has begun; only then does the client go on.
    ASSERT_TRUE(eventually([] {
        char local[QUIL_SSIG_ADDRESS_SIZE];
        quil_mgmt_ssig_get_local_address(local);
        return local[0] == '\0';
    }));
    g_gate.letThrough();
    ASSERT_TRUE(eventually(
        [&] { return exiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(secure_.feeder.joinable());  // the secure layer's exit ended its thread
}

// A session start-up that fails before the real-time layer opens stops the channel again: its
// thread never started, and the exit must not wait for it. The channel starts again afterwards.
TEST(SignallingChannelBeforeOpen, ExitReturnsStopsTheSecureLayerAndTheChannelStartsAgain) {
    FakeChannelSession session;
    FakeSecure secure;
    g_channelSession = &session;
    g_secure = &secure;
    g_timersDeleted = 0;
    const quil_ssig_config config{&kSession, &kSecure, createClient, createClient};
    ASSERT_EQ(quil_rtos_init(), 0);
    ASSERT_EQ(quil_vtimer_init(), 0);
    vorna::testing::returnsWithin(10s, "quil_mgmt_ssig_exit before quil_rtos_open", [&] {
        ASSERT_EQ(quil_mgmt_ssig_init(&config), 0);
        quil_mgmt_ssig_exit();
    });
    EXPECT_EQ(secure.timersDeletedAtExit, 0);  // the secure layer was stopped
    quil_vtimer_exit();                        // the channel's timers went with it
    ASSERT_EQ(quil_rtos_exit(), 0);

    ASSERT_EQ(quil_rtos_init(), 0);
    ASSERT_EQ(quil_rtos_open(), 0);
    ASSERT_EQ(quil_vtimer_init(), 0);
    ASSERT_EQ(quil_mgmt_ssig_init(&config), 0);
    vorna::testing::returnsWithin(10s, "quil_mgmt_ssig_exit after a restart",
                                  [] { quil_mgmt_ssig_exit(); });
    quil_vtimer_exit();
    EXPECT_EQ(quil_rtos_exit(), 0);
    g_channelSession = nullptr;
    g_secure = nullptr;
}

TEST(SignallingChannelNames, EventNamesComeFromTheTable) {
    EXPECT_STREQ(quil_mgmt_ssig_event_name(0), "OPEN");
    EXPECT_STREQ(quil_mgmt_ssig_event_name(11), "TIMER_MSG_EXPIRY");
    EXPECT_STREQ(quil_mgmt_ssig_event_name(12), "UNKNOWN");
}

// Every secure-data event, the session's calls and late timers in every state a channel can be
// held in: whatever they do there, the session's reset afterwards makes the channel idle with
// one reset report, and the next open starts a new connection.
enum class ChannelHold { Secure, ConnectedTrusted, ConnectedLegacy, Closing, Complete };

std::string channelHoldName(const ::testing::TestParamInfo<ChannelHold>& info) {
    const char* const names[] = {"secure", "connected_trusted", "connected_legacy", "closing",
                                 "complete"};
    return names[static_cast<int>(info.param)];
}

class SignallingChannelStray : public SignallingChannel,
                               public ::testing::WithParamInterface<ChannelHold> {
public:
    using SignallingChannel::advance;
    using SignallingChannel::raise;

protected:
    void holdIn(ChannelHold hold) {
        g_script =
            hold == ChannelHold::ConnectedLegacy ? Script::LegacyEstablished : Script::AcceptOnData;
        if (hold == ChannelHold::Closing) secure_.answerResets = false;
        openChannel();
        if (hold != ChannelHold::Secure) {
            raise(SCHAN_EVENT_OPEN, hold == ChannelHold::ConnectedLegacy ? QUIL_SSIG_PEER_LEGACY
                                                                         : QUIL_SSIG_PEER_TRUSTED);
        }
        // The host's answer ends the negotiation; the channel then waits for the TLS close
        // (which the closing hold does not give it).
        if (hold == ChannelHold::Complete || hold == ChannelHold::Closing) {
            raise(SCHAN_EVENT_RX_DATA);
        }
    }
};

TEST_P(SignallingChannelStray, LeaveAResetThatMakesTheChannelIdleOnce) {
    const ChannelHold hold = GetParam();
    const quil_ssig_chan_state held[] = {QUIL_SSIG_STATE_SECURE, QUIL_SSIG_STATE_CONNECTED,
                                         QUIL_SSIG_STATE_CONNECTED, QUIL_SSIG_STATE_CLOSING,
                                         QUIL_SSIG_STATE_COMPLETE};
    const scdat_handle other = reinterpret_cast<scdat_handle>(0x77);
    const std::pair<const char*, std::function<void(SignallingChannelStray&)>> strays[] = {
        {"trusted_open", [](auto& t) { t.raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_TRUSTED); }},
        {"legacy_open", [](auto& t) { t.raise(SCHAN_EVENT_OPEN, QUIL_SSIG_PEER_LEGACY); }},
        {"untrusted_open", [](auto& t) { t.raise(SCHAN_EVENT_OPEN, 5); }},
        {"lost", [](auto& t) { t.raise(SCHAN_EVENT_LOST); }},
        {"reset", [](auto& t) { t.raise(SCHAN_EVENT_RESET); }},
        {"data", [](auto& t) { t.raise(SCHAN_EVENT_RX_DATA); }},
        {"lost_of_another", [other](auto& t) { t.raise(SCHAN_EVENT_LOST, 0, other); }},
        {"data_of_another", [other](auto& t) { t.raise(SCHAN_EVENT_RX_DATA, 0, other); }},
        {"second_open",
         [](auto&) { EXPECT_EQ(quil_mgmt_ssig_client_open(report, nullptr), -501); }},
        {"session_reset",
         [](auto&) {
             EXPECT_EQ(quil_mgmt_ssig_reset(7), 0);
             settle();
         }},
        // Past the message and ping-pong periods (the invitation's is covered above).
        {"late_timers", [](auto& t) { t.advance(11000); }},
    };
    start();
    for (const auto& [name, fire] : strays) {
        SCOPED_TRACE(name);
        g_reports.clear();
        secure_.answerResets = true;
        holdIn(hold);
        ASSERT_EQ(quil_mgmt_ssig_test_state(), held[static_cast<int>(hold)]);
        fire(*this);
        secure_.answerResets = true;
        if (quil_mgmt_ssig_test_state() != QUIL_SSIG_STATE_INIT) {
            ASSERT_EQ(quil_mgmt_ssig_reset(0), 0);
            settle();
        }
        ASSERT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_INIT);
        const std::vector<uint32_t> seen = masks();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), QUIL_SSIG_REPORT_RESET), 1);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), QUIL_SSIG_REPORT_RESET);
    }
}

INSTANTIATE_TEST_SUITE_P(Channel, SignallingChannelStray,
                         ::testing::Values(ChannelHold::Secure, ChannelHold::ConnectedTrusted,
                                           ChannelHold::ConnectedLegacy, ChannelHold::Closing,
                                           ChannelHold::Complete),
                         channelHoldName);

}  // namespace
