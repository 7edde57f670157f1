#include "core/runtime/rtos_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_wait.h"
#include "testing/support/event_log_capture.h"

namespace {

class TestClock : public ::testing::Test {
protected:
    void SetUp() override { quil_rtos_test_clock_install(nullptr); }
    void TearDown() override { quil_rtos_test_clock_reset(); }
};

// Waits on a private condition through the layer's wait, as every primitive does.
int32_t waitOnNothing(uint32_t timeout_ms) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    quil_rtos_cond_init(&cond);
    pthread_mutex_lock(&mutex);
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(timeout_ms);
    int32_t rc = QUIL_OK;
    while ((rc = quil_rtos_wait(&cond, &mutex, &deadline)) == QUIL_OK) {
    }
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
    return rc;
}

TEST_F(TestClock, AdvancesEverySourceTogether) {
    quil_rtos_timespec wall0{};
    quil_rtos_wall_clock(&wall0);
    EXPECT_EQ(wall0.sec, 1767225600);
    uint32_t tick0 = quil_rtos_tick_count();
    uint64_t us0 = quil_rtos_clock_get_us();

    quil_rtos_test_clock_advance(1234);

    quil_rtos_timespec wall1{};
    quil_rtos_wall_clock(&wall1);
    EXPECT_EQ(quil_rtos_timespec_diff_ms(wall0, wall1), 1234);
    EXPECT_EQ(quil_rtos_tick_count() - tick0, 1234u);
    EXPECT_EQ(quil_rtos_clock_get_us() - us0, 1234000u);
    EXPECT_EQ(quil_rtos_clock_get_ms(), quil_rtos_clock_get_us() / 1000);
}

TEST_F(TestClock, WallStepMovesOnlyTheWallClock) {
    uint32_t tick0 = quil_rtos_tick_count();
    uint64_t us0 = quil_rtos_clock_get_us();
    quil_rtos_timespec wall0{};
    quil_rtos_wall_clock(&wall0);

    quil_rtos_test_clock_step_wall(-3600 * 1000);

    quil_rtos_timespec wall1{};
    quil_rtos_wall_clock(&wall1);
    EXPECT_EQ(quil_rtos_timespec_diff_ms(wall0, wall1), -3600 * 1000);
    EXPECT_EQ(quil_rtos_tick_count(), tick0);
    EXPECT_EQ(quil_rtos_clock_get_us(), us0);
}

TEST_F(TestClock, TimedWaitEndsExactlyWhenItsTimeIsAdvanced) {
    auto result = std::async(std::launch::async, [] { return waitOnNothing(60000); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));

    quil_rtos_test_clock_advance(59999);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));

    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), QUIL_ERR_TIMEOUT);
}

TEST_F(TestClock, ATimedWaitIsFoundByTheTimeItHasLeft) {
    auto result = std::async(std::launch::async, [] { return waitOnNothing(200); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(200, 5000));
    EXPECT_FALSE(quil_rtos_test_clock_wait_for_timed_wait_with(50, 20));

    quil_rtos_test_clock_advance(150);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(50, 5000));  // parked again
    EXPECT_FALSE(quil_rtos_test_clock_wait_for_timed_wait_with(200, 20));
    EXPECT_FALSE(quil_rtos_test_clock_wait_for_timed_wait_with(0, 20));

    quil_rtos_test_clock_advance(50);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), QUIL_ERR_TIMEOUT);
}

// Set forward by an hour the wall clock ends no wait early; set back by an hour it leaves
// none sleeping for an hour.
TEST_F(TestClock, WallClockJumpsDoNotEndTimedWaits) {
    for (int64_t jump : {3600 * 1000LL, -3600 * 1000LL}) {
        SCOPED_TRACE(jump);
        auto result = std::async(std::launch::async, [] { return waitOnNothing(1000); });
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
        quil_rtos_test_clock_step_wall(jump);
        quil_rtos_test_clock_advance(500);
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
        quil_rtos_test_clock_advance(500);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), QUIL_ERR_TIMEOUT);
    }
}

