// The timer thread, the timer operations, timer handler threads and the time-change
// monitor.
#include "core/runtime/rtos_timer.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_internal.h"
#include "core/runtime/rtos_log.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/runtime/rtos_wait.h"

namespace {

// The tick deadline trails the wall-clock expiry, so the wall clock decides unless it jumps.
constexpr uint32_t kTickTrailMs = 24;
constexpr int32_t kForwardJumpSlackMs = 48;
constexpr int64_t kMinimumPeriodMs = 8;
constexpr uint32_t kHandlerSliceMs = 50;
constexpr uint32_t kHandlerFlag = 1;
constexpr uint32_t kMonitorPeriodMs = 200;

class RtosTimerHandler;

}  // namespace

struct quil_rtos_timer_s {
    quil_rtos_timer_attr attr{};
    bool active = false;
    quil_rtos_timespec expiry{};
    uint32_t remaining_ms = 0;
    quil_rtos_timer_s* next = nullptr;
    RtosTimerHandler* handler = nullptr;
    quil_rtos_timespec last_arm{};
    uint32_t tick_deadline = 0;
};

namespace {

pthread_mutex_t g_timer_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_timer_cond;
std::once_flag g_timer_cond_once;
quil_rtos_timer_s* g_timers = nullptr;  // newest first
pthread_t g_timer_thread{};
pthread_t g_monitor_thread{};
std::atomic<uint32_t> g_handler_numbers{0};
uint64_t g_scan_count = 0;  // guarded by the timer mutex
pthread_cond_t g_scan_cond = PTHREAD_COND_INITIALIZER;
bool g_service_running = false;  // guarded by the timer mutex

pthread_cond_t* timerCond() {
    std::call_once(g_timer_cond_once, [] { quil_rtos_cond_init(&g_timer_cond); });
    return &g_timer_cond;
}

// Wall-clock seconds for a log line: whole, also past 2^31 (2038), which an int would wrap.
long long asSeconds(int64_t value) {
    return static_cast<long long>(value);
}

bool before(const quil_rtos_timespec& a, const quil_rtos_timespec& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

// The tick count and the wall clock as of one instant. Read one after the other, a clock
// move in between (a preempted thread, a step of the test clock) shows as a jump of the wall
// clock against the tick count, and the scan would re-base a timer that is simply due.
struct ClockReading {
    uint32_t tick = 0;
    uint64_t tick64 = 0;  // the same, before it is cut to 32 bits (for the timer thread's wait)
    uint32_t epoch = 0;
    quil_rtos_timespec wall{};
};

std::atomic<void (*)()> g_clock_reading_hook{nullptr};

ClockReading readClocks() {
    for (;;) {
        ClockReading reading;
        reading.tick64 = quil_rtos_tick_count64_and_epoch(&reading.epoch);
        reading.tick = static_cast<uint32_t>(reading.tick64);
        if (void (*hook)() = g_clock_reading_hook.load()) hook();
        quil_rtos_wall_clock(&reading.wall);
        uint32_t epoch_after = 0;
        if (quil_rtos_tick_count_and_epoch(&epoch_after) == reading.tick &&
            epoch_after == reading.epoch) {
            return reading;
        }
    }
}

// Timer mutex held.
void arm(quil_rtos_timer_s* timer, uint32_t ms) {
    const ClockReading now = readClocks();
    timer->expiry = quil_rtos_timespec_add_ms(now.wall, ms);
    timer->last_arm = now.wall;
    timer->tick_deadline = now.tick + ms + kTickTrailMs;
}

void rebase(quil_rtos_timer_s* timer, const quil_rtos_timespec& now, int32_t ticks_left) {
    timer->expiry = quil_rtos_timespec_add_ms(now, ticks_left);
    timer->last_arm = now;
    timer->tick_deadline += kTickTrailMs;
}

// The wall clock was set back past the timer's arming, or forward past its expiry while the
// tick count still has time left: the tick count decides, and the next scan re-bases the timer.
bool wallMovedBack(const quil_rtos_timer_s& timer, const quil_rtos_timespec& now,
                   int32_t ticks_left) {
    return before(now, timer.last_arm) && ticks_left > 0;
}
bool wallMovedForward(const quil_rtos_timer_s& timer, const quil_rtos_timespec& now,
                      int32_t ticks_left) {
    return !before(now, timer.expiry) && ticks_left > kForwardJumpSlackMs;
}

// Milliseconds to an active timer's expiry as the timer thread counts them, also when the wall
// clock was set and no scan has re-based the timer yet (timer mutex held).
int64_t msToExpiry(const quil_rtos_timer_s& timer) {
    const ClockReading now = readClocks();
    const int32_t ticks_left = static_cast<int32_t>(timer.tick_deadline - now.tick);
    if (wallMovedBack(timer, now.wall, ticks_left) ||
        wallMovedForward(timer, now.wall, ticks_left)) {
        return ticks_left;
    }
    return quil_rtos_timespec_diff_ms(now.wall, timer.expiry);
}

void wakeTimerThread() {
    pthread_cond_broadcast(timerCond());
}

// Runs the expiry of one timer (timer mutex held); re-arms a periodic timer first,
// shortened by how late it is served.
void expire(quil_rtos_timer_s* timer, const quil_rtos_timespec& now, uint32_t tick_now) {
    if (timer->attr.reschedule_ms > 0) {
        int64_t lateness = quil_rtos_timespec_diff_ms(timer->expiry, now);
        int64_t next = static_cast<int64_t>(timer->attr.reschedule_ms) - lateness;
        if (next < kMinimumPeriodMs) next = kMinimumPeriodMs;
        if (next > timer->attr.reschedule_ms) next = timer->attr.reschedule_ms;
        timer->expiry = quil_rtos_timespec_add_ms(now, next);
        timer->last_arm = now;
        timer->tick_deadline = tick_now + static_cast<uint32_t>(next) + kTickTrailMs;
    } else {
        timer->active = false;
        timer->remaining_ms = 0;
    }
    timer->attr.expiry(timer->attr.argument);
}

// Milliseconds until an active timer is due: by its wall-clock expiry or by its tick
// deadline, whichever comes first. The tick deadline decides after a small step back of the
// wall clock, and for a time just under 2^32 ms, whose tick deadline wraps to a few
// milliseconds ahead while its wall-clock expiry lies weeks ahead.
int64_t dueIn(const quil_rtos_timer_s& timer, const quil_rtos_timespec& now, uint32_t tick_now) {
    const int64_t by_wall = quil_rtos_timespec_diff_ms(now, timer.expiry);
    const int64_t by_tick = static_cast<int32_t>(timer.tick_deadline - tick_now);
    return by_wall < by_tick ? by_wall : by_tick;
}

// One pass over the timers (timer mutex held). Returns whether a timer is still active, and
// then in *wait_ms the milliseconds until the first of them is due.
bool scan(const quil_rtos_timespec& now, uint32_t tick_now, int64_t* wait_ms) {
    bool any = false;
    for (quil_rtos_timer_s* t = g_timers; t; t = t->next) {
        int32_t ticks_left = t->active ? static_cast<int32_t>(t->tick_deadline - tick_now) : 0;
        if (t->active && wallMovedBack(*t, now, ticks_left)) {
            rebase(t, now, ticks_left);
            QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_DEBUG, 0,
                          "System time moved back.  Rescheduling timer, %d ticks, %d current",
                          ticks_left, static_cast<int>(tick_now));
        }
        if (t->active && wallMovedForward(*t, now, ticks_left)) {
            rebase(t, now, ticks_left);
            QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_DEBUG, 0,
                          "System time moved forward.  Rescheduling timer, %d ticks, %d current",
                          ticks_left, static_cast<int>(tick_now));
        }
        if (t->active && (!before(now, t->expiry) || ticks_left <= 0)) {
            expire(t, now, tick_now);
        }
        if (t->active) {
            const int64_t due = dueIn(*t, now, tick_now);
            if (!any || due < *wait_ms) *wait_ms = due;
            any = true;
        }
    }
    return any;
}

