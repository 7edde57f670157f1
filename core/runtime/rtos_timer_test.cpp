#include "core/runtime/rtos_timer.h"
#include "testing/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/event_log_capture.h"

namespace {

using namespace std::chrono_literals;

struct Fires {
    std::mutex mutex;
    std::vector<uint32_t> ticks;  // tick count at each expiry
    uint32_t origin = 0;

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks.size();
    }
    uint32_t lastOffset() {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks.back() - origin;
    }
    static void record(void* argument) {
        auto* self = static_cast<Fires*>(argument);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ticks.push_back(quil_rtos_tick_count());
    }
};

using vorna::testing::eventually;

// A handle as the timer lines show it: its low 32 bits in hexadecimal.
std::string hex32(const void* handle) {
    char text[16];
    std::snprintf(text, sizeof text, "%x",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return text;
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        quil_rtos_test_clock_install(nullptr);
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        fires_.origin = quil_rtos_tick_count();
    }
    void TearDown() override {
        for (quil_rtos_timer t : timers_) EXPECT_EQ(QUIL_OK, quil_rtos_timer_delete(t));
        EXPECT_EQ(QUIL_OK, quil_rtos_exit());
        quil_rtos_test_clock_reset();
    }

    quil_rtos_timer make(uint32_t initial, uint32_t reschedule, bool active, Fires* fires = nullptr,
                         uint32_t spawn = 0) {
        quil_rtos_timer timer = nullptr;
        quil_rtos_timer_attr attr{"test timer",
                                  Fires::record,
                                  fires ? fires : &fires_,
                                  initial,
                                  reschedule,
                                  active ? 1u : 0u,
                                  spawn,
                                  15};
        EXPECT_EQ(quil_rtos_timer_create(&timer, &attr), QUIL_OK);
        timers_.push_back(timer);
        return timer;
    }

    // Moves the test clock and lets the timer thread act on the new time.
    void advance(uint32_t ms) {
        quil_rtos_test_clock_advance(ms);
        ASSERT_TRUE(quil_rtos_timer_test_settle());
    }

    int32_t remaining(quil_rtos_timer timer, uint8_t* active = nullptr) {
        uint8_t is_active = 0;
        int32_t left = 0;
        uint32_t reschedule = 0;
        EXPECT_EQ(QUIL_OK, quil_rtos_timer_get_info(timer, &is_active, &left, &reschedule));
        if (active) *active = is_active;
        return left;
    }

    Fires fires_;
    std::vector<quil_rtos_timer> timers_;
};

TEST_F(Timers, LatePeriodicTimerIsRearmedForThePeriodLessItsLateness) {
    struct Case {
        uint32_t late, next;
    };
    for (Case c : {Case{30, 70}, Case{150, 8}}) {
        Fires fires;
        fires.origin = quil_rtos_tick_count();
        quil_rtos_timer timer = make(100, 100, true, &fires);
        advance(100 + c.late);
        ASSERT_EQ(fires.count(), 1u);
        EXPECT_EQ(remaining(timer), static_cast<int32_t>(c.next)) << c.late;
        advance(c.next - 1);
        EXPECT_EQ(fires.count(), 1u);
        advance(1);
        EXPECT_EQ(fires.count(), 2u);
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_delete(timer));
        timers_.pop_back();
    }
}

// The wall clock falls 30 ms behind the tick count (too little to count as set back), so the
// tick deadline, 24 ms after the due time, decides: the timer fires when no ticks are left,
// 6 ms before its wall-clock expiry, and its next period is not lengthened by that.
TEST_F(Timers, TimerDueByItsTickDeadlineFiresThenAndKeepsItsPeriod) {
    quil_rtos_timer timer = make(100, 100, true);
    advance(60);
    quil_rtos_test_clock_step_wall(-30);
    advance(63);
    EXPECT_EQ(fires_.count(), 0u);
    advance(1);
    ASSERT_EQ(fires_.count(), 1u);
    EXPECT_EQ(fires_.lastOffset(), 124u);
    EXPECT_EQ(remaining(timer), 100);
}

