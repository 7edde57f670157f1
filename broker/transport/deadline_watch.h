// The deadline of a transport operation, measured on the runtime's tick count by a thread of
// its own: the runtime's test clock drives it like every other wait of the runtime, so a
// time-out is tested by advancing that clock instead of waiting for it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/runtime/rtos.h"

namespace broker_link {

class DeadlineWatch {
public:
    // `on_expiry` runs on the watch's thread with the generation the deadline was armed with;
    // it must only hand the news on (the transport posts it to its I/O loop).
    explicit DeadlineWatch(std::function<void(uint64_t generation)> on_expiry);
    ~DeadlineWatch();  // ends and joins the thread; no expiry runs after it returns
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // Arms the deadline timeout_ms from now, replacing any earlier one. A negative time-out
    // expires at once; one past the steady clock's range in nanoseconds never expires.
    void arm(int64_t timeout_ms, uint64_t generation);
    void disarm();

    // For tests on the test clock: the thread has taken the deadline armed last and measures
    // it now (it is in, or about to enter, its one timed wait; see quil_rtos_test_clock_*).
    bool measuring() const;
    // For tests: how many expiries the thread has handed on so far.
    uint64_t expiries_handed_on() const;

private:
    void run();
    void wake();
    // Milliseconds left of the armed deadline, 0 when it has passed. Called with mutex_ held.
    uint64_t remaining_ms() const;

    std::function<void(uint64_t)> on_expiry_;
    mutable std::mutex mutex_;
    quil_rtos_sem wake_ = nullptr;  // the thread's one wait, on the runtime's clock
    bool armed_ = false;
    bool stopping_ = false;
    uint64_t armed_at_tick_ = 0;  // on the tick count that does not wrap
    uint64_t timeout_ms_ = 0;     // the largest value: never
    uint64_t generation_ = 0;
    uint64_t measured_generation_ = 0;  // the deadline the thread last began to wait for
    uint64_t expiries_handed_on_ = 0;
    std::thread thread_;  // started by the first arm
};

}  // namespace broker_link
