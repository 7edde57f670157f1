#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>

#include "core/api/disconnect_cause.h"
#include "core/api/mgmt_sess_impl.h"
#include "core/api/session_test_support.h"
#include "testing/support/thread_limit.h"

namespace {

using namespace session_testing;
using vorna::testing::eventually;
using vorna::testing::FakeLookupHold;

// The order the session stops its managers in.
const std::vector<std::string> kManagerStopOrder = {
    "vchan.exit",          "traceroute.exit", "hda.exit", "img.deinit", "desktop.exit", "kmp.exit",
    "usb.sessionShutdown", "ddc.exit",        "hdc.exit", "uhdc.exit",  "ufcc.exit",    "fcc.exit",
    "data.exit",           "ssig.exit",       "sock.exit"};

std::vector<std::string> only(const std::vector<std::string>& calls,
                              const std::vector<std::string>& wanted) {
    std::vector<std::string> kept;
    for (const auto& call : calls) {
        if (std::find(wanted.begin(), wanted.end(), call) != wanted.end()) kept.push_back(call);
    }
    return kept;
}

TEST_F(SessionTest, ConstructionStartsAndDestructionStopsTheManagersInTheirOrders) {
    make();
    auto started = fakes_.journal.calls();
    const std::vector<std::string> initOrder = {"sock.init",
                                                "ssig.init",
                                                "data.init",
                                                "fcc.init",
                                                "ufcc.init",
                                                "hdc.init",
                                                "collaboration.create",
                                                "uhdc.init",
                                                "ddc.init",
                                                "usb.sessionInit",
                                                "kmp.init",
                                                "desktop.init",
                                                "img.init",
                                                "hda.init",
                                                "traceroute.init",
                                                "vchan.init"};
    EXPECT_EQ(only(started, initOrder), initOrder);
    EXPECT_EQ(fakes_.vchan.pluginFolder, "/plugins");
    EXPECT_EQ(fakes_.audio.startup.mode, 1u);
    EXPECT_EQ(fakes_.audio.startup.maxOutputDevices, 2u);
    EXPECT_EQ(fakes_.audio.startup.maxInputDevices, 3u);
    EXPECT_EQ(
        fakes_.journal.callsStartingWith("data.register"),
        (std::vector<std::string>{"data.registerRtt 2", "data.registerPacketLoss 3",
                                  "data.registerPacketLoss 4", "data.registerBytesReceived 0"}));

    fakes_.journal.clear();
    fakes_.infrastructure.collaboration.reset();  // the session holds the last reference
    session_.reset();
    const std::vector<std::string> exitOrder = {"vchan.exit",
                                                "traceroute.exit",
                                                "hda.exit",
                                                "img.deinit",
                                                "desktop.exit",
                                                "kmp.exit",
                                                "usb.sessionShutdown",
                                                "ddc.exit",
                                                "collaboration.destroy",
                                                "hdc.exit",
                                                "uhdc.exit",
                                                "ufcc.exit",
                                                "fcc.exit",
                                                "data.exit",
                                                "ssig.exit",
                                                "sock.exit"};
    EXPECT_EQ(only(fakes_.journal.calls(), exitOrder), exitOrder);
}

TEST_F(SessionTest, AManagerThatFailsToStartFailsConstructionAndStopsThoseStarted) {
    fakes_.journal.script("usb.sessionInit", -500);
    try {
        make();
        FAIL() << "construction succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to initialize USB: -500");
    }
    auto calls = fakes_.journal.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "kmp.init"), 0);
    EXPECT_EQ(only(calls, {"ddc.exit", "uhdc.exit", "ssig.exit", "sock.exit", "kmp.exit"}),
              (std::vector<std::string>{"ddc.exit", "uhdc.exit", "ssig.exit", "sock.exit"}));
}

// Whichever manager fails to start, construction fails with its text and exactly the managers
// started before it are stopped, in the stop order. (The collaboration manager is released
// with the last reference, which the fakes keep.)
TEST_F(SessionTest, EachManagerThatFailsToStartStopsJustThoseStartedBeforeIt) {
    struct Module {
        const char* init;
        std::vector<std::string> exits;
        const char* failure;  // the construction's text when init returns -500; null: not looked at
    };
    const Module modules[] = {
        {"sock.init", {"sock.exit"}, "Unable to initialize socket: -500"},
        {"ssig.init", {"ssig.exit"}, "Unable to initialize SSIG: -500"},
        {"data.init", {"data.exit"}, "Unable to initialize Vorna Data: -500"},
        {"fcc.init", {"fcc.exit"}, "Unable to initialize FCC: -500"},
        {"ufcc.init", {"ufcc.exit"}, "Unable to initialize UFCC: -500"},
        {"hdc.init", {"hdc.exit"}, "Unable to initialize HDC: -500"},
        {"uhdc.init", {"uhdc.exit"}, "Unable to initialize UHDC: -500"},
        {"ddc.init", {"ddc.exit"}, nullptr},
        {"usb.sessionInit", {"usb.sessionShutdown"}, "Unable to initialize USB: -500"},
        {"kmp.init", {"kmp.exit"}, "Unable to initialize KMP: -500"},
        {"img.init", {"img.deinit", "desktop.exit"}, nullptr},
        {"hda.init", {"hda.exit"}, "Unable to initialize HDA: -500"},
        {"traceroute.init", {"traceroute.exit"}, "Unable to initialize trace route: -500"},
        {"vchan.init", {"vchan.exit"}, "Unable to initialize vchan: -500"},
        {"ssig.registerTermination", {}, "Unable to register with SChan: -500"},
    };
    for (size_t failing = 0; failing < std::size(modules); ++failing) {
        const Module& module = modules[failing];
        if (module.failure == nullptr) continue;
        fakes_.journal.clear();
        fakes_.journal.script(module.init, -500);
        try {
            make();
            ADD_FAILURE() << module.init << ": construction succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), module.failure);
        }
        fakes_.journal.script(module.init, 0);
        std::vector<std::string> started;
        for (size_t i = 0; i < failing; ++i)
            started.insert(started.end(), modules[i].exits.begin(), modules[i].exits.end());
        EXPECT_EQ(only(fakes_.journal.calls(), kManagerStopOrder), only(kManagerStopOrder, started))
            << module.init;
    }
    make();
    EXPECT_NE(session_, nullptr);
}