TEST_F(TestClock, TimeOutsSurviveTheTickWrap) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.tick_start_ms = 0xFFFFFFFFu - 50;
    quil_rtos_test_clock_install(&config);
    auto result = std::async(std::launch::async, [] { return waitOnNothing(100); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(99);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), QUIL_ERR_TIMEOUT);
}

// The 64-bit reading goes on past 2^32 where the tick count wraps, and its low half is the tick.
TEST_F(TestClock, TheTickCountWithoutWrapGoesOnPastTwoToThe32) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.tick_start_ms = 0xFFFFFFFFu - 5;
    quil_rtos_test_clock_install(&config);
    EXPECT_EQ(quil_rtos_tick_count64(), 0xFFFFFFFFu - 5);
    quil_rtos_test_clock_advance(10);
    EXPECT_EQ(quil_rtos_tick_count64(), 0x100000004u);
    EXPECT_EQ(quil_rtos_tick_count(), 4u);
}

// Without a performance counter the microsecond and millisecond clocks count the tick
// milliseconds. They go on across the tick count's wrap at 2^32 ms, where the 32-bit count
// falls back to a few milliseconds: they neither stand still nor go back.
TEST_F(TestClock, WithoutACounterTheClocksGoOnAcrossTheTickWrap) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.frequency = 0;  // no performance counter
    config.tick_start_ms = 0xFFFFFFFFu - 1000;
    quil_rtos_test_clock_install(&config);
    const uint64_t start_us = quil_rtos_clock_get_us();
    EXPECT_EQ(start_us, uint64_t{0xFFFFFFFFu - 1000} * 1000);
    const uint64_t start_ms = quil_rtos_clock_get_ms();
    const uint32_t steps_ms[] = {999, 1, 1, 500, 1500};
    uint64_t moved_ms = 0;
    for (const uint32_t step : steps_ms) {
        quil_rtos_test_clock_advance(step);
        moved_ms += step;
        SCOPED_TRACE(moved_ms);
        EXPECT_EQ(quil_rtos_clock_get_us() - start_us, moved_ms * 1000);
        EXPECT_EQ(quil_rtos_clock_get_ms() - start_ms, moved_ms);
    }
}

// A waiter the clock move has woken but that has not run yet (here kept from its mutex) still
// holds the record of its old wait: it must not be found by the time it had left before the
// move, or a test takes it for parked again before it has run.
TEST_F(TestClock, AWokenWaitIsNotFoundByTheTimeItHadLeftBeforeTheClockMoved) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    quil_rtos_cond_init(&cond);
    auto result = std::async(std::launch::async, [&] {
        pthread_mutex_lock(&mutex);
        quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(200);
        int32_t rc = QUIL_OK;
        while ((rc = quil_rtos_wait(&cond, &mutex, &deadline)) == QUIL_OK) {
        }
        pthread_mutex_unlock(&mutex);
        return rc;
    });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(200, 5000));

    quil_rtos_test_clock_advance(150);
    pthread_mutex_lock(&mutex);  // woken, the waiter cannot leave its wait while this is held
    EXPECT_FALSE(quil_rtos_test_clock_wait_for_timed_wait_with(200, 20));
    pthread_mutex_unlock(&mutex);

    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(50, 5000));
    quil_rtos_test_clock_advance(50);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), QUIL_ERR_TIMEOUT);
    pthread_cond_destroy(&cond);
}