TEST_F(Timers, AutoActivatedTimersFireAfterTheirInitialTimeThenEveryPeriod) {
    struct Case {
        uint32_t initial, period;
    };
    for (Case c : {Case{1500, 1500}, Case{2000, 100}}) {
        Fires fires;
        fires.origin = quil_rtos_tick_count();
        quil_rtos_timer timer = make(c.initial, c.period, true, &fires);
        advance(c.initial - 1);
        EXPECT_EQ(fires.count(), 0u);
        advance(1);
        ASSERT_EQ(fires.count(), 1u);
        EXPECT_EQ(fires.lastOffset(), c.initial);
        for (int i = 2; i <= 4; ++i) {
            advance(c.period - 1);
            EXPECT_EQ(fires.count(), static_cast<size_t>(i - 1));
            advance(1);
            ASSERT_EQ(fires.count(), static_cast<size_t>(i));
            EXPECT_EQ(fires.lastOffset(), c.initial + (i - 1) * c.period);
        }
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_delete(timer));
        timers_.pop_back();
    }
}

TEST_F(Timers, OneShotTimerIsInactiveAfterFiringAndWaitsItsInitialTimeAgain) {
    quil_rtos_timer timer = make(100, 0, true);
    advance(100);
    ASSERT_EQ(fires_.count(), 1u);
    uint8_t active = 1;
    EXPECT_EQ(remaining(timer, &active), 0);
    EXPECT_EQ(active, 0);
    advance(1000);
    EXPECT_EQ(fires_.count(), 1u);

    ASSERT_EQ(QUIL_OK, quil_rtos_timer_activate(timer));
    advance(99);
    EXPECT_EQ(fires_.count(), 1u);
    advance(1);
    EXPECT_EQ(fires_.count(), 2u);
}

TEST_F(Timers, DeactivatedTimerKeepsTheTimeItHadLeft) {
    quil_rtos_timer timer = make(100, 0, true);
    advance(70);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_deactivate(timer));
    EXPECT_EQ(remaining(timer), 30);
    advance(1000);
    EXPECT_EQ(fires_.count(), 0u);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_activate(timer));
    advance(29);
    EXPECT_EQ(fires_.count(), 0u);
    advance(1);
    EXPECT_EQ(fires_.count(), 1u);

    // Having fired, the one-shot timer has no time left, and a new activation waits its
    // initial time, not the 30 ms it had kept.
    uint8_t active = 1;
    EXPECT_EQ(remaining(timer, &active), 0);
    EXPECT_EQ(active, 0);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_activate(timer));
    advance(30);
    EXPECT_EQ(fires_.count(), 1u);
    advance(70);
    EXPECT_EQ(fires_.count(), 2u);
}

// Paused once due but before the timer thread has served it, a periodic timer keeps its
// period as the time left; a one-shot timer keeps nothing, and its next activation waits its
// initial time.
TEST_F(Timers, TimerPausedWhenOverdueKeepsItsPeriod) {
    for (uint32_t period : {250u, 0u}) {
        SCOPED_TRACE(period);
        Fires fires;
        fires.origin = quil_rtos_tick_count();
        quil_rtos_timer timer = make(100, period, true, &fires);
        advance(50);
        quil_rtos_test_clock_advance_unannounced(60);  // due 10 ms ago, no scan since
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_deactivate(timer));
        uint8_t active = 1;
        EXPECT_EQ(remaining(timer, &active), static_cast<int32_t>(period));
        EXPECT_EQ(active, 0);
        ASSERT_TRUE(quil_rtos_timer_test_settle());
        EXPECT_EQ(fires.count(), 0u);

        ASSERT_EQ(QUIL_OK, quil_rtos_timer_activate(timer));
        const uint32_t wait = period != 0 ? period : 100;
        advance(wait - 1);
        EXPECT_EQ(fires.count(), 0u);
        advance(1);
        EXPECT_EQ(fires.count(), 1u);
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_delete(timer));
        timers_.pop_back();
    }
}

TEST_F(Timers, ActiveTimerReportsTheTimeToItsExpiry) {
    quil_rtos_timer timer = make(500, 250, true);
    advance(120);
    uint8_t active = 0;
    int32_t left = 0;
    uint32_t reschedule = 0;
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_get_info(timer, &active, &left, &reschedule));
    EXPECT_EQ(active, 1);
    EXPECT_EQ(left, 380);
    EXPECT_EQ(reschedule, 250u);
}

TEST_F(Timers, TheLongestTimeATimerTakesIsWaitedInFull) {
    quil_rtos_timer timer = make(QUIL_RTOS_TIMER_MAX_MS, 0, true);
    advance(1000);
    EXPECT_EQ(fires_.count(), 0u);
    EXPECT_EQ(remaining(timer), static_cast<int32_t>(QUIL_RTOS_TIMER_MAX_MS - 1000));
    advance(QUIL_RTOS_TIMER_MAX_MS - 1001);
    EXPECT_EQ(fires_.count(), 0u);
    advance(1);
    EXPECT_EQ(fires_.count(), 1u);
}

