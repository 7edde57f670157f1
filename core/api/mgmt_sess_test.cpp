#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/mgmt_sess_impl.h"
#include "core/api/session_test_support.h"
#include "testing/support/allocation_failures.h"

namespace {

using namespace session_testing;

// A session whose construction runs out of memory once its managers have started (making its
// timers or its thread) fails with every one of them stopped again: a manager left running
// would refuse the next session's start. The next construction then succeeds.
TEST_F(SessionTest, ConstructionThatRunsOutOfMemoryAfterTheManagersStartedStopsThemAll) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    const std::vector<std::string> stops = {"vchan.exit",          "traceroute.exit", "hda.exit",
                                            "img.deinit",          "desktop.exit",    "kmp.exit",
                                            "usb.sessionShutdown", "ddc.exit",        "hdc.exit",
                                            "uhdc.exit",           "ufcc.exit",       "fcc.exit",
                                            "data.exit",           "ssig.exit",       "sock.exit"};
    // The first allocation after the managers' last registration.
    fakes_.traceRoute.onRegisterCallback = [] { vorna::testing::failAllocationNumber(1); };
    EXPECT_THROW(make(), std::bad_alloc);
    EXPECT_TRUE(vorna::testing::stopFailingAllocations());
    for (const std::string& stop : stops) EXPECT_EQ(fakes_.journal.count(stop), 1u) << stop;

    fakes_.traceRoute.onRegisterCallback = nullptr;
    fakes_.journal.clear();
    EXPECT_NO_THROW(make());
    EXPECT_EQ(fakes_.journal.count("sock.init"), 1u);
}

// An activation that reaches a session in its teardown is ignored and answered 0: the
// management system's activation may cross the session's end.
TEST_F(SessionTest, AnActivationDuringTheTeardownIsIgnoredAndAnsweredZero) {
    bringUpActive();
    fakes_.kmp.answer = false;  // holds the teardown
    session_->reset(768);
    ASSERT_TRUE(vorna::testing::eventually([&] { return fakes_.journal.count("kmp.reset") == 1; }));
    settle();
    ASSERT_EQ(session_->state(), SessionState::Teardown);
    EXPECT_EQ(session_->activate(), 0);
    settle();
    EXPECT_EQ(fakes_.journal.count("data.activate"), 1u);
    fakes_.kmp.fire(0x1);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{QUIL_MGMT_SYS_SESS_EVENT_RESET, 768}));
}

}  // namespace