// A waiter the clock move has woken but that has not run yet is no longer parked: a test that
// counts parked waiters after a move, to know that each has seen the move and waits again,
// must not count it before it has run and parked again. The test holds the waiter's mutex from
// before the move (recursive, so that the move's wake-up on this thread still takes it) until
// it has counted: woken, the waiter cannot leave its wait.
TEST_F(TestClock, AWokenWaitIsNotCountedAsParkedUntilItWaitsAgain) {
    struct Case {
        const char* name;
        uint32_t timeout_ms;
        bool (*wait_for_parked)(uint32_t count, uint32_t real_timeout_ms);
    } cases[] = {
        {"timed, counted as timed", 200, quil_rtos_test_clock_wait_for_timed_waiters},
        {"timed, counted as blocked", 200, quil_rtos_test_wait_for_blocked_waiters},
        {"without a time-out", QUIL_WAIT_FOREVER, quil_rtos_test_wait_for_blocked_waiters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_t mutex;
        pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        pthread_cond_t cond;
        quil_rtos_cond_init(&cond);
        bool done = false;  // guarded by mutex: ends the wait without a time-out
        auto result = std::async(std::launch::async, [&] {
            pthread_mutex_lock(&mutex);
            quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(c.timeout_ms);
            int32_t rc = QUIL_OK;
            while (!done && (rc = quil_rtos_wait(&cond, &mutex, &deadline)) == QUIL_OK) {
            }
            pthread_mutex_unlock(&mutex);
            return rc;
        });
        struct WaitEnder {  // ends the wait before the future waits for it, whatever failed
            pthread_mutex_t* mutex;
            pthread_cond_t* cond;
            bool* done;
            bool ended = false;  // once: the test destroys the mutex after it ends the wait
            void end() {
                if (ended) {
                    return;
                }
                ended = true;
                pthread_mutex_lock(mutex);
                *done = true;
                pthread_cond_broadcast(cond);
                pthread_mutex_unlock(mutex);
            }
            ~WaitEnder() { end(); }
        } ender{&mutex, &cond, &done};
        ASSERT_TRUE(c.wait_for_parked(1, 5000));

        pthread_mutex_lock(&mutex);
        quil_rtos_test_clock_advance(150);
        EXPECT_EQ(quil_rtos_test_clock_timed_waiters(), 0u);
        EXPECT_FALSE(c.wait_for_parked(1, 20));
        pthread_mutex_unlock(&mutex);

        ASSERT_TRUE(c.wait_for_parked(1, 5000));  // it has run and waits again
        ender.end();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), QUIL_OK);
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
}

// Another thread holds the waiter's mutex while the clock moves: the wake-up must wait for
// the mutex rather than pass the waiter by, or the waiter sleeps past its time-out.
TEST_F(TestClock, AdvanceWakesAWaiterWhoseMutexIsBusyOnceItIsFree) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    quil_rtos_cond_init(&cond);
    auto result = std::async(std::launch::async, [&] {
        pthread_mutex_lock(&mutex);
        quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(100);
        int32_t rc = QUIL_OK;
        while ((rc = quil_rtos_wait(&cond, &mutex, &deadline)) == QUIL_OK) {
        }
        pthread_mutex_unlock(&mutex);
        return rc;
    });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));

    pthread_mutex_lock(&mutex);  // the waiter is inside its wait: it held the mutex until then
    auto advance = std::async(std::launch::async, [] { quil_rtos_test_clock_advance(100); });
    EXPECT_EQ(advance.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    pthread_mutex_unlock(&mutex);
    advance.wait();

    bool woke = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!woke) quil_rtos_test_clock_advance(1);  // a lost wake-up: end the wait for the test
    EXPECT_TRUE(woke);
    EXPECT_EQ(result.get(), QUIL_ERR_TIMEOUT);
    pthread_cond_destroy(&cond);
}

TEST_F(TestClock, ZeroTimeOutOnlyTries) {
    EXPECT_EQ(waitOnNothing(QUIL_NO_WAIT), QUIL_ERR_TIMEOUT);
}

