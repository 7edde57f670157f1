#include "core/transport/vtimer.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/deadline.h"
#include "testing/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"

namespace {

using namespace std::chrono_literals;

using vorna::testing::eventually;

// Records the wheel tick at which each expiry ran.
struct Expiries {
    std::mutex mutex;
    std::vector<uint64_t> ticks;

    static void record(void* argument) {
        auto* self = static_cast<Expiries*>(argument);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ticks.push_back(quil_vtimer_test_ticks_served() + 1);  // the tick being served
    }
    std::vector<uint64_t> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks;
    }
};

class VirtualTimers : public ::testing::Test {
protected:
    void SetUp() override {
        quil_rtos_test_clock_install(nullptr);
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_vtimer_init(), QUIL_OK);
    }
    void TearDown() override {
        quil_vtimer_test_set_callback_hook(nullptr);
        for (quil_vtimer t : timers_) EXPECT_EQ(quil_vtimer_delete(t), QUIL_OK);
        quil_vtimer_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
        quil_rtos_test_clock_reset();
    }

    quil_vtimer make(uint32_t ticks, uint32_t period, bool activate = true) {
        quil_vtimer_attr attr{"test", Expiries::record, &expiries_,
                              ticks,  period,           static_cast<uint8_t>(activate ? 1 : 0)};
        quil_vtimer timer = nullptr;
        EXPECT_EQ(quil_vtimer_create(&timer, &attr), QUIL_OK);
        timers_.push_back(timer);
        return timer;
    }

    // Moves the test clock one 100 ms step at a time and waits until the handler thread
    // has served each tick, so every tick advances the wheel by exactly one slot.
    void tick(uint32_t count = 1) {
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t served = quil_vtimer_test_ticks_served();
            quil_rtos_test_clock_advance(QUIL_VTIMER_TICK_MS);
            ASSERT_TRUE(quil_rtos_timer_test_settle());
            ASSERT_TRUE(eventually([&] { return quil_vtimer_test_ticks_served() == served + 1; }));
        }
    }

    Expiries expiries_;
    std::vector<quil_vtimer> timers_;
};

// Two timers due in one slot, the first one's callback deleting the second (as an owner
// tearing down from a timer callback does): the second must not run on its freed argument.
struct SlotMates {
    quil_vtimer later = nullptr;
    std::atomic<bool> later_deleted{false};
    std::atomic<int> later_ran_after_delete{0};

    static void deleteLater(void* argument) {
        auto* self = static_cast<SlotMates*>(argument);
        EXPECT_EQ(quil_vtimer_delete(self->later), QUIL_OK);
        self->later_deleted = true;
    }
    static void laterExpired(void* argument) {
        auto* self = static_cast<SlotMates*>(argument);
        if (self->later_deleted) self->later_ran_after_delete++;
    }
};

TEST_F(VirtualTimers, ACallbackDeletingALaterDueTimerStopsItsExpiry) {
    SlotMates mates;
    quil_vtimer first = nullptr;
    const quil_vtimer_attr first_attr{"first", SlotMates::deleteLater, &mates, 1, 0, 1};
    const quil_vtimer_attr later_attr{"later", SlotMates::laterExpired, &mates, 1, 0, 1};
    ASSERT_EQ(quil_vtimer_create(&first, &first_attr), QUIL_OK);
    ASSERT_EQ(quil_vtimer_create(&mates.later, &later_attr), QUIL_OK);
    tick();
    EXPECT_TRUE(mates.later_deleted);
    EXPECT_EQ(mates.later_ran_after_delete, 0);
    EXPECT_EQ(quil_vtimer_delete(first), QUIL_OK);
}

// A callback held inside until a delete from another thread has begun to wait for it.
struct RunningCallback {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool entered = false;
    static inline bool released = false;
    static inline bool finished = false;

    static inline quil_vtimer rearmed = nullptr;  // restarted by the callback once released

