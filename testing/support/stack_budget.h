// Whether code fits a thread's stack: runStackBudget() runs a body on a thread created with
// exactly the stack size the product asks of pthreads (the guard page below it as usual), in a
// forked child, so an overflow ends the child with SIGSEGV rather than the test program. A
// body that returns reports the most stack it touched, so a test can also say how near the
// limit a worst input comes. StackWatermark measures the same on a thread made elsewhere.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "testing/support/sanitizer_build.h"

namespace vorna::testing {

// False under the address checker, whose frames (red zones about every local) are larger than
// the product's: a margin measured against a stack holds only for frames as shipped.
inline constexpr bool kStackFramesAsShipped = !kAddressSanitized;

struct StackRun {
    bool completed = false;  // the body returned and the child ended normally
    int signal = 0;          // the signal that ended the child (SIGSEGV on an overflow)
    size_t peakBytes = 0;    // the most stack the body used, when completed
};

namespace stack_budget_detail {

constexpr unsigned char kUntouched = 0xA5;
constexpr size_t kFillMargin = 4096;  // left alone below the filler's caller

// Marks the stack below the caller's frame (less a margin for this function's own frame) as
// untouched, so the deepest overwritten byte shows how far later calls reached. The stack
// under the frame is no object of the program's, so the address checker stays out.
[[gnu::noinline, gnu::no_sanitize_address]] inline void markUnused(unsigned char* low,
                                                                   unsigned char* frame) {
    volatile unsigned char* p = low;
    while (p < frame - kFillMargin) *p++ = kUntouched;
}

[[gnu::noinline, gnu::no_sanitize_address]] inline const unsigned char* deepestTouched(
    const unsigned char* low) {
    while (*low == kUntouched) ++low;
    return low;
}

}  // namespace stack_budget_detail

// The high-water mark of the calling thread's stack: made at the top of a thread body (of
// any thread, the product's own included), it marks the stack below as unused; usedBytes()
// then tells how deep the calls since reached below it. (The system's own share of a
// thread's stack, its thread-local storage above the body, differs from one build to the
// next, a sanitizer's most of all, so it is not counted.)
class StackWatermark {
public:
    [[gnu::noinline]] StackWatermark() {
        pthread_attr_t attr;
        void* address = nullptr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstack(&attr, &address, &size_);
        pthread_attr_destroy(&attr);
        low_ = static_cast<unsigned char*>(address);
        start_ = static_cast<unsigned char*>(__builtin_frame_address(0));
        stack_budget_detail::markUnused(low_, start_);
    }
    StackWatermark(const StackWatermark&) = delete;
    StackWatermark& operator=(const StackWatermark&) = delete;

    size_t stackBytes() const { return size_; }
    size_t usedBytes() const { return static_cast<size_t>(start_ - deepest()); }

private:
    const unsigned char* deepest() const { return stack_budget_detail::deepestTouched(low_); }

    unsigned char* low_ = nullptr;
    unsigned char* start_ = nullptr;
    size_t size_ = 0;
};

namespace stack_budget_detail {

struct ThreadArgs {
    const std::function<void()>* body;
    size_t peak;
};

inline void* threadMain(void* argument) {
    auto* args = static_cast<ThreadArgs*>(argument);
    const StackWatermark watermark;
    (*args->body)();
    args->peak = watermark.usedBytes();
    return nullptr;
}

}  // namespace stack_budget_detail

// Runs `body` on a thread whose requested stack is `stackBytes`, in a child process.
inline StackRun runStackBudget(size_t stackBytes, const std::function<void()>& body) {
    StackRun run;
    int report[2];
    if (pipe(report) != 0) return run;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // A handler the program installed (a sanitizer's among them) would report the overflow
        // its own way and end the child with an exit code.
        std::signal(SIGSEGV, SIG_DFL);
        std::signal(SIGBUS, SIG_DFL);
        stack_budget_detail::ThreadArgs args{&body, 0};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_t thread;
        if (pthread_attr_setstacksize(&attr, stackBytes) != 0 ||
            pthread_create(&thread, &attr, stack_budget_detail::threadMain, &args) != 0) {
            _exit(2);
        }
        pthread_join(thread, nullptr);
        const ssize_t written = write(report[1], &args.peak, sizeof args.peak);
        _exit(written == sizeof args.peak ? 0 : 3);
    }
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return run;
    }
    size_t peak = 0;
    const ssize_t got = read(report[0], &peak, sizeof peak);
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof peak;
    if (run.completed) run.peakBytes = peak;
    return run;
}

}  // namespace vorna::testing
