// The layer's one wait: time-outs on the tick count, wake-ups for clock changes, test-clock
// moves and stop requests.
#include "core/runtime/rtos_wait.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_log.h"

namespace {

// A thread blocked in quil_rtos_wait. It holds `mutex` from before it registers until it
// enters the condition wait, so a waker that can lock the mutex knows the waiter is inside
// the wait and its broadcast cannot be lost.
struct Waiter {
    pthread_cond_t* cond;
    pthread_mutex_t* mutex;
    uint64_t seen_generation;
    Waiter* prev;
    Waiter* next;
    // Time-out left when it parked in a timed wait, 0 when it is not parked in one or was woken
    // since; read by tests that must tell one timed wait from another.
    std::atomic<uint32_t> parked_ms{0};
    // Which of the counts below hold it while it is parked; cleared by whoever ends the park
    // (the waiter itself, or a wake-all), so it leaves them once. Guarded by *mutex.
    enum class Counted : uint8_t { none, blocked, timed } counted;
};

pthread_mutex_t g_waiters_mutex = PTHREAD_MUTEX_INITIALIZER;
Waiter g_waiters{nullptr, nullptr, 0, &g_waiters, &g_waiters, {0}, Waiter::Counted::none};
uint64_t g_wake_generation = 0;  // guarded by g_waiters_mutex
// Threads parked in a wait and not woken since, for tests that wait for them to park: one a
// wake-all has woken counts again only once it has run and parked again.
std::atomic<uint32_t> g_timed_waiters{0};
std::atomic<uint32_t> g_blocked_waiters{0};  // timed or not

thread_local const std::atomic<bool>* t_stop_flag = nullptr;
thread_local bool t_uncounted = false;  // the layer's own service threads

void enlist(Waiter* w) {
    pthread_mutex_lock(&g_waiters_mutex);
    w->seen_generation = g_wake_generation;
    w->next = &g_waiters;
    w->prev = g_waiters.prev;
    g_waiters.prev->next = w;
    g_waiters.prev = w;
    pthread_mutex_unlock(&g_waiters_mutex);
}

// Called with w->mutex held, just before the waiter enters its condition wait; remaining_ms
// only for a timed wait.
void park(Waiter* w, bool timed, uint32_t remaining_ms) {
    if (t_uncounted) {
        return;
    }
    w->counted = timed ? Waiter::Counted::timed : Waiter::Counted::blocked;
    if (timed) {
        w->parked_ms.store(remaining_ms);
        g_timed_waiters.fetch_add(1);
    }
    g_blocked_waiters.fetch_add(1);
}

// Called with w->mutex held, by the waiter once its wait returns or by a waker that woke it.
void unpark(Waiter* w) {
    if (w->counted == Waiter::Counted::none) {
        return;
    }
    g_blocked_waiters.fetch_sub(1);
    if (w->counted == Waiter::Counted::timed) {
        g_timed_waiters.fetch_sub(1);
        w->parked_ms.store(0);
    }
    w->counted = Waiter::Counted::none;
}

void delist(Waiter* w) {
    pthread_mutex_lock(&g_waiters_mutex);
    w->prev->next = w->next;
    w->next->prev = w->prev;
    pthread_mutex_unlock(&g_waiters_mutex);
}

timespec monotonicAfter(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_nsec -= 1000000000;
        ts.tv_sec += 1;
    }
    return ts;
}

// Milliseconds of the time-out still to wait, 0 when spent. A change of time source
// restarts the time-out on the new source.
uint32_t remainingMs(quil_rtos_wait_deadline* d) {
    uint32_t epoch = 0;
    const uint64_t now = quil_rtos_tick_count64_and_epoch(&epoch);
    if (epoch != d->clock_epoch) {
        d->clock_epoch = epoch;
        d->start_tick = now;
    }
    const uint64_t elapsed = now - d->start_tick;
    return elapsed >= d->timeout_ms ? 0 : d->timeout_ms - static_cast<uint32_t>(elapsed);
}

}  // namespace

quil_rtos_wait_deadline quil_rtos_wait_begin(uint32_t timeout_ms) {
    quil_rtos_wait_deadline deadline{timeout_ms, 0, 0, true};
    deadline.start_tick = quil_rtos_tick_count64_and_epoch(&deadline.clock_epoch);
    return deadline;
}

void quil_rtos_wait_measure_from(quil_rtos_wait_deadline* deadline, uint32_t start_tick) {
    const auto begun = static_cast<uint32_t>(deadline->start_tick);
    deadline->start_tick -= static_cast<uint32_t>(begun - start_tick);
}

