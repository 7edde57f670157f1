#include <algorithm>
#include <cstdio>
#include <future>
#include <system_error>

#include "core/api/mgmt_sess_impl.h"
#include "core/api/session_test_support.h"
#include "testing/support/thread_limit.h"

namespace {

using namespace session_testing;
using vorna::testing::eventually;

size_t indexOf(const std::vector<mgmt_env_testing::LogLine>& lines, const std::string& message) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].message == message) return i;
    }
    return lines.size();
}

TEST_F(SessionTest, ACallbackWithSeveralBitsPostsOneEventPerBitInTableOrder) {
    fakes_.data.answer = false;
    make();
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(eventually([&] { return fakes_.data.opened(); }));
    fakes_.data.fire(0x9);  // reset and open
    settle();
    auto lines = this->lines();
    size_t reset = indexOf(lines, "(vorna_data_cback): queuing EVENT_VORNA_DATA_RESET");
    size_t open = indexOf(lines, "(vorna_data_cback): queuing EVENT_VORNA_DATA_OPEN");
    ASSERT_LT(reset, lines.size());
    ASSERT_LT(open, lines.size());
    EXPECT_LT(reset, open);
    EXPECT_LT(indexOf(lines, "(vorna_data_cback): event: 0x9"), reset);
}

TEST_F(SessionTest, CallbacksAfterDestructionPostNothingAndOnlyVchanSaysSo) {
    bringUpActive();
    session_.reset();
    fakes_.usb.fire(0x1);
    fakes_.vchan.fire(0x1);
    EXPECT_EQ(fakes_.signalling.terminate(3), 0);
    auto lines = this->lines();
    EXPECT_LT(
        indexOf(lines,
                "(vchan_cback): event: 0x1; but MgmtSess is no longer active. Dropping event."),
        lines.size());
    EXPECT_EQ(indexOf(lines, "(usb_cback): event: 0x1"), lines.size());
}

TEST_F(SessionTest, InvalidCollaborationEventsAreLoggedAndDropped) {
    bringUpActive();
    fakes_.infrastructure.collaboration->fire(3);
    settle();
    EXPECT_TRUE(loggedContaining("Invalid collaboration event(3) used in collaboration callback"));
}

TEST_F(SessionTest, AResetWithoutASessionEndsBackInInit) {
    make();
    // A reset in INIT tears down a session that never started and reports it.
    session_->reset(769);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("desktop.reset") == 0; }));
    settle();
    EXPECT_EQ(session_->state(), SessionState::Init);
    EXPECT_TRUE(loggedContaining("INIT: transition 8 into TEARDOWN"));
}

// A disconnect that crosses the end of a session reaches the session object after that end;
// when the application connects again before the session thread takes the reset, the reset
// belongs to the ended session and leaves the new one alone.
TEST_F(SessionTest, AResetOfAnEndedSessionLeavesTheNextSessionAlone) {
    make();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tzk9"), 0);
    std::promise<void> ended;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_EQ(session_->open([&](uint32_t mask, uint32_t*) {
        if (mask == QUIL_MGMT_SYS_SESS_EVENT_OPEN) session_->activate();
        if (mask != QUIL_MGMT_SYS_SESS_EVENT_CLOSED) return;
        ended.set_value();
        released.wait();  // the session thread is held in the ended session's report
    }),
              0);
    ASSERT_TRUE(waitState(SessionState::Open));
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("traceroute.begin") == 1; }));
    fakes_.signalling.fireWithCause(vorna::session::kSsigClosed, 259);
    ended.get_future().wait();
    session_->reset(768);  // the disconnect meant for the session that just ended
    ASSERT_EQ(open(), 0);  // the next session
    release.set_value();
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0}));
    EXPECT_EQ(session_->state(), SessionState::Open);
    EXPECT_EQ(fakes_.journal.count("ssig.clientOpen"), 2u);
}

TEST_F(SessionTest, TraceRouteRunsPeriodicallyWhenConfigured) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.periodic_traceroute_interval", 0, 5), 0);
    bringUpActive();
    EXPECT_EQ(fakes_.journal.count("traceroute.begin"), 1u);  // the one per activation
    advanceClock(5 * 60000 - 1);
    EXPECT_EQ(fakes_.journal.count("traceroute.begin"), 1u);  // not one moment early
    advanceClock(1);
    EXPECT_EQ(fakes_.journal.count("traceroute.begin"), 2u);
    session_->reset(768);  // stops the task
    ASSERT_TRUE(waitReports(3));
}

