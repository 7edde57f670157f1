#include "core/api/mgmt_sys_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/api/mgmt_sess.h"
#include "core/api/mgmt_sys_test_fixture.h"
#include "core/api/mgmt_sys_test_support.h"
#include "core/api/session_control_fake.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/eventually.h"

namespace vorna::api {
namespace {

using testing::MgmtSysTest;
using testing::registerUserMessages;
using vorna::testing::eventually;

std::vector<std::string>* gStepCalls = nullptr;

template <int N, int Result>
int32_t initStep(const ClientStartup&) {
    gStepCalls->push_back("init " + std::to_string(N));
    return Result;
}
template <int N>
void exitStep() {
    gStepCalls->push_back("exit " + std::to_string(N));
}

TEST_F(MgmtSysTest, FailedStartUpStopsWhatItStartedAndALaterStartUpWorks) {
    std::vector<std::string> calls;
    gStepCalls = &calls;
    const std::vector<StartupStep> steps = {
        {"user messages", registerUserMessages, nullptr, "failed"},
        {"one", initStep<1, 0>, exitStep<1>, "one failed"},
        {"absent", nullptr, nullptr, "absent failed"},
        {"two", initStep<2, 0>, nullptr, "two failed"},
        {"three", initStep<3, 0>, exitStep<3>, "three failed"},
        {"usb", initStep<4, -7>, exitStep<4>, "Unable to initialize USB: {}"},
        {"five", initStep<5, 0>, exitStep<5>, "five failed"},
    };
    try {
        MgmtSysImpl failing(ClientStartup{}, wiring(steps));
        FAIL() << "start-up succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to initialize USB: -7");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"init 1", "init 2", "init 3", "init 4", "exit 3",
                                               "exit 1"}));
    EXPECT_FALSE(quil_rtos_is_initialized());
    EXPECT_TRUE(logged("absent: module not in this build"));

    calls.clear();
    std::vector<StartupStep> passing(steps.begin(), steps.begin() + 5);
    mgmt_ = std::make_unique<MgmtSysImpl>(ClientStartup{}, wiring(passing));
    EXPECT_TRUE(quil_rtos_is_open());
    EXPECT_TRUE(logged("Boot-up complete"));
    EXPECT_TRUE(logged("TOP-LEVEL INITIALIZATION: PASSED!"));
    destroy();
    EXPECT_EQ(calls, (std::vector<std::string>{"init 1", "init 2", "init 3", "exit 3", "exit 1"}));
    EXPECT_TRUE(logged("Vorna exit"));
    gStepCalls = nullptr;
}

TEST_F(MgmtSysTest, SessionFactoryFailureStopsTheModules) {
    std::vector<std::string> calls;
    gStepCalls = &calls;
    MgmtSysWiring failing{{{"one", initStep<1, 0>, exitStep<1>, "one failed"}},
                          [](const ClientStartup&) -> std::unique_ptr<ISessionControl> {
                              throw std::runtime_error("session failed");
                          }};
    EXPECT_THROW(MgmtSysImpl(ClientStartup{}, std::move(failing)), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<std::string>{"init 1", "exit 1"}));
    EXPECT_FALSE(quil_rtos_is_initialized());
    gStepCalls = nullptr;
}

// A module thread that does not stop when asked: it runs until the test releases it.
struct StubbornModule {
    static inline quil_rtos_thread thread = nullptr;
    static inline std::atomic<bool> running{false};
    static inline std::atomic<bool> released{false};
    static inline std::atomic<bool> finished{false};
    static void body(void*) {
        running = true;
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // ignores the stop request
        finished = true;
    }
    static int32_t start(const ClientStartup&) {
        quil_rtos_thread_attr attr{};
        attr.name = "stubborn";
        attr.priority = 16;
        attr.entry = body;
        return quil_rtos_thread_create(&thread, &attr);
    }
};

