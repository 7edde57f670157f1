// Runs a call that must return, for tests of shut-down paths that used to hang: a call that
// does not return in time ends the test program with a message, so the hang is a failure
// instead of a test run that blocks until something outside kills it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vorna::testing {

// Runs `work` on a thread of its own and waits for it. When it has not returned within `limit`,
// writes "<what> did not return within <n> ms" to standard error and ends the process with
// exit status 1 (the hung call cannot be abandoned safely).
template <typename Work>
void returnsWithin(std::chrono::milliseconds limit, const char* what, Work work) {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&] {
        work();
        std::lock_guard guard(lock);
        done = true;
        finished.notify_all();
    });
    std::unique_lock guard(lock);
    if (!finished.wait_for(guard, limit, [&] { return done; })) {
        std::fprintf(stderr, "%s did not return within %lld ms\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    guard.unlock();
    worker.join();
}

}  // namespace vorna::testing
