// PeriodicTask: runs a task on a worker thread of its own, once per period, until stopped.
//
// The first run happens one period after start; each later run one period after the
// previous run returned (a fixed delay). The wait is measured on the real-time layer's
// clock, so tests drive it with the test clock (rtos_clock.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/runtime/rtos.h"

namespace vorna::session {

class PeriodicTask {
public:
    explicit PeriodicTask(std::function<void()> task);
    // Stops the worker; no run of the task happens after it returns.
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    // (Re)starts the worker: the period counts from now; a period of 0 is taken as 1 ms.
    // Throws std::system_error when no thread can be made (memory for it included). start and stop
    // may be called from several threads at once.
    void start(uint64_t periodMs);
    // Stops and joins the worker; a run in progress finishes first. Throws
    // std::system_error (deadlock) when called from the task itself.
    void stop();
    bool running();
    // False while a run is due or under way: lets tests on the test clock wait until every
    // expiry due by now has run before they move the clock again.
    bool idle();

private:
    void run(uint32_t periodMs);
    void stopLocked();

    std::function<void()> task_;
    std::mutex control_;  // serialises start and stop; never held by the task
    std::atomic<std::thread::id> workerId_{};
    // The period counts from this tick (the start, then the end of each run).
    std::atomic<uint32_t> periodStartTick_{0};
    std::atomic<uint32_t> periodMs_{0};
    std::atomic<bool> active_{false};
    quil_rtos_event stopFlag_ = nullptr;
    std::thread worker_;
};

}  // namespace vorna::session