TEST_F(MgmtSysTest, ShutDownReportsAModuleThreadThatDidNotStop) {
    StubbornModule::running = false;
    StubbornModule::released = false;
    StubbornModule::finished = false;
    mgmt_ = std::make_unique<MgmtSysImpl>(
        ClientStartup{}, wiring({{"user messages", registerUserMessages, nullptr, "failed"},
                                 {"stubborn", StubbornModule::start, nullptr, "stubborn failed"}}));
    ASSERT_TRUE(eventually([] { return StubbornModule::running.load(); }, std::chrono::seconds(5)));
    quil_rtos_test_set_stop_grace(50);
    int32_t result = QUIL_OK;
    std::atomic<bool> done{false};
    std::thread stopping([&] {
        result = mgmt_->shutDown();
        done = true;
    });
    while (!done) {
        quil_rtos_test_clock_advance(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stopping.join();
    quil_rtos_test_set_stop_grace(0);
    EXPECT_EQ(result, QUIL_ERR_TIMEOUT);
    EXPECT_EQ(mgmt_->shutDown(), QUIL_ERR_TIMEOUT);  // kept for the caller that asks again
    EXPECT_FALSE(StubbornModule::finished.load());
    EXPECT_TRUE(logged("quil_rtos_exit failed: a module thread did not stop"));
    destroy();

    // The layer joins the thread at its next exit once it has ended.
    StubbornModule::released = true;
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    EXPECT_TRUE(StubbornModule::finished.load());
    EXPECT_EQ(quil_rtos_thread_delete(StubbornModule::thread), QUIL_OK);
    StubbornModule::thread = nullptr;
}

TEST_F(MgmtSysTest, SessionRunsToActiveAndTearsDownOnRequest) {
    start();
    activeSession();
    EXPECT_EQ(session_.tag, "SCS1tag");
    EXPECT_EQ(session_.port, 4172);
    EXPECT_EQ(session_.serverName, "desk.example");
    EXPECT_TRUE(logged("CONNECTED (10.1.2.3, 01-02-03-04-05-06)"));
    EXPECT_TRUE(logged("SESSION ACTIVE"));
    EXPECT_TRUE(logged("QUIL_VORNA: SESSION_EVENT=QUIL_MGMT_SYS_SESS_EVENT_OPEN"));

    EXPECT_EQ(mgmt_->teardownSession(), 0);
    EXPECT_TRUE(called("reset 768"));
    EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT));
    EXPECT_TRUE(logged("Session teardown completed."));
    EXPECT_TRUE(logged("Disconnected by user."));

    // The next session starts.
    session_.calls.clear();
    EXPECT_EQ(connect(), 0);
    EXPECT_TRUE(called("open"));
}

// A completed teardown leaves the management system ready for the next connect: the
// application disconnects and connects again at once, to another host or the same.
TEST_F(MgmtSysTest, AConnectRightAfterACompletedTeardownIsTaken) {
    start();
    ASSERT_NO_FATAL_FAILURE(activeSession());
    std::atomic<bool> connectTried{false};
    // The session's RESET is reported before the management thread takes it in; held here,
    // that thread would leave the connect made after the teardown returned a busy answer.
    // Once the teardown waits for the management thread, the hold just runs out.
    session_.onReset = [&] {
        eventually([&] { return connectTried.load(); }, std::chrono::milliseconds(500));
    };
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    EXPECT_EQ(connect(), 0);
    connectTried = true;
    EXPECT_TRUE(inState(SESSION_LAUNCH));
}

// The session reports its own end to the application before the management thread takes it
// in: a connect the application makes from its own thread as soon as it hears of the end is
// taken, not refused as busy, for every report that ends a session.
TEST_F(MgmtSysTest, AConnectRightAfterTheSessionsReportedEndIsTaken) {
    const uint32_t ends[] = {QUIL_MGMT_SYS_SESS_EVENT_LOST, QUIL_MGMT_SYS_SESS_EVENT_CLOSED,
                             QUIL_MGMT_SYS_SESS_EVENT_RESET, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT,
                             QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID};
    start();
    for (uint32_t end : ends) {
        std::promise<void> endReported;
        std::atomic<bool> endSeen{false};
        std::atomic<bool> connectTried{false};
        mgmt_->setSessionEventCallback([&, end](uint32_t mask, uint32_t*) {
            if (mask == end && !endSeen.exchange(true)) endReported.set_value();
        });
        // The host ends the session as it is activated; the management thread is held until
        // the application's connect was answered (or, once that connect waits, a while).
        session_.activateReports = end;
        session_.onActivate = [&] {
            eventually([&] { return connectTried.load(); }, std::chrono::milliseconds(500));
        };
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(inState(SESSION_LAUNCH));
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
        endReported.get_future().wait();
        EXPECT_EQ(connect(), 0) << end;
        connectTried = true;
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(session_.lock);
            return std::count(session_.calls.begin(), session_.calls.end(), "open") == 2;
        })) << end;
        session_.activateReports = 0;  // the management thread is past the activation now
        session_.onActivate = nullptr;
        ASSERT_TRUE(inState(SESSION_LAUNCH)) << end;
        EXPECT_EQ(mgmt_->teardownSession(), 0);  // not open yet: the machine resets it
        ASSERT_TRUE(inState(SESSION_CONNECT_PROMPT)) << end;
        mgmt_->setSessionEventCallback(nullptr);
        std::lock_guard lock(session_.lock);
        session_.calls.clear();
    }
}

TEST_F(MgmtSysTest, TeardownGivesUpAfterEightSecondsOfTheTestClock) {
    quil_rtos_test_clock_install(nullptr);
    start();
    activeSession();
    session_.resetReportsReset = false;
    auto teardown = std::async(std::launch::async, [&] { return mgmt_->teardownSession(); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(kTeardownWaitMs - 1);
    EXPECT_EQ(teardown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    EXPECT_EQ(teardown.get(), QUIL_ERR_TIMEOUT);
    EXPECT_TRUE(logged("Session teardown failed to complete in time."));

    // A late report still completes the teardown.
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_RESET, 768);
    EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT));
}

