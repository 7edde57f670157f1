// PeriodicTask: runs a task on a worker thread of its own, once per period, until stopped.
//
// The first run happens one period after start; each later run one period after the
// previous run returned (a fixed delay). The wait is measured on the real-time layer's
// clock, so tests drive it with the test clock (rtos_clock.h).
#pragma once

#include <cstdint>
#include <functional>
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

    // (Re)starts the worker: the period counts from now. Throws std::system_error when no
    // thread can be made.
    void start(uint64_t periodMs);
    // Stops and joins the worker; a run in progress finishes first. Throws
    // std::system_error (deadlock) when called from the task itself.
    void stop();
    bool running() const { return worker_.joinable(); }

private:
    void run(uint32_t periodMs);

    std::function<void()> task_;
    quil_rtos_event stopFlag_ = nullptr;
    std::thread worker_;
};

}  // namespace vorna::session
