#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "core/api/mgmt_sess_impl.h"
#include "core/api/session_test_support.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/blocked_threads.h"

namespace {

using namespace session_testing;
using vorna::session::kDataLost;
using vorna::session::kSsigClosed;
using vorna::session::kSsigOpenInvalid;
using vorna::session::kSsigOpenTimeout;
using vorna::testing::eventually;
using vorna::testing::FakeLookupHold;

constexpr int64_t kNsPerSecond = 1000000000;

class ResumeTest : public SessionTest {
protected:
    void TearDown() override {
        attemptHold_.release();
        vorna::session::sessionTestSetAttemptHook(nullptr, nullptr);
        SessionTest::TearDown();
    }

    // From now on every reconnect attempt passes attemptHold_ as it readies the record for
    // its new connection, on the session's thread.
    void holdAttempts() {
        vorna::session::sessionTestSetAttemptHook(
            [](void* hold) { static_cast<FakeLookupHold*>(hold)->pass(); }, &attemptHold_);
    }

    // Loses the data channel and disconnects from the application's thread while the first
    // attempt, decided on in reconnecting mode, is held just before it readies the record:
    // the session ends with the user's reset, reported to the application once.
    void disconnectWhileTheFirstAttemptIsHeld() {
        holdAttempts();
        loseData(0);
        ASSERT_TRUE(waitReconnect());
        runClock(4000, [] { return false; });     // up to the tick before the first attempt
        ASSERT_EQ(reconnectStates().size(), 1u);  // entering reconnecting mode only
        attemptHold_.hold();
        settle();
        quil_rtos_test_clock_advance(1000);
        ASSERT_TRUE(eventually([&] { return attemptHold_.waiting(); }));
        session_->reset(768);
        attemptHold_.release();
        expectTheUsersResetReportedOnce();
    }

    void expectTheUsersResetReportedOnce() {
        runClock(10000, [&] { return reports().size() >= 3; });
        ASSERT_TRUE(waitReports(3));
        EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
        ASSERT_TRUE(waitState(SessionState::Init));
        settle();
        EXPECT_EQ(reports().size(), 3u);
        EXPECT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
    }

    // The data channel is lost; the peer stopped answering `agoSeconds` before now.
    void loseData(int64_t agoSeconds) { fakes_.data.fireLostAgo(agoSeconds * kNsPerSecond); }

    // Loses the data channel and disconnects from the application's callback for the first
    // attempt's RECONNECTING, on the session's thread: the session ends with the user's reset,
    // reported to the application.
    void disconnectFromTheFirstAttemptsCallback() {
        // The callback stays with the session after this returns: it owns its count.
        auto reconnecting = std::make_shared<std::atomic<int>>(0);
        session_->setReconnectingCallback([this, reconnecting](uint32_t state) {
            if (state != QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING) return;
            if (++*reconnecting == 2) session_->reset(768);  // the first attempt
        });
        loseData(0);
        ASSERT_TRUE(waitReconnect());
        runClock(10000, [&] { return reports().size() >= 3; });
        ASSERT_TRUE(waitReports(3));
        EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
        ASSERT_TRUE(waitState(SessionState::Init));
    }

    // Moves the test clock in 1-second steps (the session's reconnect tick), each once the
    // session is idle, until `done` holds or `limitMs` have passed; returns the milliseconds
    // advanced.
    uint64_t runClock(uint64_t limitMs, const std::function<bool()>& done) {
        uint64_t advanced = 0;
        settle();
        while (!done() && advanced < limitMs) {
            advanceClock(1000);
            advanced += 1000;
        }
        return advanced;
    }

    bool waitReconnect() { return waitState(SessionState::Reconnect); }

    FakeLookupHold attemptHold_{std::chrono::seconds(60), "A reconnect attempt"};

    void holdAnAttemptInMediaActivation(const std::shared_ptr<FakeLookupHold>& congested);