// The session's own thread is the last thing construction makes: when the system has no
// thread to give, construction fails like a manager that fails to start, and every manager
// started is stopped again (their callbacks name the object that is gone).
using SessionDeathTest = SessionTest;

TEST_F(SessionDeathTest, NoThreadForTheSessionFailsConstructionAndStopsEveryManager) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    EXPECT_EXIT(
        {
            if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(2);
            try {
                make();
                std::fprintf(stderr, "constructed\n");
            } catch (const std::system_error&) {
                std::fprintf(stderr, "construction failed\n");
            }
            const bool stopped =
                only(fakes_.journal.calls(), kManagerStopOrder) == kManagerStopOrder;
            std::fprintf(stderr, "%s\n", stopped ? "all stopped" : "left started");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "construction failed\nall stopped\n");
}

TEST_F(SessionTest,
       DirectSessionRunsEveryTransitionToActiveAndTearsDownVchanFirstAndSignallingLast) {
    bringUpActive();
    EXPECT_EQ(session_->state(), SessionState::Open);
    auto calls = fakes_.journal.calls();
    const std::vector<std::string> openOrder = {"data.prepConnection 192.0.2.10",
                                                "ssig.clientOpen",
                                                "data.open",
                                                "usb.open",
                                                "kmp.open",
                                                "img.open",
                                                "hda.open",
                                                "ddc.open",
                                                "desktop.open",
                                                "collaboration.open",
                                                "vchan.open",
                                                "data.activate",
                                                "usb.activate",
                                                "kmp.activate",
                                                "img.activate",
                                                "hda.activate",
                                                "ddc.activate",
                                                "desktop.activate",
                                                "collaboration.activate",
                                                "vchan.activate",
                                                "data.notifyPeer",
                                                "traceroute.begin"};
    EXPECT_EQ(only(calls, openOrder), openOrder);
    EXPECT_EQ(fakes_.journal.count("usb.setHoipController empty"), 1u);  // no HoIP negotiated

    fakes_.journal.clear();
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
    EXPECT_EQ(session_->state(), SessionState::Init);
    auto teardown = fakes_.journal.calls();
    const std::vector<std::string> resetOrder = {
        "vchan.reset",         "data.reset 768", "usb.clearHoipController",
        "usb.reset",           "kmp.reset",      "img.reset",
        "hda.reset",           "ddc.reset",      "desktop.reset",
        "collaboration.reset", "ssig.reset 768"};
    EXPECT_EQ(only(teardown, resetOrder), resetOrder);
    // Signalling waits for the data channel's reset.
    EXPECT_LT(std::find(teardown.begin(), teardown.end(), "data.reset 768"),
              std::find(teardown.begin(), teardown.end(), "ssig.reset 768"));
}

TEST_F(SessionTest, SessionWithOnlyImagingAndKeyboardBecomesOpenWhenBothReportOpen) {
    negotiate({false, true, true, false, false, false, false});
    fakes_.kmp.answer = false;
    fakes_.imaging.answer = false;
    make();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(eventually([&] { return fakes_.imaging.opened(); }));
    ASSERT_TRUE(waitState(SessionState::OpenMedia));
    fakes_.kmp.fire(0x2);
    settle();
    EXPECT_TRUE(reports().empty());
    fakes_.imaging.fire(0x2);
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0}));
    EXPECT_EQ(fakes_.journal.count("usb.open"), 0u);
    EXPECT_EQ(fakes_.journal.count("desktop.open"), 1u);
}

TEST_F(SessionTest, OpenWhileASessionRunsIsRefusedAndKeepsTheCallback) {
    bringUpActive();
    EXPECT_EQ(
        session_->open([](uint32_t, uint32_t*) { FAIL() << "the second callback was called"; }),
        -503);
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
}

TEST_F(SessionTest, ActivateTwiceInInactivePostsTwiceButAfterwardsIsRefused) {
    fakes_.data.answer = false;  // hold the data channel in activation
    make();
    // The OPEN report holds the session thread, so both activations meet OPEN.INACTIVE.
    std::promise<void> opened;
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_EQ(session_->open([&, released](uint32_t mask, uint32_t*) {
        if (mask != QUIL_MGMT_SYS_SESS_EVENT_OPEN) return;
        opened.set_value();
        released.wait();
    }),
              0);
    ASSERT_TRUE(eventually([&] { return fakes_.data.opened(); }));
    fakes_.data.fire(vorna::session::kDataOpen);
    ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(session_->activate(), 0);
    EXPECT_EQ(session_->activate(), 0);
    release.set_value();
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("data.activate") == 1; }));
    settle();
    EXPECT_EQ(fakes_.journal.count("data.activate"),
              1u);  // the second one finds the sub-state moved on
    EXPECT_EQ(session_->activate(), -503);
}