TEST_F(Timers, ChangeSetsTheTimesOfAnInactiveTimer) {
    quil_rtos_timer timer = make(100, 0, false);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_change(timer, 300, 50));
    EXPECT_EQ(remaining(timer), 300);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_activate(timer));
    advance(300);
    EXPECT_EQ(fires_.count(), 1u);
    advance(50);
    EXPECT_EQ(fires_.count(), 2u);
}

TEST_F(Timers, ForcedExpiryFiresAnActiveTimerAtOnce) {
    make(60000, 0, true);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_force_expiry(timers_.back()));
    ASSERT_TRUE(quil_rtos_timer_test_settle());
    EXPECT_EQ(fires_.count(), 1u);
}

// Forced 40 ms into its period, a periodic timer fires then and next after a full period.
TEST_F(Timers, ForcedPeriodicTimerGoesOnWithItsFullPeriod) {
    quil_rtos_timer timer = make(100, 100, true);
    advance(40);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_force_expiry(timer));
    ASSERT_TRUE(quil_rtos_timer_test_settle());
    ASSERT_EQ(fires_.count(), 1u);
    EXPECT_EQ(fires_.lastOffset(), 40u);
    EXPECT_EQ(remaining(timer), 100);
    advance(99);
    EXPECT_EQ(fires_.count(), 1u);
    advance(1);
    ASSERT_EQ(fires_.count(), 2u);
    EXPECT_EQ(fires_.lastOffset(), 140u);
}

TEST_F(Timers, ForcingAnInactiveTimerDoesNotCallItsExpiry) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
    quil_rtos_timer timer = make(100, 0, false);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_force_expiry(timer));
    EXPECT_EQ(log.closeAndFind("quil_rtos_timer_force_expiry: Trying to force an inactive timer 0x")
                  .size(),
              1u);
    advance(1000);
    EXPECT_EQ(fires_.count(), 0u);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_activate(timer));  // armed for its initial time
    advance(99);
    EXPECT_EQ(fires_.count(), 0u);
    advance(1);
    EXPECT_EQ(fires_.count(), 1u);
}

// Creating and forcing timers log their lines in category RTOS at their own levels.
TEST_F(Timers, CreationAndForcingLogAtTheirLevels) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
    make(1500, 0, true);
    make(100, 0, false, nullptr, 1);
    quil_rtos_timer inactive = make(100, 0, false);
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_force_expiry(inactive));
    log.close();
    const struct {
        const char* prefix;
        int32_t level;
    } expected[] = {
        {"quil_rtos_timer_create: creating auto activate timer: test timer timespec ",
         QUIL_EVENT_LEVEL_DEBUG},
        {"quil_rtos_timer_create : creating handler for test timer", QUIL_EVENT_LEVEL_PROMISCUOUS},
        {"quil_rtos_timer_force_expiry: Trying to force an inactive timer 0x",
         QUIL_EVENT_LEVEL_ERROR},
    };
    for (const auto& e : expected) {
        size_t seen = 0;
        for (const auto& line : log.lines()) {
            if (line.text.rfind(e.prefix, 0) != 0) continue;
            ++seen;
            EXPECT_EQ(line.level, e.level) << line.text;
        }
        EXPECT_EQ(seen, 1u) << e.prefix << "\n" << log.allText();
    }
    EXPECT_EQ(log.count("quil_rtos_timer_force_expiry: Trying to force an inactive timer 0x" +
                        hex32(inactive) +
                        ". Expiry callback will be triggered only when timer is re-enabled."),
              1u)
        << log.allText();
}

