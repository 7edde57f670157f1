#include "core/transport/vtimer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/runtime/rtos_timer.h"

struct quil_vtimer_s {
    uint32_t magic = 0;
    const char* name = nullptr;
    uint32_t ticks = 0;
    uint32_t period = 0;
    quil_vtimer_callback callback = nullptr;
    void* argument = nullptr;
    quil_vtimer_s* slot_next = nullptr;
    quil_vtimer_s* slot_prev = nullptr;
    quil_vtimer_s** slot = nullptr;  // the wheel slot holding the timer; null when inactive
    quil_vtimer_s* all_next = nullptr;
    quil_vtimer_s* all_prev = nullptr;
    // Set by a delete from another thread while it waits for the callbacks: a due expiry not
    // yet run is skipped, while the handle stays good for a callback already running.
    bool deleting = false;
    // Counts the user's stops and re-armings (lock): an expiry taken off the wheel before one
    // of them, whose callback had not started yet, is not run.
    uint32_t arming = 0;
};

namespace {

constexpr uint32_t kTickEvent = 0x1;

// An expiry taken off the wheel, and the timer's arming count when it was taken.
struct DueExpiry {
    quil_vtimer_s* timer;
    uint32_t arming;
};

struct VtimerModule {
    std::atomic<uint8_t> running{0};
    quil_rtos_thread thread = nullptr;
    quil_rtos_mutex lock = nullptr;
    quil_rtos_timer tick_timer = nullptr;
    quil_rtos_event events = nullptr;
    quil_vtimer_s* wheel[QUIL_VTIMER_WHEEL_SLOTS] = {};
    uint32_t current = 0;  // the slot serviced at the next tick
    quil_vtimer_s* all = nullptr;
    uint32_t count = 0;
    std::atomic<uint64_t> ticks_served{0};
    // Held by the timer thread while it serves a slot and runs its callbacks: a delete from
    // another thread waits on it, so no callback of a deleted timer runs once delete returns.
    std::mutex dispatch;
    std::vector<quil_vtimer_s*> deleted_in_callbacks;  // freed when the slot is served; lock
    void (*delete_wait_hook)() = nullptr;
    void (*empty_slot_hook)() = nullptr;
    std::atomic<void (*)()> callback_hook{nullptr};
};

thread_local bool t_on_timer_thread = false;
// The expiry whose callback runs on the timer thread, and its timer's arming count as it was
// found still wanted.
thread_local const quil_vtimer_s* t_running_timer = nullptr;
thread_local uint32_t t_running_arming = 0;

VtimerModule g_vt;

#define VT_CHECK(condition)                                                           \
    do {                                                                              \
        if (!(condition)) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__); \
    } while (0)

void lockWheel() {
    VT_CHECK(quil_rtos_mutex_get(g_vt.lock, QUIL_WAIT_FOREVER) == QUIL_OK);
}
void unlockWheel() {
    VT_CHECK(quil_rtos_mutex_put(g_vt.lock) == QUIL_OK);
}

void checkHandle(quil_vtimer timer) {
    VT_CHECK(g_vt.running.load());
    VT_CHECK(timer != nullptr && timer->magic == QUIL_VTIMER_MAGIC);
}

uint32_t slotIndex(quil_vtimer_s** slot) {
    return static_cast<uint32_t>(slot - g_vt.wheel);
}

// Caller holds the lock.
void timerActivate(quil_vtimer_s* t) {
    if (t->ticks == 0 || t->slot != nullptr) return;
    uint32_t ahead =
        t->ticks <= QUIL_VTIMER_WHEEL_SLOTS ? t->ticks - 1 : QUIL_VTIMER_WHEEL_SLOTS - 1;
    quil_vtimer_s** slot = &g_vt.wheel[(g_vt.current + ahead) % QUIL_VTIMER_WHEEL_SLOTS];
    if (*slot == nullptr) {
        t->slot_next = t->slot_prev = t;
        *slot = t;
    } else {
        quil_vtimer_s* head = *slot;
        quil_vtimer_s* tail = head->slot_prev;
        t->slot_prev = tail;
        t->slot_next = head;
        tail->slot_next = t;
        head->slot_prev = t;
    }
    t->slot = slot;
}

// Caller holds the lock; takes the timer off its slot list.
void unlinkFromSlot(quil_vtimer_s* t) {
    quil_vtimer_s** slot = t->slot;
    if (slot == nullptr) return;
    if (t->slot_next == t) {
        *slot = nullptr;
    } else {
        t->slot_prev->slot_next = t->slot_next;
        t->slot_next->slot_prev = t->slot_prev;
        if (*slot == t) *slot = t->slot_next;
    }
    t->slot_next = t->slot_prev = nullptr;
    t->slot = nullptr;
}

