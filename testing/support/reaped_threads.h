// A thread that was joined is still counted among the process's threads (/proc/self/status,
// /proc/self/task) until the system has reaped it, a moment after the join returned: a test
// counting threads waits for that first.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vorna::testing {

// Returns once the thread `thread` (a gettid() value) of this process, which has ended, is
// gone from the system's list of its threads.
inline void waitUntilThreadReaped(pid_t thread) {
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    while (access(task.c_str(), F_OK) == 0) sched_yield();
}

// Makes a thread that ends at once, and returns once the system has reaped it: a joined thread
// is still counted among the process's threads until then, though it no longer holds a place
// under a user the process takes meanwhile.
inline void makeAndReapOneThread() {
    pid_t made = 0;
    std::thread([&made] { made = gettid(); }).join();
    waitUntilThreadReaped(made);
}

// Waits until no thread of this process is named `name` (its name as the system shows it, at
// most 15 characters), as when threads that end on their own must be gone before the test
// counts; false when some still were after `limit`.
inline bool waitUntilNoThreadNamed(const std::string& name, std::chrono::milliseconds limit) {
    const auto named = [&name] {
        DIR* folder = opendir("/proc/self/task");
        if (folder == nullptr) return false;
        bool found = false;
        for (const dirent* entry; !found && (entry = readdir(folder)) != nullptr;) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string line;
            found = std::getline(comm, line) && line == name;
        }
        closedir(folder);
        return found;
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    while (named()) {
        if (std::chrono::steady_clock::now() > until) return false;
        sched_yield();
    }
    return true;
}

}  // namespace vorna::testing
