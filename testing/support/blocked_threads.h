// Whether some thread of this process is blocked in a given system call, for tests that must
// act only once a thread waits (closing a socket under a blocked receive, say): the kernel
// shows each thread's current call in /proc/self/task/<tid>/syscall.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace vorna::testing {

// How many threads of this process are in system call `number` (SYS_recvfrom, ...).
inline int threadsWaitingIn(long number) {
    int waiting = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream syscall(task.path() / "syscall");
        long current = -1;
        if (syscall >> current && current == number) ++waiting;
    }
    return waiting;
}

// True when a thread of this process is in system call `number`.
inline bool aThreadWaitsIn(long number) {
    return threadsWaitingIn(number) > 0;
}

// True while a thread of this process bears `name` (its kernel name, 15 characters at most):
// false once every thread of that name has ended.
inline bool aThreadIsNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string current;
        if (std::getline(comm, current) && current == name) return true;
    }
    return false;
}

// Another thread of this process that is in system call `number`, for a test that signals
// it. The calling thread is passed over: it is reading the files that tell.
inline std::optional<pid_t> threadWaitingIn(long number) {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        std::ifstream syscall(task.path() / "syscall");
        long current = -1;
        if (tid != self && syscall >> current && current == number) return tid;
    }
    return std::nullopt;
}

// True when thread `tid` of this process (gettid()) is in system call `number`.
inline bool threadWaitsIn(pid_t tid, long number) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long current = -1;
    return syscall >> current && current == number;
}

// True when the main thread of another process `pid` sleeps (state S in /proc/<pid>/stat): it
// waits for something, having done all it could without waiting.
inline bool mainThreadSleeps(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto nameEnd = text.rfind(')');  // the name in parentheses may hold any character
    return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] == 'S';
}

}  // namespace vorna::testing
