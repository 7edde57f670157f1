// SIGUSR1 handled without SA_RESTART for a test's length, as an application's own handler (or
// one an earlier test left) may be: a blocking call the signal reaches returns EINTR, and the
// code under test must take that as neither an end nor a failure.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace vorna::testing {

class InterruptingSignal {
public:
    InterruptingSignal() {
        caught_.store(false);
        struct sigaction interrupt {};
        interrupt.sa_handler = [](int) { caught_.store(true); };
        sigemptyset(&interrupt.sa_mask);
        interrupt.sa_flags = 0;  // no restart: the interrupted call sees the signal
        installed_ = ::sigaction(SIGUSR1, &interrupt, &previous_) == 0;
    }
    ~InterruptingSignal() {
        if (installed_) ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

    bool installed() const { return installed_; }

    // Signals thread `tid` (its gettid()) of this process.
    static bool sendTo(pid_t tid) { return ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1) == 0; }

    // Whether the handler ran since the last one was installed or the last clearCaught().
    static bool caught() { return caught_.load(); }
    static void clearCaught() { caught_.store(false); }

private:
    inline static std::atomic<bool> caught_{false};
    struct sigaction previous_ {};
    bool installed_ = false;
};

}  // namespace vorna::testing
