// A thread that was joined is still counted among the process's threads (/proc/self/status,
// /proc/self/task) until the system has reaped it, a moment after the join returned: a test
// counting threads waits for that first.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vorna::testing {

// Returns once the thread `thread` (a gettid() value) of this process, which has ended, is
// gone from the system's list of its threads.
inline void waitUntilThreadReaped(pid_t thread) {
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    while (access(task.c_str(), F_OK) == 0) sched_yield();
}

}  // namespace vorna::testing