TEST_F(SessionTest, NotifyPeerFailureHoldsMediaActivationUntilTheNextEvent) {
    fakes_.journal.script("data.notifyPeer", -500);
    make();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(1));
    ASSERT_EQ(session_->activate(), 0);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("data.notifyPeer") == 1; }));
    settle();
    EXPECT_EQ(reports().size(), 1u);
    fakes_.journal.script("data.notifyPeer", 0);
    fakes_.usb.fire(0x8);  // any event repeats the check
    ASSERT_TRUE(waitReports(2));
    EXPECT_EQ(reports()[1], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(fakes_.journal.count("data.notifyPeer"), 2u);
}

// How each teardown path ends: the public event and the disconnect cause reported.
struct TeardownCase {
    const char* name;
    SessionState stopAt;  // where the session is held when the event comes
    std::function<void(vorna::testing::FakeSessionManagers&, MgmtSess&)> trigger;
    uint32_t event;
    uint32_t cause;
};

void PrintTo(const TeardownCase& c, std::ostream* out) {
    *out << c.name;
}

class TeardownPaths : public SessionTest, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(TeardownPaths, ReportTheirEventAndCause) {
    const TeardownCase& c = GetParam();
    make();
    if (c.stopAt == SessionState::SignalingChannel) fakes_.signalling.answer = false;
    if (c.stopAt == SessionState::OpenVorna) fakes_.data.answer = false;
    if (c.stopAt == SessionState::OpenMedia) fakes_.usb.answer = false;
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    size_t before = 0;
    if (c.stopAt == SessionState::Open) {
        ASSERT_TRUE(waitReports(1));
        ASSERT_EQ(session_->activate(), 0);
        ASSERT_TRUE(waitReports(2));
        before = 2;
    } else {
        ASSERT_TRUE(waitState(c.stopAt));
        settle();
    }
    // Managers answer their resets from here on.
    fakes_.signalling.answer = fakes_.data.answer = fakes_.usb.answer = true;
    c.trigger(fakes_, *session_);
    ASSERT_TRUE(waitReports(before + 1)) << c.name;
    EXPECT_EQ(reports()[before], (Report{c.event, c.cause})) << c.name;
    ASSERT_TRUE(waitState(SessionState::Init));
    // Every cause a teardown reports has a debug text of its own.
    EXPECT_STRNE(vorna_disconnect_cause_get_debug_str(c.cause), "unknown") << c.name;
}

using vorna::session::kDataClosed;
using vorna::session::kDataLost;
using vorna::session::kDataOpenTimeout;
using vorna::session::kDataReset;
using vorna::session::kSsigClosed;
using vorna::session::kSsigLost;
using vorna::session::kSsigOpenInvalid;
using vorna::session::kSsigOpenTimeout;