// The periodic trace route's thread is made by the activation, a result-code call the
// management thread makes: when the system has no thread to give, the session activates
// without the periodic task, saying why, instead of throwing through that thread's loop.
using TraceRouteDeathTest = SessionTest;

TEST_F(TraceRouteDeathTest, NoThreadForThePeriodicTaskStillActivatesTheSession) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    EXPECT_EXIT(
        {
            start();
            if (quil_mgmt_env_set_uint32_by_name("vorna.periodic_traceroute_interval", 0, 5) != 0)
                _exit(2);
            make();
            if (session_->preconnect("192.0.2.10", 4172, "tzk9") != 0 || open() != 0 ||
                !waitReports(1)) {
                _exit(3);
            }
            if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(4);
            int32_t activated = 0;
            try {
                activated = session_->activate();
            } catch (const std::system_error&) {
                std::fprintf(stderr, "the activation threw\n");
                _exit(0);
            }
            const bool active =
                waitReports(2) && reports()[1].mask == QUIL_MGMT_SYS_SESS_EVENT_ACTIVE;
            std::fprintf(stderr, "activate %d, %s, %s\n", static_cast<int>(activated),
                         active ? "active" : "not active",
                         loggedContaining("periodic trace route") ? "logged" : "not logged");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "activate 0, active, logged\n");
}

// A session the host ends is not reset by the management system: its end alone must stop
// the periodic trace route, or the task goes on tracing the old host between sessions.
TEST_F(SessionTest, TraceRouteTaskStopsWhenTheHostEndsTheSession) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.periodic_traceroute_interval", 0, 5), 0);
    bringUpActive();
    fakes_.signalling.fireWithCause(vorna::session::kSsigClosed, 259);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_CLOSED, 259}));
    ASSERT_TRUE(waitState(SessionState::Init));
    advanceClock(5 * 60000);
    EXPECT_EQ(fakes_.journal.count("traceroute.begin"), 1u);  // only the one per activation
}

// The trace route's outcome is logged: a completed one as information, any other result as an
// error that names it.
TEST_F(SessionTest, TheTraceRoutesOutcomeIsLoggedWithItsResult) {
    make();
    for (const int32_t result : {1, 0, -3}) fakes_.traceRoute.complete(result);
    struct Line {
        const char* message;
        int32_t level;
    };
    const Line wanted[] = {
        {"Trace route completed successfully.", QUIL_EVENT_LEVEL_INFO},
        {"Errors found in trace route.  Result: 0", QUIL_EVENT_LEVEL_ERROR},
        {"Errors found in trace route.  Result: -3", QUIL_EVENT_LEVEL_ERROR},
    };
    const std::vector<mgmt_env_testing::LogLine> logged = lines();
    for (const Line& line : wanted) {
        const auto found = std::find_if(
            logged.begin(), logged.end(),
            [&](const mgmt_env_testing::LogLine& l) { return l.message == line.message; });
        ASSERT_NE(found, logged.end()) << line.message;
        EXPECT_EQ(found->level, line.level) << line.message;
    }
}

TEST_F(SessionTest, PreconnectStoresTheTargetOnlyWhenTheTransportIsReady) {
    make();
    fakes_.journal.script("data.prepConnection", -501);
    EXPECT_EQ(session_->preconnect("not-an-address", 4172, "tag"), -501);
    quil_pri_deinit();  // no PRI context
    EXPECT_EQ(session_->preconnect("192.0.2.1", 4172, "tag"), -502);
    session_->restoreSsigPort();
    EXPECT_TRUE(loggedContaining("Cannot restore ssig port: PRI context is null"));
}

TEST_F(SessionTest, ConnectToSessionTargetFailures) {
    make();
    EXPECT_EQ(session_->connectToSessionTarget(), -500);  // no locator
    session_->setGateways({});
    EXPECT_EQ(session_->connectToSessionTarget(), -500);  // nothing found
    vorna::session::TargetLocatorResult noInfo;
    fakes_.infrastructure.locatorResult = noInfo;
    session_->setGateways({});
    EXPECT_EQ(session_->connectToSessionTarget(), -500);
    vorna::session::TargetLocatorResult noAddress;
    noAddress.hasEndpointInfo = true;
    noAddress.port = "443";
    fakes_.infrastructure.locatorResult = noAddress;
    session_->setGateways({});
    EXPECT_EQ(session_->connectToSessionTarget(), -500);
    EXPECT_EQ(session_->getSessionInfo(0), "direct");
    EXPECT_EQ(session_->getSessionInfo(1), "");
}