TEST_F(MgmtSysTest, TeardownWithoutASessionReturnsAtOnce) {
    start();
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    EXPECT_TRUE(logged("Session teardown completed."));
    EXPECT_EQ(mgmt_->state(), SESSION_CONNECT_PROMPT);
    // The request is taken at the prompt without a word: the next session's first line comes
    // after any the request could have caused.
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(logged("SESSION_CONNECT_PROMPT: transition 9 into SESSION_LAUNCH"));
    EXPECT_FALSE(log_.contains_prefix("SESSION_CONNECT_PROMPT: UNRECOGNIZED EVENT"));
}

TEST_F(MgmtSysTest, PortTexts) {
    start();
    EXPECT_EQ(connect("t", "70000"), QUIL_ERR_INVALID_ARG);
    EXPECT_TRUE(logged("Port number exceeds maximum value"));
    EXPECT_TRUE(session_.calls.empty());

    EXPECT_EQ(connect("t", "abc"), 0);
    EXPECT_EQ(session_.preconnectPort, 0u);
    EXPECT_EQ(session_.port, 0);
}

TEST_F(MgmtSysTest, DefaultPortAndTagWhenNoneAreGiven) {
    start();
    EXPECT_EQ(connect(nullptr, nullptr), 0);
    EXPECT_EQ(session_.port, 4172);
    EXPECT_EQ(session_.tag, "tzk9");
    EXPECT_TRUE(logged("Session Tag not provided! Using Magic Tag"));
    EXPECT_TRUE(logged("No Session Port found"));
    // The session keeps the tag for its reconnects, which set it again: the one it connected
    // with, not an empty one.
    EXPECT_TRUE(called("preconnect 10.1.2.3 tzk9"));
}

TEST_F(MgmtSysTest, TooLongTagOrServerNameIsRefused) {
    start();
    const std::string tag(kMaxSessionTagLength + 1, 't');
    EXPECT_EQ(connect(tag.c_str()), QUIL_ERR_INVALID_ARG);
    SessionConnectRequest request;
    const std::string name(kMaxServerNameLength + 1, 'n');
    request.serverName = name.c_str();
    EXPECT_EQ(mgmt_->quil_mgmt_sys_sess_connect(request), QUIL_ERR_INVALID_ARG);
    EXPECT_TRUE(session_.calls.empty());
    EXPECT_EQ(connect(tag.substr(1).c_str()), 0);
}

TEST_F(MgmtSysTest, ConnectWhileASessionIsOpenOrOpeningIsBusyAndChangesNothing) {
    start();
    const std::optional<std::vector<uint8_t>> key = std::vector<uint8_t>(32, 1);
    const std::optional<std::vector<uint8_t>> otherKey = std::vector<uint8_t>(32, 2);
    const std::optional<std::vector<uint8_t>> noKey;
    BrokerKeyChange firstKey{key};
    ASSERT_EQ(connect("first", "4172", &firstKey), 0);
    BrokerKeyChange secondKey{otherKey};
    EXPECT_EQ(connect("second", "4172", &secondKey), QUIL_ERR_BUSY);
    BrokerKeyChange gatewayKey{noKey};
    EXPECT_EQ(mgmt_->preconnectWithGateways("<gateways/>", true, gatewayKey), QUIL_ERR_BUSY);
    EXPECT_EQ(session_.tag, "first");
    EXPECT_EQ(session_.brokerKey, key);  // the opening session's key
    ASSERT_TRUE(called("open"));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
    ASSERT_TRUE(called("activate"));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0);
    ASSERT_TRUE(inState(SESSION_ACTIVE));
    EXPECT_EQ(connect("third", "4172", &secondKey), QUIL_ERR_BUSY);
    EXPECT_EQ(session_.tag, "first");
    EXPECT_EQ(session_.brokerKey, key);  // the active session's key
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    ASSERT_TRUE(inState(SESSION_CONNECT_PROMPT));
    EXPECT_EQ(connect("fourth", "4172", &secondKey), 0);
    EXPECT_EQ(session_.brokerKey, otherKey);
}

