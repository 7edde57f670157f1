// Whether code fits a thread's stack: runStackBudget() runs a body on a thread created with
// exactly the stack size the product asks of pthreads (the guard page below it as usual), in a
// forked child, so an overflow ends the child with SIGSEGV rather than the test program. A
// body that returns reports the most stack it touched, so a test can also say how near the
// limit a worst input comes.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace vorna::testing {

struct StackRun {
    bool completed = false;  // the body returned and the child ended normally
    int signal = 0;          // the signal that ended the child (SIGSEGV on an overflow)
    size_t peakBytes = 0;    // the most of the thread's stack the body used, when completed
};

namespace stack_budget_detail {

constexpr unsigned char kUntouched = 0xA5;
constexpr size_t kFillMargin = 4096;  // left alone below the filler's caller

struct ThreadArgs {
    const std::function<void()>* body;
    size_t peak;
};

// Marks the stack below the caller's frame (less a margin for this function's own frame) as
// untouched, so the deepest overwritten byte shows how far the body reached. The stack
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

inline void* threadMain(void* argument) {
    auto* args = static_cast<ThreadArgs*>(argument);
    pthread_attr_t attr;
    void* address = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    auto* low = static_cast<unsigned char*>(address);
    markUnused(low, static_cast<unsigned char*>(__builtin_frame_address(0)));
    (*args->body)();
    args->peak = static_cast<size_t>(low + size - deepestTouched(low));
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