const TeardownCase kTeardownCases[] = {
    {"signalling_open_time_out_16", SessionState::SignalingChannel,
     [](auto& f, auto&) { f.signalling.fire(kSsigOpenTimeout); },
     QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 0},
    {"signalling_open_invalid_16", SessionState::SignalingChannel,
     [](auto& f, auto&) { f.signalling.fireWithCause(kSsigOpenInvalid, 1036); },
     QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID, 1036},
    {"reset_in_signalling_20", SessionState::SignalingChannel, [](auto&, auto& s) { s.reset(769); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 769},
    {"data_open_time_out_49", SessionState::OpenVorna,
     [](auto& f, auto&) { f.data.fire(kDataOpenTimeout); }, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT,
     0},
    {"signalling_closed_in_OPEN_VORNA_11", SessionState::OpenVorna,
     [](auto& f, auto&) { f.signalling.fireWithCause(kSsigClosed, 1024); },
     QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 0},
    {"signalling_lost_in_OPEN_VORNA_12", SessionState::OpenVorna,
     [](auto& f, auto&) { f.signalling.fire(kSsigLost); }, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT,
     0},
    {"data_lost_in_OPEN_VORNA_51", SessionState::OpenVorna,
     [](auto& f, auto&) { f.data.fireLost(std::nullopt); }, QUIL_MGMT_SYS_SESS_EVENT_LOST, 0},
    {"reset_in_OPEN_VORNA_9", SessionState::OpenVorna, [](auto&, auto& s) { s.reset(768); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 768},
    {"reset_in_OPEN_MEDIA_21", SessionState::OpenMedia, [](auto&, auto& s) { s.reset(769); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 769},
    {"signalling_closed_in_OPEN_MEDIA_15", SessionState::OpenMedia,
     [](auto& f, auto&) { f.signalling.fireWithCause(kSsigClosed, 1024); },
     QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 1024},
    {"signalling_lost_in_OPEN_MEDIA_14", SessionState::OpenMedia,
     [](auto& f, auto&) { f.signalling.fire(kSsigLost); }, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT,
     0},
    {"data_lost_in_OPEN_MEDIA_50", SessionState::OpenMedia,
     [](auto& f, auto&) { f.data.fireLost(std::nullopt); }, QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT,
     0},
    {"USB_open_time_out_13", SessionState::OpenMedia, [](auto& f, auto&) { f.usb.fire(0x4); },
     QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 0},
    {"reset_in_OPEN_22", SessionState::Open, [](auto&, auto& s) { s.reset(768); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 768},
    {"signalling_closed_in_OPEN_18", SessionState::Open,
     [](auto& f, auto&) { f.signalling.fireWithCause(kSsigClosed, 259); },
     QUIL_MGMT_SYS_SESS_EVENT_CLOSED, 259},
    {"data_closed_in_OPEN_18", SessionState::Open, [](auto& f, auto&) { f.data.fireClosed(512); },
     QUIL_MGMT_SYS_SESS_EVENT_CLOSED, 512},
    {"signalling_lost_in_OPEN_17", SessionState::Open,
     [](auto& f, auto&) { f.signalling.fire(kSsigLost); }, QUIL_MGMT_SYS_SESS_EVENT_LOST, 0},
    {"data_reset_in_OPEN_51", SessionState::Open, [](auto& f, auto&) { f.data.fire(kDataReset); },
     QUIL_MGMT_SYS_SESS_EVENT_LOST, 0},
    {"data_lost_in_OPEN_without_resume_51", SessionState::Open,
     [](auto& f, auto&) { f.data.fireLost(1); }, QUIL_MGMT_SYS_SESS_EVENT_LOST, 0},
    {"secure_channel_kind_3", SessionState::Open, [](auto& f, auto&) { f.signalling.terminate(3); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 1280},
    {"secure_channel_kind_4", SessionState::Open, [](auto& f, auto&) { f.signalling.terminate(4); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 1281},
    {"secure_channel_kind_5", SessionState::Open, [](auto& f, auto&) { f.signalling.terminate(5); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 1282},
    {"secure_channel_kind_6", SessionState::Open, [](auto& f, auto&) { f.signalling.terminate(6); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 1283},
    {"secure_channel_kind_9", SessionState::Open, [](auto& f, auto&) { f.signalling.terminate(9); },
     QUIL_MGMT_SYS_SESS_EVENT_RESET, 768},
    {"secure_channel_other_kind", SessionState::Open,
     [](auto& f, auto&) { f.signalling.terminate(1); }, QUIL_MGMT_SYS_SESS_EVENT_RESET, 1027},
};

INSTANTIATE_TEST_SUITE_P(Session, TeardownPaths, ::testing::ValuesIn(kTeardownCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, DataOpenFailuresEndTheSessionWithTheirCauses) {
    // A refusal other than a time-out or no common cipher ends the session as a time-out, and
    // is logged as an error with its code.
    for (auto [result, cause] :
         {std::pair{-509, 1026u}, std::pair{-514, 1029u}, std::pair{-501, 1026u}}) {
        if (!session_) make();
        fakes_.journal.script("data.open", result);
        const size_t before = reports().size();
        ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
        ASSERT_EQ(open(), 0);
        ASSERT_TRUE(waitReports(before + 1));
        EXPECT_EQ(reports()[before], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, cause}));
        ASSERT_TRUE(waitState(SessionState::Init));
    }
    std::vector<int32_t> logged;
    for (const auto& line : lines()) {
        if (line.message == "MgmtSess::Impl::open_vorna_data: quil_mgmt_vorna_data_open failed") {
            EXPECT_EQ(line.level, QUIL_EVENT_LEVEL_ERROR);
            logged.push_back(line.code);
        }
    }
    EXPECT_EQ(logged, std::vector<int32_t>{-501});
}

// A media manager that refuses to open ends the session as one whose open timed out, instead
// of leaving it waiting in OPEN_MEDIA; the refused manager, never opened, is not reset.
TEST_F(SessionTest, AMediaManagerThatRefusesToOpenEndsTheSessionAsAnOpenTimeOut) {
    for (const char* manager : {"usb", "kmp", "hda", "vchan"}) {
        if (!session_) make();
        const std::string open = std::string(manager) + ".open";
        fakes_.journal.clear();
        fakes_.journal.script(open, -500);
        const size_t before = reports().size();
        ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
        ASSERT_EQ(this->open(), 0);
        ASSERT_TRUE(waitReports(before + 1)) << manager;
        EXPECT_EQ(reports()[before], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 0})) << manager;
        ASSERT_TRUE(waitState(SessionState::Init));
        settle();
        EXPECT_EQ(fakes_.journal.count(std::string(manager) + ".reset"), 0u) << manager;
        EXPECT_EQ(fakes_.journal.count("data.reset 0"), 1u) << manager;
        fakes_.journal.script(open, 0);
    }
}

TEST_F(SessionTest, SignallingOpenTimeoutWithAesDisabledReportsTheAesCause) {
    withPri([](quil_pri_ctxt& ctxt) {
        ctxt.aes_gcm_128_enabled = 0;
        ctxt.aes_gcm_256_enabled = 0;
    });
    fakes_.signalling.openAnswer = 0;  // the open is never answered; resets still are
    make();
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitState(SessionState::SignalingChannel));
    settle();  // the state is set before signalling is opened and its callback stored
    fakes_.signalling.fire(kSsigOpenTimeout);
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT, 1031}));
}

TEST_F(SessionTest, TeardownWaitsForEveryManagersReset) {
    bringUpActive();
    fakes_.kmp.answer = false;
    session_->reset(768);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("kmp.reset") == 1; }));
    settle();
    EXPECT_EQ(session_->state(), SessionState::Teardown);
    EXPECT_EQ(reports().size(), 2u);
    fakes_.kmp.fire(0x1);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
}