// Caller holds the lock; the timer is on the wheel.
uint32_t remainingTicks(const quil_vtimer_s* t) {
    uint32_t d =
        (slotIndex(t->slot) + QUIL_VTIMER_WHEEL_SLOTS - g_vt.current) % QUIL_VTIMER_WHEEL_SLOTS;
    return t->ticks <= QUIL_VTIMER_WHEEL_SLOTS ? d + 1
                                               : t->ticks + d - (QUIL_VTIMER_WHEEL_SLOTS - 1);
}

// Caller holds the lock.
void timerDeactivate(quil_vtimer_s* t) {
    if (t->slot == nullptr) return;
    t->ticks = remainingTicks(t);
    unlinkFromSlot(t);
}

// Runs the due timers of a slot one by one, each only while it still exists and has not been
// stopped or re-armed since its expiry was taken: a callback or another thread may delete,
// stop or restart a timer that is due later in the same slot.
void runDue(const std::vector<DueExpiry>& due) {
    for (const auto& [t, arming] : due) {
        lockWheel();
        const bool alive = t->magic == QUIL_VTIMER_MAGIC && !t->deleting && t->arming == arming;
        const quil_vtimer_callback callback = t->callback;
        void* const argument = t->argument;
        unlockWheel();
        if (!alive) continue;
        if (void (*hook)() = g_vt.callback_hook.load()) hook();
        t_running_timer = t;
        t_running_arming = arming;
        callback(argument);
        t_running_timer = nullptr;
    }
    lockWheel();
    std::vector<quil_vtimer_s*> deleted;
    deleted.swap(g_vt.deleted_in_callbacks);
    unlockWheel();
    for (quil_vtimer_s* t : deleted) delete t;
}

// Services the current slot and advances the wheel by one; false when the slot held no timer.
// The advance goes with the look at the slot under one lock: a timer activated in between
// would be placed relative to a slot that is already gone, one tick early or a round late.
bool serviceTimeWheel(std::vector<DueExpiry>& due) {
    std::lock_guard serving(g_vt.dispatch);
    due.clear();
    lockWheel();
    const uint32_t served = g_vt.current;
    quil_vtimer_s* list = g_vt.wheel[served];
    g_vt.wheel[served] = nullptr;
    g_vt.current = (served + 1) % QUIL_VTIMER_WHEEL_SLOTS;
    if (list == nullptr) {
        unlockWheel();
        return false;
    }

    // Break the detached ring into a chain so re-arming cannot loop back into it.
    list->slot_prev->slot_next = nullptr;
    for (quil_vtimer_s* t = list; t != nullptr;) {
        quil_vtimer_s* next = t->slot_next;
        t->slot_next = t->slot_prev = nullptr;
        t->slot = nullptr;
        if (t->ticks > QUIL_VTIMER_WHEEL_SLOTS) {
            t->ticks -= QUIL_VTIMER_WHEEL_SLOTS;
            timerActivate(t);
        } else if (t->callback != nullptr) {
            due.push_back({t, t->arming});
            t->ticks = t->period;
            if (t->period != 0) timerActivate(t);
        }
        t = next;
    }
    unlockWheel();
    runDue(due);
    return true;
}

void vtimerThreadEntry(void*) {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_VTIMER_HDLR);
    // An exit right after init may clear the running flag before this thread is first scheduled;
    // the loop below then ends at once and the exit joins it.
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_VTIMER, QUIL_EVENT_LEVEL_INFO, 0,
                            "vtimer thread is alive");
    t_on_timer_thread = true;
    std::vector<DueExpiry> due;
    due.reserve(16);
    while (g_vt.running.load()) {
        uint32_t actual = 0;
        int32_t rc = quil_rtos_event_get(g_vt.events, kTickEvent, QUIL_RTOS_EVENT_OR_CLEAR, &actual,
                                         QUIL_WAIT_FOREVER);
        if (rc == QUIL_ERR_ABORT || !g_vt.running.load()) break;
        VT_CHECK(rc == QUIL_OK);
        if (!serviceTimeWheel(due) && g_vt.empty_slot_hook != nullptr) g_vt.empty_slot_hook();
        g_vt.ticks_served.fetch_add(1);
    }
}

void tickTimerEntry(void*) {
    VT_CHECK(quil_rtos_event_set(g_vt.events, kTickEvent, QUIL_RTOS_EVENT_OR) == QUIL_OK);
}

}  // namespace