TEST_F(MgmtSysTest, ARefusedBrokerKeyStartsNoSessionAndLeavesNoClaim) {
    start();
    session_.brokerKeyResult = QUIL_ERR_INVALID_ARG;
    const std::optional<std::vector<uint8_t>> shortKey = std::vector<uint8_t>(31, 1);
    BrokerKeyChange direct{shortKey};
    EXPECT_EQ(connect("t", "4172", &direct), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(direct.result, QUIL_ERR_INVALID_ARG);
    BrokerKeyChange throughGateways{shortKey};
    EXPECT_EQ(mgmt_->preconnectWithGateways("<gateways/>", true, throughGateways),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(throughGateways.result, QUIL_ERR_INVALID_ARG);
    {
        std::lock_guard lock(session_.lock);
        EXPECT_EQ(session_.calls, (std::vector<std::string>{"key 31", "key 31"}));
    }
    EXPECT_EQ(connect(), 0);
}

TEST_F(MgmtSysTest, AConnectThatThrowsPartWayLeavesNoClaim) {
    start();
    auto throwAt = [this](const char* call) {
        std::lock_guard lock(session_.lock);
        session_.throwAt = call;
    };
    for (const char* call : {"tag", "certificate", "opus", "preconnect"}) {
        throwAt(call);
        SessionConnectRequest request;
        request.address = "10.1.2.3";
        request.sessionTag = "SCS1tag";
        const uint8_t certificate[] = {1, 2, 3};
        request.certificate = certificate;
        request.certificateLength = sizeof certificate;
        EXPECT_THROW(mgmt_->quil_mgmt_sys_sess_connect(request), std::runtime_error) << call;
    }
    const std::optional<std::vector<uint8_t>> noKey;
    for (const char* call : {"no key", "gateways", "locate", "opus"}) {
        throwAt(call);
        BrokerKeyChange brokerKey{noKey};
        EXPECT_THROW(mgmt_->preconnectWithGateways("<gateways/>", true, brokerKey),
                     std::runtime_error)
            << call;
    }
    throwAt("");
    EXPECT_EQ(connect(), 0);
    EXPECT_TRUE(called("open"));
}

TEST_F(MgmtSysTest, GatewayConnectHandsTheListOver) {
    start();
    const std::optional<std::vector<uint8_t>> noKey;
    BrokerKeyChange brokerKey{noKey};
    EXPECT_EQ(mgmt_->preconnectWithGateways("<gateways><gateway/></gateways>", true, brokerKey), 0);
    EXPECT_TRUE(called("no key"));
    EXPECT_TRUE(called("gateways <gateways><gateway/></gateways> keep"));
    EXPECT_TRUE(called("locate"));
    EXPECT_TRUE(called("open"));
}

// Every report that ends a session brings the state machine back to the connect prompt, with
// the end's message, in whichever state it arrives: a later connect starts a session.
TEST_F(MgmtSysTest, SessionEndingReportsInAnyStateReturnToThePrompt) {
    enum Stage {
        kLaunching,
        kActivating,
        kActive,
        kWithOpen,      // in the wake-up of the session's OPEN
        kWithActivate,  // in the wake-up of the session's ACTIVE
    };
    struct Case {
        Stage stage;
        uint32_t report;
        const char* message;
    };
    const char* const kTimeout = "Connect timeout (10.1.2.3, 01-02-03-04-05-06)";
    const char* const kDenied = "Connection denied (10.1.2.3, 01-02-03-04-05-06)";
    const Case cases[] = {
        {kLaunching, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, kTimeout},
        {kLaunching, QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, kDenied},
        {kLaunching, QUIL_MGMT_SYS_SESS_EVENT_LOST, "Session lost!"},
        {kLaunching, QUIL_MGMT_SYS_SESS_EVENT_CLOSED, "Session closed remotely!"},
        {kActivating, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, kTimeout},
        {kActivating, QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, kDenied},
        {kActivating, QUIL_MGMT_SYS_SESS_EVENT_RESET, "Session closed remotely!"},
        {kActive, QUIL_MGMT_SYS_SESS_EVENT_LOST, "Session lost!"},
        {kActive, QUIL_MGMT_SYS_SESS_EVENT_CLOSED, "Session closed remotely!"},
        {kActive, QUIL_MGMT_SYS_SESS_EVENT_RESET, "Session closed remotely!"},
        {kActive, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, kTimeout},
        {kActive, QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, kDenied},
        {kWithOpen, QUIL_MGMT_SYS_SESS_EVENT_OPEN | QUIL_MGMT_SYS_SESS_EVENT_CLOSED,
         "Session closed remotely!"},
        // The open is taken (the session is activated) and its time-out still ends it.
        {kWithOpen, QUIL_MGMT_SYS_SESS_EVENT_OPEN | QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT,
         kTimeout},
        {kWithActivate, QUIL_MGMT_SYS_SESS_EVENT_ACTIVE | QUIL_MGMT_SYS_SESS_EVENT_RESET,
         "Session closed remotely!"},
    };
    start();
    for (const Case& c : cases) {
        log_.clear();
        {
            std::lock_guard lock(session_.lock);
            session_.calls.clear();
        }
        session_.openReports = c.stage == kWithOpen ? c.report : 0;
        session_.activateReports = c.stage == kWithActivate ? c.report : 0;
        switch (c.stage) {
            case kActive:
                activeSession();
                break;
            case kWithOpen:
                ASSERT_EQ(connect(), 0);
                ASSERT_TRUE(called("activate"));  // the state has left the prompt
                break;
            default:
                ASSERT_EQ(connect(), 0);
                ASSERT_TRUE(inState(SESSION_LAUNCH));
                if (c.stage == kLaunching) break;
                FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
                if (c.stage == kActivating) {
                    ASSERT_TRUE(inState(SESSION_ACTIVATION));
                }
                break;
        }
        if (c.stage != kWithOpen && c.stage != kWithActivate)
            FakeSession::report(session_, c.report, 0);
        EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT)) << c.stage << " " << c.report;
        EXPECT_TRUE(logged(c.message)) << c.stage << " " << c.message;
    }
    session_.openReports = 0;
    session_.activateReports = 0;
    EXPECT_EQ(connect(), 0);
}