// A data transport whose peer resets the connection while the transport waits for the answer
// to its goodbye closes its channel and reports the loss, and nothing after it.
TEST_F(SessionTest, ADataLossDuringTheTeardownEndsTheDataChannelAndTheSession) {
    bringUpActive();
    fakes_.data.answer = false;
    session_->reset(768);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("data.reset 768") == 1; }));
    settle();
    EXPECT_EQ(fakes_.journal.count("ssig.reset 768"), 0u);  // signalling waits for the data channel
    fakes_.data.fireLost(std::nullopt);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
    ASSERT_TRUE(waitState(SessionState::Init));
    EXPECT_EQ(fakes_.journal.count("ssig.reset 768"), 1u);
}

// A loss the transport reported before it took the reset up is followed by the reset's own
// report: signalling is reset once.
TEST_F(SessionTest, ADataLossAndResetDuringTheTeardownResetSignallingOnce) {
    bringUpActive();
    fakes_.data.answer = false;
    fakes_.signalling.answer = false;
    session_->reset(768);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("data.reset 768") == 1; }));
    settle();
    fakes_.data.fireLost(std::nullopt);
    fakes_.data.fire(kDataReset);
    settle();
    EXPECT_EQ(fakes_.journal.count("ssig.reset 768"), 1u);
    fakes_.signalling.fire(vorna::session::kSsigReset);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
}

// The collaboration manager opens on a thread of its own: a teardown that found it still
// opening finds it open later.
TEST_F(SessionTest, ACollaborationOpenedAfterTheTeardownAskedForResetsIsResetToo) {
    make();
    fakes_.infrastructure.collaboration->answer = false;
    fakes_.usb.answer = false;  // holds OPEN_MEDIA, then the teardown
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitState(SessionState::OpenMedia));
    settle();
    session_->reset(769);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("usb.reset") == 1; }));
    settle();
    EXPECT_EQ(fakes_.journal.count("collaboration.reset"), 0u);
    fakes_.infrastructure.collaboration->completeOpen();
    settle();
    EXPECT_EQ(fakes_.journal.count("collaboration.reset"), 1u);
    fakes_.usb.fire(0x1);
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 769}));
    ASSERT_TRUE(waitState(SessionState::Init));
}

TEST_F(SessionTest, AFailingHandlingStepEndsThatSessionAndTheNextSessionStarts) {
    make();
    fakes_.journal.script("ssig.clientOpen", -501);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 1088}));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    // Signalling that refused to open was never opened: the session that ends for it does
    // not reset it.
    EXPECT_TRUE(fakes_.journal.callsStartingWith("ssig.reset").empty());

    fakes_.journal.script("ssig.clientOpen", 0);
    fakes_.journal.script("data.activate", -503);
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(2));
    EXPECT_EQ(reports()[1], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0}));
    ASSERT_EQ(session_->activate(), 0);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 1027}));
    ASSERT_TRUE(waitState(SessionState::Init));

    fakes_.journal.script("data.activate", 0);
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        reports_.clear();
    }
    bringUpActive();
    EXPECT_TRUE(
        loggedContaining("Session management event loop failed: Failed to open SSIG client: -501"));
}

// A teardown step that fails cannot wait for the ordinary teardown: every manager still open
// is reset there and then, and the session ends with the cause it was torn down with, rather
// than hanging in its teardown.
TEST_F(SessionTest, AVchanResetRefusedWhileTearingDownStillEndsTheSession) {
    bringUpActive();
    fakes_.journal.clear();
    fakes_.journal.script("vchan.reset", -500);
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    EXPECT_TRUE(
        loggedContaining("Session management event loop failed: Failed to reset management vchan"));
    for (const char* reset :
         {"data.reset 768", "usb.reset", "kmp.reset", "img.reset", "hda.reset", "ddc.reset",
          "desktop.reset", "collaboration.reset", "ssig.reset 768"}) {
        EXPECT_EQ(fakes_.journal.count(reset), 1u) << reset;
    }

    fakes_.journal.script("vchan.reset", 0);
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        reports_.clear();
    }
    bringUpActive();
}

// Holds the session thread at one of its test hooks while held; counts the passes.
template <void (*SetHook)(void (*)(void*), void*)>
class HookHold {
public:
    explicit HookHold(const char* what) : hold(std::chrono::seconds(60), what) {
        SetHook(
            [](void* self) {
                auto* held = static_cast<HookHold*>(self);
                ++held->passes;
                held->hold.pass();
            },
            this);
    }
    ~HookHold() { SetHook(nullptr, nullptr); }
    HookHold(const HookHold&) = delete;
    HookHold& operator=(const HookHold&) = delete;

    FakeLookupHold hold;
    std::atomic<int> passes{0};
};

// Every session end, once it has made the state INIT and before it is reported.
class EndHold : public HookHold<vorna::session::sessionTestSetEndHook> {
public:
    EndHold() : HookHold("A session end") {}
};

// Every reset taken up in INIT, before its teardown starts.
class InitResetHold : public HookHold<vorna::session::sessionTestSetInitResetHook> {
public:
    InitResetHold() : HookHold("A reset taken up in INIT") {}
};