    static void reset() {
        std::lock_guard lock(mutex);
        entered = released = finished = false;
        rearmed = nullptr;
    }
    static void expire(void*) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [] { return released; });
        if (rearmed != nullptr) {
            EXPECT_EQ(quil_vtimer_restart(rearmed, 0, 100, 0), QUIL_OK);
        }
        finished = true;
    }
    // A one-tick timer whose expiry is held, with a delete hook that releases it; the state
    // starts cleared.
    static quil_vtimer createHeld(const char* name) {
        reset();
        quil_vtimer_test_set_delete_wait_hook(&deleteWaits);
        quil_vtimer timer = nullptr;
        const quil_vtimer_attr attr{name, expire, nullptr, 1, 0, 1};
        EXPECT_EQ(quil_vtimer_create(&timer, &attr), QUIL_OK);
        return timer;
    }
    // Waits until the callback has been entered, and clears the mark for a later entry.
    static bool awaitEntry() {
        std::unique_lock lock(mutex);
        const bool seen = changed.wait_for(lock, 10s, [] { return entered; });
        entered = false;
        return seen;
    }
    // Lets the held callback go on.
    static void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    static void deleteWaits() { release(); }
};

TEST_F(VirtualTimers, DeleteFromAnotherThreadWaitsForItsRunningCallback) {
    quil_vtimer timer = RunningCallback::createHeld("running");
    ASSERT_NE(timer, nullptr);
    std::thread ticker([this] { tick(); });
    ASSERT_TRUE(RunningCallback::awaitEntry());
    EXPECT_EQ(quil_vtimer_delete(timer), QUIL_OK);
    {
        std::lock_guard lock(RunningCallback::mutex);
        EXPECT_TRUE(RunningCallback::finished);  // delete returned after the callback ended
    }
    ticker.join();
    quil_vtimer_test_set_delete_wait_hook(nullptr);
}

// The callback may re-arm its own timer while another thread's delete waits for it: the
// handle stays good until the callback has ended, and the delete then takes the re-armed
// timer off the wheel before freeing it.
TEST_F(VirtualTimers, ACallbackRearmingItsTimerDuringADeleteFromAnotherThread) {
    quil_vtimer timer = RunningCallback::createHeld("rearming");
    ASSERT_NE(timer, nullptr);
    RunningCallback::rearmed = timer;
    std::thread ticker([this] { tick(); });
    ASSERT_TRUE(RunningCallback::awaitEntry());
    EXPECT_EQ(quil_vtimer_delete(timer), QUIL_OK);
    ticker.join();
    quil_vtimer_test_set_delete_wait_hook(nullptr);
    {
        std::lock_guard lock(RunningCallback::mutex);
        EXPECT_TRUE(RunningCallback::finished);
    }
    tick(2);  // the re-armed expiry was taken off with the timer
    std::lock_guard lock(RunningCallback::mutex);
    EXPECT_FALSE(RunningCallback::entered);
}

