// The deadline watch: its longest deadlines, and when the system cannot give it its thread.
#include "broker/transport/deadline_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <utility>
#include <vector>

#include "core/runtime/rtos_clock.h"
#include "testing/support/eventually.h"
#include "testing/support/heap_growth.h"
#include "testing/support/runtime_test_clock.h"
#include "testing/support/thread_limit.h"

namespace {

using namespace std::chrono_literals;

// The longest deadline one wait of the tick count can measure (one less than forever) expires
// also when the watch looks at the clock only after 2^32 ms have passed since it was armed: a
// late wake-up, here a clock move past the deadline that nobody announces until a few
// milliseconds later. Measured in 32 bits that elapsed time wraps to the few milliseconds and
// the watch would wait another 49.7 days.
class DeadlineWatchOnTestClock : public ::testing::Test {
protected:
    void TearDown() override { quil_rtos_test_clock_reset(); }
};

TEST_F(DeadlineWatchOnTestClock, LongestDeadlinesExpireWhenTheWakeUpComesPastTwoToThe32) {
    struct Case {
        const char* name;
        uint32_t tick_start_ms;
        uint32_t late_ms;
    };
    const Case cases[] = {
        {"2 ms late", 1000000, 2},
        {"1 s late", 1000000, 1000},
        {"armed just before the tick wraps", 0xFFFFFFFFu - 50, 60},
    };
    constexpr uint32_t kLongest = QUIL_WAIT_FOREVER - 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::testing::installTestClockAt(c.tick_start_ms);
        std::promise<uint64_t> expired;
        auto got = expired.get_future();
        {
            broker_link::DeadlineWatch watch(
                [&](uint64_t generation) { expired.set_value(generation); });
            watch.arm(kLongest, 7);
            ASSERT_TRUE(vorna::testing::eventually([&] { return watch.measuring(); }));
            ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(kLongest, 5000));
            quil_rtos_test_clock_advance(kLongest - 1);
            ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(1, 5000));
            quil_rtos_test_clock_advance_unannounced(1 + c.late_ms);
            quil_rtos_test_clock_advance(0);
            // Left waiting, the watch is ended by its destructor.
            ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
        }
        EXPECT_EQ(got.get(), 7u);
    }
}

// A deadline past what one wait of the tick count can measure is waited for in turns of the
// longest wait, and passes when it is due: 2^33 ms after its arm, not at the end of the first
// turn. One past the end of the steady clock's nanosecond range never passes: every turn ends
// in another.
TEST_F(DeadlineWatchOnTestClock, DeadlinesBeyondOneWaitPassWhenDueAndBeyondTheClockNever) {
    constexpr uint32_t kLongest = QUIL_WAIT_FOREVER - 1;
    constexpr int64_t kTwoToThe33 = int64_t{1} << 33;
    constexpr uint32_t kLastTurn = static_cast<uint32_t>(kTwoToThe33 - 2 * int64_t{kLongest});
    struct Case {
        const char* name;
        int64_t timeout_ms;
        // Clock moves, each followed by the wait the watch is to be found in (0: expired).
        std::vector<std::pair<uint32_t, uint32_t>> steps;
    };
    const Case cases[] = {
        {"2^33 ms", kTwoToThe33, {{kLongest, kLongest}, {kLongest, kLastTurn}, {kLastTurn, 0}}},
        {"the largest time-out",
         std::numeric_limits<int64_t>::max(),
         {{kLongest, kLongest}, {kLongest, kLongest}, {kLongest, kLongest}}},
        {"the first beyond the clock's range",
         std::numeric_limits<int64_t>::max() / 1000000 + 1,
         {{kLongest, kLongest}, {kLongest, kLongest}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::testing::installTestClockAt(1000000);
        std::promise<uint64_t> expired;
        auto got = expired.get_future();
        broker_link::DeadlineWatch watch(
            [&](uint64_t generation) { expired.set_value(generation); });
        watch.arm(c.timeout_ms, 7);
        ASSERT_TRUE(vorna::testing::eventually([&] { return watch.measuring(); }));
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(kLongest, 5000));
        for (const auto& [move_ms, next_wait_ms] : c.steps) {
            quil_rtos_test_clock_advance(move_ms);
            if (next_wait_ms == 0) {
                ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
                EXPECT_EQ(got.get(), 7u);
                break;
            }
            ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(next_wait_ms, 5000));
            EXPECT_EQ(watch.expiries_handed_on(), 0u);
        }
    }
}

// A time-out already past (none left, or less than none) passes at once, without a move of
// the clock: a negative one is no wait of the longest kind.
TEST_F(DeadlineWatchOnTestClock, ATimeOutAlreadyPastPassesAtOnce) {
    for (const int64_t timeout_ms :
         {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(timeout_ms);
        vorna::testing::installTestClockAt(1000000);
        std::promise<uint64_t> expired;
        auto got = expired.get_future();
        broker_link::DeadlineWatch watch(
            [&](uint64_t generation) { expired.set_value(generation); });
        watch.arm(timeout_ms, 7);
        ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(got.get(), 7u);
    }
}

// In the child: arms that cannot start the watch's thread, and the heap bytes they kept.
void armWithoutThreads() {
    broker_link::DeadlineWatch watch([](uint64_t) {});
    vorna::testing::reportStartsWithoutThreads([&] { watch.arm(1000, 1); });
}

// An arm whose thread cannot be made throws, and the next arm tries again: the wake-up it made
// for that thread serves the next one rather than being made anew each time.
TEST(DeadlineWatchDeathTest, ArmsThatCannotStartTheThreadKeepNothingBehind) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    if (!vorna::testing::kHeapCountable) {
        GTEST_SKIP() << "the sanitizer's heap is not the one mallinfo2 counts";
    }
    EXPECT_EXIT(armWithoutThreads(), ::testing::ExitedWithCode(0), "refused 101, kept nothing\n");
}

}  // namespace