// The session object can end a session the management system asked it to reset with another
// report: a host close queued ahead of the reset, or a signalling time-out crossing a cancel.
TEST_F(MgmtSysTest, AnyEndOfTheSessionChannelCompletesATeardown) {
    struct Case {
        bool activate;
        uint32_t report;
        const char* line;
    };
    const Case cases[] = {
        {true, QUIL_MGMT_SYS_SESS_EVENT_CLOSED, "TEARDOWN.RESET_SESSION: session channel closed"},
        // An opened session can end with an open failure too (its failed reconnection).
        {true, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT,
         "TEARDOWN.RESET_SESSION: session channel open timed out"},
        {true, QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID,
         "TEARDOWN.RESET_SESSION: session channel open invalid"},
        {false, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT,
         "TEARDOWN.RESET_SESSION: session channel open timed out"},
        {false, QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID,
         "TEARDOWN.RESET_SESSION: session channel open invalid"},
    };
    start();
    session_.resetReportsReset = false;
    for (const Case& c : cases) {
        if (c.activate) {
            activeSession();
        } else {
            ASSERT_EQ(connect(), 0);
            ASSERT_TRUE(inState(SESSION_LAUNCH));
        }
        auto teardown = std::async(std::launch::async, [&] { return mgmt_->teardownSession(); });
        ASSERT_TRUE(called(c.activate ? "reset 768" : "reset 769"));
        ASSERT_TRUE(inState(TEARDOWN));
        FakeSession::report(session_, c.report, 0);
        EXPECT_EQ(teardown.get(), 0) << c.line;
        EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT)) << c.line;
        EXPECT_TRUE(logged(c.line));
        {
            std::lock_guard lock(session_.lock);
            session_.calls.clear();
        }
        EXPECT_EQ(connect(), 0) << c.line;  // the session is free again
        ASSERT_TRUE(called("open"));
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, 0);
        ASSERT_TRUE(inState(SESSION_CONNECT_PROMPT));
    }
}

// A disconnect request that meets the session's own end in one wake-up: the session object
// has already ended and answers no reset, so the teardown must not wait for one.
TEST_F(MgmtSysTest, ADisconnectCrossingTheSessionsEndReturnsToThePrompt) {
    const uint32_t ends[] = {QUIL_MGMT_SYS_SESS_EVENT_CLOSED, QUIL_MGMT_SYS_SESS_EVENT_LOST,
                             QUIL_MGMT_SYS_SESS_EVENT_RESET};
    start();
    session_.resetReportsReset = false;  // a session already back in INIT reports nothing more
    for (uint32_t end : ends) {
        {
            std::lock_guard lock(session_.lock);
            session_.calls.clear();
        }
        session_.activateReports = end;  // the host ends the session as it is activated
        session_.onActivate = [this] { EXPECT_EQ(mgmt_->teardownSession(), 0); };
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(inState(SESSION_LAUNCH));
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
        EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT)) << end;
        EXPECT_TRUE(logged("Disconnected by user.")) << end;
        log_.clear();
    }
    session_.activateReports = 0;
    session_.onActivate = nullptr;
    EXPECT_EQ(connect(), 0);  // the session is free again (as each round's connect found it)
}

TEST_F(MgmtSysTest, SessionEventCallbackGetsTheProcessedBits) {
    start();
    std::mutex seenLock;
    std::vector<uint32_t> seen;
    mgmt_->setSessionEventCallback([&](uint32_t mask, uint32_t*) {
        std::lock_guard lock(seenLock);
        seen.push_back(mask);
    });
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(called("open"));
    FakeSession::report(
        session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN | QUIL_MGMT_SYS_SESS_EVENT_ACTIVE | 0x40000, 0);
    {
        // The events are posted before the callback runs, so the management thread may
        // already have reacted (and caused further reports): look for this report's call.
        std::lock_guard lock(seenLock);
        EXPECT_EQ(std::count(seen.begin(), seen.end(),
                             QUIL_MGMT_SYS_SESS_EVENT_OPEN | QUIL_MGMT_SYS_SESS_EVENT_ACTIVE),
                  1)
            << ::testing::PrintToString(seen);
    }
    EXPECT_TRUE(logged("QUIL_VORNA: SESSION_EVENT=UNKNOWN"));
    EXPECT_TRUE(logged("(mgmt_sys_quil_sess_cback): UNPROCESSED EVENTS: 0x40000!"));
}

TEST_F(MgmtSysTest, RefusedChannelOpenReportsAndFreesTheSession) {
    start();
    std::atomic<uint32_t> seen{0};
    mgmt_->setSessionEventCallback([&](uint32_t mask, uint32_t*) { seen = mask; });
    session_.openResult = QUIL_ERR_NOT_INIT;
    ASSERT_EQ(connect(), 0);
    EXPECT_TRUE(eventually([&] { return seen.load() == QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID; }));
    EXPECT_EQ(mgmt_->state(), SESSION_CONNECT_PROMPT);
    session_.openResult = 0;
    EXPECT_EQ(connect(), 0);
}