TEST_F(SessionTest, AResetDuringASlowTargetLookupReturnsAtOnceAndVoidsTheLookup) {
    make();
    fakes_.infrastructure.locatorResult = gatewayTarget("443");
    session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
    auto& hold = *fakes_.infrastructure.lookupHold;
    hold.hold();
    auto connect =
        std::async(std::launch::async, [&] { return session_->connectToSessionTarget(); });
    ASSERT_TRUE(eventually([&] { return hold.waiting(); }));
    auto resetAndLook = std::async(std::launch::async, [&] {
        session_->reset(768);
        return session_->getSessionInfo(0);
    });
    // Bounded, so a reset stuck behind the lookup fails the test instead of hanging it.
    const bool returned =
        resetAndLook.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(hold.waiting());  // the lookup was still running all along
    hold.release();
    ASSERT_TRUE(returned);
    EXPECT_EQ(resetAndLook.get(), "direct");
    // The reset overtook the lookup: its target is neither kept nor prepared.
    EXPECT_EQ(connect.get(), -500);
    EXPECT_EQ(session_->getSessionInfo(0), "direct");
    EXPECT_EQ(fakes_.journal.count("data.prepConnection"), 0u);
    // The next lookup, with no reset during it, connects.
    EXPECT_EQ(session_->connectToSessionTarget(), 0);
    EXPECT_EQ(session_->getSessionInfo(0), "relay");
}

struct PortCase {
    const char* name;
    const char* text;
    uint16_t ssigPort;  // the signalling port the connect sets (vorna.tcp_port is 4172)
    bool refused;       // logged as not a port, the default used
};

void PrintTo(const PortCase& c, std::ostream* out) {
    *out << c.name;
}

class GatewayPort : public SessionTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(GatewayPort, OnlyADecimalPortNumberIsUsed) {
    const PortCase& c = GetParam();
    make();
    fakes_.infrastructure.locatorResult = gatewayTarget(c.text);
    session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
    ASSERT_EQ(session_->connectToSessionTarget(), 0);
    withPri([&](quil_pri_ctxt& ctxt) {
        EXPECT_EQ(ctxt.ssig_port, c.ssigPort);
        ctxt.ssig_port = 1;
    });
    session_->restoreSsigPort();  // from the port the session stored with the target
    withPri([&](quil_pri_ctxt& ctxt) { EXPECT_EQ(ctxt.ssig_port, c.ssigPort); });
    EXPECT_EQ(loggedContaining("Failed to parse the connection port, using the default port 4172"),
              c.refused);
}

const PortCase kPortCases[] = {
    {"plain", "443", 443, false},
    {"highest", "65535", 65535, false},
    {"low_bits_of_an_out_of_range_port", "4464", 4464, false},
    {"out_of_range", "70000", 4172, true},
    {"far_out_of_range", "4294967297", 4172, true},
    {"not_a_number", "abc", 4172, true},
    {"empty", "", 4172, true},
    {"leading_blank", " 443", 4172, true},
    {"sign", "+443", 4172, true},
    {"negative", "-1", 4172, true},
    {"trailing_text", "443x", 4172, true},
};