TEST_F(TestClock, PerformanceCounterStartsAtOneAndFollowsTheCounter) {
    uint64_t first = 0;
    EXPECT_EQ(quil_query_performance_counter(&first), 1);
    EXPECT_EQ(first, 1u);
    quil_rtos_test_clock_advance(2);  // 10 MHz: 20000 counts after the first reading
    uint64_t second = 0;
    EXPECT_EQ(quil_query_performance_counter(&second), 1);
    EXPECT_EQ(second, 20002u);  // the first reading counted from raw - 1
    uint64_t again = 0;
    EXPECT_EQ(quil_query_performance_counter(&again), 1);
    EXPECT_EQ(again, second);  // an unmoved counter gives the same count
}

// A nanosecond counter, as the real one, takes a step of at most some 69 hours between two
// readings; a longer gap (a process left idle over a long weekend) is skipped as one count,
// and the counter then goes on counting at its rate instead of one count a reading for ever.
TEST_F(TestClock, PerformanceCounterGoesOnCountingAfterAGapLongerThanItsLargestStep) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.frequency = 1000000000;
    config.counts_per_second = 1000000000;
    quil_rtos_test_clock_install(&config);
    uint64_t first = 0;
    ASSERT_EQ(quil_query_performance_counter(&first), 1);

    quil_rtos_test_clock_advance(70u * 3600 * 1000);  // 2.52e14 counts
    uint64_t after_gap = 0;
    ASSERT_EQ(quil_query_performance_counter(&after_gap), 1);
    EXPECT_EQ(after_gap, first + 1);

    quil_rtos_test_clock_advance(1000);
    uint64_t second_later = 0;
    ASSERT_EQ(quil_query_performance_counter(&second_later), 1);
    EXPECT_EQ(second_later - after_gap, 1000000000u);

    quil_rtos_test_clock_advance(250000u * 1000);  // exactly the largest step
    uint64_t largest_step = 0;
    ASSERT_EQ(quil_query_performance_counter(&largest_step), 1);
    EXPECT_EQ(largest_step - second_later, 250000000000000u);
}

TEST_F(TestClock, FrequencyIsMeasuredThenFixedAfterThirtySeconds) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.counts_per_second = 10500000;  // the counter runs 5 % faster than reported
    quil_rtos_test_clock_install(&config);

    uint64_t frequency = 0;
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 0);
    EXPECT_EQ(frequency, 10000000u);
    quil_rtos_test_clock_advance(1000);
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 0);
    EXPECT_EQ(frequency, 10000000u);  // not re-measured within the first second
    quil_rtos_test_clock_advance(1000);
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 0);
    EXPECT_NEAR(static_cast<double>(frequency), 10500000.0, 1.0);
    quil_rtos_test_clock_advance(29000);
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 1);
    EXPECT_NEAR(static_cast<double>(frequency), 10500000.0, 1.0);
}

// The measurement logs its start and its end, and a missing counter, at level 2 in RTOS.
TEST_F(TestClock, FrequencyMeasurementLogsItsStartAndEnd) {
    const struct {
        uint64_t frequency;
        uint64_t countsPerSecond;
        std::vector<std::string> lines;
    } cases[] = {
        {10000000,
         10500000,
         {"quil_query_performance_frequency(): initializing - frequency = 10.000000MHz",
          "quil_query_performance_frequency(): frequency is 10.500000MHz"}},
        {0,
         0,
         {"quil_query_performance_frequency(): performance counter not supported",
          "quil_query_performance_frequency(): initializing - frequency = 0.000000MHz"}},
    };
    for (const auto& c : cases) {
        quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
        config.frequency = c.frequency;
        config.counts_per_second = c.countsPerSecond;
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
        quil_rtos_test_clock_install(&config);
        uint64_t frequency = 0;
        (void)quil_query_performance_frequency(&frequency);  // starts the measurement
        quil_rtos_test_clock_advance(30001);
        EXPECT_EQ(quil_query_performance_frequency(&frequency), 1) << c.frequency;
        log.close();
        std::vector<std::string> seen;
        for (const auto& line : log.lines()) {
            if (line.text.rfind("quil_query_performance_frequency", 0) != 0) continue;
            seen.push_back(line.text);
            EXPECT_EQ(line.level, QUIL_EVENT_LEVEL_INFO) << line.text;
        }
        EXPECT_EQ(seen, c.lines) << c.frequency;
    }
}