    // The data channel is lost, and the resume attempt (and every later one) waits in
    // OPEN_MEDIA for imaging, which does not answer.
    void holdAResumeAttemptInOpenMedia() {
        loseData(0);
        ASSERT_TRUE(waitReconnect());
        settle();
        fakes_.imaging.answer = false;
        runClock(10000, [&] { return session_->state() == SessionState::OpenMedia; });
        ASSERT_EQ(session_->state(), SessionState::OpenMedia);
    }
};

TEST_F(ResumeTest, AttemptsComeFiveSecondsApartUntilTheWindowRunsOut) {
    offerResume(80);  // 20 s beyond the 60 s session time-out: resume is supported
    bringUpActive();
    fakes_.signalling.openAnswer = kSsigOpenTimeout;  // every attempt fails quickly
    const uint64_t lossHandledMs = quil_rtos_clock_get_ms();
    loseData(60);  // 20 s of the 80 s window are left
    ASSERT_TRUE(waitReconnect());
    runClock(40000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_LOST, 1266}));
    ASSERT_TRUE(waitState(SessionState::Init));

    auto opens = fakes_.signalling.openTimesMs();
    ASSERT_GE(opens.size(), 2u);  // the session's own open and at least one attempt
    EXPECT_GE(opens[1] - lossHandledMs, 5000u);
    for (size_t i = 2; i < opens.size(); ++i) {
        EXPECT_EQ(opens[i] - opens[i - 1],
                  5000u);  // the 5-second spacing, checked on each 1 s tick
    }
    EXPECT_LE(opens.back() - lossHandledMs, 20000u);
    auto states = reconnectStates();
    EXPECT_EQ(std::count(states.begin(), states.end(), QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING),
              static_cast<long>(opens.size()));  // entering, then every attempt
    EXPECT_EQ(std::count(states.begin(), states.end(), QUIL_MGMT_SESS_RECONNECT_STATE_CONNECTED),
              0);
    uint32_t failed = 0;
    EXPECT_EQ(quil_mgmt_stat_get_uint32(QUIL_MGMT_STAT_RESUMES_FAILED, &failed), 0);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(quil_rtos_test_clock_timed_waiters(), 0u);  // both timers stopped
}

TEST_F(ResumeTest, ASuccessfulResumeReportsActiveAndConnectedAgain) {
    offerResume(120);
    bringUpActive();
    loseData(30);
    ASSERT_TRUE(waitReconnect());
    runClock(60000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    ASSERT_TRUE(eventually([&] { return reconnectStates().size() == 3; }));
    EXPECT_EQ(reconnectStates(), (std::vector<uint32_t>{3, 3, 1}));
    EXPECT_EQ(fakes_.journal.count("desktop.profileApply"), 1u);
    EXPECT_TRUE(fakes_.data.lastPrepReconnecting);
    EXPECT_EQ(fakes_.data.lastPrepResumeData[0], 1);
    EXPECT_EQ(fakes_.data.lastPrepResumeData[31], 32);
    withPri([](quil_pri_ctxt& ctxt) {
        EXPECT_STREQ(ctxt.received_tag, "tzk9");  // the stored tag, set again
        EXPECT_EQ(ctxt.session_flags, 1);         // as a brokered connection
    });
    uint32_t successful = 0;
    EXPECT_EQ(quil_mgmt_stat_get_uint32(QUIL_MGMT_STAT_RESUMES_SUCCESSFUL, &successful), 0);
    EXPECT_EQ(successful, 1u);
    ASSERT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
    EXPECT_TRUE(loggedContaining("Start resume timer - timeout = 90000 ms"));
}

TEST_F(ResumeTest, TheUserCancellingEndsTheSessionLostWithTheUserCause) {
    offerResume(120);
    bringUpActive();
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    session_->cancelReconnection(QUIL_MGMT_SESS_RECONNECT_CANCEL_USER);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_LOST, 1265}));
    EXPECT_EQ(reconnectStates(), (std::vector<uint32_t>{3}));
    ASSERT_TRUE(waitState(SessionState::Init));
    // Not reconnecting any more: a further cancel only logs.
    session_->cancelReconnection(QUIL_MGMT_SESS_RECONNECT_CANCEL_USER);
    EXPECT_TRUE(
        loggedContaining("Attempted to cancel reconnection when not reconnecting. Ignoring."));
}

TEST_F(ResumeTest, TheHostRejectingTheResumeEndsTheSessionWithTheRejectCause) {
    offerResume(120);
    bringUpActive();
    fakes_.signalling.openAnswer = kSsigOpenInvalid;
    fakes_.signalling.openAnswerCause = 1033;
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    runClock(60000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_LOST, 515}));
}

TEST_F(ResumeTest, AManualDisconnectEndsReconnectingWithReset) {
    offerResume(120);
    bringUpActive();
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
    ASSERT_TRUE(waitState(SessionState::Init));
    ASSERT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
}

// The application disconnects from its callback for an attempt's RECONNECTING, on the
// session's thread: the attempt is not made, and the session ends with the user's reset,
// reported to the application.
TEST_F(ResumeTest, ADisconnectFromTheCallbackOfAnAttemptEndsTheSessionWithReset) {
    offerResume(120);
    bringUpActive();
    const size_t opens = fakes_.signalling.openTimesMs().size();
    disconnectFromTheFirstAttemptsCallback();
    EXPECT_EQ(fakes_.signalling.openTimesMs().size(), opens);  // no attempt was made
    EXPECT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
}

// The application disconnects from its own thread just as the session's thread makes an
// attempt it decided on while still reconnecting: the attempt goes on, and the session still
// ends with the user's reset, reported to the application.
TEST_F(ResumeTest, ADisconnectFromAnotherThreadAsAnAttemptStartsEndsTheSessionWithReset) {
    offerResume(120);
    bringUpActive();
    disconnectWhileTheFirstAttemptIsHeld();
}

