// Shut-down while a call is inside the session object: vorna_client_exit shuts the management
// system down while a callback on a library thread may still be calling through it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/api/mgmt_sys_test_fixture.h"

namespace vorna::api::testing {
namespace {

// Opened once, by any thread; a wait gives up after a limit so that a failing test ends.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(lock_);
        return opened_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

struct ExitRaceCase;

class MgmtSysExitRaceTest : public MgmtSysTest, public ::testing::WithParamInterface<ExitRaceCase> {
protected:
    // Starts the system with shut-down's wait for calls inside the session object shown.
    void startShowingShutDownWaits(Gate& waiting) {
        MgmtSysWiring wired = wiring();
        wired.onShutDownWaitsForSessionUses = [&waiting] { waiting.open(); };
        mgmt_ = std::make_unique<MgmtSysImpl>(ClientStartup{}, std::move(wired));
    }

    // Holds `call` inside the session object until `release` opens; `inside` opens once it is.
    void holdCall(const std::string& call, Gate& inside, Gate& release) {
        std::lock_guard lock(session_.lock);
        session_.insideCall = [call, &inside, &release](const std::string& current) {
            if (current != call) return;
            inside.open();
            EXPECT_TRUE(release.wait());
        };
    }

public:
    MgmtSysImpl& mgmt() { return *mgmt_; }
    int32_t connectFor(const char* tag) { return connect(tag); }
};

struct ExitRaceCase {
    const char* name;
    const char* heldCall;  // the session object's call the test holds
    std::function<std::string(MgmtSysExitRaceTest&)> run;
};

void PrintTo(const ExitRaceCase& c, std::ostream* out) {
    *out << c.name;
}

std::string done() {
    return "done";
}

const std::optional<std::vector<uint8_t>> kNoKey;

const ExitRaceCase kExitRaceCases[] = {
    {"setReconnectingCallback", "setReconnectingCallback",
     [](MgmtSysExitRaceTest& test) {
         test.mgmt().setReconnectingCallback([](uint32_t) {});
         return done();
     }},
    {"setCollaborationInfoCallback", "setCollaborationInfoCallback",
     [](MgmtSysExitRaceTest& test) {
         test.mgmt().setCollaborationInfoCallback([](bool, bool, uint32_t) {});
         return done();
     }},
    {"collaborationShowUi", "collaborationShowUi",
     [](MgmtSysExitRaceTest& test) {
         test.mgmt().collaborationShowUi(1, 2, 3);
         return done();
     }},
    {"setDirectBypass", "setDirectBypass",
     [](MgmtSysExitRaceTest& test) {
         test.mgmt().setDirectBypass(1);
         return done();
     }},
    {"setAsyncTargetDiscovery", "setAsyncTargetDiscovery",
     [](MgmtSysExitRaceTest& test) {
         test.mgmt().setAsyncTargetDiscovery(1);
         return done();
     }},
    {"getDirectBypass", "getDirectBypass",
     [](MgmtSysExitRaceTest& test) { return std::to_string(test.mgmt().getDirectBypass()); }},
    {"getAsyncTargetDiscovery", "getAsyncTargetDiscovery",
     [](MgmtSysExitRaceTest& test) {
         return std::to_string(test.mgmt().getAsyncTargetDiscovery());
     }},
    {"getSessionInfo", "getSessionInfo",
     [](MgmtSysExitRaceTest& test) { return test.mgmt().getSessionInfo(1); }},
    {"cancelReconnection", "cancelReconnection",
     [](MgmtSysExitRaceTest& test) {
         test.mgmt().cancelReconnection(1);
         return done();
     }},
    {"requestStandby", "requestStandby",
     [](MgmtSysExitRaceTest& test) {
         test.mgmt().requestStandby(3);
         return done();
     }},
    {"isTearingDown", "isTearingDown",
     [](MgmtSysExitRaceTest& test) { return std::to_string(test.mgmt().isTearingDown()); }},
    {"teardownSession", "releaseHostCertificate",
     [](MgmtSysExitRaceTest& test) { return std::to_string(test.mgmt().teardownSession()); }},
    {"connect", "setTag",
     [](MgmtSysExitRaceTest& test) { return std::to_string(test.connectFor("SCS1tag")); }},
    {"gatewayConnect", "connectToSessionTarget",
     [](MgmtSysExitRaceTest& test) {
         BrokerKeyChange brokerKey{kNoKey};
         return std::to_string(test.mgmt().preconnectWithGateways("<gateways/>", true, brokerKey));
     }},
};

// The call is held inside the session object while shut-down runs on another thread: the
// object must outlive the call, shut-down waiting for it.
TEST_P(MgmtSysExitRaceTest, ShutDownDestroysTheSessionObjectOnlyOnceACallInsideItHasEnded) {
    const ExitRaceCase& c = GetParam();
    Gate inside;
    Gate release;
    Gate waiting;  // shut-down waits for the call, or (the fault) destroys the object meanwhile
    holdCall(c.heldCall, inside, release);
    {
        std::lock_guard lock(session_.lock);
        session_.onDestroy = [&waiting] { waiting.open(); };
    }
    startShowingShutDownWaits(waiting);

    std::string answer;
    std::thread caller([&] { answer = c.run(*this); });
    EXPECT_TRUE(inside.wait());
    int32_t stopResult = -1;
    std::thread exiting([&] { whileWakingWaits([&] { stopResult = mgmt_->shutDown(); }); });
    EXPECT_TRUE(waiting.wait());
    {
        std::lock_guard lock(session_.lock);
        EXPECT_FALSE(session_.destroyedWithCallInside) << "destroyed before the call was let go";
    }
    release.open();
    caller.join();
    exiting.join();
    EXPECT_EQ(stopResult, QUIL_OK);
    std::lock_guard lock(session_.lock);
    EXPECT_FALSE(session_.destroyedWithCallInside);
}

// The call inside the object waits for a report of the session thread while shut-down waits
// for the call: the report gets through (shut-down holds no lock it needs), and what its
// callback calls finds no session object, so it does not wait for shut-down in turn.
TEST_F(MgmtSysExitRaceTest, AReportACallInsideTheSessionObjectWaitsForGetsThroughAtShutDown) {
    Gate inside;
    Gate release;
    Gate waiting;
    startShowingShutDownWaits(waiting);
    std::optional<std::string> answeredInReport;
    mgmt_->setSessionEventCallback(
        [&](uint32_t, uint32_t*) { answeredInReport = mgmt_->getSessionInfo(2); });
    ASSERT_EQ(connect(), QUIL_OK);
    ASSERT_TRUE(called("open"));
    std::atomic<bool> held{false};  // only the first call is held
    {
        std::lock_guard lock(session_.lock);
        session_.insideCall = [&](const std::string& call) {
            if (call != "getSessionInfo" || held.exchange(true)) return;
            inside.open();
            EXPECT_TRUE(waiting.wait());
            std::thread sessionThread(
                [this] { FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_RESET, 0); });
            sessionThread.join();
        };
    }
    std::string answer;
    std::thread caller([&] { answer = mgmt_->getSessionInfo(1); });
    EXPECT_TRUE(inside.wait());
    int32_t stopResult = -1;
    std::thread exiting([&] { whileWakingWaits([&] { stopResult = mgmt_->shutDown(); }); });
    caller.join();
    exiting.join();
    EXPECT_EQ(stopResult, QUIL_OK);
    EXPECT_EQ(answer, "info1");
    EXPECT_EQ(answeredInReport, std::optional<std::string>(""));
    std::lock_guard lock(session_.lock);
    EXPECT_FALSE(session_.destroyedWithCallInside);
}

// A report made while the session object is destroyed calls back in: that call finds no
// object and is not waited for, or shut-down would wait on itself.
TEST_F(MgmtSysExitRaceTest, ACallFromAReportWhileTheSessionObjectIsDestroyedIsNotWaitedFor) {
    start();
    std::optional<std::string> answeredInReport;
    mgmt_->setSessionEventCallback(
        [&](uint32_t, uint32_t*) { answeredInReport = mgmt_->getSessionInfo(1); });
    ASSERT_EQ(connect(), QUIL_OK);
    ASSERT_TRUE(called("open"));
    session_.destroyReports = QUIL_MGMT_SYS_SESS_EVENT_RESET;
    int32_t stopResult = -1;
    whileWakingWaits([&] { stopResult = mgmt_->shutDown(); });
    EXPECT_EQ(stopResult, QUIL_OK);
    EXPECT_EQ(answeredInReport, std::optional<std::string>(""));
}

INSTANTIATE_TEST_SUITE_P(Calls, MgmtSysExitRaceTest, ::testing::ValuesIn(kExitRaceCases),
                         [](const ::testing::TestParamInfo<ExitRaceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vorna::api::testing
