#include "core/api/periodic_task.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_clock.h"

namespace vorna::session {

namespace {
constexpr uint32_t kStop = 0x1;
// The longest period a single wait of the layer can express (the next value waits forever).
constexpr uint64_t kLongestPeriodMs = QUIL_WAIT_FOREVER - 1;
// A zero period would run the task back to back and keep a core busy.
constexpr uint64_t kShortestPeriodMs = 1;

// The layer's event calls fail only on caller errors, which it asserts on itself.
#define PERIODIC_TASK_CHECK(call)                                                          \
    do {                                                                                   \
        if ((call) != QUIL_OK) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__); \
    } while (0)
}  // namespace

PeriodicTask::PeriodicTask(std::function<void()> task) : task_(std::move(task)) {
    PERIODIC_TASK_CHECK(quil_rtos_event_create(&stopFlag_, "periodic_task"));
}

PeriodicTask::~PeriodicTask() {
    stop();
    PERIODIC_TASK_CHECK(quil_rtos_event_delete(stopFlag_));
}

void PeriodicTask::start(uint64_t periodMs) {
    if (workerId_.load() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    std::lock_guard<std::mutex> lock(control_);
    stopLocked();
    PERIODIC_TASK_CHECK(quil_rtos_event_set(stopFlag_, ~kStop, QUIL_RTOS_EVENT_AND));
    const auto period =
        static_cast<uint32_t>(std::clamp(periodMs, kShortestPeriodMs, kLongestPeriodMs));
    // Read here, not on the worker: the period counts from the call even when the worker
    // reaches its wait after the clock moved.
    periodStartTick_ = quil_rtos_tick_count();
    periodMs_ = period;
    active_ = true;
    try {
        worker_ = std::thread([this, period] { run(period); });
    } catch (const std::system_error&) {
        active_ = false;  // no worker, so no run is ever due
        throw;
    } catch (const std::bad_alloc&) {
        // No memory for the thread's state is no thread either, and the callers catch that.
        active_ = false;
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                                "no memory for the periodic task's thread");
    }
    workerId_ = worker_.get_id();
}

void PeriodicTask::stop() {
    if (workerId_.load() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    std::lock_guard<std::mutex> lock(control_);
    stopLocked();
}

bool PeriodicTask::running() {
    std::lock_guard<std::mutex> lock(control_);
    return worker_.joinable();
}

bool PeriodicTask::idle() {
    if (!active_.load()) return true;
    return quil_rtos_tick_count() - periodStartTick_.load() < periodMs_.load();
}

void PeriodicTask::stopLocked() {
    PERIODIC_TASK_CHECK(quil_rtos_event_set(stopFlag_, kStop, QUIL_RTOS_EVENT_OR));
    active_ = false;
    if (worker_.joinable()) {
        worker_.join();
        workerId_ = std::thread::id();
    }
}

void PeriodicTask::run(uint32_t periodMs) {
    for (;;) {
        uint32_t flags = 0;
        int32_t result = quil_rtos_event_get_since(stopFlag_, kStop, QUIL_RTOS_EVENT_OR, &flags,
                                                   periodStartTick_.load(), periodMs);
        if (result == QUIL_OK) {
            return;  // stopped
        }
        if (result == QUIL_ERR_TIMEOUT) {
            task_();
            periodStartTick_ = quil_rtos_tick_count();
        }
    }
}

}  // namespace vorna::session