// The same for the immediate reconnect of a switch-user close.
TEST_F(ResumeTest, ADisconnectFromAnotherThreadAsASwitchUserReconnectStartsEndsTheSession) {
    bringUpActive();
    holdAttempts();
    attemptHold_.hold();
    fakes_.signalling.fireWithCause(kSsigClosed, 1537);
    ASSERT_TRUE(eventually([&] { return attemptHold_.waiting(); }));
    session_->reset(768);
    attemptHold_.release();
    expectTheUsersResetReportedOnce();
}

// The user disconnects while the channels of a reconnecting session are being reset: the
// disconnect ends reconnecting mode on the caller's thread, and the teardown under way ends
// the session as the user asked, not with the loss or the failed attempt it began with.
TEST_F(ResumeTest, AManualDisconnectDuringAReconnectingTeardownEndsTheSessionWithReset) {
    struct Case {
        const char* name;
        bool duringAnAttempt;  // else during the teardown of the loss itself
    };
    const Case cases[] = {{"teardown of the loss", false}, {"teardown of a failed attempt", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_.reset();
        reports_.clear();
        fakes_.journal.clear();
        fakes_.imaging.answer = true;
        offerResume(120);
        bringUpActive();
        size_t imagingResets = 0;
        if (c.duringAnAttempt) {
            ASSERT_NO_FATAL_FAILURE(holdAResumeAttemptInOpenMedia());
            imagingResets = fakes_.journal.count("img.reset");
            fakes_.signalling.fire(vorna::session::kSsigLost);  // the attempt fails
        } else {
            fakes_.imaging.answer = false;
            loseData(0);
        }
        // The teardown waits for the imaging manager's reset.
        ASSERT_TRUE(
            eventually([&] { return fakes_.journal.count("img.reset") == imagingResets + 1; }));
        settle();
        ASSERT_TRUE(session_->isTearingDown());
        session_->reset(768);
        settle();
        fakes_.imaging.fire(fakes_.imaging.bits().reset);
        ASSERT_TRUE(waitState(SessionState::Init));
        ASSERT_TRUE(waitReports(3));
        EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
        EXPECT_EQ(reports().size(), 3u);
    }
}

// The user disconnects while an event that starts reconnecting mode is still queued ahead of
// the disconnect: the session ends as the user asked instead of reconnecting.
TEST_F(ResumeTest, AManualDisconnectQueuedBehindAReconnectStartEndsTheSession) {
    struct Case {
        const char* name;
        std::function<void()> startReconnecting;
    };
    const Case cases[] = {
        {"data loss", [this] { loseData(0); }},
        {"switch user", [this] { fakes_.signalling.fireWithCause(kSsigClosed, 1537); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_.reset();
        reports_.clear();
        fakes_.journal.clear();
        offerResume(120);
        bringUpActive();
        // Both are queued while the session thread reports the congestion.
        session_->setReconnectingCallback([this, start = c.startReconnecting](uint32_t state) {
            if (state != QUIL_MGMT_SESS_RECONNECT_STATE_CONGESTED) return;
            start();
            session_->reset(768);
        });
        fakes_.data.fire(vorna::session::kDataPingDropout);
        ASSERT_TRUE(waitReports(3));
        EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
        ASSERT_TRUE(waitState(SessionState::Init));
        advanceClock(10000);  // no attempt follows
        EXPECT_EQ(fakes_.journal.count("ssig.clientOpen"), 1u);
        EXPECT_EQ(reports().size(), 3u);
        EXPECT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
    }
}

// The secure channel reports the user's disconnect of a reconnecting session just as the
// session object is destroyed: the termination, already past its check that the session is
// current, stops the reconnect timers while the destruction goes on, and finds them whole.
TEST_F(ResumeTest, ATerminationCrossingTheDestructionOfAReconnectingSessionIsSafe) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.periodic_traceroute_interval", 0, 1), 0);
    offerResume(120);
    bringUpActive();
    // The periodic trace route is due and held in the service: the termination's reset,
    // which stops that task before the reconnect timers, waits for it.
    FakeLookupHold& traceRoute = fakes_.traceRoute.beginHold;
    traceRoute.hold();
    quil_rtos_test_clock_advance(60000);
    ASSERT_TRUE(eventually([&] { return traceRoute.waiting(); }));
    loseData(0);
    ASSERT_TRUE(waitReconnect());

    std::atomic<pid_t> terminating{0};
    std::thread termination([&] {
        terminating = gettid();
        EXPECT_EQ(fakes_.signalling.terminate(9), 0);  // the user's disconnect
    });
    EXPECT_TRUE(eventually([&] {
        return terminating != 0 && fakes_.signalling.terminating() &&
               vorna::testing::threadWaitsIn(terminating, SYS_futex);
    }));
    std::atomic<pid_t> destroying{0};
    std::thread destruction([&] {
        destroying = gettid();
        session_.reset();
    });
    // The session thread has ended, and the destruction waits for the trace route too.
    EXPECT_TRUE(eventually([&] {
        return !vorna::testing::aThreadIsNamed("Vorna-MgmtSess") && destroying != 0 &&
               vorna::testing::threadWaitsIn(destroying, SYS_futex);
    }));
    traceRoute.release();
    termination.join();
    destruction.join();
    EXPECT_EQ(fakes_.journal.count("ssig.exit"), 1u);
}

TEST_F(ResumeTest, SwitchUserReconnectsAtOnceWithoutReportingReconnecting) {
    bringUpActive();
    fakes_.signalling.fireWithCause(kSsigClosed, 1537);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    ASSERT_TRUE(eventually([&] { return !reconnectStates().empty(); }));
    EXPECT_EQ(reconnectStates(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(fakes_.signalling.openTimesMs().size(), 2u);
    // A later loss of the resumed session is not taken for another switch-user close.
    fakes_.signalling.fire(vorna::session::kSsigLost);
    ASSERT_TRUE(waitReports(4));
    EXPECT_EQ(reports()[3], (Report{QUIL_MGMT_SYS_SESS_EVENT_LOST, 0}));
}

TEST_F(ResumeTest, AFailedSwitchUserReconnectEndsTheSession) {
    bringUpActive();
    fakes_.signalling.openAnswer = kSsigOpenTimeout;  // the immediate reconnect fails
    fakes_.signalling.fireWithCause(kSsigClosed, 1537);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 1537}));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    EXPECT_EQ(fakes_.signalling.openTimesMs().size(), 2u);  // the session's and one reconnect
    EXPECT_TRUE(reconnectStates().empty());
    EXPECT_EQ(reports().size(), 3u);
}

// The immediate reconnect after a switch-user close fails in ways that bring a cause of their
// own: it is the one reconnect such a close gets, so the session ends reporting that failure,
// not a resume window it never had.
TEST_F(ResumeTest, AFailedSwitchUserReconnectEndsTheSessionWithItsOwnFailure) {
    struct Case {
        const char* name;
        uint32_t negotiatedSeconds;  // 0: the host offered no resume
    };
    const Case cases[] = {{"without resume", 0}, {"with resume offered", 120}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_.reset();
        reports_.clear();
        fakes_.journal.clear();
        fakes_.signalling.openAnswer = vorna::session::kSsigOpen;
        if (c.negotiatedSeconds != 0) offerResume(c.negotiatedSeconds);
        bringUpActive();
        const size_t opens = fakes_.signalling.openTimesMs().size();
        fakes_.signalling.openAnswer = kSsigOpenInvalid;  // the immediate reconnect is refused
        fakes_.signalling.openAnswerCause = 1036;         // not a resume rejection
        fakes_.signalling.fireWithCause(kSsigClosed, 1537);
        runClock(60000, [&] { return reports().size() >= 3; });
        ASSERT_TRUE(waitReports(3));
        EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, 1036}));
        ASSERT_TRUE(waitState(SessionState::Init));
        advanceClock(10000);  // no further attempt follows
        EXPECT_EQ(fakes_.signalling.openTimesMs().size(), opens + 1);
        EXPECT_TRUE(reconnectStates().empty());
        EXPECT_EQ(reports().size(), 3u);
        EXPECT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
    }
}