void* timerThread(void*) {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_RTOS_TIMER);
    quil_rtos_wait_mark_service_thread();
    pthread_mutex_lock(&g_timer_mutex);
    while (quil_rtos_is_initialized()) {
        const ClockReading now = readClocks();
        int64_t ms = 0;
        quil_rtos_wait_deadline deadline{QUIL_WAIT_FOREVER, now.tick64, now.epoch};
        if (scan(now.wall, now.tick, &ms)) {
            // A tick deadline is less than 2^31 ms ahead, so this never reads as no limit.
            deadline.timeout_ms = static_cast<uint32_t>(ms < 1 ? 1 : ms);
        }
        g_scan_count += 1;
        pthread_cond_broadcast(&g_scan_cond);
        // Woken, timed out or asked to stop: the loop scans again and checks for exit.
        (void)quil_rtos_wait(timerCond(), &g_timer_mutex, &deadline);
    }
    pthread_mutex_unlock(&g_timer_mutex);
    return nullptr;
}

// The monitor's own sleep, ended early by quil_rtos_timer_service_stop.
pthread_mutex_t g_monitor_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_monitor_cond;
std::once_flag g_monitor_cond_once;
bool g_monitor_running = false;  // guarded by g_monitor_mutex
// The monitor is asleep, having looked at the clocks at g_monitor_idle_tick (both guarded
// by g_monitor_mutex); announced on g_monitor_idle_cond for quil_rtos_timer_test_settle.
bool g_monitor_idle = false;
uint32_t g_monitor_idle_tick = 0;
pthread_cond_t g_monitor_idle_cond = PTHREAD_COND_INITIALIZER;

