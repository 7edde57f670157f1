// The real-time layer: threads with numbered priorities, locks, semaphores, event-flag
// groups and pools, in the shape of an embedded real-time kernel, over POSIX threads.
//
// Results are 0 or a shared code of quil_result.h. Time-outs are milliseconds:
// QUIL_NO_WAIT only tries, QUIL_WAIT_FOREVER waits without limit. Time-outs are measured
// on the layer's clock (rtos_clock.h), which tests can replace.
//
// Caller errors (a missing handle, a bad option) and failing platform calls stop the
// process through quil_assert.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runtime/quil_result.h"

typedef struct quil_rtos_thread_s* quil_rtos_thread;
typedef struct quil_rtos_mutex_s* quil_rtos_mutex;
typedef struct quil_rtos_sem_s* quil_rtos_sem;
typedef struct quil_rtos_event_s* quil_rtos_event;
typedef struct quil_rtos_block_pool_s* quil_rtos_block_pool;
typedef void* quil_rtos_byte_pool;

// ---- lifecycle ----------------------------------------------------------------------

// Starts the layer (and its timer and time-monitor threads). Once per process until exit.
QUIL_NODISCARD int32_t quil_rtos_init();
// Starts every thread created so far, in creation order; later threads start at once.
QUIL_NODISCARD int32_t quil_rtos_open();
// Asks every thread to stop, joins them, stops the timer service; init may follow again.
// QUIL_ERR_TIMEOUT when a thread did not end within the stop grace (5 s): it is not
// detached but stays registered, and the next exit joins it; the caller must not free what
// that thread may still use. QUIL_ERR_BUSY when called from a thread of the layer, which
// cannot join itself.
QUIL_NODISCARD int32_t quil_rtos_exit();
bool quil_rtos_is_initialized();
bool quil_rtos_is_open();

// ---- threads ------------------------------------------------------------------------

typedef void (*quil_rtos_thread_entry)(void* argument);

struct quil_rtos_thread_attr {
    const char* name;     // for the caller's log lines only
    uint32_t priority;    // 0 (highest) to 31 (lowest)
    uint32_t stack_size;  // bytes; 0 keeps the default; small sizes are raised
    quil_rtos_thread_entry entry;
    void* argument;
    uint32_t time_slice;  // kept, no effect
    uint32_t auto_start;  // kept, no effect: threads start as the layer opens
};

QUIL_NODISCARD int32_t quil_rtos_thread_create(quil_rtos_thread* thread,
                                               const quil_rtos_thread_attr* attr);
// Asks the thread to stop, waits (up to the stop grace, 5 s) for it to end, joins and frees
// it. QUIL_ERR_TIMEOUT when it did not end in time: it still runs, stays registered and the
// handle stays valid (delete may be tried again; exit joins it), and the caller must not
// free what the thread may still use. A thread deleting itself gets 0 and ends on its own;
// the layer joins it once it has ended.
QUIL_NODISCARD int32_t quil_rtos_thread_delete(quil_rtos_thread thread);
QUIL_NODISCARD int32_t quil_rtos_thread_join(quil_rtos_thread thread);
// Asks the thread to stop: its waits in this layer return QUIL_ERR_ABORT from now on.
QUIL_NODISCARD int32_t quil_rtos_thread_terminate(quil_rtos_thread thread);
// True in a thread of this layer that has been asked to stop; thread bodies check it.
bool quil_rtos_thread_stop_requested();
// Sleeps on the layer's clock (0 yields); QUIL_ERR_ABORT when the thread is asked to stop.
QUIL_NODISCARD int32_t quil_rtos_thread_sleep(uint32_t milliseconds);
QUIL_NODISCARD int32_t quil_rtos_thread_relinquish();
// thread null: the calling thread. Get reads back the priority in force: a level the
// operating system refuses (raising a priority needs a privilege) is not applied, the thread
// keeps the one it had, and the first refusal in the process is logged.
QUIL_NODISCARD int32_t quil_rtos_thread_get_priority(quil_rtos_thread thread, uint32_t* priority);
QUIL_NODISCARD int32_t quil_rtos_thread_set_priority(quil_rtos_thread thread, uint32_t priority);

// The platform level (Windows thread priority value) of an RTOS priority, and back.
QUIL_NODISCARD int32_t quil_rtos_priority_to_platform(uint32_t priority);
uint32_t quil_rtos_priority_from_platform(int32_t level);

// For tests: how long (real time) delete and exit wait for a thread to end; 0 restores 5 s.
void quil_rtos_test_set_stop_grace(uint32_t milliseconds);
// For tests: the next refused priority is logged again.
void quil_rtos_test_reset_priority_log();