// The host closes a resume attempt to switch the user, after an earlier switch-user reconnect
// of the same session succeeded: the resume window still bounds the attempts, so the session
// reconnects at once instead of ending.
TEST_F(ResumeTest, ASwitchUserCloseOfAResumeAttemptReconnectsAtOnce) {
    offerResume(120);
    bringUpActive();
    fakes_.signalling.fireWithCause(kSsigClosed, 1537);
    ASSERT_TRUE(waitReports(3));
    ASSERT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    settle();
    ASSERT_NO_FATAL_FAILURE(holdAResumeAttemptInOpenMedia());
    fakes_.imaging.answer = true;
    fakes_.signalling.fireWithCause(kSsigClosed, 1537);
    ASSERT_TRUE(waitReports(4));
    EXPECT_EQ(reports()[3], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(fakes_.signalling.openTimesMs().size(), 4u);  // the session, 2 reconnects, 1 more
}

// Within a resume, the host closing attempt after attempt to switch the user does not end the
// session while the window lasts.
TEST_F(ResumeTest, SwitchUserClosesOfSeveralResumeAttemptsKeepTheSessionReconnecting) {
    offerResume(120);
    bringUpActive();
    ASSERT_NO_FATAL_FAILURE(holdAResumeAttemptInOpenMedia());
    const uint32_t imagingReset = fakes_.imaging.bits().reset;
    const size_t resets = fakes_.journal.count("img.reset");
    const size_t opens = fakes_.journal.count("img.open");
    for (size_t closes = 1; closes <= 2; ++closes) {
        SCOPED_TRACE(closes);
        fakes_.signalling.fireWithCause(kSsigClosed, 1537);
        ASSERT_TRUE(
            eventually([&] { return fakes_.journal.count("img.reset") == resets + closes; }));
        fakes_.imaging.fire(imagingReset);
        // The next attempt starts at once and waits in OPEN_MEDIA again.
        ASSERT_TRUE(eventually([&] { return fakes_.journal.count("img.open") == opens + closes; }));
        settle();
        ASSERT_EQ(session_->state(), SessionState::OpenMedia);
    }
    fakes_.imaging.answer = true;
    fakes_.imaging.fire(fakes_.imaging.bits().open);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
}

// The immediate reconnect after a switch-user close of a resume attempt finds the host
// refusing: the attempts after it come on the resume's tick, not one right after the other.
TEST_F(ResumeTest, AttemptsAfterAFailedSwitchUserReconnectWithinAResumeWaitForTheTick) {
    offerResume(120);
    bringUpActive();
    ASSERT_NO_FATAL_FAILURE(holdAResumeAttemptInOpenMedia());
    fakes_.imaging.answer = true;
    fakes_.signalling.openAnswer = kSsigOpenTimeout;  // every open fails at once
    const size_t opens = fakes_.signalling.openTimesMs().size();
    fakes_.signalling.fireWithCause(kSsigClosed, 1537);
    ASSERT_TRUE(eventually([&] { return fakes_.signalling.openTimesMs().size() > opens; }));
    settle();
    EXPECT_EQ(session_->state(), SessionState::Reconnect);
    ASSERT_EQ(fakes_.signalling.openTimesMs().size(), opens + 1);  // the immediate one only
    fakes_.signalling.openAnswer = vorna::session::kSsigOpen;
    runClock(10000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    const auto times = fakes_.signalling.openTimesMs();
    ASSERT_EQ(times.size(), opens + 2);
    EXPECT_GE(times[opens + 1] - times[opens], 5000u);
}

struct NoResumeCase {
    const char* name;
    uint32_t negotiatedSeconds;
    bool withTime;
    int64_t agoSeconds;
};

void PrintTo(const NoResumeCase& c, std::ostream* out) {
    *out << c.name;
}

class NoResume : public ResumeTest, public ::testing::WithParamInterface<NoResumeCase> {};

TEST_P(NoResume, DataLossEndsTheSessionLostAtOnce) {
    const NoResumeCase& c = GetParam();
    offerResume(c.negotiatedSeconds);
    bringUpActive();
    if (c.withTime) {
        loseData(c.agoSeconds);
    } else {
        fakes_.data.fireLost(std::nullopt);
    }
    ASSERT_TRUE(waitReports(3)) << c.name;
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_LOST, 0})) << c.name;
    EXPECT_TRUE(reconnectStates().empty()) << c.name;
}