// The measurement ends once more than thirty seconds have passed, not on the thirtieth.
TEST_F(TestClock, FrequencyIsFixedOnlyPastThirtySeconds) {
    uint64_t frequency = 0;
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 0);
    quil_rtos_test_clock_advance(30000);
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 0);
    quil_rtos_test_clock_advance(1);
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 1);
    EXPECT_EQ(frequency, 10000000u);
}

// A hundred counts or fewer since the first query are no measure: the reported frequency stays.
TEST_F(TestClock, FrequencyIsNotMeasuredFromAHundredCountsOrFewer) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.counts_per_second = 50;
    quil_rtos_test_clock_install(&config);
    uint64_t frequency = 0;
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 0);
    quil_rtos_test_clock_advance(1500);  // some 75 counts
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 0);
    EXPECT_EQ(frequency, 10000000u);
}

// A process whose second query comes hours after its first (an idle client) finds more counts
// since the base than a measurement takes: the frequency is not re-measured from them, but the
// measurement still ends, or every later query and clock reading would take the clock mutex
// and report a frequency that is never fixed.
TEST_F(TestClock, FrequencyIsFixedAlsoWhenTheSecondQueryComesHoursLater) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.frequency = 1000000000;  // as the real counter: nanoseconds
    config.counts_per_second = 1000000000;
    quil_rtos_test_clock_install(&config);

    uint64_t frequency = 0;
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 0);
    quil_rtos_test_clock_advance(3 * 3600 * 1000);
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 1);
    EXPECT_EQ(frequency, 1000000000u) << "the counts out of range leave the reported value";
    quil_rtos_test_clock_advance(1000);
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 1);
    EXPECT_EQ(frequency, 1000000000u);
}

TEST_F(TestClock, MicrosecondClockStaysContinuousWhileTheFrequencyChanges) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.counts_per_second = 10500000;
    quil_rtos_test_clock_install(&config);

    uint64_t previous = quil_rtos_clock_get_us();
    for (int step = 0; step < 400; ++step) {
        quil_rtos_test_clock_advance(100);
        uint64_t now = quil_rtos_clock_get_us();
        ASSERT_GE(now, previous) << "step " << step;
        // Until the frequency is re-measured the clock runs 5 % fast; after that it must
        // advance by the real 100 ms (to within a count) -- also across the fixing.
        if (step >= 10) {
            EXPECT_NEAR(static_cast<double>(now - previous), 100000.0, 1.0) << "step " << step;
        }
        previous = now;
    }
    uint64_t frequency = 0;
    EXPECT_EQ(quil_query_performance_frequency(&frequency), 1);
}

// A reading that took the frequency while it was still being measured and is overtaken,
// before it takes the clock mutex, by the reading that fixes the frequency must not work its
// stale frequency into the offset: once fixed, nothing moves the offset back, and the clock
// would stand still (or jump) for as long as the mismatch lasts.
struct OvertakingFix {
    static inline bool passed = false;
    static inline uint64_t fixedAt = 0;
    static void fixMeanwhile() {
        if (passed) return;
        passed = true;
        quil_rtos_test_clock_advance(31000);  // the measurement ends at the next reading
        fixedAt = quil_rtos_clock_get_us();
    }
};