pthread_cond_t* monitorCond() {
    std::call_once(g_monitor_cond_once, [] { quil_rtos_cond_init(&g_monitor_cond); });
    return &g_monitor_cond;
}

// Sleeps one monitor period on the layer's clock; false once the service stops.
bool monitorSleep() {
    pthread_mutex_lock(&g_monitor_mutex);
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(kMonitorPeriodMs);
    int32_t rc = QUIL_OK;
    while (g_monitor_running && rc == QUIL_OK) {
        g_monitor_idle = true;
        g_monitor_idle_tick = quil_rtos_tick_count();
        pthread_cond_broadcast(&g_monitor_idle_cond);
        rc = quil_rtos_wait(monitorCond(), &g_monitor_mutex, &deadline);
        g_monitor_idle = false;
    }
    bool running = g_monitor_running;
    pthread_mutex_unlock(&g_monitor_mutex);
    return running;
}

// Notices when the wall clock was set and wakes every wait, so timers are re-based at once.
void* timeMonitorThread(void*) {
    quil_rtos_wait_mark_service_thread();
    quil_rtos_timespec previous{};
    quil_rtos_wall_clock(&previous);
    QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_DEBUG, 0,
                  "time_monitor_thread_entry: starting timespec %lld.%09d.",
                  asSeconds(previous.sec), previous.nsec);
    while (monitorSleep()) {
        quil_rtos_timespec now{};
        quil_rtos_wall_clock(&now);
        int64_t moved = quil_rtos_timespec_diff_ms(previous, now);
        if (static_cast<uint32_t>(moved + kMonitorPeriodMs) > 3 * kMonitorPeriodMs) {
            pthread_mutex_lock(&g_timer_mutex);
            wakeTimerThread();
            pthread_mutex_unlock(&g_timer_mutex);
            quil_rtos_wake_all_waits();
            QUIL_RTOS_LOG(
                QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_DEBUG, 0,
                "time_monitor_thread_entry: System time has changed (%lld.%09d %lld.%09d)",
                asSeconds(previous.sec), previous.nsec, asSeconds(now.sec), now.nsec);
        }
        previous = now;
    }
    return nullptr;
}

// The handler thread of a timer created with spawn_thread 1. The handler owns its timer's
// record once the timer has been created. Deleting the timer retires the handler: when its
// thread has ended (joined by the delete) the handler goes at once; when it cannot be joined
// (the delete comes from the expiry itself, or the expiry does not end in time) the thread
// finishes the expiry and the handler goes when the thread leaves, so nothing the running
// expiry may touch, the timer record included, is freed under it.
class RtosTimerHandler {
public:
    RtosTimerHandler(const quil_rtos_timer_attr& attr, quil_rtos_timer_s* timer)
        : number_(g_handler_numbers.fetch_add(1)),
          expiry_(attr.expiry),
          argument_(attr.argument),
          timer_(timer) {
        std::snprintf(name_, sizeof name_, "rth_%u_%s", number_, timer->attr.name);
        timer->attr.expiry = &RtosTimerHandler::onExpiry;
        timer->attr.argument = this;
        QUIL_RTOS_CHECK(quil_rtos_event_create(&event_, name_) == QUIL_OK,
                        "quil_rtos_timer_create");
        running_.store(true);
        quil_rtos_thread_attr thread_attr{
            name_, attr.handler_priority, 2048, &RtosTimerHandler::threadProcessing, this, 0, 1};
        QUIL_RTOS_CHECK(quil_rtos_thread_create(&thread_, &thread_attr) == QUIL_OK,
                        "quil_rtos_timer_create");
    }