// The application may open the next session as soon as the last one's end has made the state
// INIT, while that end is still being reported on the session thread: the new session keeps its
// callback, and its own opening and end are reported.
TEST_F(SessionTest, AnOpenTakenWhileTheLastEndIsReportedKeepsItsCallback) {
    bringUpActive();
    EndHold end;
    end.hold.hold();
    session_->reset(768);
    ASSERT_TRUE(eventually([&] { return end.hold.waiting(); }));
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tzk9"), 0);
    const int32_t opened = open();
    end.hold.release();
    ASSERT_EQ(opened, 0);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
    ASSERT_TRUE(waitReports(4)) << "the new session's opening is reported";
    EXPECT_EQ(reports()[3], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0}));
    session_->reset(769);
    ASSERT_TRUE(waitReports(5)) << "and so is its end";
    EXPECT_EQ(reports()[4], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 769}));
    ASSERT_TRUE(waitState(SessionState::Init));
}

// A disconnect asked for while the session was ending on its own (the host closed it), before
// that end was reported, is taken up in INIT: it belongs to a session that is over, and no
// teardown runs for it (whose end would clear what the next session has set up).
TEST_F(SessionTest, AResetThatCrossesTheSessionsOwnEndStartsNoTeardown) {
    bringUpActive();
    EndHold end;
    end.hold.hold();
    fakes_.signalling.fireWithCause(kSsigClosed, 259);
    ASSERT_TRUE(eventually([&] { return end.hold.waiting(); }));
    session_->reset(768);
    end.hold.release();
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_CLOSED, 259}));
    settle();
    EXPECT_EQ(end.passes.load(), 1) << "the session ended once";
    EXPECT_FALSE(loggedContaining("INIT: transition 8 into TEARDOWN"));
    EXPECT_TRUE(loggedContaining("INIT: reset of a session that has ended, dropped"));
    EXPECT_EQ(session_->state(), SessionState::Init);
    EXPECT_EQ(reports().size(), 3u);
}

// A disconnect asked for between sessions is taken up in INIT with a teardown of its own. An
// open that comes while the session thread is taking it up is refused, as during that teardown:
// accepted, the teardown would swallow its open, report the old disconnect to its callback and
// clear it, so the new session would never start.
TEST_F(SessionTest, AnOpenWhileAResetIsTakenUpInInitIsRefusedNotEndedByTheReset) {
    bringUpActive();
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    settle();
    {
        InitResetHold taking;
        taking.hold.hold();
        session_->reset(769);
        ASSERT_TRUE(eventually([&] { return taking.hold.waiting(); }));
        ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tzk9"), 0);
        const int32_t opened = open();
        taking.hold.release();
        settle();
        EXPECT_EQ(opened, -503);
        EXPECT_EQ(taking.passes.load(), 1);
    }
    EXPECT_EQ(session_->state(), SessionState::Init);
    EXPECT_EQ(reports().size(), 3u) << "the refused open hears nothing of the old disconnect";
    EXPECT_EQ(fakes_.journal.count("ssig.clientOpen"), 1u);
    ASSERT_EQ(open(), 0) << "the next open, once the reset's teardown is over, is taken";
    ASSERT_TRUE(waitReports(4));
    EXPECT_EQ(reports()[3], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0}));
    EXPECT_EQ(fakes_.journal.count("ssig.clientOpen"), 2u);
}

// An answer without media groups leaves the session nothing to wait for after the data
// transport: OPEN when the transport reports OPEN, ACTIVE as soon as the media activation
// starts, even when no manager reports anything afterwards.
TEST_F(SessionTest, AnAnswerWithoutMediaGroupsIsOpenAndActiveWithoutAnotherManagersEvent) {
    negotiate({});
    fakes_.desktop.answer = false;  // the one manager still opened stays silent
    make();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0}));
    ASSERT_EQ(session_->activate(), 0);
    ASSERT_TRUE(waitReports(2));
    EXPECT_EQ(reports()[1], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(fakes_.journal.count("desktop.open"), 1u);
    EXPECT_EQ(fakes_.journal.count("desktop.activate"), 1u);
    EXPECT_EQ(fakes_.journal.count("data.notifyPeer"), 1u);
}

// The data transport and the keyboard manager hear of a teardown before any manager is reset.
TEST_F(SessionTest, TheTeardownIsAnnouncedToTheDataTransportAndTheKeyboardBeforeAnyReset) {
    bringUpActive();
    EXPECT_EQ(fakes_.journal.count("data.setSessionTeardown"), 0u);
    EXPECT_EQ(fakes_.journal.count("kmp.setSessionTeardown"), 0u);
    fakes_.journal.clear();
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    const auto calls = only(
        fakes_.journal.calls(),
        {"data.setSessionTeardown", "kmp.setSessionTeardown", "vchan.reset", "data.reset 768"});
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              (std::vector<std::string>{"data.setSessionTeardown", "kmp.setSessionTeardown"}));
}

// A virtual channel manager still opening when the teardown begins may answer with its open's
// time-out instead of a reset: either ends its part of the teardown.
TEST_F(SessionTest, AVchanOpenTimeOutDuringTheTeardownStandsForItsReset) {
    fakes_.vchan.answer = false;
    make();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitState(SessionState::OpenMedia));
    settle();
    session_->reset(769);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("vchan.reset") == 1; }));
    settle();
    EXPECT_EQ(session_->state(), SessionState::TeardownVchan);
    fakes_.vchan.fire(0x4);
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(reports()[0], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 769}));
    ASSERT_TRUE(waitState(SessionState::Init));
}