// The application connects and disconnects again before the management thread wakes: both
// requests reach it in one wake-up, and the disconnect, the later of the two, still ends the
// session it finds opening.
TEST_F(MgmtSysTest, ADisconnectRightAfterAConnectInOneWakeUpEndsTheSession) {
    start();
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A refused open reports on the management thread: held there, it lets the next connect
    // and the disconnect after it be posted before the thread looks at its events again.
    mgmt_->setSessionEventCallback([&, released](uint32_t mask, uint32_t*) {
        if (mask != QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID) return;
        session_.openResult = 0;
        held.set_value();
        released.wait();
    });
    session_.openResult = QUIL_ERR_NOT_INIT;
    ASSERT_EQ(connect(), 0);
    held.get_future().wait();
    {
        std::lock_guard lock(session_.lock);
        session_.calls.clear();
    }
    EXPECT_EQ(connect(), 0);
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    release.set_value();

    EXPECT_TRUE(called("reset 769"));
    EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT));
    EXPECT_EQ(connect(), 0);  // the session is free again
}

TEST_F(MgmtSysTest, AReportWhileTheSessionObjectStopsAtShutDownStillReachesTheApplication) {
    start();
    std::atomic<uint32_t> seen{0};
    mgmt_->setSessionEventCallback([&](uint32_t mask, uint32_t*) { seen = mask; });
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(called("open"));
    session_.destroyReports = QUIL_MGMT_SYS_SESS_EVENT_RESET;
    destroy();
    EXPECT_EQ(seen.load(), QUIL_MGMT_SYS_SESS_EVENT_RESET);
}

// The shut-down of a system with a session up stops the management thread as it is: the
// session object stops with its own destruction, not through a teardown.
TEST_F(MgmtSysTest, AShutDownWhileTheSessionIsActiveAsksForNoTeardown) {
    start();
    activeSession();
    destroy();
    std::lock_guard lock(session_.lock);
    EXPECT_EQ(std::count_if(session_.calls.begin(), session_.calls.end(),
                            [](const std::string& call) { return call.starts_with("reset"); }),
              0)
        << ::testing::PrintToString(session_.calls);
}