// The wall clock is set by an hour while a 1000-ms timer runs: it fires on the tick count,
// 24 ms after its due time at most, neither an hour late nor early.
TEST_F(Timers, WallClockJumpsMoveNoTimer) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
    for (int64_t jump : {-3600 * 1000LL, 3600 * 1000LL}) {
        Fires fires;
        fires.origin = quil_rtos_tick_count();
        make(1000, 0, true, &fires);
        advance(500);
        quil_rtos_test_clock_step_wall(jump);
        advance(1);
        EXPECT_EQ(fires.count(), 0u) << jump;
        advance(498);
        EXPECT_EQ(fires.count(), 0u) << jump;
        for (int ms = 999; ms < 1100 && fires.count() == 0; ++ms) {
            advance(1);
        }
        ASSERT_EQ(fires.count(), 1u) << jump;
        EXPECT_GE(fires.lastOffset(), 1000u) << jump;
        EXPECT_LE(fires.lastOffset(), 1024u) << jump;
    }
    ASSERT_EQ(QUIL_OK,
              quil_rtos_exit());  // the monitor has seen both jumps; nothing logs after this
    EXPECT_EQ(log.closeAndFind("System time moved back.  Rescheduling timer, 523 ticks, ").size(),
              1u);
    EXPECT_EQ(
        log.closeAndFind("System time moved forward.  Rescheduling timer, 523 ticks, ").size(), 1u);
    // Both jumps (and possibly a large advance, which looks the same to the monitor).
    EXPECT_GE(log.closeAndFind("time_monitor_thread_entry: System time has changed (").size(), 2u);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
}

// The time monitor looks at the wall clock every 200 ms: it reports the clock as set when it
// moved more than 400 ms forward or more than 200 ms back over a period, and not at the bounds.
TEST_F(Timers, TheMonitorReportsTheClockSetOnlyPastItsBounds) {
    const struct {
        int64_t step;  // added to the 200 ms a period moves the clock
        size_t reported;
    } cases[] = {{200, 0}, {201, 1}, {-400, 0}, {-401, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(quil_rtos_timer_test_settle());  // the monitor sleeps, its period begun
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
        quil_rtos_test_clock_step_wall(c.step);
        advance(200);  // to the end of its period
        EXPECT_EQ(log.closeAndFind("time_monitor_thread_entry: System time has changed (").size(),
                  c.reported);
    }
}

// The monitor's lines carry the wall clock's seconds whole, also from 2^31 seconds on
// (2038-01-19T03:14:08Z), where a 32-bit field would turn them negative.
TEST_F(Timers, TheMonitorWritesWallClockSecondsPast2038Whole) {
    ASSERT_TRUE(quil_rtos_timer_test_settle());  // the monitor sleeps, its period begun
    quil_rtos_timespec before{};
    quil_rtos_wall_clock(&before);
    constexpr int64_t kTargetMs = (int64_t{1} << 31) * 1000 + 250;
    {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
        quil_rtos_test_clock_step_wall(kTargetMs - 200 -
                                       (before.sec * 1000 + before.nsec / 1000000));
        advance(200);  // to the end of its period
        EXPECT_EQ(log.closeAndFind("time_monitor_thread_entry: System time has changed ("),
                  std::vector<std::string>{"time_monitor_thread_entry: System time has changed (" +
                                           std::to_string(before.sec) + ".000000000 " +
                                           "2147483648.250000000)"});
    }
    // A monitor starting at that time, and a timer armed then.
    ASSERT_EQ(QUIL_OK, quil_rtos_exit());
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    ASSERT_TRUE(quil_rtos_timer_test_settle());
    EXPECT_EQ(log.closeAndFind("time_monitor_thread_entry: starting timespec "),
              std::vector<std::string>{
                  "time_monitor_thread_entry: starting timespec 2147483648.250000000."});
    vorna::testing::EventLogCapture armed(QUIL_EVENT_CAT_RTOS);
    make(1000, 0, true);
    EXPECT_EQ(armed.closeAndFind("quil_rtos_timer_create: creating auto activate timer: "),
              std::vector<std::string>{"quil_rtos_timer_create: creating auto activate timer: "
                                       "test timer timespec 2147483649.250000000."});
}

// The wall clock is set and, before the timer thread has re-based a running timer, the timer
// is asked for its time and paused: both follow the tick count, so the pause neither adds the
// jump to the timer nor takes its time away.
TEST_F(Timers, TimerPausedJustAfterAWallClockJumpKeepsTheTimeItHadLeft) {
    for (int64_t jump : {-3600 * 1000LL, 3600 * 1000LL}) {
        Fires fires;
        fires.origin = quil_rtos_tick_count();
        quil_rtos_timer timer = make(1000, 0, true, &fires);
        advance(500);
        quil_rtos_test_clock_step_wall(jump);  // wakes nobody: no scan has seen it yet
        uint8_t active = 0;
        const int32_t reported = remaining(timer, &active);
        EXPECT_EQ(active, 1) << jump;
        EXPECT_GE(reported, 500) << jump;
        EXPECT_LE(reported, 524) << jump;
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_deactivate(timer));
        const int32_t kept = remaining(timer);
        EXPECT_GE(kept, 500) << jump;
        EXPECT_LE(kept, 524) << jump;
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_activate(timer));
        advance(499);
        EXPECT_EQ(fires.count(), 0u) << jump;
        for (int ms = 499; ms < 600 && fires.count() == 0; ++ms) {
            advance(1);
        }
        ASSERT_EQ(fires.count(), 1u) << jump;
        EXPECT_GE(fires.lastOffset(), 1000u) << jump;
        EXPECT_LE(fires.lastOffset(), 1024u) << jump;
    }
}

