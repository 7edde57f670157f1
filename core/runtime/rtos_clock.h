// Clocks of the real-time layer, and the seam that lets tests drive them.
//
// Three time sources exist side by side:
//   - the tick count: unsigned 32-bit milliseconds since start, wrapping; it never jumps,
//     so every time-out and timer of the layer is measured on it (use differences only);
//   - the wall clock: seconds and nanoseconds (millisecond resolution); it jumps when the
//     system clock is set;
//   - the performance counter and its frequency, from which the monotonic microsecond and
//     millisecond clocks are derived. Those two never go back.
//
// Every wait of the layer (thread sleeps, semaphores, event flags, queues, timers) is
// measured on these sources. A test installs the test clock, and from then on time moves
// only when the test calls quil_rtos_test_clock_advance(); every thread blocked in a wait
// of the layer re-evaluates its time-out at once. So a 60-second time-out is tested like
// this:
//
//     quil_rtos_test_clock_install(nullptr);
//     start the code under test, which waits 60 s (sleep, sem, event, queue or timer);
//     quil_rtos_test_clock_wait_for_timed_waiters(1, 5000);  // it is now parked
//     quil_rtos_test_clock_advance(60000);
//     wait for its effect with a real-time primitive (std::future, a gtest poll loop);
//     quil_rtos_test_clock_reset();
//
// The test thread itself must not wait with a time-out through the layer while the test
// clock stands still (it would wait forever): it waits with std primitives instead.
// One large advance is seen as one late wake-up; to see every period of a periodic timer,
// advance in steps of that period.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

struct quil_rtos_timespec {
    int64_t sec;
    int32_t nsec;
};

// The tick count: milliseconds since start, wrapping at 2^32.
uint32_t quil_rtos_tick_count();
// The same count before it is cut to 32 bits: it does not wrap, so a time-out near 2^32 ms
// measured on it still ends when it is read late. Its low 32 bits are quil_rtos_tick_count().
uint64_t quil_rtos_tick_count64();

// The wall clock, millisecond resolution.
void quil_rtos_wall_clock(quil_rtos_timespec* now);

// Milliseconds from a to b (b - a), truncated towards zero.
int64_t quil_rtos_timespec_diff_ms(const quil_rtos_timespec& a, const quil_rtos_timespec& b);
// t + ms.
quil_rtos_timespec quil_rtos_timespec_add_ms(const quil_rtos_timespec& t, int64_t ms);

// The performance counter: a count that never decreases (1 on the first reading).
// Returns 1, or 0 with a count of 0 when no counter exists.
QUIL_NODISCARD int32_t quil_query_performance_counter(uint64_t* count);

// Counts per second of the performance counter. It is measured against the tick count
// for 30 s after the first query and then fixed. Returns 1 when fixed, else 0.
QUIL_NODISCARD int32_t quil_query_performance_frequency(uint64_t* frequency);

// Monotonic clocks; they never go back.
uint64_t quil_rtos_clock_get_us();
uint64_t quil_rtos_clock_get_ms();

struct quil_rtos_time {
    uint32_t seconds;
    uint32_t milliseconds;
};
// seconds * 1000 + milliseconds.
uint32_t quil_rtos_time_to_ms(quil_rtos_time time);

// ---- test clock ---------------------------------------------------------------------

struct quil_rtos_test_clock_config {
    uint32_t tick_start_ms;      // first tick count (choose near 2^32 to test the wrap)
    int64_t wall_start_ms;       // first wall-clock time, ms since 1970
    uint64_t frequency;          // performance-counter frequency the platform reports
    uint64_t counts_per_second;  // how fast the counter really runs (0: = frequency)
};

// Defaults: tick 1000000, wall 2026-01-01T00:00:00Z, 10 MHz counter running at 10 MHz.
quil_rtos_test_clock_config quil_rtos_test_clock_defaults();

// Replaces every time source by the test clock (null: the defaults) and starts the
// frequency measurement afresh. Installing again restarts the test clock.
void quil_rtos_test_clock_install(const quil_rtos_test_clock_config* config);

// Moves all clocks forward by ms, then wakes every wait of the layer.
void quil_rtos_test_clock_advance(uint32_t ms);

// Moves all clocks forward by ms and wakes nobody: a timed wait notices only when something
// else wakes it, as a real wait whose deadline passes just as a waker comes for it.
void quil_rtos_test_clock_advance_unannounced(uint32_t ms);

// Sets the wall clock by delta_ms (either sign), as an administrator setting the system
// clock would: the tick count and the counter do not move and nobody is woken.
void quil_rtos_test_clock_step_wall(int64_t delta_ms);

// Number of threads now blocked in a wait of the layer that has a time-out (sleeps, timed
// waits), leaving out the layer's own timer and time-monitor threads (for timers, see
// quil_rtos_timer_test_settle in rtos_timer.h). A thread that a clock move (or any wake-up of
// every wait) has woken counts again only once it has run and waits again, so after a move
// the count tells which threads have seen it.
uint32_t quil_rtos_test_clock_timed_waiters();

// Waits, in real time, up to real_timeout_ms until at least count threads are blocked in
// timed waits. True when they are.
bool quil_rtos_test_clock_wait_for_timed_waiters(uint32_t count, uint32_t real_timeout_ms);

// Waits, in real time, up to real_timeout_ms until some thread is blocked in a timed wait
// with exactly remaining_ms of its time-out left (under the test clock that is the time-out
// it began with less the clock moves since): tells apart two waits of one thread that differ
// only in their time-outs. True when one is.
bool quil_rtos_test_clock_wait_for_timed_wait_with(uint32_t remaining_ms, uint32_t real_timeout_ms);

// As quil_rtos_test_clock_wait_for_timed_waiters, counting the waits without a time-out too.
bool quil_rtos_test_wait_for_blocked_waiters(uint32_t count, uint32_t real_timeout_ms);

// Returns to the real clocks and starts the frequency measurement afresh.
void quil_rtos_test_clock_reset();

bool quil_rtos_test_clock_installed();

// For tests: called by a microsecond-clock reading that found the frequency's offset not yet
// settled, just before it takes the clock mutex, so that a test can let another reading pass
// it there. Null removes it.
void quil_rtos_clock_test_set_offset_hook(void (*hook)());
