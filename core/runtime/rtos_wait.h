// The one timed wait of the real-time layer (private to core/runtime).
//
// Every blocking wait of the layer goes through quil_rtos_wait so that
//   - time-outs are measured on the tick count (a wall-clock change moves no deadline),
//   - the test clock can drive them (advancing it wakes every wait),
//   - a thread asked to stop leaves its wait,
//   - the time-change monitor can wake every wait after the wall clock jumped.
// Wake-ups never get lost: the waker takes each waiter's mutex before it broadcasts.
// A wake-all only makes waiters re-check their time-out and stop request; whatever the
// caller waits for must be changed under its mutex and announced on its condition.
#pragma once

#include "core/runtime/quil_result.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct quil_rtos_wait_deadline {
    uint32_t timeout_ms;
    // On the 64-bit tick count (quil_rtos_tick_count64_and_epoch): a waiter that looks at the
    // clock only 2^32 ms or more after the start still finds its time-out spent.
    uint64_t start_tick;
    uint32_t clock_epoch;       // which clock the start was read from
    bool interruptible = true;  // false: a stop request does not end the wait (locks)
};

// Starts measuring a time-out (0: only try; QUIL_WAIT_FOREVER: no limit).
quil_rtos_wait_deadline quil_rtos_wait_begin(uint32_t timeout_ms);

// Measures the time-out of a deadline just begun from start_tick instead, a tick count read
// less than 2^32 ms before.
void quil_rtos_wait_measure_from(quil_rtos_wait_deadline* deadline, uint32_t start_tick);

// Called with mutex held while the caller's condition is not met. Returns
//   0                 woken: check the condition again;
//   QUIL_ERR_TIMEOUT  the time-out is spent (at once for a time-out of 0);
//   QUIL_ERR_ABORT    the calling thread has been asked to stop.
QUIL_NODISCARD int32_t quil_rtos_wait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                      quil_rtos_wait_deadline* deadline);

// Makes a condition variable timed on the monotonic clock, as quil_rtos_wait expects.
void quil_rtos_cond_init(pthread_cond_t* cond);

// Wakes every thread blocked in quil_rtos_wait so each re-evaluates its time-out.
void quil_rtos_wake_all_waits();

// The stop request of the calling thread (set by the thread layer for its own threads).
void quil_rtos_wait_bind_stop_flag(const std::atomic<bool>* flag);
bool quil_rtos_stop_requested_for_current_thread();

// Leaves the calling thread (the timer thread, the time monitor) out of the count of
// timed waiters that tests wait for.
void quil_rtos_wait_mark_service_thread();

// The tick count, and in *epoch the time source it was read from: the epoch changes whenever
// the test clock is installed or removed, and a tick read while the source changes is read
// again, so a tick and its epoch always belong together.
uint32_t quil_rtos_tick_count_and_epoch(uint32_t* epoch);
// As quil_rtos_tick_count_and_epoch, before the tick count is cut to 32 bits: its low 32 bits
// are the tick count, and it does not wrap.
uint64_t quil_rtos_tick_count64_and_epoch(uint32_t* epoch);