// Moves the test clock once, from inside the timer thread's reading of the clocks.
struct MoveBetweenClockReadings {
    static inline std::atomic<bool> armed{false};
    static void move() {
        if (armed.exchange(false)) quil_rtos_test_clock_advance(100);
    }
};

// The clock moves after the timer thread has read the tick count and before it reads the wall
// clock: that is no jump of the wall clock, and a timer due at the new time fires in that scan.
TEST_F(Timers, AClockMoveWhileTheTimerThreadReadsTheClocksIsNoWallClockJump) {
    make(100, 0, true);
    MoveBetweenClockReadings::armed = true;
    quil_rtos_timer_test_set_clock_reading_hook(&MoveBetweenClockReadings::move);
    const bool settled = quil_rtos_timer_test_settle();
    quil_rtos_timer_test_set_clock_reading_hook(nullptr);
    ASSERT_TRUE(settled);
    ASSERT_FALSE(MoveBetweenClockReadings::armed.load());
    ASSERT_EQ(fires_.count(), 1u);
    EXPECT_EQ(fires_.lastOffset(), 100u);
}

TEST_F(Timers, HandlerThreadsRunTheirExpiryAndSurviveTheirNeighboursDeletion) {
    Fires a, b;
    quil_rtos_timer timer_a = make(100, 100, true, &a, 1);
    make(100, 100, true, &b, 1);
    advance(100);
    ASSERT_TRUE(eventually([&] { return a.count() == 1 && b.count() == 1; }));

    ASSERT_EQ(QUIL_OK, quil_rtos_timer_delete(timer_a));
    timers_.erase(timers_.begin());
    for (size_t expected = 2; expected <= 3; ++expected) {
        advance(100);
        ASSERT_TRUE(eventually([&] { return b.count() == expected; }));
    }
    EXPECT_EQ(a.count(), 1u);
}

// An expiry on a handler thread that deletes its own timer, then does timer work of its own
// (a new timer, armed and deleted): the handler thread outlives its timer until the expiry
// has returned, and the layer joins it.
struct SelfDeleting {
    quil_rtos_timer timer = nullptr;
    std::atomic<int32_t> deleted{1};
    std::atomic<int32_t> other_deleted{1};
    std::atomic<bool> done{false};

    static void expire(void* argument) {
        auto* self = static_cast<SelfDeleting*>(argument);
        self->deleted.store(quil_rtos_timer_delete(self->timer));
        quil_rtos_timer other = nullptr;
        quil_rtos_timer_attr attr{"other", [](void*) {}, nullptr, 50, 0, 0, 1, 15};
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_create(&other, &attr));
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_activate(other));
        self->other_deleted.store(quil_rtos_timer_delete(other));
        self->done.store(true);
    }
};

TEST_F(Timers, HandlerExpiryMayDeleteItsOwnTimer) {
    SelfDeleting self;
    quil_rtos_timer_attr attr{"self-deleting", SelfDeleting::expire, &self, 100, 100, 1, 1, 15};
    ASSERT_EQ(quil_rtos_timer_create(&self.timer, &attr), QUIL_OK);
    advance(100);
    ASSERT_TRUE(eventually([&] { return self.done.load(); }));
    EXPECT_EQ(self.deleted.load(), QUIL_OK);
    EXPECT_EQ(self.other_deleted.load(), QUIL_OK);
    advance(100);  // a deleted periodic timer fires no more
    advance(100);
}

// An expiry that holds its handler thread until released, then uses its timer.
struct LongExpiry {
    quil_rtos_timer timer = nullptr;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> done{false};

