#include "broker/transport/deadline_watch.h"

#include <algorithm>
#include <limits>

#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"

namespace broker_link {

namespace {

// The longest one wait of the tick count can measure (one less than "forever"); a later
// deadline is waited for in turns of it.
constexpr uint32_t kLongestWaitMs = QUIL_WAIT_FOREVER - 1;

// A deadline this far off lies past the end of the steady clock's range in nanoseconds, where
// it saturates: it never passes.
constexpr int64_t kBeyondTheClockMs = std::numeric_limits<int64_t>::max() / 1000000 + 1;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

}  // namespace

DeadlineWatch::DeadlineWatch(std::function<void(uint64_t generation)> on_expiry)
    : on_expiry_(std::move(on_expiry)) {}

DeadlineWatch::~DeadlineWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    if (wake_ != nullptr) {
        // Teardown after the thread ended: nothing is left to do on a failure.
        (void)quil_rtos_sem_delete(wake_);
    }
}

void DeadlineWatch::arm(int64_t timeout_ms, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        armed_at_tick_ = quil_rtos_tick_count64();
        timeout_ms_ = timeout_ms >= kBeyondTheClockMs
                          ? kNever
                          : static_cast<uint64_t>(std::max<int64_t>(timeout_ms, 0));
        generation_ = generation;
        if (!thread_.joinable()) {
            // Kept when the thread cannot be made (std::thread throws): the next arm's thread
            // waits on it, so failed arms make no wake-up of their own.
            if (wake_ == nullptr && quil_rtos_sem_create(&wake_, "broker deadline", 0) != QUIL_OK) {
                quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "DeadlineWatch::arm", __LINE__);
            }
            thread_ = std::thread([this] { run(); });
            return;
        }
    }
    wake();
}

void DeadlineWatch::disarm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!armed_) return;
        armed_ = false;
    }
    wake();
}

void DeadlineWatch::wake() {
    // A put cannot fail short of quil_assert; a pending wake-up is all the loop needs.
    (void)quil_rtos_sem_put(wake_);
}

bool DeadlineWatch::measuring() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_ && measured_generation_ == generation_;
}

uint64_t DeadlineWatch::expiries_handed_on() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expiries_handed_on_;
}

uint64_t DeadlineWatch::remaining_ms() const {
    if (timeout_ms_ == kNever) return kNever;
    // In 64 bits: a look 2^32 ms or more after the arm (a late wake-up from the longest
    // deadline) still finds it passed.
    const uint64_t elapsed = quil_rtos_tick_count64() - armed_at_tick_;
    return elapsed >= timeout_ms_ ? 0 : timeout_ms_ - elapsed;
}

void DeadlineWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!armed_) {
            lock.unlock();
            // Woken by a change or by stopping: the loop looks at the state again either way.
            (void)quil_rtos_sem_get(wake_, QUIL_WAIT_FOREVER);
            lock.lock();
            continue;
        }
        const uint64_t remaining = remaining_ms();
        if (remaining == 0) {
            armed_ = false;
            const uint64_t generation = generation_;
            lock.unlock();
            on_expiry_(generation);
            lock.lock();
            ++expiries_handed_on_;
            continue;
        }
        // Woken early by a change, the loop measures again from the armed tick.
        measured_generation_ = generation_;
        lock.unlock();
        // A time-out is the expected end of the wait: the loop measures again and expires.
        (void)quil_rtos_sem_get(
            wake_, static_cast<uint32_t>(std::min<uint64_t>(remaining, kLongestWaitMs)));
        lock.lock();
    }
}

}  // namespace broker_link