// vorna_client_exit shuts the management system down while a callback on a library thread
// may still call in: what it calls then finds no session object and answers as for none.
TEST_F(MgmtSysTest, CallsAfterShutDownFindNoSessionAndDoNothing) {
    start();
    int32_t stopResult = -1;
    whileWakingWaits([&] { stopResult = mgmt_->shutDown(); });
    ASSERT_EQ(stopResult, QUIL_OK);
    const std::optional<std::vector<uint8_t>> noKey;
    struct Case {
        const char* call;
        std::function<std::string()> run;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"setReconnectingCallback",
         [&] {
             mgmt_->setReconnectingCallback([](uint32_t) {});
             return std::string("done");
         },
         "done"},
        {"setCollaborationInfoCallback",
         [&] {
             mgmt_->setCollaborationInfoCallback([](bool, bool, uint32_t) {});
             return std::string("done");
         },
         "done"},
        {"collaborationShowUi",
         [&] {
             mgmt_->collaborationShowUi(1, 2, 3);
             return std::string("done");
         },
         "done"},
        {"setDirectBypass",
         [&] {
             mgmt_->setDirectBypass(1);
             return std::string("done");
         },
         "done"},
        {"setAsyncTargetDiscovery",
         [&] {
             mgmt_->setAsyncTargetDiscovery(1);
             return std::string("done");
         },
         "done"},
        {"getDirectBypass", [&] { return std::to_string(mgmt_->getDirectBypass()); }, "0"},
        {"getAsyncTargetDiscovery",
         [&] { return std::to_string(mgmt_->getAsyncTargetDiscovery()); }, "0"},
        {"getSessionInfo", [&] { return mgmt_->getSessionInfo(1); }, ""},
        {"cancelReconnection",
         [&] {
             mgmt_->cancelReconnection(1);
             return std::string("done");
         },
         "done"},
        {"requestStandby",
         [&] {
             mgmt_->requestStandby(3);
             return std::string("done");
         },
         "done"},
        {"isTearingDown", [&] { return std::to_string(mgmt_->isTearingDown()); }, "0"},
        {"teardownSession", [&] { return std::to_string(mgmt_->teardownSession()); }, "0"},
        {"quil_mgmt_sys_sess_connect", [&] { return std::to_string(connect()); },
         std::to_string(QUIL_ERR_NOT_INIT)},
        {"preconnectWithGateways",
         [&] {
             BrokerKeyChange brokerKey{noKey};
             return std::to_string(mgmt_->preconnectWithGateways("<gateways/>", true, brokerKey));
         },
         std::to_string(QUIL_ERR_NOT_INIT)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;
}

TEST_F(MgmtSysTest, SessionInfoKindThreeIsEmpty) {
    start();
    EXPECT_EQ(mgmt_->getSessionInfo(3), "");
    EXPECT_EQ(mgmt_->getSessionInfo(1), "info1");
}

TEST_F(MgmtSysTest, HostCertificateIsKeptForTheSessionAndReleasedAtTeardown) {
    start();
    const uint8_t certificate[] = {0x30, 0x82, 0x01};
    SessionConnectRequest request;
    request.address = "10.1.2.3";
    request.sessionTag = "t";
    request.serverName = "desk.example";
    request.certificate = certificate;
    request.certificateLength = sizeof certificate;
    ASSERT_EQ(mgmt_->quil_mgmt_sys_sess_connect(request), 0);
    EXPECT_TRUE(called("certificate 3"));
    EXPECT_EQ(session_.certificate,
              std::vector<uint8_t>(std::begin(certificate), std::end(certificate)));
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    EXPECT_TRUE(called("certificate released"));
    EXPECT_TRUE(session_.certificate.empty());
}

TEST_F(MgmtSysTest, CertificateThatCannotBeCopiedStartsNoSession) {
    start();
    session_.certificateAllocates = false;
    const uint8_t certificate[] = {0x30};
    SessionConnectRequest request;
    request.address = "10.1.2.3";
    request.sessionTag = "t";
    request.certificate = certificate;
    request.certificateLength = 1;
    EXPECT_EQ(mgmt_->quil_mgmt_sys_sess_connect(request), QUIL_ERR_NO_MEMORY);
    EXPECT_TRUE(logged(
        "quil_mgmt_sys_sess_connect: allocating memory for a copy of the VCS certificate failed."));
    {
        std::lock_guard lock(session_.lock);
        for (const auto& call : session_.calls) EXPECT_NE(call.rfind("preconnect", 0), 0u) << call;
    }
    session_.certificateAllocates = true;
    EXPECT_EQ(mgmt_->quil_mgmt_sys_sess_connect(request), 0);  // the refusal left no claim behind
}

TEST_F(MgmtSysTest, NoCertificateStoresNothing) {
    start();
    ASSERT_EQ(connect(), 0);
    std::lock_guard lock(session_.lock);
    for (const auto& call : session_.calls) EXPECT_NE(call.rfind("certificate", 0), 0u) << call;
}

TEST_F(MgmtSysTest, TeardownLogsTheSessionsTrafficSummary) {
    quil_rtos_test_clock_install(nullptr);
    start();
    activeSession();
    // In 1 s: 2,500,000 bytes sent is 20 Mbit/s, 1,250,000 received 10 Mbit/s; 1 of 100
    // expected lost on receive, 5 of 100 sent reported lost by the peer.
    {
        std::lock_guard lock(session_.lock);
        session_.traffic = SessionTraffic{2'500'000, 1'250'000, 95, 99, 1, 5};
    }
    quil_rtos_test_clock_advance(1000);
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    // The teardown returns once the session reports its reset, which can be before the
    // management thread has measured the session's length; it has by the prompt, and only
    // then may logged() move the clock.
    EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT));
    const std::string summary =
        "Session stats: Average TX=20 average RX=10 (Mbps) Loss=1.00%/5.00% (R/T)";
    ASSERT_TRUE(logged(summary));
    // A statistics line of the media transport, at the error level like its others.
    const std::optional<vorna::testing::LogLine> line = log_.find(summary);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->category, "VGMAC");
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
}

TEST_F(MgmtSysTest, PortTextsAtTheLimit) {
    start();
    EXPECT_EQ(connect("t", "65536"), QUIL_ERR_INVALID_ARG);
    EXPECT_TRUE(session_.calls.empty());
    EXPECT_EQ(connect("t", "65535;"), 0) << "the digits are read up to the first other character";
    EXPECT_EQ(session_.port, 65535);
}

TEST_F(MgmtSysTest, ATooLongSecondServerNameIsRefused) {
    start();
    SessionConnectRequest request;
    const std::string name(kMaxServerNameLength + 1, 'n');
    request.serverName = "desk.example";
    request.secondServerName = name.c_str();
    EXPECT_EQ(mgmt_->quil_mgmt_sys_sess_connect(request), QUIL_ERR_INVALID_ARG);
    EXPECT_TRUE(session_.calls.empty());
    const std::string fits = name.substr(1);
    request.secondServerName = fits.c_str();
    EXPECT_EQ(mgmt_->quil_mgmt_sys_sess_connect(request), 0);
}

// A session that opened but is not active yet is reset as one not yet up, and its end is the
// user's disconnect.
TEST_F(MgmtSysTest, ATeardownWhileTheSessionActivatesResetsItAsNotYetActive) {
    start();
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(called("open"));
    ASSERT_TRUE(inState(SESSION_LAUNCH));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
    ASSERT_TRUE(inState(SESSION_ACTIVATION));
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    EXPECT_TRUE(called("reset 769"));
    EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT));
    EXPECT_TRUE(logged("Disconnected by user."));
}

