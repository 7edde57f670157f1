// Software timers of the real-time layer, served by one timer thread.
//
// Expiry functions run on the timer thread with the timer lock held: they must be short
// and must not call timer operations. A timer created with spawn_thread 1 runs its expiry
// function on a handler thread of its own instead, without any lock of the layer; expiries
// that arrive while it still runs coalesce into one. Such an expiry may use the timer
// operations, and may delete its own timer.
//
// Deadlines are wall-clock times backed by the tick count: setting the system clock moves
// no timer early or late (the timer is re-based and "System time moved ..." is logged).
// A periodic timer that is served late is re-armed for its period less the lateness, but
// never less than 8 ms.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

// The longest time a timer takes, about 24.8 days: its tick deadline is kept in 32 bits and
// must stay under 2^31 ms ahead of the tick count, with room for the trail re-basings add.
// A longer time expires at once.
enum : uint32_t { QUIL_RTOS_TIMER_MAX_MS = 0x7FFF0000u };

typedef struct quil_rtos_timer_s* quil_rtos_timer;
typedef void (*quil_rtos_timer_expiry)(void* argument);

struct quil_rtos_timer_attr {
    const char* name;  // used in the creation log lines
    quil_rtos_timer_expiry expiry;
    void* argument;
    uint32_t initial_ms;        // first expiry after arming
    uint32_t reschedule_ms;     // period after the first expiry; 0: one-shot
    uint32_t auto_activate;     // non-zero: armed at creation
    uint32_t spawn_thread;      // 0: runs on the timer thread; 1: on a handler thread
    uint32_t handler_priority;  // 0 to 31, for spawn_thread 1
};

QUIL_NODISCARD int32_t quil_rtos_timer_create(quil_rtos_timer* timer,
                                              const quil_rtos_timer_attr* attr);
// The timer expires no more once this returns. For a timer with a handler thread:
// QUIL_ERR_TIMEOUT when its expiry is still running after the layer's stop grace (5 s); the
// thread then finishes it and frees the timer and its handler, and the layer joins it
// (the caller must not free what that expiry uses). Deleting from the timer's own expiry
// returns 0 and the same happens once the expiry returns.
QUIL_NODISCARD int32_t quil_rtos_timer_delete(quil_rtos_timer timer);
// Arms an inactive timer for its remaining time (or, when none, its initial time).
QUIL_NODISCARD int32_t quil_rtos_timer_activate(quil_rtos_timer timer);
// Disarms an active timer and keeps the time it had left.
QUIL_NODISCARD int32_t quil_rtos_timer_deactivate(quil_rtos_timer timer);
// For an inactive timer only: new initial and reschedule times.
QUIL_NODISCARD int32_t quil_rtos_timer_change(quil_rtos_timer timer, uint32_t initial_ms,
                                              uint32_t reschedule_ms);
// Makes an active timer expire at the timer thread's next scan.
QUIL_NODISCARD int32_t quil_rtos_timer_force_expiry(quil_rtos_timer timer);
// remaining_ms: to the expiry for an active timer (negative when overdue), else the time kept.
QUIL_NODISCARD int32_t quil_rtos_timer_get_info(quil_rtos_timer timer, uint8_t* active,
                                                int32_t* remaining_ms, uint32_t* reschedule_ms);

// For tests on the test clock: waits (in real time, up to 10 s) until the time-change
// monitor has looked at the current time and the timer thread has then scanned the timers,
// so every expiry due by now has run (those with a handler thread have been handed to it)
// and every re-basing after a clock move is done. False when the timer thread is not running.
bool quil_rtos_timer_test_settle();

// For tests: called between the readings of the tick count and the wall clock that the timer
// thread (and arming) take together, so a test can move the clock just there. Null: none.
void quil_rtos_timer_test_set_clock_reading_hook(void (*hook)());