TEST_F(TestClock, AReadingOvertakenByTheFixingKeepsTheClockGoing) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.counts_per_second = 10500000;  // measured at 5 % above the reported frequency
    quil_rtos_test_clock_install(&config);
    (void)quil_rtos_clock_get_us();
    quil_rtos_test_clock_advance(500);  // within the first second: the reported frequency
    OvertakingFix::passed = false;
    quil_rtos_clock_test_set_offset_hook(&OvertakingFix::fixMeanwhile);
    const uint64_t overtaken = quil_rtos_clock_get_us();
    quil_rtos_clock_test_set_offset_hook(nullptr);
    ASSERT_TRUE(OvertakingFix::passed);
    uint64_t frequency = 0;
    ASSERT_EQ(quil_query_performance_frequency(&frequency), 1);
    EXPECT_GE(overtaken, OvertakingFix::fixedAt);
    uint64_t previous = quil_rtos_clock_get_us();
    for (int step = 0; step < 3; ++step) {
        quil_rtos_test_clock_advance(1000);
        const uint64_t now = quil_rtos_clock_get_us();
        EXPECT_NEAR(static_cast<double>(now - previous), 1000000.0, 1.0) << "second " << step;
        previous = now;
    }
}

// The test clock installed and removed over and over while a thread waits 60 s, woken by
// every change: a wait that began, or looked at its time, on one source just as the other
// took over starts again on the new one; none of them ends as if its time were spent.
TEST(TestClockChanges, WaitsAcrossSourceChangesNeverEndEarly) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    quil_rtos_cond_init(&cond);
    bool stop = false;  // guarded by mutex
    int ended_early = 0;
    std::thread waiter([&] {
        pthread_mutex_lock(&mutex);
        while (!stop) {
            quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(60000);
            if (quil_rtos_wait(&cond, &mutex, &deadline) == QUIL_ERR_TIMEOUT) ended_early += 1;
        }
        pthread_mutex_unlock(&mutex);
    });
    for (int i = 0; i < 200000; ++i) {
        quil_rtos_test_clock_install(nullptr);
        quil_rtos_test_clock_reset();
    }
    pthread_mutex_lock(&mutex);
    stop = true;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
    waiter.join();
    pthread_cond_destroy(&cond);
    EXPECT_EQ(ended_early, 0);
}

TEST(TimeToMs, AddsSecondsAndMilliseconds) {
    EXPECT_EQ(quil_rtos_time_to_ms({2, 250}), 2250u);
    EXPECT_EQ(quil_rtos_time_to_ms({0, 0}), 0u);
}

TEST(TimespecArithmetic, CarriesAndBorrowsWholeSeconds) {
    quil_rtos_timespec t{10, 900000000};
    quil_rtos_timespec later = quil_rtos_timespec_add_ms(t, 250);
    EXPECT_EQ(later.sec, 11);
    EXPECT_EQ(later.nsec, 150000000);
    quil_rtos_timespec earlier = quil_rtos_timespec_add_ms(t, -1950);
    EXPECT_EQ(earlier.sec, 8);
    EXPECT_EQ(earlier.nsec, 950000000);
    // Landing on a whole second, from either side, gives no nanoseconds.
    for (const int64_t ms : {100, -900}) {
        const quil_rtos_timespec whole = quil_rtos_timespec_add_ms(t, ms);
        EXPECT_EQ(whole.sec, ms > 0 ? 11 : 10) << ms;
        EXPECT_EQ(whole.nsec, 0) << ms;
    }
    EXPECT_EQ(quil_rtos_timespec_diff_ms(t, later), 250);
    EXPECT_EQ(quil_rtos_timespec_diff_ms(later, earlier), -2200);
}

TEST(RealClock, MonotonicReadingsNeverGoBack) {
    uint64_t previous = quil_rtos_clock_get_us();
    for (int i = 0; i < 100000; ++i) {
        uint64_t now = quil_rtos_clock_get_us();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(RealClock, TimedWaitTakesAtLeastItsTimeOut) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitOnNothing(30), QUIL_ERR_TIMEOUT);
    // Time-outs are measured in whole milliseconds of the tick count.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

// The whole seconds of a time-out go into the real deadline as seconds.
TEST(RealClock, TimedWaitOfASecondEndsAfterASecond) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitOnNothing(1000), QUIL_ERR_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(999));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