// Every state has its own name, in number order; a number past the last has none.
// A stop in every state of an opened session, or the peer gone there: the session reports
// exactly one end with its cause, every manager the session opened is reset, the state is
// INIT again and the next open becomes OPEN.
constexpr uint32_t kEndingEvents = QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT |
                                   QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID |
                                   QUIL_MGMT_SYS_SESS_EVENT_RESET |
                                   QUIL_MGMT_SYS_SESS_EVENT_CLOSED | QUIL_MGMT_SYS_SESS_EVENT_LOST;

enum class Hold { Inactive, DataActivation, MediaActivation, Active, Teardown };

struct StateStop {
    const char* name;
    Hold hold;
    std::function<void(vorna::testing::FakeSessionManagers&, MgmtSess&)> stop;
    Report end;
};

void PrintTo(const StateStop& c, std::ostream* out) {
    *out << c.name;
}

class StopsInEveryState : public SessionTest, public ::testing::WithParamInterface<StateStop> {
protected:
    size_t ends() {
        const auto all = reports();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [](const Report& r) { return (r.mask & kEndingEvents) != 0; }));
    }
};

TEST_P(StopsInEveryState, EndOnceWithTheirCauseAndLetTheNextOpenIn) {
    const StateStop& c = GetParam();
    make();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(1));  // OPEN
    if (c.hold == Hold::DataActivation) fakes_.data.answer = false;
    if (c.hold == Hold::MediaActivation) fakes_.usb.answer = false;
    if (c.hold != Hold::Inactive) {
        ASSERT_EQ(session_->activate(), 0);
    }
    if (c.hold == Hold::DataActivation) {
        ASSERT_TRUE(eventually([&] { return fakes_.journal.count("data.activate") == 1; }));
    }
    if (c.hold == Hold::MediaActivation) {
        ASSERT_TRUE(eventually([&] { return fakes_.journal.count("usb.activate") == 1; }));
    }
    if (c.hold == Hold::Active || c.hold == Hold::Teardown) {
        ASSERT_TRUE(waitReports(2));
    }
    if (c.hold == Hold::Teardown) {
        fakes_.kmp.answer = false;  // the teardown waits for the keyboard's reset
        session_->reset(768);
        ASSERT_TRUE(eventually([&] { return fakes_.journal.count("kmp.reset") == 1; }));
    }
    settle();
    const size_t before = reports().size();
    fakes_.data.answer = fakes_.usb.answer = true;
    c.stop(fakes_, *session_);
    if (c.hold == Hold::Teardown) {
        settle();
        fakes_.kmp.fire(0x1);
    }
    ASSERT_TRUE(waitState(SessionState::Init)) << c.name;
    settle();
    const std::vector<Report> all = reports();
    ASSERT_EQ(all.size(), before + 1) << c.name;
    EXPECT_EQ(all.back(), c.end) << c.name;
    EXPECT_EQ(ends(), 1u) << c.name;
    for (const char* manager : {"usb", "kmp", "img", "hda", "ddc", "vchan"}) {
        EXPECT_GE(fakes_.journal.count(std::string(manager) + ".reset"), 1u) << manager;
    }
    // The next session opens.
    fakes_.kmp.answer = true;
    const size_t ended = reports().size();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(ended + 1)) << c.name;
    EXPECT_EQ(reports()[ended], (Report{QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0})) << c.name;
}

const StateStop kStateStops[] = {
    {"reset_in_OPEN_INACTIVE",
     Hold::Inactive,
     [](auto&, auto& s) { s.reset(768); },
     {QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}},
    {"signalling_lost_in_OPEN_INACTIVE",
     Hold::Inactive,
     [](auto& f, auto&) { f.signalling.fire(kSsigLost); },
     {QUIL_MGMT_SYS_SESS_EVENT_LOST, 0}},
    {"data_closed_in_OPEN_INACTIVE",
     Hold::Inactive,
     [](auto& f, auto&) { f.data.fireClosed(512); },
     {QUIL_MGMT_SYS_SESS_EVENT_CLOSED, 512}},
    {"reset_in_OPEN_VORNA_DATA_ACTIVATION",
     Hold::DataActivation,
     [](auto&, auto& s) { s.reset(769); },
     {QUIL_MGMT_SYS_SESS_EVENT_RESET, 769}},
    {"data_lost_in_OPEN_VORNA_DATA_ACTIVATION",
     Hold::DataActivation,
     [](auto& f, auto&) { f.data.fireLost(std::nullopt); },
     {QUIL_MGMT_SYS_SESS_EVENT_LOST, 0}},
    {"reset_in_OPEN_MEDIA_ACTIVATION",
     Hold::MediaActivation,
     [](auto&, auto& s) { s.reset(768); },
     {QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}},
    {"signalling_closed_in_OPEN_MEDIA_ACTIVATION",
     Hold::MediaActivation,
     [](auto& f, auto&) { f.signalling.fireWithCause(kSsigClosed, 259); },
     {QUIL_MGMT_SYS_SESS_EVENT_CLOSED, 259}},
    {"reset_in_OPEN_ACTIVE",
     Hold::Active,
     [](auto&, auto& s) { s.reset(768); },
     {QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}},
    {"second_reset_in_TEARDOWN",
     Hold::Teardown,
     [](auto&, auto& s) { s.reset(769); },
     {QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}},
    {"signalling_lost_in_TEARDOWN",
     Hold::Teardown,
     [](auto& f, auto&) { f.signalling.fire(kSsigLost); },
     {QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}},
    {"data_lost_in_TEARDOWN",
     Hold::Teardown,
     [](auto& f, auto&) { f.data.fireLost(std::nullopt); },
     {QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}},
};