int32_t quil_rtos_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, quil_rtos_wait_deadline* d) {
    const bool stoppable = d->interruptible;
    if (stoppable && quil_rtos_stop_requested_for_current_thread()) {
        return QUIL_ERR_ABORT;
    }
    if (d->timeout_ms == QUIL_NO_WAIT) {
        return QUIL_ERR_TIMEOUT;
    }
    const bool timed = d->timeout_ms != QUIL_WAIT_FOREVER;

    Waiter self{cond, mutex, 0, nullptr, nullptr, {0}, Waiter::Counted::none};
    enlist(&self);
    // Checked after enlisting: a stop request or clock move from here on wakes this wait.
    int rc = 0;
    if (stoppable && quil_rtos_stop_requested_for_current_thread()) {
        rc = 0;
    } else if (!timed) {
        park(&self, false, 0);
        rc = pthread_cond_wait(cond, mutex);
        unpark(&self);
    } else {
        uint32_t remaining = remainingMs(d);
        if (remaining != 0) {
            park(&self, true, remaining);
            if (quil_rtos_test_clock_installed()) {
                rc = pthread_cond_wait(cond, mutex);  // only the test clock moves time
            } else {
                // The clock is named in the call: wall-clock interposers such as libfaketime
                // rewrite pthread_cond_timedwait deadlines as if they were wall-clock times.
                timespec until = monotonicAfter(remaining);
                rc = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &until);
            }
            unpark(&self);
        }
    }
    delist(&self);
    if (rc != 0 && rc != ETIMEDOUT) {
        QUIL_RTOS_FAIL("rtos_pthread_cond_wait");
    }

    if (stoppable && quil_rtos_stop_requested_for_current_thread()) {
        return QUIL_ERR_ABORT;
    }
    if (timed && remainingMs(d) == 0) {
        return QUIL_ERR_TIMEOUT;
    }
    return QUIL_OK;
}

void quil_rtos_cond_init(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    QUIL_RTOS_CHECK(rc == 0, "rtos_pthread_cond_init");
}

void quil_rtos_wake_all_waits() {
    pthread_mutex_lock(&g_waiters_mutex);
    const uint64_t generation = ++g_wake_generation;
    for (;;) {
        bool pending = false;
        for (Waiter* w = g_waiters.next; w != &g_waiters; w = w->next) {
            if (w->seen_generation >= generation) {
                continue;
            }
            // The waiter holds its mutex until it is inside the wait; a busy mutex means
            // it is not there yet (or someone else holds it briefly): come back.
            if (pthread_mutex_trylock(w->mutex) == 0) {
                pthread_cond_broadcast(w->cond);
                // Woken, it is no longer parked: until it has run and parked again, a test
                // must neither count it nor find it by the time-out it had left.
                unpark(w);
                w->seen_generation = generation;
                pthread_mutex_unlock(w->mutex);
            } else {
                pending = true;
            }
        }
        if (!pending) {
            break;
        }
        pthread_mutex_unlock(&g_waiters_mutex);
        sched_yield();
        pthread_mutex_lock(&g_waiters_mutex);
    }
    pthread_mutex_unlock(&g_waiters_mutex);
}

void quil_rtos_wait_bind_stop_flag(const std::atomic<bool>* flag) {
    t_stop_flag = flag;
}

bool quil_rtos_stop_requested_for_current_thread() {
    return t_stop_flag != nullptr && t_stop_flag->load(std::memory_order_acquire);
}

void quil_rtos_wait_mark_service_thread() {
    t_uncounted = true;
}

uint32_t quil_rtos_test_clock_timed_waiters() {
    return g_timed_waiters.load();
}

namespace {

// Polls, in real time, until ready() holds or real_timeout_ms has passed.
template <typename Ready>
bool waitInRealTime(Ready ready, uint32_t real_timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool waitForCount(const std::atomic<uint32_t>& counter, uint32_t count, uint32_t real_timeout_ms) {
    return waitInRealTime([&] { return counter.load() >= count; }, real_timeout_ms);
}

bool someWaiterParkedWith(uint32_t remaining_ms) {
    if (remaining_ms == 0) {
        return false;  // 0 marks the waiters that are not parked in a timed wait
    }
    pthread_mutex_lock(&g_waiters_mutex);
    bool found = false;
    for (Waiter* w = g_waiters.next; w != &g_waiters && !found; w = w->next) {
        found = w->parked_ms.load() == remaining_ms;
    }
    pthread_mutex_unlock(&g_waiters_mutex);
    return found;
}

}  // namespace

bool quil_rtos_test_clock_wait_for_timed_waiters(uint32_t count, uint32_t real_timeout_ms) {
    return waitForCount(g_timed_waiters, count, real_timeout_ms);
}

bool quil_rtos_test_clock_wait_for_timed_wait_with(uint32_t remaining_ms,
                                                   uint32_t real_timeout_ms) {
    return waitInRealTime([remaining_ms] { return someWaiterParkedWith(remaining_ms); },
                          real_timeout_ms);
}

bool quil_rtos_test_wait_for_blocked_waiters(uint32_t count, uint32_t real_timeout_ms) {
    return waitForCount(g_blocked_waiters, count, real_timeout_ms);
}