INSTANTIATE_TEST_SUITE_P(Session, GatewayPort, ::testing::ValuesIn(kPortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A reset that comes after a session's reported end belongs to no ended session: in INIT it is
// taken up, not dropped as stale.
TEST_F(SessionTest, AResetInInitAfterAnEndedSessionIsTakenUp) {
    bringUpActive();
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    session_->reset(769);
    settle();
    EXPECT_EQ(session_->state(), SessionState::Init);
    EXPECT_TRUE(loggedContaining("INIT: transition 8 into TEARDOWN"));
    EXPECT_FALSE(loggedContaining("INIT: reset of a session that has ended, dropped"));
}

// Managers call back with the context they were opened with; one that is not the current
// session's (none, or another object's) posts nothing.
TEST_F(SessionTest, CallbacksWithAContextOtherThanTheSessionsPostNothing) {
    using Impl = vorna::session::MgmtSess::Impl;
    bringUpActive();
    int other = 0;
    for (void* context : {static_cast<void*>(nullptr), static_cast<void*>(&other)}) {
        Impl::ssigCback(context, vorna::session::kSsigLost, nullptr);
        Impl::vornaDataCback(context, vorna::session::kDataReset, nullptr);
        Impl::usbCback(context, 0x1, nullptr);
        Impl::kmpCback(context, 0x1, nullptr);
        Impl::imgCback(context, 0x1, nullptr);
        Impl::hdaCback(context, 0x1, nullptr);
        Impl::ddcCback(context, 0x1, nullptr);
        Impl::desktopCback(context, 0x4, nullptr);
        Impl::vchanCback(context, 0x1, nullptr);
        EXPECT_EQ(Impl::schanTerminateCback(context, 3), 0);
    }
    settle();
    EXPECT_EQ(session_->state(), SessionState::Open);
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_FALSE(loggedContaining("(usb_cback): event: 0x1"));
}

// What the gateway lookup found answers the session information until a reset drops it.
TEST_F(SessionTest, TheLocatedTargetAnswersTheSessionInformationUntilAReset) {
    make();
    session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
    struct Case {
        uint32_t connectionType;
        const char* kind0;
    };
    for (const Case& c : {Case{1, "relay"}, Case{0, "direct"}, Case{2, "direct"}}) {
        vorna::session::TargetLocatorResult target = gatewayTarget("443");
        target.connectionType = c.connectionType;
        fakes_.infrastructure.locatorResult = target;
        session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
        ASSERT_EQ(session_->connectToSessionTarget(), 0);
        EXPECT_EQ(session_->getSessionInfo(0), c.kind0) << c.connectionType;
        EXPECT_EQ(session_->getSessionInfo(1), "eu-west");
        EXPECT_EQ(session_->getSessionInfo(2), "host.example");
        session_->reset(768);
        EXPECT_EQ(session_->getSessionInfo(0), "direct");
        EXPECT_EQ(session_->getSessionInfo(1), "");
        EXPECT_EQ(session_->getSessionInfo(2), "");
        settle();
    }
}

// A gateway session the host ends is never reset: the next session, connected directly, must
// still not answer with the located target of that one.
TEST_F(SessionTest, ADirectSessionAnswersNoTargetOfAnEarlierGatewaySession) {
    make();
    fakes_.infrastructure.locatorResult = gatewayTarget("443");
    session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
    ASSERT_EQ(session_->connectToSessionTarget(), 0);
    ASSERT_EQ(session_->getSessionInfo(0), "relay");
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tzk9"), 0);
    EXPECT_EQ(session_->getSessionInfo(0), "direct");
    EXPECT_EQ(session_->getSessionInfo(1), "");
    EXPECT_EQ(session_->getSessionInfo(2), "");
}

// A lookup result without endpoint information is refused even when it names an address.
TEST_F(SessionTest, ALocatedTargetWithoutEndpointInformationIsRefused) {
    make();
    vorna::session::TargetLocatorResult target = gatewayTarget("443");
    target.hasEndpointInfo = false;
    fakes_.infrastructure.locatorResult = target;
    session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
    EXPECT_EQ(session_->connectToSessionTarget(), -500);
    EXPECT_EQ(session_->getSessionInfo(0), "direct");
    EXPECT_EQ(fakes_.journal.count("data.prepConnection"), 0u);
    EXPECT_TRUE(loggedContaining("Failed to retrieve session target endpoint information."));
}

// A locator that cannot be made for new gateways is logged, and the session keeps the one it had.
TEST_F(SessionTest, GatewaysWithoutALocatorKeepThePreviousLocator) {
    make();
    fakes_.infrastructure.locatorResult = gatewayTarget("443");
    session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
    fakes_.infrastructure.failLocator = true;
    fakes_.infrastructure.locatorResult.reset();
    session_->setGateways({{"group", false, {{"", "gw2.example", "", "", "", 65536}}}});
    EXPECT_TRUE(loggedContaining("Failed to set session gateways: no locator for these gateways"));
    ASSERT_EQ(session_->connectToSessionTarget(), 0);
    EXPECT_EQ(session_->getSessionInfo(0), "relay");
}

// A gateway that hands over no tag, or a version-1 tag whose values do not decode, is named in
// the log as critical, and the session holds no scramble values it would take as valid.
TEST_F(SessionTest, ALocatedTargetsMissingOrUnreadableTagIsLoggedAsCritical) {
    make();
    struct Case {
        std::string tag;
        const char* line;
        int32_t code;
    };
    const Case cases[] = {
        {"", "No Session Tag found", 0},
        {"SCS1" + std::string(100, '*'),
         "quil_mgmt_sys_sess_connect: quil_pri_client_set_tag() failed", QUIL_ERR_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        withPri([](quil_pri_ctxt& ctxt) { ctxt.scramble_values_valid = 1; });
        vorna::session::TargetLocatorResult target = gatewayTarget("443");
        target.sessionTag = c.tag;
        fakes_.infrastructure.locatorResult = target;
        session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
        (void)session_->connectToSessionTarget();
        withPri([&](quil_pri_ctxt& ctxt) {
            EXPECT_EQ(std::string(ctxt.received_tag), c.tag);
            EXPECT_FALSE(ctxt.scramble_values_valid);
        });
        session_->reset(768);
        settle();
    }
    const std::vector<mgmt_env_testing::LogLine> logged = lines();
    for (const Case& c : cases) {
        const auto line =
            std::find_if(logged.begin(), logged.end(),
                         [&](const mgmt_env_testing::LogLine& l) { return l.message == c.line; });
        ASSERT_NE(line, logged.end()) << c.line;
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_CRITICAL) << c.line;
        EXPECT_EQ(line->code, c.code) << c.line;
    }
}

// The located target's session tag is set cut to 127 characters.
TEST_F(SessionTest, TheLocatedTargetsTagIsCutTo127Characters) {
    make();
    vorna::session::TargetLocatorResult target = gatewayTarget("443");
    target.sessionTag = std::string(200, 't');
    fakes_.infrastructure.locatorResult = target;
    session_->setGateways({{"group", false, {{"", "gw1.example", "", "", "", 65536}}}});
    ASSERT_EQ(session_->connectToSessionTarget(), 0);
    withPri([](quil_pri_ctxt& ctxt) {
        EXPECT_EQ(std::string(ctxt.received_tag), std::string(127, 't'));
    });
}

// A failed step whose own teardown fails at once as well: the session still ends, with the
// cause of the first failure, every manager still open reset there and then.
TEST_F(SessionTest, AFailedStepWhoseTeardownFailsTooStillEndsTheSessionWithItsCause) {
    make();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(1));
    ASSERT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0}));
    settle();
    fakes_.journal.clear();
    fakes_.journal.script("data.activate", -503);
    fakes_.journal.script("vchan.reset", -500);
    ASSERT_EQ(session_->activate(), 0);
    ASSERT_TRUE(waitReports(2));
    EXPECT_EQ(reports()[1], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 1027}));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    EXPECT_TRUE(
        loggedContaining("Session management event loop failed: Failed to reset management vchan"));
    for (const char* reset : {"data.reset 1027", "usb.reset", "kmp.reset", "img.reset", "hda.reset",
                              "ddc.reset", "desktop.reset", "ssig.reset 1027"}) {
        EXPECT_EQ(fakes_.journal.count(reset), 1u) << reset;
    }

    fakes_.journal.script("data.activate", 0);
    fakes_.journal.script("vchan.reset", 0);
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        reports_.clear();
    }
    bringUpActive();
}

// The log names an event by its own name; the numbers between and past the named ones have
// none.
TEST(SessionEventNames, NamedEventsAndTheNumbersWithoutOne) {
    using namespace vorna::session;
    struct Named {
        uint32_t id;
        const char* name;
    };
    const Named named[] = {{EVENT_CLIENT_OPEN, "EVENT_CLIENT_OPEN"},
                           {EVENT_VORNA_DATA_RESET, "EVENT_VORNA_DATA_RESET"},
                           {EVENT_USB_OPEN, "EVENT_USB_OPEN"},
                           {EVENT_COLLABORATION_RESET, "EVENT_COLLABORATION_RESET"},
                           {EVENT_VCHAN_OPEN, "EVENT_VCHAN_OPEN"},
                           {EVENT_GATEWAY_WAIT_DONE, "EVENT_GATEWAY_WAIT_DONE"}};
    for (const Named& event : named) {
        EXPECT_STREQ(sessionEventName(event.id), event.name) << event.id;
    }
    for (const uint32_t unnamed : {16u, 20u, 47u, 53u, 69u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(sessionEventName(unnamed), "EVENT_UNKNOWN") << unnamed;
    }
}

}  // namespace