const NoResumeCase kNoResumeCases[] = {
    {"window_equal_to_session_timeout", 60, true, 0},
    {"loss_without_time", 120, false, 0},
    {"window_already_spent", 120, true, 120},
};

INSTANTIATE_TEST_SUITE_P(Session, NoResume, ::testing::ValuesIn(kNoResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class GatewayResumeTest : public ResumeTest {
protected:
    // `port`: the target's port text, which is not a usable port; the default port is used.
    void bringUpThroughGateway(const char* port = "abc") {
        make();
        fakes_.infrastructure.locatorResult = gatewayTarget(port);
        session_->setDirectBypass(1);
        session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
        EXPECT_TRUE(fakes_.infrastructure.lastLocatorParams.directBypass);
        ASSERT_EQ(session_->connectToSessionTarget(), 0);
        EXPECT_EQ(session_->getSessionInfo(0), "relay");
        EXPECT_EQ(session_->getSessionInfo(1), "eu-west");
        EXPECT_EQ(session_->getSessionInfo(2), "host.example");
        EXPECT_EQ(session_->getSessionInfo(3), "");
        withPri([](quil_pri_ctxt& ctxt) {
            EXPECT_EQ(ctxt.ssig_port, 4172);
            EXPECT_STREQ(ctxt.server_name, "198.51.100.7");
            EXPECT_STREQ(ctxt.peer_address, "198.51.100.7");
            EXPECT_STREQ(ctxt.received_tag, "tag-from-gateway");
            EXPECT_EQ(ctxt.session_flags, 0);  // a direct connection
        });
        ASSERT_EQ(open(), 0);
        ASSERT_TRUE(waitReports(1));
        ASSERT_EQ(session_->activate(), 0);
        ASSERT_TRUE(waitReports(2));
    }
};

TEST_F(GatewayResumeTest, EachAttemptWaitsTenSecondsAndLocatesTheTargetAgain) {
    offerResume(120);
    bringUpThroughGateway();
    const uint64_t lossHandledMs = quil_rtos_clock_get_ms();
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    runClock(60000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(fakes_.journal.count("locator.run"), 2u);
    auto opens = fakes_.signalling.openTimesMs();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1] - lossHandledMs, 15000u);  // the first attempt after 5 s, then the 10 s wait
}

// A target without a port of its own (none given, or port 0) is reached on the default port,
// and so is every reconnect to it: the switch-user reconnect goes to the stored target.
TEST_F(GatewayResumeTest, ASwitchUserReconnectReachesATargetWithoutAPortOnTheDefaultPort) {
    for (const char* port : {"abc", "0"}) {
        SCOPED_TRACE(port);
        session_.reset();
        reports_.clear();
        fakes_.journal.clear();
        bringUpThroughGateway(port);
        settle();
        fakes_.signalling.fireWithCause(kSsigClosed, 1537);
        ASSERT_TRUE(waitReports(3));
        EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
        EXPECT_EQ(fakes_.journal.count("ssig.clientOpen"), 2u);
        EXPECT_EQ(fakes_.journal.count("locator.run"), 1u);  // the stored target is reused
        withPri([](quil_pri_ctxt& ctxt) {
            EXPECT_EQ(ctxt.ssig_port, 4172);
            EXPECT_STREQ(ctxt.peer_address, "198.51.100.7");
        });
    }
}

TEST_F(GatewayResumeTest, ADisconnectDuringTheGatewayWaitCompletesWithoutWaiting) {
    offerResume(120);
    bringUpThroughGateway();
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    // Up to the attempt, which starts the 10-second wait.
    runClock(60000, [&] { return reconnectStates().size() >= 2; });
    ASSERT_EQ(reconnectStates().size(), 2u);
    ASSERT_EQ(fakes_.journal.count("locator.run"), 1u);  // still waiting
    const uint64_t before = quil_rtos_clock_get_ms();
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
    EXPECT_EQ(quil_rtos_clock_get_ms(), before);  // no time had to pass
    EXPECT_EQ(fakes_.journal.count("locator.run"), 1u);
    ASSERT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
}

// As for a direct session: a disconnect from the callback of an attempt starts no gateway
// wait, and the application hears the session end.
TEST_F(GatewayResumeTest, ADisconnectFromTheCallbackOfAnAttemptEndsTheSessionWithReset) {
    offerResume(120);
    bringUpThroughGateway();
    disconnectFromTheFirstAttemptsCallback();
    EXPECT_EQ(fakes_.journal.count("locator.run"), 1u);  // the session's own lookup only
    EXPECT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
}

// As for a direct session: the attempt starts its gateway wait, which the user's reset ends.
TEST_F(GatewayResumeTest, ADisconnectFromAnotherThreadAsAnAttemptStartsEndsTheSessionWithReset) {
    offerResume(120);
    bringUpThroughGateway();
    disconnectWhileTheFirstAttemptIsHeld();
    EXPECT_EQ(fakes_.journal.count("locator.run"), 1u);  // the session's own lookup only
}

TEST_F(GatewayResumeTest, ADisconnectDuringTheTargetLookupOpensNoSignalling) {
    offerResume(120);
    bringUpThroughGateway();
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    // Up to the attempt, which starts the 10-second wait; the lookup after it is held.
    runClock(60000, [&] { return reconnectStates().size() >= 2; });
    fakes_.infrastructure.lookupHold->hold();
    settle();
    quil_rtos_test_clock_advance(10000);
    ASSERT_TRUE(eventually([&] { return fakes_.infrastructure.lookupHold->waiting(); }));
    session_->reset(768);
    fakes_.infrastructure.lookupHold->release();
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
    ASSERT_TRUE(waitState(SessionState::Init));
    EXPECT_EQ(fakes_.signalling.openTimesMs().size(), 1u);  // the session's own open only
    EXPECT_TRUE(loggedContaining("Gateway failover overtaken by a reset"));
}

// Gateways that find no target by the end of an attempt's wait: the failure is logged, and the
// attempt goes on to the target the session had, which resumes it.
TEST_F(GatewayResumeTest, AFailoverThatFindsNoTargetIsLoggedAndTheAttemptUsesTheStoredTarget) {
    offerResume(120);
    bringUpThroughGateway();
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    fakes_.infrastructure.locatorResult.reset();
    session_->setGateways({{"group", false, {{"", "gw2.example", "", "", "", 65536}}}});
    runClock(60000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(fakes_.journal.count("locator.run"), 2u);
    EXPECT_EQ(fakes_.signalling.openTimesMs().size(), 2u);
    EXPECT_TRUE(loggedContaining("Reconnection failed when doing session gateway failover"));
    withPri([](quil_pri_ctxt& ctxt) { EXPECT_STREQ(ctxt.peer_address, "198.51.100.7"); });
}

TEST_F(GatewayResumeTest, ADirectSessionAfterAGatewaySessionResumesToItsOwnTarget) {
    offerResume(120);
    bringUpThroughGateway();
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    ASSERT_TRUE(waitState(SessionState::Init));
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        reports_.clear();
        reconnectStates_.clear();
    }

    bringUpActive();
    const uint64_t lossHandledMs = quil_rtos_clock_get_ms();
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    runClock(60000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(fakes_.journal.count("locator.run"), 1u);  // the gateway session's only
    auto opens = fakes_.signalling.openTimesMs();
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[2] - lossHandledMs, 5000u);  // no gateway wait
    withPri([](quil_pri_ctxt& ctxt) {
        EXPECT_STREQ(ctxt.peer_address, "192.0.2.10");
        EXPECT_STREQ(ctxt.received_tag, "tzk9");
    });
}

// Loss times come stamped on the managers' clock; the session must measure the resume window
// on that same clock, to the millisecond (the test clock stands still meanwhile).
struct LossClockCase {
    const char* name;
    int64_t agoMs;
    const char* timerLine;
};

void PrintTo(const LossClockCase& c, std::ostream* out) {
    *out << c.name;
}

class LossClock : public ResumeTest, public ::testing::WithParamInterface<LossClockCase> {};

TEST_P(LossClock, TheResumeTimerGetsWhatIsLeftOfTheWindow) {
    const LossClockCase& c = GetParam();
    offerResume(120);
    bringUpActive();
    fakes_.data.fireLostAgo(c.agoMs * 1000000);
    ASSERT_TRUE(waitReconnect()) << c.name;
    session_->reset(768);
    ASSERT_TRUE(waitState(SessionState::Init));
    EXPECT_TRUE(loggedContaining(c.timerLine)) << c.name;
}

const LossClockCase kLossClockCases[] = {
    {"just_now", 0, "Start resume timer - timeout = 120000 ms"},
    {"thirty_seconds_ago", 30000, "Start resume timer - timeout = 90000 ms"},
    {"a_while_ago", 45500, "Start resume timer - timeout = 74500 ms"},
    {"one_millisecond_left", 119999, "Start resume timer - timeout = 1 ms"},
};

INSTANTIATE_TEST_SUITE_P(Session, LossClock, ::testing::ValuesIn(kLossClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A handling step that fails during an attempt ends the session with the failure's cause: it
// also ends reconnecting mode, so no further attempt is made.
TEST_F(ResumeTest, AnAttemptWhoseSignallingRefusesToOpenEndsTheSession) {
    offerResume(120);
    bringUpActive();
    fakes_.journal.script("ssig.clientOpen", -501);
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    runClock(10000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 1088}));
    ASSERT_TRUE(waitState(SessionState::Init));
    runClock(10000, [] { return false; });
    EXPECT_EQ(fakes_.journal.count("ssig.clientOpen"), 2u);  // the session's and one attempt's
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_TRUE(eventually([] { return quil_rtos_test_clock_timed_waiters() == 0; }));
}

// A session that offered resume data hands it to the next connection of its own attempts only:
// once it has ended, the next session's connection starts without it.
TEST_F(ResumeTest, TheResumeDataOfAnEndedSessionIsNotHandedToTheNextSession) {
    offerResume(120);
    bringUpActive();
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tzk9"), 0);
    const uint8_t zeros[32] = {};
    EXPECT_EQ(std::memcmp(fakes_.data.lastPrepResumeData, zeros, sizeof zeros), 0);
}
// A cancel that comes while an attempt's teardown runs lets that teardown end the session: the
// managers still resetting are not asked to reset again.
TEST_F(ResumeTest, ACancelDuringAnAttemptsTeardownEndsTheSessionWithoutASecondTeardown) {
    offerResume(120);
    bringUpActive();
    ASSERT_NO_FATAL_FAILURE(holdAResumeAttemptInOpenMedia());
    fakes_.journal.clear();
    fakes_.signalling.fire(vorna::session::kSsigLost);  // imaging does not answer its reset
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("img.reset") == 1; }));
    settle();
    ASSERT_EQ(session_->state(), SessionState::Teardown);
    session_->cancelReconnection(QUIL_MGMT_SESS_RECONNECT_CANCEL_USER);
    settle();
    fakes_.imaging.fire(fakes_.imaging.bits().reset);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_LOST, 1265}));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    EXPECT_EQ(fakes_.journal.count("img.reset"), 1u);
    EXPECT_EQ(fakes_.journal.count("usb.reset"), 1u);
}