    RtosTimerHandler(const RtosTimerHandler&) = delete;
    RtosTimerHandler& operator=(const RtosTimerHandler&) = delete;

    // Called once the timer is out of the timer list. 0, or QUIL_ERR_TIMEOUT when the thread
    // is still in its expiry after the stop grace; the handler then goes when it leaves.
    int32_t retire() {
        running_.store(false);
        // Ends its wait now.
        QUIL_RTOS_CHECK(quil_rtos_event_set(event_, kHandlerFlag, QUIL_RTOS_EVENT_OR) == QUIL_OK,
                        "quil_rtos_timer_delete");
        int32_t result = QUIL_OK;
        if (!onOwnThread()) {
            result = quil_rtos_thread_delete(thread_);
            if (result == QUIL_OK) {
                delete this;  // the thread has ended (or never started)
                return QUIL_OK;
            }
        }
        return handOver() ? QUIL_OK : result;
    }

private:
    ~RtosTimerHandler() {
        // Teardown of the handler's own group, whose thread has ended; it fails only on a bug.
        (void)quil_rtos_event_delete(event_);
        delete timer_;
    }

    bool onOwnThread() const { return t_running_handler == this; }

    // The second of the retiring caller and the leaving thread frees the handler (true when
    // this call did); a thread that leaves on a stop request alone frees nothing.
    bool handOver() {
        if (!handed_over_.exchange(true)) {
            return false;
        }
        // On its own thread the delete lets the layer join it once it has ended; from the
        // retiring caller it joins a thread that is past its last use of the handler.
        if (quil_rtos_thread_delete(thread_) != QUIL_OK) {
            return false;
        }
        delete this;
        return true;
    }

    static void onExpiry(void* self) {
        QUIL_RTOS_CHECK(quil_rtos_event_set(static_cast<RtosTimerHandler*>(self)->event_,
                                            kHandlerFlag, QUIL_RTOS_EVENT_OR) == QUIL_OK,
                        "quil_rtos_timer_expiry");
    }

    static void threadProcessing(void* argument) {
        quil_rtos_thread_set_name(QUIL_THREAD_NAME_RTOS_TIMER);
        auto* self = static_cast<RtosTimerHandler*>(argument);
        t_running_handler = self;
        while (self->running_.load() && !quil_rtos_thread_stop_requested()) {
            uint32_t actual = 0;
            int32_t rc = quil_rtos_event_get(self->event_, kHandlerFlag, QUIL_RTOS_EVENT_OR_CLEAR,
                                             &actual, kHandlerSliceMs);
            if (rc == QUIL_OK && actual == kHandlerFlag && self->running_.load()) {
                self->expiry_(self->argument_);
            }
        }
        if (!self->running_.load()) {
            self->handOver();  // retired: possibly by its own expiry
        }
        t_running_handler = nullptr;
    }

    static thread_local RtosTimerHandler* t_running_handler;

    uint32_t number_;
    char name_[64]{};
    quil_rtos_timer_expiry expiry_;
    void* argument_;
    quil_rtos_timer_s* timer_;
    quil_rtos_event event_ = nullptr;
    quil_rtos_thread thread_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> handed_over_{false};
};

thread_local RtosTimerHandler* RtosTimerHandler::t_running_handler = nullptr;

}  // namespace

// ---- service ------------------------------------------------------------------------

void quil_rtos_timer_service_start() {
    timerCond();
    pthread_mutex_lock(&g_timer_mutex);
    g_service_running = true;
    pthread_mutex_unlock(&g_timer_mutex);
    monitorCond();
    pthread_mutex_lock(&g_monitor_mutex);
    g_monitor_running = true;
    pthread_mutex_unlock(&g_monitor_mutex);
    g_timer_thread = quil_rtos_start_service_thread(timerThread, nullptr);
    g_monitor_thread = quil_rtos_start_service_thread(timeMonitorThread, nullptr);
}

