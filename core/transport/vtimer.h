// Virtual timers: cheap named one-shot and periodic software timers of 100 ms resolution,
// kept on a 32-slot time wheel and run on one handler thread ("Vorna-VTimerHdlr").
//
// One real-time-layer timer ticks every 100 ms; each tick services exactly one wheel slot.
// A timer of up to 32 ticks sits in the slot where it expires; a longer one goes round the
// wheel, losing 32 ticks per round. Callbacks run on the handler thread without the module
// lock held, so they may create, change, restart or delete timers themselves.
//
// Misuse (module not running, null or deleted handle, null out argument, zero ticks or a
// null callback at creation, zero ticks for a change) stops the process through quil_assert.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

#include "core/runtime/rtos_clock.h"

typedef struct quil_vtimer_s* quil_vtimer;
typedef void (*quil_vtimer_callback)(void* argument);

enum : uint32_t {
    QUIL_VTIMER_TICK_MS = 100,
    QUIL_VTIMER_WHEEL_SLOTS = 32,
    QUIL_VTIMER_MAGIC = 0xBEEFFEEDu,
};

struct quil_vtimer_attr {
    const char* name;  // not copied: must outlive the timer
    quil_vtimer_callback callback;
    void* argument;
    uint32_t ticks;   // first expiry, in 100 ms ticks (non-zero)
    uint32_t period;  // ticks to reload after each expiry; 0: one-shot
    uint8_t auto_activate;
};

QUIL_NODISCARD int32_t quil_vtimer_init();
// Requires that every timer has been deleted.
void quil_vtimer_exit();
bool quil_vtimer_is_running();

QUIL_NODISCARD int32_t quil_vtimer_create(quil_vtimer* timer, const quil_vtimer_attr* attr);
// -503 when the timer is already active or has no ticks left (an expired one-shot timer).
QUIL_NODISCARD int32_t quil_vtimer_activate(quil_vtimer timer);
// Takes an active timer off the wheel, keeping the time it still had. Activate, deactivate and
// restart also drop an expiry the handler thread has already taken off the wheel but whose
// callback has not started: no expiry taken before one of them returns runs the callback.
QUIL_NODISCARD int32_t quil_vtimer_deactivate(quil_vtimer timer);
// Inactive timers only; an active timer keeps its values.
QUIL_NODISCARD int32_t quil_vtimer_change(quil_vtimer timer, uint32_t ticks, uint32_t period);
QUIL_NODISCARD int32_t quil_vtimer_restart(quil_vtimer timer, uint32_t seconds,
                                           uint32_t milliseconds, uint8_t periodic);
// Once it returns no callback of the timer runs or will run (called from another thread, it
// waits for a callback in progress, which may still use the timer; from a callback, a due one
// is skipped).
QUIL_NODISCARD int32_t quil_vtimer_delete(quil_vtimer timer);
// Whether the timer is on the wheel. A one-shot timer leaves it as its expiry is taken off, so an
// expiry handled later while its timer is active again was overtaken by a restart: the new
// period's own expiry is still to come.
bool quil_vtimer_is_active(quil_vtimer timer);
// Only inside the timer's own callback: whether the timer was activated, deactivated or
// restarted since its expiry was found still wanted. Such a call from another thread can come
// just after that look and before the callback begins, and the callback then runs all the
// same: one that reads the state the call changed checks here, after reading it.
bool quil_vtimer_expiry_overtaken(quil_vtimer timer);
// active 1 with the ticks still to go for a timer on the wheel, else 0 with the stored ticks.
QUIL_NODISCARD int32_t quil_vtimer_get_info(quil_vtimer timer, uint8_t* active,
                                            uint32_t* remaining_ticks, uint32_t* period);

// seconds * 10 + milliseconds / 100, at least 1.
uint32_t quil_vtimer_time_to_ticks(quil_rtos_time time);
quil_rtos_time quil_vtimer_ticks_to_time(uint32_t ticks);

// For tests on the test clock: the number of ticks the handler thread has serviced.
uint64_t quil_vtimer_test_ticks_served();
// For tests: called by a delete from another thread just before it waits for the callbacks.
void quil_vtimer_test_set_delete_wait_hook(void (*hook)());
// For tests: called on the handler thread, outside the lock, after a tick whose slot held no
// timer.
void quil_vtimer_test_set_empty_slot_hook(void (*hook)());
// For tests: called on the handler thread, outside the lock, once a due expiry has been found
// still wanted and just before its callback runs.
void quil_vtimer_test_set_callback_hook(void (*hook)());
