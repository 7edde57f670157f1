// The claim a connect waits for once a session has ended: refused at once while the session is
// up, let in when the claim is given back, refused when it never is.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/api/mgmt_sys_test_fixture.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/eventually.h"

namespace vorna::api {
namespace {

using testing::MgmtSysTest;
using vorna::testing::eventually;

// The claim a connect waits for, on the test clock: the session reports its end from inside
// its activation, and the management thread is held there, so the end has been reported but
// the claim not yet given back.
class MgmtSysClaimWaitTest : public MgmtSysTest {
protected:
    void SetUp() override {
        MgmtSysTest::SetUp();
        quil_rtos_test_clock_install(nullptr);
        start();
    }

    // A connect still waiting is let go first, so a test that failed part way does not hang.
    void TearDown() override {
        releaseMachine();
        if (second_.valid()) {
            quil_rtos_test_clock_advance(kTeardownWaitMs);
            second_.wait();
        }
        MgmtSysTest::TearDown();
    }

    void endHeldSession() {
        mgmt_->setSessionEventCallback([this](uint32_t mask, uint32_t*) {
            if (mask == QUIL_MGMT_SYS_SESS_EVENT_LOST && !endSeen_.exchange(true)) {
                endReported_.set_value();
            }
        });
        session_.activateReports = QUIL_MGMT_SYS_SESS_EVENT_LOST;
        session_.onActivate = [this] { held_.wait(); };
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(inState(SESSION_LAUNCH));
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
        endReported_.get_future().wait();
    }

    void releaseMachine() {
        if (released_) return;
        released_ = true;
        release_.set_value();
    }

    void connectAside() {
        second_ = std::async(std::launch::async, [this] { return connect("second"); });
    }

    // True once the connect made aside has returned; the test clock stands still meanwhile.
    bool secondAnswered() {
        return second_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    std::promise<void> endReported_;
    std::atomic<bool> endSeen_{false};
    std::promise<void> release_;
    std::shared_future<void> held_ = release_.get_future().share();
    bool released_ = false;
    std::future<int32_t> second_;
};

// Only a report that ends the session makes a second connect wait for the claim: one made
// while the session is up is refused without waiting (the clock never moves here).
TEST_F(MgmtSysClaimWaitTest, AConnectWhileTheSessionIsUpIsRefusedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(activeSession());
    connectAside();
    ASSERT_TRUE(secondAnswered()) << "the connect waited for a session end that was never reported";
    EXPECT_EQ(second_.get(), QUIL_ERR_BUSY);
}

TEST_F(MgmtSysClaimWaitTest, AConnectAfterTheReportedEndWaitsAndIsLetInWhenTheClaimIsGivenBack) {
    ASSERT_NO_FATAL_FAILURE(endHeldSession());
    connectAside();
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000))
        << "the connect does not wait on the runtime's clock";
    EXPECT_EQ(second_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    releaseMachine();
    ASSERT_TRUE(secondAnswered());
    EXPECT_EQ(second_.get(), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(session_.lock);
        return std::count(session_.calls.begin(), session_.calls.end(), "open") == 2;
    }));
    EXPECT_EQ(session_.tag, "second");
}

// The wait ends after exactly the teardown's wait of the test clock, and the connect is
// refused as busy; the claim, given back later, is taken by the next connect.
TEST_F(MgmtSysClaimWaitTest, AConnectWaitingForAClaimNeverGivenBackIsRefusedAfterEightSeconds) {
    ASSERT_NO_FATAL_FAILURE(endHeldSession());
    connectAside();
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000))
        << "the connect does not wait on the runtime's clock";
    quil_rtos_test_clock_advance(kTeardownWaitMs - 1);
    EXPECT_EQ(second_.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the wait ended a tick early";
    quil_rtos_test_clock_advance(1);
    ASSERT_TRUE(secondAnswered());
    EXPECT_EQ(second_.get(), QUIL_ERR_BUSY);
    EXPECT_TRUE(logged("quil_mgmt_sys_sess_connect: a session is already open or opening"));

    releaseMachine();
    ASSERT_TRUE(inState(SESSION_CONNECT_PROMPT));
    EXPECT_EQ(connect("third"), 0);
}

// An end the session reports inside a call of the management thread reaches the application
// on that thread: a connect made there cannot wait for the thread to give the claim back, so
// it is refused at once (the clock never moves), and the machine still gets back to the
// prompt for the next connect.
TEST_F(MgmtSysClaimWaitTest, AConnectFromAnEndReportedOnTheManagementThreadIsRefusedAtOnce) {
    std::promise<int32_t> fromReport;
    std::atomic<bool> connected{false};
    mgmt_->setSessionEventCallback([&](uint32_t mask, uint32_t*) {
        if (mask == QUIL_MGMT_SYS_SESS_EVENT_LOST && !connected.exchange(true)) {
            fromReport.set_value(connect("from-report"));
        }
    });
    session_.activateReports = QUIL_MGMT_SYS_SESS_EVENT_LOST;  // made on the management thread
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(inState(SESSION_LAUNCH));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
    std::future<int32_t> answer = fromReport.get_future();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        quil_rtos_test_clock_advance(kTeardownWaitMs);  // let the machine go before failing
        answer.wait();
        FAIL() << "the connect waited on the management thread for that thread";
    }
    EXPECT_EQ(answer.get(), QUIL_ERR_BUSY);
    ASSERT_TRUE(inState(SESSION_CONNECT_PROMPT));
    EXPECT_EQ(connect("next"), 0);
}

}  // namespace
}  // namespace vorna::api