// A resume whose attempt waits in OPEN for the virtual channels' ACTIVE, 5 s before its window
// ends (the resume timer's wait has 4 s left); the reconnecting callback of a ping dropout is
// then held until `congested` is released.
void ResumeTest::holdAnAttemptInMediaActivation(const std::shared_ptr<FakeLookupHold>& congested) {
    offerResume(120);
    bringUpActive();
    // The callback stays with the session: it owns its hold.
    session_->setReconnectingCallback([this, congested](uint32_t state) {
        if (state == QUIL_MGMT_SESS_RECONNECT_STATE_CONGESTED) congested->pass();
        std::lock_guard<std::mutex> lock(reportLock_);
        reconnectStates_.push_back(state);
    });
    loseData(110);  // 10 s of the window are left: the attempt 5 s on times the last 5 s
    ASSERT_TRUE(waitReconnect());
    settle();
    fakes_.vchan.answer = false;  // the attempt's virtual channels answer only when told
    runClock(10000, [&] { return session_->state() == SessionState::OpenMedia; });
    ASSERT_EQ(session_->state(), SessionState::OpenMedia);
    fakes_.vchan.fire(fakes_.vchan.bits().open);
    settle();
    ASSERT_EQ(session_->state(), SessionState::Open);
    advanceClock(1000);
    congested->hold();
    fakes_.data.fire(vorna::session::kDataPingDropout);
    ASSERT_TRUE(eventually([&] { return congested->waiting(); }));
}