void quil_rtos_timer_service_stop() {
    pthread_mutex_lock(&g_monitor_mutex);
    g_monitor_running = false;
    pthread_cond_broadcast(monitorCond());
    pthread_cond_broadcast(&g_monitor_idle_cond);
    pthread_mutex_unlock(&g_monitor_mutex);
    pthread_join(g_monitor_thread, nullptr);
    pthread_mutex_lock(&g_timer_mutex);
    wakeTimerThread();
    pthread_mutex_unlock(&g_timer_mutex);
    pthread_join(g_timer_thread, nullptr);
    pthread_mutex_lock(&g_timer_mutex);
    g_service_running = false;
    pthread_cond_broadcast(&g_scan_cond);
    pthread_mutex_unlock(&g_timer_mutex);
}

namespace {

timespec settleLimit() {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 10;
    return until;
}

// Waits until the time monitor sleeps again, having looked at the clocks at tick `now` or
// later, so whatever it makes of the last clock move (a wake-up of the timer thread) is done.
bool settleMonitor(uint32_t now, const timespec& until) {
    pthread_mutex_lock(&g_monitor_mutex);
    int rc = 0;
    while (g_monitor_running && rc == 0 &&
           !(g_monitor_idle && static_cast<int32_t>(g_monitor_idle_tick - now) >= 0)) {
        // A monitor that entered its wait just after the clock moved was not woken by that move
        // and still shows the tick it had before: wake it so it goes back to sleep at `now`.
        if (g_monitor_idle) pthread_cond_broadcast(monitorCond());
        rc =
            pthread_cond_clockwait(&g_monitor_idle_cond, &g_monitor_mutex, CLOCK_MONOTONIC, &until);
    }
    bool settled = rc == 0;
    pthread_mutex_unlock(&g_monitor_mutex);
    return settled;
}

}  // namespace

bool quil_rtos_timer_test_settle() {
    const timespec until = settleLimit();
    if (!settleMonitor(quil_rtos_tick_count(), until)) return false;
    pthread_mutex_lock(&g_timer_mutex);
    uint64_t target = g_scan_count + 1;
    wakeTimerThread();
    int rc = 0;
    while (g_service_running && g_scan_count < target && rc == 0) {
        rc = pthread_cond_clockwait(&g_scan_cond, &g_timer_mutex, CLOCK_MONOTONIC, &until);
    }
    bool settled = g_scan_count >= target;
    pthread_mutex_unlock(&g_timer_mutex);
    return settled;
}

void quil_rtos_timer_test_set_clock_reading_hook(void (*hook)()) {
    g_clock_reading_hook.store(hook);
}

// ---- timers -------------------------------------------------------------------------

int32_t quil_rtos_timer_create(quil_rtos_timer* timer, const quil_rtos_timer_attr* attr) {
    QUIL_RTOS_CHECK(timer != nullptr && attr != nullptr && attr->expiry != nullptr,
                    "quil_rtos_timer_create");
    auto* t = new (std::nothrow) quil_rtos_timer_s;
    QUIL_RTOS_CHECK(t != nullptr, "quil_rtos_timer_create");
    const char* caller_name = attr->name ? attr->name : "";
    t->attr = *attr;
    t->attr.name = "unamed-thread";
    if (attr->auto_activate) {
        arm(t, attr->initial_ms);
        t->active = true;
        QUIL_RTOS_LOG(
            QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_DEBUG, 0,
            "quil_rtos_timer_create: creating auto activate timer: %s timespec %lld.%09d.",
            caller_name, asSeconds(t->expiry.sec), t->expiry.nsec);
    } else {
        t->remaining_ms = attr->initial_ms;
    }
    if (attr->spawn_thread == 1) {
        QUIL_RTOS_CHECK(attr->handler_priority <= 31, "quil_rtos_timer_create");
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_PROMISCUOUS, 0,
                      "%s : creating handler for %s", "quil_rtos_timer_create", caller_name);
        t->handler = new (std::nothrow) RtosTimerHandler(*attr, t);
        QUIL_RTOS_CHECK(t->handler != nullptr, "quil_rtos_timer_create");
    } else if (attr->spawn_thread != 0) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_INVALID_ARG,
                      "quil_rtos_timer_create: Error creating timer: %s Invalid "
                      "attrib->spawn_thread value - ABORTING ",
                      caller_name);
        QUIL_RTOS_FAIL("quil_rtos_timer_create");
    }
    pthread_mutex_lock(&g_timer_mutex);
    t->next = g_timers;
    g_timers = t;
    wakeTimerThread();
    pthread_mutex_unlock(&g_timer_mutex);
    *timer = t;
    return QUIL_OK;
}