INSTANTIATE_TEST_SUITE_P(Session, StopsInEveryState, ::testing::ValuesIn(kStateStops),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionStateNames, EveryStateByNumber) {
    const char* const names[] = {
        "INIT",           "SIGNALING_CHANNEL",  "OPEN_VORNA", "OPEN_MEDIA", "OPEN",
        "TEARDOWN_VCHAN", "TEARDOWN_NON_VCHAN", "TEARDOWN",   "RECONNECT"};
    for (int32_t state = 0; state < static_cast<int32_t>(std::size(names)); ++state) {
        EXPECT_STREQ(vorna::session::sessionStateName(static_cast<SessionState>(state)),
                     names[state])
            << state;
    }
    EXPECT_EQ(static_cast<int32_t>(SessionState::Reconnect) + 1,
              static_cast<int32_t>(std::size(names)));
    for (const int32_t outside : {9, 100, -1}) {
        EXPECT_STREQ(vorna::session::sessionStateName(static_cast<SessionState>(outside)),
                     "UNKNOWN")
            << outside;
    }
}

// A data transport that never opened, or that ended its own channel while it opened, is not
// reset by the teardown: signalling is reset at once, without waiting for a data reset.
TEST_F(SessionTest, ADataTransportThatEndedWhileOpeningIsNotResetByTheTeardown) {
    struct Case {
        const char* name;
        std::function<void(vorna::testing::FakeSessionManagers&)> end;  // null: the open fails
        int32_t openResult;
    };
    const Case cases[] = {
        {"open_timed_out", nullptr, -509},
        {"no_common_cipher", nullptr, -514},
        {"open_time_out_49", [](auto& f) { f.data.fire(kDataOpenTimeout); }, 0},
        {"lost_51", [](auto& f) { f.data.fireLost(std::nullopt); }, 0},
        {"reset_51", [](auto& f) { f.data.fire(kDataReset); }, 0},
    };
    for (const Case& c : cases) {
        if (!session_) make();
        fakes_.journal.clear();
        fakes_.journal.script("data.open", c.openResult);
        fakes_.data.answer = false;
        const size_t before = reports().size();
        ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
        ASSERT_EQ(open(), 0);
        if (c.end) {
            ASSERT_TRUE(waitState(SessionState::OpenVorna)) << c.name;
            settle();
            c.end(fakes_);
        }
        ASSERT_TRUE(waitReports(before + 1)) << c.name;
        ASSERT_TRUE(waitState(SessionState::Init)) << c.name;
        settle();
        EXPECT_TRUE(fakes_.journal.callsStartingWith("data.reset").empty()) << c.name;
        EXPECT_EQ(fakes_.journal.callsStartingWith("ssig.reset").size(), 1u) << c.name;
        fakes_.journal.script("data.open", 0);
        fakes_.data.answer = true;
    }
}

// The statistics module hears of every report, with its own bits: OPEN 1, RESET 2, ACTIVE 4,
// CLOSED 16; a lost session adds none.
TEST_F(SessionTest, TheStatisticsModuleHearsOfEachReportWithItsOwnBits) {
    bringUpActive();
    fakes_.signalling.fireWithCause(kSsigClosed, 259);
    ASSERT_TRUE(waitReports(3));
    ASSERT_TRUE(waitState(SessionState::Init));
    settle();
    std::vector<std::string> masks;
    for (const auto& line : lines()) {
        const std::string prefix = "(mgmt_stat_quil_sess_cback): event mask: ";
        if (line.message.rfind(prefix, 0) == 0) masks.push_back(line.message.substr(prefix.size()));
    }
    EXPECT_EQ(masks, (std::vector<std::string>{"0x1", "0x4", "0x10"}));
}

// A signalling layer that no longer holds the channel (-503) reports no reset: the channel
// counts as reset and the teardown ends.
TEST_F(SessionTest, ASignallingResetAnsweredNotInitCountsAsReset) {
    bringUpActive();
    fakes_.journal.script("ssig.reset", QUIL_ERR_NOT_INIT);
    session_->reset(768);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
    EXPECT_TRUE(waitState(SessionState::Init));
    EXPECT_EQ(fakes_.journal.count("ssig.reset 768"), 1u);
}

// The collaboration manager reports its open on a thread of its own: an open report that
// reaches the teardown after the reset of the open manager was asked for asks for no second one.
TEST_F(SessionTest, ACollaborationOpenReportAfterItsResetWasAskedForAsksNoSecondReset) {
    bringUpActive();
    auto& collaboration = *fakes_.infrastructure.collaboration;
    collaboration.answer = false;  // the reset stays unanswered, the manager open
    session_->reset(768);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("collaboration.reset") == 1; }));
    collaboration.fire(1);
    settle();
    EXPECT_EQ(fakes_.journal.count("collaboration.reset"), 1u);
    EXPECT_EQ(session_->state(), SessionState::Teardown);
    collaboration.answer = true;
    collaboration.reset();  // the manager's own reset report ends the teardown
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
}

}  // namespace