// A resume timer that runs out as the resume it times completes queues its cancel behind the
// events that complete that resume. A data loss right after them starts a resume of its own,
// with a window of its own, which that cancel must not end.
TEST_F(ResumeTest, AResumeTimeOutCrossingTheEndOfItsResumeDoesNotCancelTheNextResume) {
    auto congested = std::make_shared<FakeLookupHold>(std::chrono::seconds(60), "A dropout");
    ASSERT_NO_FATAL_FAILURE(holdAnAttemptInMediaActivation(congested));
    fakes_.vchan.fire(fakes_.vchan.bits().active);  // completes the resume once handled
    loseData(0);                                    // and the data channel is lost again
    quil_rtos_test_clock_advance(4000);             // the first resume's window runs out
    // Its timer has posted the cancel once it waits a whole period again.
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(5000, 10000));
    fakes_.vchan.answer = true;
    congested->release();
    settle();

    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(session_->state(), SessionState::Reconnect);
    EXPECT_EQ(reports().size(), 3u) << "the second resume was cancelled by the first's time-out";
    runClock(10000, [&] { return reports().size() >= 4; });
    ASSERT_TRUE(waitReports(4));
    EXPECT_EQ(reports()[3], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_TRUE(loggedContaining("Cancelling reconnection - reason: Resume timeout has expired"));
    EXPECT_TRUE(loggedContaining("Start resume timer - timeout = 116000 ms"));
}

