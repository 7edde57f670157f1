// A program started by fork and exec, whose end is learnt from a process descriptor rather than
// from SIGCHLD. QProcess learns of a child's end from a handler of that signal that writes to a
// pipe it then reads: a caller that blocks the signal (a mask exec hands on) leaves it waiting
// for an end it is never told of, and ThreadSanitizer holds back a signal that comes just
// before such a read in the same way. The program gets this process's descriptors open across
// exec, its signal mask and its ignored signals, as exec alone would hand them on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>

namespace vorna::platform {

// The exit code of a child whose exec failed, as shells give it.
inline constexpr int kExecFailedExitCode = 127;

struct ForkedProgram {
    pid_t pid = -1;      // -1 when the program could not be started
    int startError = 0;  // errno of the fork or exec that failed
};

// The status (as waitpid gives it) of a child that has ended or is about to, waited for through
// caught signals. One that cannot be read is taken for a failure, never for a success.
inline int reapedStatus(pid_t pid) {
    int status = kExecFailedExitCode << 8;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Starts argv[0], a path (not looked up), with argv. `beforeExec(context)` runs in the child
// between fork and exec, so it makes async-signal-safe calls only. A program that cannot be
// started is reported with the errno of the fork or exec, its child already reaped.
inline ForkedProgram startForked(char* const* argv, void (*beforeExec)(void* context),
                                 void* context) {
    // A caller that ignores SIGCHLD would have the system reap the child before its status
    // could be read; the program then starts with it at its default, as from a shell.
    struct sigaction childEnds {};
    if (::sigaction(SIGCHLD, nullptr, &childEnds) == 0 && childEnds.sa_handler == SIG_IGN) {
        ::signal(SIGCHLD, SIG_DFL);
    }
    // Closed by a successful exec: an end without a number is a started program.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (beforeExec != nullptr) beforeExec(context);
        ::execv(argv[0], argv);
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(kExecFailedExitCode);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return {-1, forkError};
    }
    int execError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof execError)) {
        reapedStatus(pid);
        return {-1, execError};
    }
    return {pid, 0};
}

// Without process descriptors (a kernel older than 5.3): the status is looked at in steps.
inline std::optional<int> pollForEnd(pid_t pid,
                                     std::optional<std::chrono::steady_clock::time_point> until) {
    constexpr timespec kStep{0, 10'000'000};
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (until && std::chrono::steady_clock::now() >= *until) return std::nullopt;
        ::nanosleep(&kStep, nullptr);
    }
}

// Waits for child `pid` to end, up to `limit` when one is given: its status, or none when it
// still runs. A caught signal does not end the wait.
inline std::optional<int> waitForEnd(pid_t pid,
                                     std::optional<std::chrono::milliseconds> limit = {}) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> until;
    if (limit) {
        // A limit past the clock's last time point ends there, rather than wrap to the past.
        const Clock::time_point now = Clock::now();
        const auto most =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        until = *limit < most ? now + *limit : Clock::time_point::max();
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return pollForEnd(pid, until);
    int ready;
    for (;;) {
        int timeout = -1;
        if (until) {
            // Rounded up, so that a poll that times out is past the limit; one poll waits
            // INT_MAX ms at most, and a longer limit is waited out in turns.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        }
        pollfd ended{pidfd, POLLIN, 0};
        ready = ::poll(&ended, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && until && Clock::now() < *until) continue;
        break;
    }
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
    return reapedStatus(pid);
}

}  // namespace vorna::platform