uint32_t quil_vtimer_time_to_ticks(quil_rtos_time time) {
    uint64_t ticks = uint64_t{time.seconds} * 10 + (uint64_t{time.milliseconds} * 10) / 1000;
    if (ticks == 0) return 1;
    return ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks);
}

quil_rtos_time quil_vtimer_ticks_to_time(uint32_t ticks) {
    return {ticks / 10, (ticks % 10) * 100};
}

int32_t quil_vtimer_init() {
    VT_CHECK(!g_vt.running.load());
    for (auto& slot : g_vt.wheel) slot = nullptr;
    g_vt.current = 0;
    g_vt.all = nullptr;
    g_vt.count = 0;
    g_vt.ticks_served.store(0);
    VT_CHECK(quil_rtos_mutex_create(&g_vt.lock, "vtimer", 0) == QUIL_OK);
    VT_CHECK(quil_rtos_event_create(&g_vt.events, "vtimer") == QUIL_OK);
    g_vt.running.exchange(1);

    quil_rtos_thread_attr thread_attr{"vtimer", 5, 4096, vtimerThreadEntry, nullptr, 0, 1};
    VT_CHECK(quil_rtos_thread_create(&g_vt.thread, &thread_attr) == QUIL_OK);

    quil_rtos_timer_attr timer_attr{
        "vtimer", tickTimerEntry, nullptr, QUIL_VTIMER_TICK_MS, QUIL_VTIMER_TICK_MS, 1, 0, 0};
    VT_CHECK(quil_rtos_timer_create(&g_vt.tick_timer, &timer_attr) == QUIL_OK);
    return QUIL_OK;
}

void quil_vtimer_exit() {
    VT_CHECK(g_vt.running.load());
    lockWheel();
    bool empty = g_vt.count == 0;
    unlockWheel();
    VT_CHECK(empty);
    g_vt.running.exchange(0);
    // Only a wake-up: the tick event set below wakes the thread as well.
    (void)quil_rtos_timer_force_expiry(g_vt.tick_timer);
    VT_CHECK(quil_rtos_event_set(g_vt.events, kTickEvent, QUIL_RTOS_EVENT_OR) == QUIL_OK);
    // Before the layer opens the thread has not started: there is nothing to join, and a join
    // would wait for a start that never comes. Delete alone forgets a thread that never ran.
    if (quil_rtos_is_open()) VT_CHECK(quil_rtos_thread_join(g_vt.thread) == QUIL_OK);
    if (const int32_t result = quil_rtos_thread_delete(g_vt.thread); result != QUIL_OK) {
        // The thread still runs (the layer's exit joins it): its timer, event and lock stay.
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_VTIMER, QUIL_EVENT_LEVEL_CRITICAL, result,
                                "vtimer exit: the thread did not stop, its objects are kept");
    } else {
        VT_CHECK(quil_rtos_timer_delete(g_vt.tick_timer) == QUIL_OK);
        VT_CHECK(quil_rtos_event_delete(g_vt.events) == QUIL_OK);
        VT_CHECK(quil_rtos_mutex_delete(g_vt.lock) == QUIL_OK);
    }
    g_vt.thread = nullptr;
    g_vt.tick_timer = nullptr;
    g_vt.events = nullptr;
    g_vt.lock = nullptr;
}

bool quil_vtimer_is_running() {
    return g_vt.running.load() != 0;
}

int32_t quil_vtimer_create(quil_vtimer* timer, const quil_vtimer_attr* attr) {
    VT_CHECK(g_vt.running.load());
    VT_CHECK(timer != nullptr && attr != nullptr && attr->ticks != 0 && attr->callback != nullptr);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_VTIMER, QUIL_EVENT_LEVEL_PROMISCUOUS, 0,
                            "vtimer create: %s", attr->name != nullptr ? attr->name : "");
    // No memory for a timer is an invariant break of the layer, not an exception for its
    // result-code callers.
    std::unique_ptr<quil_vtimer_s> t(new (std::nothrow) quil_vtimer_s);
    VT_CHECK(t != nullptr);
    t->name = attr->name;
    t->callback = attr->callback;
    t->argument = attr->argument;
    t->ticks = attr->ticks;
    t->period = attr->period;

    quil_vtimer_s* raw = t.release();
    lockWheel();
    raw->magic = QUIL_VTIMER_MAGIC;
    if (g_vt.all == nullptr) {
        raw->all_next = raw->all_prev = raw;
        g_vt.all = raw;
    } else {
        quil_vtimer_s* tail = g_vt.all->all_prev;
        raw->all_prev = tail;
        raw->all_next = g_vt.all;
        tail->all_next = raw;
        g_vt.all->all_prev = raw;
    }
    ++g_vt.count;
    if (attr->auto_activate) timerActivate(raw);
    unlockWheel();
    *timer = raw;
    return QUIL_OK;
}