// A timer due in the same tick as a held callback, behind it: the wheel has taken its expiry
// (a one-shot is off the wheel, a periodic one re-armed) but its callback has not started. A
// stop or restart that returns in that moment ends the expiry; what the timer does afterwards
// follows the stop or restart alone.
TEST_F(VirtualTimers, AStopBeforeATakenExpirysCallbackStartsEndsThatExpiry) {
    using Op = void (*)(quil_vtimer);
    const Op none = [](quil_vtimer) {};
    const Op stop = [](quil_vtimer t) { EXPECT_EQ(quil_vtimer_deactivate(t), QUIL_OK); };
    const Op restart = [](quil_vtimer t) { EXPECT_EQ(quil_vtimer_restart(t, 0, 300, 0), QUIL_OK); };
    const Op rearm = [](quil_vtimer t) {
        EXPECT_EQ(quil_vtimer_change(t, 3, 0), QUIL_OK);
        EXPECT_EQ(quil_vtimer_activate(t), QUIL_OK);
    };
    const Op pause = [](quil_vtimer t) {
        EXPECT_EQ(quil_vtimer_deactivate(t), QUIL_OK);
        EXPECT_EQ(quil_vtimer_activate(t), QUIL_OK);
    };
    const struct Case {
        const char* name;
        uint32_t period;
        Op op;
        std::vector<uint64_t> after;  // expiries, in ticks after the held one (0: that tick)
    } cases[] = {
        {"one-shot, left alone", 0, none, {0}},
        {"one-shot, stopped", 0, stop, {}},
        {"one-shot, restarted for 3 ticks", 0, restart, {3}},
        {"one-shot, given 3 ticks and activated again", 0, rearm, {3}},
        {"periodic, left alone", 2, none, {0, 2, 4, 6}},
        {"periodic, stopped", 2, stop, {}},
        {"periodic, restarted for 3 ticks", 2, restart, {3}},
        {"periodic, paused and resumed", 2, pause, {2, 4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expiries_.ticks.clear();
        quil_vtimer held = RunningCallback::createHeld("held");
        quil_vtimer mate = nullptr;
        const quil_vtimer_attr attr{"mate", Expiries::record, &expiries_, 1, c.period, 1};
        ASSERT_EQ(quil_vtimer_create(&mate, &attr), QUIL_OK);
        const uint64_t held_tick = quil_vtimer_test_ticks_served() + 1;
        std::thread ticker([this] { tick(); });
        const bool entered = RunningCallback::awaitEntry();
        EXPECT_TRUE(entered);
        if (entered) c.op(mate);
        RunningCallback::release();
        ticker.join();
        tick(6);
        std::vector<uint64_t> expected;
        for (uint64_t after : c.after) expected.push_back(held_tick + after);
        EXPECT_EQ(expiries_.snapshot(), expected);
        EXPECT_EQ(quil_vtimer_delete(mate), QUIL_OK);
        EXPECT_EQ(quil_vtimer_delete(held), QUIL_OK);
        quil_vtimer_test_set_delete_wait_hook(nullptr);
    }
}

// A callback looks at whether its timer was stopped or re-armed after the wheel found its
// expiry still wanted: the callback hook stands for that moment, and another thread calls in.
struct OvertakenLook {
    static inline quil_vtimer timer = nullptr;
    static inline void (*op)(quil_vtimer) = nullptr;
    static inline std::atomic<int> looks{0};
    static inline std::atomic<bool> overtaken{false};

    static void beforeCallback() {
        std::thread other([] { op(timer); });
        other.join();
    }
    static void expired(void*) {
        overtaken = quil_vtimer_expiry_overtaken(timer);
        looks++;
    }
};

TEST_F(VirtualTimers, ACallbackSeesAStopOrRestartThatCameAsItBegan) {
    using Op = void (*)(quil_vtimer);
    const struct Case {
        const char* name;
        uint32_t period;
        Op op;
        bool overtaken;
    } cases[] = {
        {"one-shot, left alone", 0, [](quil_vtimer) {}, false},
        {"one-shot, stopped", 0, [](quil_vtimer t) { EXPECT_EQ(quil_vtimer_deactivate(t), 0); },
         true},
        {"one-shot, restarted", 0,
         [](quil_vtimer t) { EXPECT_EQ(quil_vtimer_restart(t, 0, 300, 0), 0); }, true},
        // A one-shot that has expired has no ticks left: the activation is refused.
        {"one-shot, activated", 0, [](quil_vtimer t) { (void)quil_vtimer_activate(t); }, false},
        {"periodic, left alone", 2, [](quil_vtimer) {}, false},
        {"periodic, stopped", 2, [](quil_vtimer t) { EXPECT_EQ(quil_vtimer_deactivate(t), 0); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quil_vtimer_attr attr{"looks", OvertakenLook::expired, nullptr, 1, c.period, 1};
        ASSERT_EQ(quil_vtimer_create(&OvertakenLook::timer, &attr), QUIL_OK);
        OvertakenLook::op = c.op;
        OvertakenLook::looks = 0;
        quil_vtimer_test_set_callback_hook(OvertakenLook::beforeCallback);
        tick();
        quil_vtimer_test_set_callback_hook(nullptr);
        EXPECT_EQ(OvertakenLook::looks.load(), 1);
        EXPECT_EQ(OvertakenLook::overtaken.load(), c.overtaken);
        EXPECT_EQ(quil_vtimer_delete(OvertakenLook::timer), QUIL_OK);
    }
}

// Arms a timer from the handler thread just after it served a tick whose slot was empty: the
// moment in which another thread's activation may meet the wheel as that tick leaves it.
struct ArmedAfterAnEmptyTick {
    static inline quil_vtimer timer = nullptr;
    static inline std::atomic<int> armed{0};
    static void arm() {
        if (armed.exchange(1) == 0) {
            EXPECT_EQ(quil_vtimer_activate(timer), QUIL_OK);
        }
    }
};

// Such a timer still expires at its own tick: not one tick early, nor a whole wheel round late.
TEST_F(VirtualTimers, ATimerArmedAsAnEmptyTickEndsExpiresAtItsTick) {
    struct Case {
        uint32_t ticks;
    } cases[] = {{1}, {2}, {5}, {32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        expiries_.ticks.clear();
        ArmedAfterAnEmptyTick::timer = make(c.ticks, 0, /*activate=*/false);
        ArmedAfterAnEmptyTick::armed = 0;
        quil_vtimer_test_set_empty_slot_hook(&ArmedAfterAnEmptyTick::arm);
        tick();
        quil_vtimer_test_set_empty_slot_hook(nullptr);
        ASSERT_EQ(ArmedAfterAnEmptyTick::armed.load(), 1);
        const uint64_t armed_at = quil_vtimer_test_ticks_served();
        tick(c.ticks - 1);
        EXPECT_TRUE(expiries_.snapshot().empty());
        tick();
        EXPECT_EQ(expiries_.snapshot(), std::vector<uint64_t>{armed_at + c.ticks});
        tick(QUIL_VTIMER_WHEEL_SLOTS);  // a late expiry would show here
        EXPECT_EQ(expiries_.snapshot().size(), 1u);
    }
}

TEST(VirtualTimerTicks, TimeToTicks) {
    struct Case {
        quil_rtos_time time;
        uint32_t ticks;
    } cases[] = {
        {{0, 0}, 1},    {{0, 99}, 1},
        {{0, 100}, 1},  {{0, 250}, 2},
        {{1, 50}, 10},  {{3, 999}, 39},
        {{60, 0}, 600}, {{429496730, 0}, UINT32_MAX}};  // the longest wait, not a wrapped short one
    for (const Case& c : cases) {
        EXPECT_EQ(quil_vtimer_time_to_ticks(c.time), c.ticks)
            << c.time.seconds << " s " << c.time.milliseconds;
    }
    quil_rtos_time t = quil_vtimer_ticks_to_time(39);
    EXPECT_EQ(t.seconds, 3u);
    EXPECT_EQ(t.milliseconds, 900u);
}

TEST_F(VirtualTimers, OneShotExpiresAtItsTick) {
    struct Case {
        uint32_t ticks;
    } cases[] = {{1}, {32}, {33}, {100}};
    for (const Case& c : cases) {
        expiries_.ticks.clear();
        uint64_t start = quil_vtimer_test_ticks_served();
        quil_vtimer timer = make(c.ticks, 0);
        tick(c.ticks - 1);
        EXPECT_TRUE(expiries_.snapshot().empty()) << c.ticks;
        tick();
        ASSERT_EQ(expiries_.snapshot(), std::vector<uint64_t>{start + c.ticks}) << c.ticks;
        uint8_t active = 1;
        uint32_t remaining = 99, period = 99;
        ASSERT_EQ(quil_vtimer_get_info(timer, &active, &remaining, &period), QUIL_OK);
        EXPECT_EQ(active, 0);
        EXPECT_EQ(remaining, 0u);
        EXPECT_EQ(quil_vtimer_activate(timer), QUIL_ERR_NOT_INIT);  // expired one-shot
    }
}

TEST_F(VirtualTimers, ThirtyThreeTicksPassesItsSlotOnce) {
    quil_vtimer timer = make(33, 0);
    tick(1);
    uint8_t active = 0;
    uint32_t remaining = 0, period = 0;
    ASSERT_EQ(quil_vtimer_get_info(timer, &active, &remaining, &period), QUIL_OK);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(remaining, 32u);
    tick(31);  // its slot comes up: ticks drop to 1 and it goes round once more
    ASSERT_EQ(quil_vtimer_get_info(timer, &active, &remaining, &period), QUIL_OK);
    EXPECT_EQ(remaining, 1u);
    EXPECT_TRUE(expiries_.snapshot().empty());
    tick();
    EXPECT_EQ(expiries_.snapshot().size(), 1u);
}

TEST_F(VirtualTimers, PeriodicFiresEveryPeriod) {
    make(5, 5);
    tick(16);
    EXPECT_EQ(expiries_.snapshot(), (std::vector<uint64_t>{5, 10, 15}));
}

TEST_F(VirtualTimers, DeactivateKeepsRemainingTime) {
    quil_vtimer timer = make(20, 0);
    tick(7);
    EXPECT_EQ(quil_vtimer_deactivate(timer), QUIL_OK);
    EXPECT_EQ(quil_vtimer_deactivate(timer), QUIL_OK);  // inactive: nothing happens
    uint8_t active = 1;
    uint32_t remaining = 0, period = 0;
    ASSERT_EQ(quil_vtimer_get_info(timer, &active, &remaining, &period), QUIL_OK);
    EXPECT_EQ(active, 0);
    EXPECT_FALSE(quil_vtimer_is_active(timer));
    EXPECT_EQ(remaining, 13u);
    tick(5);  // paused time does not count
    ASSERT_EQ(quil_vtimer_activate(timer), QUIL_OK);
    EXPECT_TRUE(quil_vtimer_is_active(timer));
    EXPECT_EQ(quil_vtimer_activate(timer), QUIL_ERR_NOT_INIT);  // already active
    tick(12);
    EXPECT_TRUE(expiries_.snapshot().empty());
    tick();
    EXPECT_EQ(expiries_.snapshot(), std::vector<uint64_t>{25});
    EXPECT_FALSE(quil_vtimer_is_active(timer));  // a one-shot leaves the wheel as it expires
}

TEST_F(VirtualTimers, ChangeOnlyTouchesInactiveTimers) {
    quil_vtimer timer = make(10, 0, /*activate=*/false);
    EXPECT_EQ(quil_vtimer_change(timer, 3, 4), QUIL_OK);
    uint8_t active = 1;
    uint32_t remaining = 0, period = 0;
    ASSERT_EQ(quil_vtimer_get_info(timer, &active, &remaining, &period), QUIL_OK);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(remaining, 3u);
    EXPECT_EQ(period, 4u);
    ASSERT_EQ(quil_vtimer_activate(timer), QUIL_OK);
    EXPECT_EQ(quil_vtimer_change(timer, 9, 9), QUIL_OK);  // active: kept
    ASSERT_EQ(quil_vtimer_get_info(timer, &active, &remaining, &period), QUIL_OK);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(remaining, 3u);
    EXPECT_EQ(period, 4u);
    tick(7);
    EXPECT_EQ(expiries_.snapshot(), (std::vector<uint64_t>{3, 7}));
}

TEST_F(VirtualTimers, RestartRearmsFromNow) {
    quil_vtimer timer = make(30, 0);
    tick(10);
    EXPECT_EQ(quil_vtimer_restart(timer, 0, 500, 1), QUIL_OK);
    tick(10);
    EXPECT_EQ(expiries_.snapshot(), (std::vector<uint64_t>{15, 20}));
}

struct SelfDeleting {
    quil_vtimer timer = nullptr;
    std::atomic<int> calls{0};
    static void fire(void* argument) {
        auto* self = static_cast<SelfDeleting*>(argument);
        ++self->calls;
        EXPECT_EQ(quil_vtimer_delete(self->timer),
                  QUIL_OK);  // callbacks may delete timers, their own included
    }
};

TEST_F(VirtualTimers, CallbackMayDeleteItsOwnPeriodicTimer) {
    SelfDeleting state;
    quil_vtimer_attr attr{"self", SelfDeleting::fire, &state, 2, 2, 1};
    ASSERT_EQ(quil_vtimer_create(&state.timer, &attr), QUIL_OK);
    tick(6);
    EXPECT_EQ(state.calls.load(), 1);
}

// A timer's callback that adds its tag to an order shared with the timers beside it.
struct Tagged {
    std::vector<int>* order;
    std::mutex* mutex;
    int tag;
    static void fire(void* argument) {
        auto* self = static_cast<Tagged*>(argument);
        std::lock_guard<std::mutex> lock(*self->mutex);
        self->order->push_back(self->tag);
    }
};

TEST_F(VirtualTimers, TimersInOneSlotRunInActivationOrder) {
    std::vector<int> order;
    std::mutex mutex;
    Tagged a{&order, &mutex, 1}, b{&order, &mutex, 2}, c{&order, &mutex, 3};
    for (Tagged* t : {&a, &b, &c}) {
        quil_vtimer_attr attr{"tag", Tagged::fire, t, 4, 0, 1};
        quil_vtimer timer = nullptr;
        ASSERT_EQ(quil_vtimer_create(&timer, &attr), QUIL_OK);
        timers_.push_back(timer);
    }
    tick(4);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Stopping any one of the timers of a slot, its first included, leaves the others due.
TEST_F(VirtualTimers, StoppingOneTimerOfASlotLeavesTheOthersDue) {
    std::vector<int> order;
    std::mutex mutex;
    Tagged tagged[] = {{&order, &mutex, 1}, {&order, &mutex, 2}, {&order, &mutex, 3}};
    const struct {
        size_t stopped;
        std::vector<int> fired;
    } cases[] = {{0, {2, 3}}, {1, {1, 3}}, {2, {1, 2}}};
    for (const auto& c : cases) {
        order.clear();
        std::vector<quil_vtimer> slot;
        for (Tagged& t : tagged) {
            quil_vtimer_attr attr{"tag", Tagged::fire, &t, 4, 0, 1};
            quil_vtimer timer = nullptr;
            ASSERT_EQ(quil_vtimer_create(&timer, &attr), QUIL_OK);
            slot.push_back(timer);
        }
        EXPECT_EQ(quil_vtimer_deactivate(slot[c.stopped]), QUIL_OK);
        tick(4);
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(order, c.fired) << "stopped " << c.stopped;
        }
        for (quil_vtimer timer : slot) EXPECT_EQ(quil_vtimer_delete(timer), QUIL_OK);
    }
}

TEST_F(VirtualTimers, ExitRightAfterInitIsClean) {
    // The module thread may not have run yet when exit clears the running flag.
    for (int round = 0; round < 200; ++round) {
        quil_vtimer_exit();
        ASSERT_EQ(quil_vtimer_init(), QUIL_OK);
    }
    EXPECT_TRUE(quil_vtimer_is_running());
}

// A start-up that fails before the real-time layer opens stops the module again: its thread
// never started, and the exit must not wait for it.
TEST(VirtualTimersBeforeOpen, ExitReturnsAndTheModuleStartsAgain) {
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    vorna::testing::returnsWithin(10s, "quil_vtimer_exit before quil_rtos_open", [] {
        ASSERT_EQ(quil_vtimer_init(), QUIL_OK);
        quil_vtimer_exit();
    });
    EXPECT_FALSE(quil_vtimer_is_running());
    ASSERT_EQ(quil_rtos_exit(), QUIL_OK);

    // And after a layer that opened and closed again, too.
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_vtimer_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    ASSERT_EQ(quil_rtos_exit(), QUIL_OK);
    vorna::testing::returnsWithin(10s, "quil_vtimer_exit after quil_rtos_exit",
                                  [] { quil_vtimer_exit(); });
    EXPECT_FALSE(quil_vtimer_is_running());
}

using VirtualTimersDeathTest = VirtualTimers;

TEST_F(VirtualTimersDeathTest, ExitWithALiveTimerStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make(5, 0);
    EXPECT_DEATH(quil_vtimer_exit(), "");
}

TEST_F(VirtualTimersDeathTest, AskingOutsideTheTimersCallbackWhetherItsExpiryWasOvertakenStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quil_vtimer timer = make(5, 0);
    EXPECT_DEATH((void)quil_vtimer_expiry_overtaken(timer), "");
}

TEST_F(VirtualTimersDeathTest, DeletedHandleStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quil_vtimer timer = make(5, 0);
    timers_.clear();
    EXPECT_EQ(quil_vtimer_delete(timer), QUIL_OK);
    quil_vtimer_attr bad{"zero", Expiries::record, &expiries_, 0, 0, 0};
    quil_vtimer out = nullptr;
    EXPECT_DEATH((void)quil_vtimer_create(&out, &bad), "");  // dies before it returns
    EXPECT_DEATH((void)quil_vtimer_activate(nullptr), "");
}

// A timer the heap has no memory for is an invariant break of the layer, which stops the
// process through the assertion routine, as a failed check of the layer does: no exception
// leaves the result-code call into its callers, some of which hold their locks by hand.
TEST_F(VirtualTimersDeathTest, NoMemoryForATimerStopsThroughTheAssertion) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quil_vtimer_attr attr{"no memory", Expiries::record, &expiries_, 5, 0, 0};
    quil_vtimer out = nullptr;
    EXPECT_EXIT(
        {
            vorna::testing::failAllocationNumber(1);
            try {
                (void)quil_vtimer_create(&out, &attr);
            } catch (const std::bad_alloc&) {
                std::fprintf(stderr, "threw std::bad_alloc\n");
                std::_Exit(3);
            }
            std::_Exit(vorna::testing::stopFailingAllocations() ? 2 : 4);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
