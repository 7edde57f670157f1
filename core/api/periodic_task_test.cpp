#include "core/api/periodic_task.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/rtos_clock.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/eventually.h"
#include "testing/support/thread_limit.h"

namespace {

using vorna::session::PeriodicTask;
using vorna::testing::eventually;

// Whether `call`, made from a task's own worker, is refused as a wait for that worker itself.
bool refusedAsDeadlock(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        return e.code() == std::errc::resource_deadlock_would_occur;
    }
    return false;
}

class PeriodicTaskTest : public ::testing::Test {
protected:
    void SetUp() override { quil_rtos_test_clock_install(nullptr); }
    void TearDown() override { quil_rtos_test_clock_reset(); }

    // Advances the clock once the worker waits.
    static void advance(uint32_t ms) {
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
        quil_rtos_test_clock_advance(ms);
    }
};

TEST_F(PeriodicTaskTest, StopWithoutStartReturnsAtOnce) {
    PeriodicTask task([] {});
    task.stop();
    EXPECT_FALSE(task.running());
}

TEST_F(PeriodicTaskTest, ThePeriodCountsFromStartEvenWhenTheClockMovesBeforeTheWorkerWaits) {
    std::atomic<int> runs{0};
    PeriodicTask task([&] { ++runs; });
    EXPECT_TRUE(task.idle());
    task.start(1000);
    EXPECT_TRUE(task.idle());            // nothing due yet
    quil_rtos_test_clock_advance(1000);  // very likely before the worker reached its wait
    // Due until it has run: idle again only once the run is done (the worker may already
    // have run it, if it reached its wait first).
    if (task.idle()) {
        EXPECT_EQ(runs.load(), 1);
    }
    ASSERT_TRUE(eventually([&] { return runs.load() == 1 && task.idle(); }));
    task.stop();
    EXPECT_TRUE(task.idle());
}

TEST_F(PeriodicTaskTest, RunsOnePeriodAfterStartAndThenOnePeriodAfterEachRun) {
    std::atomic<int> runs{0};
    std::mutex lock;
    std::vector<uint64_t> times;
    PeriodicTask task([&] {
        {
            std::lock_guard<std::mutex> guard(lock);
            times.push_back(quil_rtos_clock_get_ms());
        }
        ++runs;
    });
    const uint64_t start = quil_rtos_clock_get_ms();
    task.start(1000);
    advance(999);
    advance(0);
    EXPECT_EQ(runs.load(), 0);
    advance(1);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    advance(1000);
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
    task.stop();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(times[0] - start, 1000u);
    EXPECT_EQ(times[1] - times[0], 1000u);
}

TEST_F(PeriodicTaskTest, TheDelayCountsFromTheEndOfTheRun) {
    std::atomic<int> runs{0};
    std::vector<uint64_t> times;
    std::mutex lock;
    PeriodicTask task([&] {
        {
            std::lock_guard<std::mutex> guard(lock);
            times.push_back(quil_rtos_clock_get_ms());
        }
        quil_rtos_test_clock_advance(200);  // the task takes 200 ms
        ++runs;
    });
    task.start(1000);
    advance(1000);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    advance(1000);
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
    task.stop();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(times[1] - times[0], 1200u);
}

TEST_F(PeriodicTaskTest, RestartCountsThePeriodFromNow) {
    std::atomic<int> runs{0};
    PeriodicTask task([&] { ++runs; });
    task.start(1000);
    advance(600);
    task.start(1000);
    advance(600);
    advance(0);
    EXPECT_EQ(runs.load(), 0);
    advance(400);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
}

TEST_F(PeriodicTaskTest, AZeroPeriodWaitsOneMillisecondInsteadOfRunningBackToBack) {
    std::atomic<int> runs{0};
    PeriodicTask task([&] { ++runs; });
    task.start(0);
    advance(0);  // the worker waits rather than spinning
    EXPECT_EQ(runs.load(), 0);
    advance(1);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    advance(0);  // and waits again while the clock stands still
    EXPECT_EQ(runs.load(), 1);
    task.stop();
}

TEST_F(PeriodicTaskTest, NoRunAfterDestructionAndNoStopFromTheTaskItself) {
    std::atomic<int> runs{0};
    std::atomic<bool> refused{false};
    {
        PeriodicTask* self = nullptr;
        PeriodicTask task([&] {
            ++runs;
            refused = refusedAsDeadlock([&] { self->stop(); });
        });
        self = &task;
        task.start(50);
        advance(50);
        ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    }
    EXPECT_TRUE(refused.load());
    quil_rtos_test_clock_advance(1000);
    EXPECT_EQ(runs.load(), 1);
}

// A task that starts itself again would wait for its own worker to end: the start is refused
// from the task, and the task keeps its period.
TEST_F(PeriodicTaskTest, AStartFromTheTaskItselfIsRefusedAndThePeriodGoesOn) {
    std::atomic<int> runs{0};
    std::atomic<bool> refused{false};
    PeriodicTask* self = nullptr;
    PeriodicTask task([&] {
        ++runs;
        refused = refusedAsDeadlock([&] { self->start(10); });
    });
    self = &task;
    task.start(50);
    advance(50);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_TRUE(refused.load());
    advance(50);
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
    task.stop();
}

// A start without memory for its thread fails as one without a thread: it throws
// std::system_error, which its callers catch, and leaves nothing due. Each allocation of the
// start fails in turn.
TEST_F(PeriodicTaskTest, AStartWithoutMemoryForItsThreadThrowsAsOneWithoutAThread) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    PeriodicTask task([] {});
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        const char* outcome = "started";
        vorna::testing::failAllocationNumber(nth);
        try {
            task.start(1000);
        } catch (const std::system_error&) {
            outcome = "refused";
        } catch (const std::bad_alloc&) {
            outcome = "threw std::bad_alloc";
        }
        const bool failed = vorna::testing::stopFailingAllocations();
        if (!failed) {
            ASSERT_GT(nth, 1) << "no allocation of the start was failed";
            EXPECT_STREQ(outcome, "started");
            task.stop();
            break;
        }
        if (std::string(outcome) != "started") {
            EXPECT_STREQ(outcome, "refused");
            quil_rtos_test_clock_advance(1000);  // past the period the start asked for
            EXPECT_FALSE(task.running());
            EXPECT_TRUE(task.idle());
        }
        task.stop();
    }
}

// A start the system has no thread for throws and leaves nothing due: no run can come of it,
// so a test waiting for the due runs to finish must not wait for this one.
using PeriodicTaskDeathTest = PeriodicTaskTest;

TEST_F(PeriodicTaskDeathTest, AStartWithoutAThreadLeavesTheTaskIdle) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    EXPECT_EXIT(
        {
            PeriodicTask task([] {});
            if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(2);
            bool refused = false;
            try {
                task.start(1000);
            } catch (const std::system_error&) {
                refused = true;
            }
            quil_rtos_test_clock_advance(1000);  // past the period the start asked for
            std::fprintf(stderr, "%s, %s, %s\n", refused ? "refused" : "started",
                         task.running() ? "running" : "not running", task.idle() ? "idle" : "due");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "refused, not running, idle\n");
}

}  // namespace
