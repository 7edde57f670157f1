#include "testing/fakes/session_managers_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/support/deadline.h"
#include "testing/support/eventually.h"

namespace vorna::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeLookupHold, AReleasedHoldLetsTheWaitingRunGoOn) {
    FakeLookupHold hold;
    hold.hold();
    std::thread run([&] { hold.pass(); });
    ASSERT_TRUE(eventually([&] { return hold.waiting(); }));
    hold.release();
    run.join();
    EXPECT_FALSE(hold.waiting());
}

// A test that never releases its hold fails at the hold's limit instead of hanging until
// something outside kills it.
TEST(FakeLookupHoldDeathTest, ARunHeldPastTheLimitEndsTheProgramWithAMessage) {
    EXPECT_EXIT(
        {
            FakeLookupHold hold(50ms);
            hold.hold();
            returnsWithin(10s, "the held run", [&] { hold.pass(); });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "held for 50 ms: its hold was never released");
}

}  // namespace
}  // namespace vorna::testing