// A data loss of an attempt starts the resume's window afresh but not a resume of its own: the
// application's cancel, asked before the loss was handled, still ends the resume.
TEST_F(ResumeTest, TheUsersCancelEndsAResumeWhoseAttemptLosesTheDataChannelAgain) {
    auto congested = std::make_shared<FakeLookupHold>(std::chrono::seconds(60), "A dropout");
    ASSERT_NO_FATAL_FAILURE(holdAnAttemptInMediaActivation(congested));
    loseData(0);
    session_->cancelReconnection(QUIL_MGMT_SESS_RECONNECT_CANCEL_USER);
    fakes_.vchan.answer = true;
    congested->release();
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_LOST, 1265}));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    EXPECT_EQ(reports().size(), 3u);
}

// Only the user's disconnect ends reconnecting mode: a reset with another cause (here the
// secure channel's termination) ends the attempt under way, and the resume goes on.
TEST_F(ResumeTest, AResetWithAnotherCauseThanTheUsersKeepsTheSessionReconnecting) {
    offerResume(120);
    bringUpActive();
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    settle();
    EXPECT_EQ(fakes_.signalling.terminate(3), 0);
    settle();
    EXPECT_EQ(session_->state(), SessionState::Reconnect);
    EXPECT_EQ(reports().size(), 2u);
    runClock(10000, [&] { return reports().size() >= 3; });
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
}

// The application may open a session while the last one is reconnecting.
TEST_F(ResumeTest, AnOpenIsTakenInReconnect) {
    offerResume(120);
    bringUpActive();
    EXPECT_EQ(open(), -503);  // OPEN
    loseData(0);
    ASSERT_TRUE(waitReconnect());
    settle();
    EXPECT_EQ(open(), 0);
}

// What one session negotiated about resume is not carried into the next: a host whose offer
// does not go beyond the session time-out gets no resume, whatever the last host offered.
TEST_F(ResumeTest, ResumeSupportIsNotCarriedIntoTheNextSession) {
    offerResume(120);
    bringUpActive();
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        reports_.clear();
    }
    offerResume(60);
    bringUpActive();
    loseData(0);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_LOST, 0}));
    ASSERT_TRUE(waitState(SessionState::Init));
}

}  // namespace