// A session that refuses its activation once open is logged with the refusal's code; it waits
// in activation, and the user's disconnect still ends it.
TEST_F(MgmtSysTest, AnActivationTheSessionRefusesIsLoggedAndADisconnectStillEndsIt) {
    session_.activateResult = QUIL_ERR_NOT_INIT;
    start();
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(inState(SESSION_LAUNCH));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
    ASSERT_TRUE(inState(SESSION_ACTIVATION));
    ASSERT_TRUE(logged("SESSION_LAUNCH: session activation refused"));
    const auto line = log_.find("SESSION_LAUNCH: session activation refused");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
    EXPECT_EQ(line->code, QUIL_ERR_NOT_INIT);
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    EXPECT_TRUE(called("reset 769"));
    EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT));
}

// A disconnect before the session opened ends it without telling the user anything.
TEST_F(MgmtSysTest, ATeardownWhileTheSessionLaunchesLogsNoUserMessage) {
    start();
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(inState(SESSION_LAUNCH));
    EXPECT_EQ(mgmt_->teardownSession(), 0);
    EXPECT_TRUE(called("reset 769"));
    EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT));
    // Logged after the teardown's message would have been.
    ASSERT_TRUE(logged("TEARDOWN.RESET_SESSION: transition 14"));
    EXPECT_FALSE(log_.contains("Disconnected by user."));
    EXPECT_FALSE(log_.contains_prefix("Connect timeout ("));
    EXPECT_FALSE(log_.contains("Session closed remotely!"));
}

// The messages that name the peer are left out while no peer address is known.
TEST_F(MgmtSysTest, MessagesNamingThePeerAreLeftOutWithoutAPeerAddress) {
    session_.peerAddress.clear();
    start();
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(inState(SESSION_LAUNCH));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
    ASSERT_TRUE(inState(SESSION_ACTIVATION));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 0);
    ASSERT_TRUE(inState(SESSION_CONNECT_PROMPT));
    // Logged after the teardown's message would have been.
    ASSERT_EQ(connect("t", "4173"), 0);
    ASSERT_TRUE(logged("Session Port found as '4173'"));
    EXPECT_FALSE(log_.contains_prefix("Connect timeout ("));
    EXPECT_FALSE(log_.contains_prefix("Connecting with host ("));
    EXPECT_FALSE(log_.contains_prefix("CONNECTED ("));
}

// Reports that do not end the session channel leave a teardown waiting for its end.
TEST_F(MgmtSysTest, ATeardownWaitsForTheChannelsEndThroughOtherReports) {
    start();
    session_.resetReportsReset = false;
    activeSession();
    auto teardown = std::async(std::launch::async, [&] { return mgmt_->teardownSession(); });
    ASSERT_TRUE(called("reset 768"));
    ASSERT_TRUE(inState(TEARDOWN));
    const std::string unrecognised =
        "TEARDOWN.RESET_SESSION: UNRECOGNIZED EVENT: 0x400 (MGMT_SESS)!";
    for (size_t seen = 1; seen <= 2; ++seen) {
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED, 0);
        ASSERT_TRUE(vorna::testing::eventually([&] { return log_.count(unrecognised) == seen; }))
            << seen;
    }
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_CLOSED, 0);
    EXPECT_EQ(teardown.get(), 0);
    EXPECT_TRUE(inState(SESSION_CONNECT_PROMPT));
}

// A report the opening states have no use for is logged with the state and its source, and the
// session opens on as before.
TEST_F(MgmtSysTest, AReportTheOpeningStatesDoNotTakeIsLoggedAndChangesNothing) {
    start();
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(inState(SESSION_LAUNCH));
    struct Step {
        MgmtState state;
        const char* line;
        uint32_t next;  // the report that takes the session on
        MgmtState after;
    };
    const Step steps[] = {
        {SESSION_LAUNCH, "SESSION_LAUNCH: UNRECOGNIZED EVENT: 0x400 (MGMT_SESS)!",
         QUIL_MGMT_SYS_SESS_EVENT_OPEN, SESSION_ACTIVATION},
        {SESSION_ACTIVATION, "SESSION_ACTIVATION: UNRECOGNIZED EVENT: 0x400 (MGMT_SESS)!",
         QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, SESSION_ACTIVE},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED, 0);
        ASSERT_TRUE(logged(step.line));
        EXPECT_TRUE(inState(step.state));
        FakeSession::report(session_, step.next, 0);
        ASSERT_TRUE(inState(step.after));
    }
}

// Every state of the management machine has its own name; other numbers have none.
TEST(MgmtStateNames, EveryStateByNumber) {
    const std::pair<int32_t, const char*> names[] = {
        {SESSION_CONNECT_PROMPT, "SESSION_CONNECT_PROMPT"},
        {SESSION_LAUNCH, "SESSION_LAUNCH"},
        {SESSION_ACTIVATION, "SESSION_ACTIVATION"},
        {SESSION_ACTIVE, "SESSION_ACTIVE"},
        {TEARDOWN, "TEARDOWN.RESET_SESSION"},
        {TEARDOWN + 1, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const auto& [state, name] : names) EXPECT_STREQ(mgmtStateName(state), name) << state;
}

}  // namespace
}  // namespace vorna::api
