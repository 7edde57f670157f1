// For a child process a test starts and throws away (a death test's): from the call on, the
// process can make only a given number of further threads, and the next one fails as when the
// system has none to give (std::thread throws, pthread_create answers EAGAIN). The limit holds
// only for a user other than root, so the process takes a user id that no other process has;
// it can take back neither its privileges nor a higher limit. A thread of the process that ends
// gives its place back, so the test calls this where the process's threads stay as they are.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "testing/support/heap_growth.h"
#include "testing/support/reaped_threads.h"

namespace vorna::testing {

// Taking a user id of its own needs root; elsewhere a test of a thread shortage is skipped.
inline bool threadLimitsCanBeSet() {
    return geteuid() == 0;
}

// Opens a test that stages a thread shortage in its death test's child: skipped where the
// shortage cannot be staged; the child starts afresh (the "threadsafe" style), as a process
// whose threads are running cannot be forked safely.
#define VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP()                        \
    do {                                                             \
        if (!::vorna::testing::threadLimitsCanBeSet()) {             \
            GTEST_SKIP() << "a thread shortage needs root to stage"; \
        }                                                            \
        GTEST_FLAG_SET(death_test_style, "threadsafe");              \
    } while (false)

// The threads this process has now.
inline long threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string field;
    while (status >> field) {
        if (field == "Threads:") {
            long count = 0;
            status >> count;
            return count;
        }
    }
    return -1;
}

// False when the limit could not be put in place (the test should then fail).
inline bool allowOnlyMoreThreads(long allowed) {
    // A runtime may start a thread of its own with the process's first one (ThreadSanitizer's
    // background thread): one made and ended first has it counted among those already there.
    // Reaped first: a joined thread the count still held would leave room for one too many.
    makeAndReapOneThread();
    const long now = threadsOfThisProcess();
    // Far above the ids of real users, and one per process.
    const uid_t own = static_cast<uid_t>(1500000000 + getpid());
    if (now < 0 || setresgid(own, own, own) != 0 || setresuid(own, own, own) != 0) return false;
    const rlimit limit{static_cast<rlim_t>(now + allowed), static_cast<rlim_t>(now + allowed)};
    return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// In a death test's child: with no further thread to be had, runs `start` (which makes a thread,
// and throws std::system_error when it cannot) once, for what a first failure sets up once (the
// exception's emergency room, ...), then 100 times more. Writes "refused N, kept nothing" (or
// the heap bytes the further tries kept, once they reach 1 KiB: fewer count as nothing) to
// standard error and ends the child.
template <typename Start>
[[noreturn]] void reportStartsWithoutThreads(Start start) {
    if (!allowOnlyMoreThreads(0)) _exit(3);
    int refused = 0;
    auto attempt = [&] {
        try {
            start();
        } catch (const std::system_error&) {
            ++refused;
        }
    };
    attempt();
    const size_t kept = heapKeptBy(100, attempt);
    std::fprintf(stderr, "refused %d, kept %s\n", refused,
                 kept < 1024 ? "nothing" : std::to_string(kept).c_str());
    _exit(0);
}

}  // namespace vorna::testing