// Names the calling thread (a static text, see rtos_thread_names.h); the operating system
// shows its first 15 characters.
void quil_rtos_thread_set_name(const char* name);
// True on a thread of the core library: one the layer created, or one that named itself
// with quil_rtos_thread_set_name (every worker thread of the library does so first thing).
// The library's shut-down joins such threads, so it cannot run on one of them.
bool quil_rtos_in_library_thread();
// Counts the calling thread among the library's without naming it: for a worker the layer did
// not start and whose name the system's tools need not show (the event log's writer).
void quil_rtos_mark_library_thread();

// ---- mutexes ------------------------------------------------------------------------

QUIL_NODISCARD int32_t quil_rtos_mutex_create(quil_rtos_mutex* mutex, const char* name,
                                              uint32_t flag);
QUIL_NODISCARD int32_t quil_rtos_mutex_recursive_create(quil_rtos_mutex* mutex, const char* name,
                                                        uint32_t flag);
QUIL_NODISCARD int32_t quil_rtos_mutex_delete(quil_rtos_mutex mutex);
// Time-out QUIL_NO_WAIT or QUIL_WAIT_FOREVER only.
QUIL_NODISCARD int32_t quil_rtos_mutex_get(quil_rtos_mutex mutex, uint32_t timeout_ms);
QUIL_NODISCARD int32_t quil_rtos_mutex_put(quil_rtos_mutex mutex);

// ---- semaphores ---------------------------------------------------------------------

QUIL_NODISCARD int32_t quil_rtos_sem_create(quil_rtos_sem* sem, const char* name,
                                            uint32_t initial_count);
QUIL_NODISCARD int32_t quil_rtos_sem_delete(quil_rtos_sem sem);
QUIL_NODISCARD int32_t quil_rtos_sem_get(quil_rtos_sem sem, uint32_t timeout_ms);
QUIL_NODISCARD int32_t quil_rtos_sem_put(quil_rtos_sem sem);

// ---- event-flag groups --------------------------------------------------------------

enum : uint32_t {
    QUIL_RTOS_EVENT_OR = 0,         // get: any requested flag; set: OR into the word
    QUIL_RTOS_EVENT_OR_CLEAR = 1,   // get: any, then clear the requested flags
    QUIL_RTOS_EVENT_AND = 2,        // get: all requested flags; set: AND the word
    QUIL_RTOS_EVENT_AND_CLEAR = 3,  // get: all, then clear the requested flags
};

QUIL_NODISCARD int32_t quil_rtos_event_create(quil_rtos_event* group, const char* name);
QUIL_NODISCARD int32_t quil_rtos_event_delete(quil_rtos_event group);
// actual receives the flag word as last examined, before any clearing.
QUIL_NODISCARD int32_t quil_rtos_event_get(quil_rtos_event group, uint32_t requested,
                                           uint32_t option, uint32_t* actual, uint32_t timeout_ms);
// As quil_rtos_event_get, with the time-out measured from start_tick (a tick count read
// earlier) instead of from the call: a clock move between the reading and the call still
// counts, so a deadline fixed by one thread and waited for by another cannot slip.
QUIL_NODISCARD int32_t quil_rtos_event_get_since(quil_rtos_event group, uint32_t requested,
                                                 uint32_t option, uint32_t* actual,
                                                 uint32_t start_tick, uint32_t timeout_ms);
QUIL_NODISCARD int32_t quil_rtos_event_set(quil_rtos_event group, uint32_t flags, uint32_t option);

// ---- pools and memory ---------------------------------------------------------------

QUIL_NODISCARD int32_t quil_rtos_block_pool_create(quil_rtos_block_pool* pool, const char* name,
                                                   uint32_t block_size, uint32_t block_count);
QUIL_NODISCARD int32_t quil_rtos_block_pool_delete(quil_rtos_block_pool pool);
QUIL_NODISCARD int32_t quil_rtos_block_pool_get(quil_rtos_block_pool pool, void** block,
                                                uint32_t wait_option);
QUIL_NODISCARD int32_t quil_rtos_block_pool_put(quil_rtos_block_pool pool, void* block);

QUIL_NODISCARD int32_t quil_rtos_byte_pool_create(quil_rtos_byte_pool* pool, const char* name,
                                                  uint32_t size);
QUIL_NODISCARD int32_t quil_rtos_byte_pool_get(quil_rtos_byte_pool pool, void** memory,
                                               uint32_t size, uint32_t wait_option);
QUIL_NODISCARD int32_t quil_rtos_byte_pool_put(quil_rtos_byte_pool pool, void* memory);

void* quil_rtos_mem_alloc(size_t size);
void quil_rtos_mem_free(void* block);
int quil_rtos_mem_cmp(const void* a, const void* b, size_t length);
void* quil_rtos_mem_set(void* block, int value, size_t length);