    static void expire(void* argument) {
        auto* self = static_cast<LongExpiry*>(argument);
        self->entered.set_value();
        self->released.wait();
        uint8_t active = 0;
        EXPECT_EQ(QUIL_OK, quil_rtos_timer_get_info(self->timer, &active, nullptr, nullptr));
        self->done.store(true);
    }
};

TEST_F(Timers, TimerDeletedWhileItsExpiryRunsLongIsReportedAndFreedAfterIt) {
    quil_rtos_test_set_stop_grace(50);
    LongExpiry expiry;
    quil_rtos_timer_attr attr{"long", LongExpiry::expire, &expiry, 100, 0, 1, 1, 15};
    ASSERT_EQ(quil_rtos_timer_create(&expiry.timer, &attr), QUIL_OK);
    advance(100);
    expiry.entered.get_future().wait();

    EXPECT_EQ(quil_rtos_timer_delete(expiry.timer), QUIL_ERR_TIMEOUT);
    EXPECT_FALSE(expiry.done.load());
    // The join below must succeed: the handler thread, done with the expiry, may not run
    // again within 50 ms on a loaded machine, so it gets the usual grace.
    quil_rtos_test_set_stop_grace(0);
    expiry.release.set_value();
    ASSERT_TRUE(eventually([&] { return expiry.done.load(); }));
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);  // the handler thread is joined
}

using TimersDeathTest = Timers;

TEST_F(TimersDeathTest, ChangingAnActiveTimerStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quil_rtos_timer timer = make(100, 0, true);
    // The call stops the process, so its result is never seen.
    EXPECT_DEATH((void)quil_rtos_timer_change(timer, 10, 10), "");
}

// A spawn-thread value other than 0 or 1, and a handler priority above 31 (RTOS priorities
// run 0 to 31), are caller errors.
TEST_F(TimersDeathTest, InvalidSpawnThreadOrHandlerPriorityStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct { uint32_t spawn, priority; } cases[] = {{2, 15}, {1, 32}};
    for (const auto& c : cases) {
        quil_rtos_timer timer = nullptr;
        quil_rtos_timer_attr attr{"bad", Fires::record, &fires_, 100, 0, 0, c.spawn, c.priority};
        // The call stops the process, so its result is never seen.
        EXPECT_DEATH((void)quil_rtos_timer_create(&timer, &attr), "")
            << c.spawn << ' ' << c.priority;
    }
}

TEST(TimersRealClock, PeriodicTimerFiresOnTime) {
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    Fires fires;
    // The timer fires into `fires` every 20 ms until the layer stops: the layer must stop
    // before `fires` goes, also when an assertion ends the test before its last line.
    struct LayerStop {
        ~LayerStop() { (void)quil_rtos_exit(); }
    } stopBeforeFiresGoes;
    fires.origin = quil_rtos_tick_count();
    quil_rtos_timer timer = nullptr;
    quil_rtos_timer_attr attr{"real", Fires::record, &fires, 20, 20, 1, 0, 15};
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_create(&timer, &attr));
    ASSERT_TRUE(eventually([&] { return fires.count() >= 3; }));
    ASSERT_EQ(QUIL_OK, quil_rtos_timer_delete(timer));
    // Wall-clock and tick milliseconds are cut at different instants: allow one.
    EXPECT_GE(fires.ticks[0] - fires.origin, 19u);
    EXPECT_GE(fires.ticks[2] - fires.origin, 59u);  // late expiries do not shift the schedule
    ASSERT_EQ(QUIL_OK, quil_rtos_exit());
}

// Times just under 2^32 ms put the tick deadline a few milliseconds ahead (it wraps), while
// the wall-clock expiry lies some 49.7 days ahead, or, for the largest, reads as a wait
// without limit. Such a time expires at once, as every time longer than the longest does:
// the timer thread must not sleep on the wall-clock expiry alone.
TEST(TimersRealClock, TimesJustUnderTwoToThe32ExpireAtOnce) {
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    for (uint32_t initial : {0xFFFFFFF0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(initial);
        Fires fires;
        quil_rtos_timer timer = nullptr;
        quil_rtos_timer_attr attr{"long", Fires::record, &fires, initial, 0, 1, 0, 15};
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_create(&timer, &attr));
        EXPECT_TRUE(eventually([&] { return fires.count() == 1; }, 5s));
        ASSERT_EQ(QUIL_OK, quil_rtos_timer_delete(timer));
    }
    ASSERT_EQ(QUIL_OK, quil_rtos_exit());
}

}  // namespace