int32_t quil_rtos_timer_delete(quil_rtos_timer timer) {
    QUIL_RTOS_CHECK(timer != nullptr, "quil_rtos_timer_delete");
    pthread_mutex_lock(&g_timer_mutex);
    quil_rtos_timer_s** link = &g_timers;
    while (*link && *link != timer) {
        link = &(*link)->next;
    }
    bool found = *link != nullptr;
    if (found) {
        *link = timer->next;
        wakeTimerThread();
    }
    pthread_mutex_unlock(&g_timer_mutex);
    QUIL_RTOS_CHECK(found, "quil_rtos_timer_delete");
    if (timer->handler != nullptr) {
        return timer->handler->retire();  // the handler frees the record
    }
    delete timer;
    return QUIL_OK;
}

int32_t quil_rtos_timer_activate(quil_rtos_timer timer) {
    QUIL_RTOS_CHECK(timer != nullptr, "quil_rtos_timer_activate");
    pthread_mutex_lock(&g_timer_mutex);
    if (!timer->active) {
        arm(timer, timer->remaining_ms != 0 ? timer->remaining_ms : timer->attr.initial_ms);
        timer->active = true;
    }
    wakeTimerThread();
    pthread_mutex_unlock(&g_timer_mutex);
    return QUIL_OK;
}

int32_t quil_rtos_timer_deactivate(quil_rtos_timer timer) {
    QUIL_RTOS_CHECK(timer != nullptr, "quil_rtos_timer_deactivate");
    pthread_mutex_lock(&g_timer_mutex);
    if (timer->active) {
        const int64_t left = msToExpiry(*timer);
        timer->remaining_ms = left > 0 ? static_cast<uint32_t>(left) : timer->attr.reschedule_ms;
        timer->active = false;
    }
    wakeTimerThread();
    pthread_mutex_unlock(&g_timer_mutex);
    return QUIL_OK;
}

int32_t quil_rtos_timer_change(quil_rtos_timer timer, uint32_t initial_ms, uint32_t reschedule_ms) {
    QUIL_RTOS_CHECK(timer != nullptr, "quil_rtos_timer_change");
    pthread_mutex_lock(&g_timer_mutex);
    bool active = timer->active;
    if (!active) {
        timer->attr.initial_ms = initial_ms;
        timer->attr.reschedule_ms = reschedule_ms;
        timer->remaining_ms = initial_ms;
    }
    pthread_mutex_unlock(&g_timer_mutex);
    QUIL_RTOS_CHECK(!active, "quil_rtos_timer_change");
    return QUIL_OK;
}

int32_t quil_rtos_timer_force_expiry(quil_rtos_timer timer) {
    QUIL_RTOS_CHECK(timer != nullptr, "quil_rtos_timer_force_expiry");
    pthread_mutex_lock(&g_timer_mutex);
    if (!timer->active) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_ERROR, 0,
                      "%s: Trying to force an inactive timer 0x%x. Expiry callback will be "
                      "triggered only when timer "
                      "is re-enabled.",
                      "quil_rtos_timer_force_expiry",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(timer)));
    }
    timer->tick_deadline = quil_rtos_tick_count();
    quil_rtos_wall_clock(&timer->expiry);
    timer->remaining_ms = 0;
    wakeTimerThread();
    pthread_mutex_unlock(&g_timer_mutex);
    return QUIL_OK;
}

int32_t quil_rtos_timer_get_info(quil_rtos_timer timer, uint8_t* active, int32_t* remaining_ms,
                                 uint32_t* reschedule_ms) {
    QUIL_RTOS_CHECK(timer != nullptr, "quil_rtos_timer_get_info");
    pthread_mutex_lock(&g_timer_mutex);
    int32_t remaining = static_cast<int32_t>(timer->remaining_ms);
    if (timer->active) {
        remaining = static_cast<int32_t>(msToExpiry(*timer));
    }
    if (active) *active = timer->active ? 1 : 0;
    if (remaining_ms) *remaining_ms = remaining;
    if (reschedule_ms) *reschedule_ms = timer->attr.reschedule_ms;
    pthread_mutex_unlock(&g_timer_mutex);
    return QUIL_OK;
}