int32_t quil_vtimer_activate(quil_vtimer timer) {
    checkHandle(timer);
    lockWheel();
    int32_t rc = QUIL_OK;
    if (timer->slot != nullptr || timer->ticks == 0) {
        rc = QUIL_ERR_NOT_INIT;
    } else {
        ++timer->arming;
        timerActivate(timer);
    }
    unlockWheel();
    return rc;
}

int32_t quil_vtimer_deactivate(quil_vtimer timer) {
    checkHandle(timer);
    lockWheel();
    ++timer->arming;
    timerDeactivate(timer);
    unlockWheel();
    return QUIL_OK;
}

int32_t quil_vtimer_change(quil_vtimer timer, uint32_t ticks, uint32_t period) {
    checkHandle(timer);
    VT_CHECK(ticks != 0);
    lockWheel();
    if (timer->slot == nullptr) {
        timer->ticks = ticks;
        timer->period = period;
    }
    unlockWheel();
    return QUIL_OK;
}

int32_t quil_vtimer_restart(quil_vtimer timer, uint32_t seconds, uint32_t milliseconds,
                            uint8_t periodic) {
    checkHandle(timer);
    uint32_t ticks = quil_vtimer_time_to_ticks({seconds, milliseconds});
    lockWheel();
    ++timer->arming;
    timerDeactivate(timer);
    timer->ticks = ticks;
    timer->period = periodic == 1 ? ticks : 0;
    timerActivate(timer);
    unlockWheel();
    return QUIL_OK;
}

namespace {

// Caller holds the lock: takes the timer off the wheel and out of the module for good.
void forget(quil_vtimer_s* timer) {
    timerDeactivate(timer);
    --g_vt.count;
    timer->magic = 0;
    if (timer->all_next == timer) {
        g_vt.all = nullptr;
    } else {
        timer->all_prev->all_next = timer->all_next;
        timer->all_next->all_prev = timer->all_prev;
        if (g_vt.all == timer) g_vt.all = timer->all_next;
    }
}

}  // namespace

int32_t quil_vtimer_delete(quil_vtimer timer) {
    checkHandle(timer);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_VTIMER, QUIL_EVENT_LEVEL_PROMISCUOUS, 0,
                            "vtimer delete: %p", static_cast<void*>(timer));
    lockWheel();
    VT_CHECK(!timer->deleting);  // a second delete of the timer
    if (t_on_timer_thread) {     // from a callback: the slot being served may still list it
        forget(timer);
        g_vt.deleted_in_callbacks.push_back(timer);
        unlockWheel();
        return QUIL_OK;
    }
    timerDeactivate(timer);
    timer->deleting = true;
    unlockWheel();
    if (g_vt.delete_wait_hook != nullptr) g_vt.delete_wait_hook();
    // A callback of this timer may be running, and may still use its handle, re-arming it.
    std::lock_guard served(g_vt.dispatch);
    lockWheel();
    forget(timer);
    unlockWheel();
    std::unique_ptr<quil_vtimer_s> owned(timer);
    return QUIL_OK;
}

void quil_vtimer_test_set_delete_wait_hook(void (*hook)()) {
    g_vt.delete_wait_hook = hook;
}

void quil_vtimer_test_set_empty_slot_hook(void (*hook)()) {
    g_vt.empty_slot_hook = hook;
}

void quil_vtimer_test_set_callback_hook(void (*hook)()) {
    g_vt.callback_hook.store(hook);
}

int32_t quil_vtimer_get_info(quil_vtimer timer, uint8_t* active, uint32_t* remaining_ticks,
                             uint32_t* period) {
    checkHandle(timer);
    VT_CHECK(active != nullptr && remaining_ticks != nullptr && period != nullptr);
    lockWheel();
    *active = timer->slot != nullptr ? 1 : 0;
    *remaining_ticks = timer->slot != nullptr ? remainingTicks(timer) : timer->ticks;
    *period = timer->period;
    unlockWheel();
    return QUIL_OK;
}

bool quil_vtimer_is_active(quil_vtimer timer) {
    checkHandle(timer);
    lockWheel();
    const bool active = timer->slot != nullptr;
    unlockWheel();
    return active;
}

bool quil_vtimer_expiry_overtaken(quil_vtimer timer) {
    checkHandle(timer);
    VT_CHECK(t_running_timer == timer);
    lockWheel();
    const bool overtaken = timer->arming != t_running_arming;
    unlockWheel();
    return overtaken;
}

uint64_t quil_vtimer_test_ticks_served() {
    return g_vt.ticks_served.load();
}
