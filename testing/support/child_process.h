// Child processes for tests and benchmarks: a program started with its arguments and extra
// environment, whose output a test reads or finds in a file, waited for with a deadline and
// stopped when the test is done; one test of this test program run in several processes at
// once; and a shell command run to its end with its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/built_file.h"  // thisProgram()
#include "testing/support/eventually.h"
#include "testing/support/file_text.h"

extern char** environ;

namespace vorna::testing {

struct ChildProcessOptions {
    // NAME=value entries put into the inherited environment (replacing a variable of the
    // same name).
    std::vector<std::string> environment;
    // Standard output is appended to this file; when empty it is a pipe that
    // waitForLine() and waitForOutput() read.
    std::filesystem::path outputFile;
    // Standard error is appended to this file; when empty it goes to /dev/null.
    std::filesystem::path errorFile;
    // Standard error goes wherever standard output goes (errorFile is then not used).
    bool errorToOutput = false;
    // Signals blocked in the child from its start, as a caller that blocks them hands its
    // mask on through exec.
    std::vector<int> blockedSignals;
    // Standard input is left non-blocking (O_NONBLOCK on the descriptor the child gets), as a
    // caller that made its end so hands it on.
    bool nonBlockingInput = false;
};

class ChildProcess {
public:
    using Options = ChildProcessOptions;

    // Starts argv[0] (looked up in PATH). Its standard input is a pipe that stays open until
    // closeInput() or the end, since some servers stop when their input ends.
    explicit ChildProcess(const std::vector<std::string>& argv, Options options = Options())
        : options_(std::move(options)) {
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (argv.empty() || pipe2(input, O_CLOEXEC) != 0) return;
        if (options_.nonBlockingInput) {
            fcntl(input[0], F_SETFL, fcntl(input[0], F_GETFL) | O_NONBLOCK);
        }
        if (options_.outputFile.empty() && pipe2(output, O_CLOEXEC) != 0) {
            closeBoth(input);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        if (options_.outputFile.empty()) {
            posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options_.outputFile.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        }
        if (options_.errorToOutput) {
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        } else if (!options_.errorFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options_.errorFile.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        std::vector<std::string> environment = mergedEnvironment(options_.environment);
        std::vector<char*> args = pointers(argv);
        std::vector<char*> env = pointers(environment);
        // A test program started in the background or under nohup ignores some of the signals
        // that stop a program; its child starts with them at their default, as from a
        // terminal, so a test that signals the child does not depend on how it was started.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&stopSignals, number);
        posix_spawnattr_setsigdefault(&attributes, &stopSignals);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (!options_.blockedSignals.empty()) {
            sigset_t blocked;
            sigemptyset(&blocked);
            for (const int number : options_.blockedSignals) sigaddset(&blocked, number);
            posix_spawnattr_setsigmask(&attributes, &blocked);
            flags |= POSIX_SPAWN_SETSIGMASK;
        }
        posix_spawnattr_setflags(&attributes, flags);
        if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        input_ = input[1];
        if (output[1] >= 0) close(output[1]);
        output_ = output[0];
        if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }

    // Stops the process if it still runs (see stop()).
    ~ChildProcess() {
        stop();
        closeFd(input_);
        closeFd(output_);
        closeFd(pidfd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool running() { return started() && !status_ && !waitFor(std::chrono::milliseconds(0)); }

    // Waits until the process ended or `limit` passed; its status (as waitpid gives it) when it
    // ended. Waiting again after the end gives the same status.
    std::optional<int> waitFor(std::chrono::milliseconds limit) {
        if (status_ || !started()) return status_;
        if (pidfd_ >= 0) {
            // A signal caught by the test program (a handler an earlier test left) ends a poll
            // early: that is no time-out, the wait goes on to the same end.
            const auto until = std::chrono::steady_clock::now() + limit;
            for (;;) {
                pollfd ended{pidfd_, POLLIN, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                const int ready =
                    poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
                if (ready > 0) return reap(0);
                if (ready == 0 || errno != EINTR) return std::nullopt;
            }
        }
        // Without process descriptors (an old kernel): poll the status.
        if (!eventually([&] { return reap(WNOHANG).has_value(); }, limit)) return std::nullopt;
        return status_;
    }

    // Sends `signal` to a process that has not been waited for.
    void signal(int number) {
        if (started() && !status_) ::kill(pid_, number);
    }

    // Asks the process to end (SIGTERM) and waits up to `grace` before it ends it (SIGKILL).
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        if (!started() || status_) return;
        signal(SIGTERM);
        if (waitFor(grace)) return;
        signal(SIGKILL);
        reap(0);
    }

    // Ends the process's standard input.
    void closeInput() { closeFd(input_); }

    // Writes `text` whole to the process's standard input and waits (up to `limit`) until the
    // process has read all of it, so that what is written next reaches it by a read of its
    // own; false when that did not happen.
    bool writeInput(std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        while (!text.empty()) {
            if (input_ < 0) return false;
            const ssize_t n = ::write(input_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text.remove_prefix(static_cast<size_t>(n));
        }
        // A pipe counts the bytes it holds at either end.
        return eventually(
            [&] {
                int held = 0;
                return ioctl(input_, FIONREAD, &held) == 0 && held == 0;
            },
            limit, std::chrono::milliseconds(1));
    }

    // The next line of standard output (the pipe) that starts with `prefix`; none when the
    // output ends or `limit` passes first.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t newline;
            while ((newline = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            if (!readMore(until)) return std::nullopt;
        }
    }

    // The output so far: the file's text, or what the pipe has delivered up to now.
    std::string output() {
        if (!options_.outputFile.empty()) return fileText(options_.outputFile);
        while (readMore(std::chrono::steady_clock::now())) {
        }
        return seen_;
    }

    // True once the output holds `text`; false when the output ends or `limit` passes first.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (!options_.outputFile.empty()) {
            return eventually([&] { return output().find(text) != std::string::npos; }, limit,
                              std::chrono::milliseconds(5));
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        while (seen_.find(text) == std::string::npos) {
            if (!readMore(until)) return false;
        }
        return true;
    }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    static void closeBoth(int (&fds)[2]) {
        closeFd(fds[0]);
        closeFd(fds[1]);
    }

    static std::vector<char*> pointers(const std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
        out.push_back(nullptr);
        return out;
    }

    static std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
        std::vector<std::string> merged;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const std::string& mine : extra) replaced |= mine.rfind(name + "=", 0) == 0;
            if (!replaced) merged.push_back(text);
        }
        merged.insert(merged.end(), extra.begin(), extra.end());
        return merged;
    }

    std::optional<int> reap(int flags) {
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
        }
        if (ended == pid_) status_ = status;
        return status_;
    }

    // Reads what the pipe has (waiting until `until` for something); false at its end or when
    // nothing came in time. A caught signal ends neither the wait nor the read.
    bool readMore(std::chrono::steady_clock::time_point until) {
        if (output_ < 0) return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd readable{output_, POLLIN, 0};
            const int ready =
                poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready > 0) break;
            if (ready == 0 || errno != EINTR) return false;
        }
        char buffer[4096];
        ssize_t n;
        do {
            n = read(output_, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
        seen_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    Options options_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::optional<int> status_;
    std::string pending_;  // pipe output not yet handed out by waitForLine()
    std::string seen_;     // all pipe output read so far
};

// Test `test` (Suite.Name) of this test program, run in one child process for each entry of
// `environments` (the NAME=value entries that child gets), all at once, each child's standard
// error joined to its output: for tests whose other half is several processes working on one
// thing together. A child that could not be started is there, not started().
inline std::vector<std::unique_ptr<ChildProcess>> startThisTest(
    const std::string& test, const std::vector<std::vector<std::string>>& environments) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    const std::string self = thisProgram();
    for (const std::vector<std::string>& environment : environments) {
        ChildProcessOptions options;
        options.environment = environment;
        options.errorToOutput = true;
        children.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{self, "--gtest_filter=" + test}, options));
    }
    return children;
}

// Waits for each child in turn, up to `limit` each; for every child that did not end with
// exit code 0, a line saying so and the child's output. Empty when all of them did.
inline std::string childrenFailures(std::vector<std::unique_ptr<ChildProcess>>& children,
                                    std::chrono::milliseconds limit) {
    std::string failures;
    for (size_t i = 0; i < children.size(); ++i) {
        ChildProcess& child = *children[i];
        const std::optional<int> status = child.waitFor(limit);
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) continue;
        failures += "child " + std::to_string(i) + ": ";
        if (!child.started()) {
            failures += "not started\n";
        } else if (!status) {
            failures += "still running\n";
        } else if (WIFEXITED(*status)) {
            failures += "exit code " + std::to_string(WEXITSTATUS(*status)) + "\n";
        } else {
            failures += "signal " + std::to_string(WTERMSIG(*status)) + "\n";
        }
        failures += child.output();
    }
    return failures;
}

// A program run to its end: its exit code (none when it did not exit by itself within the
// limit), and what it wrote on standard output and error.
struct FinishedRun {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// Runs argv to its end, its output and error going to the files `options` names.
inline FinishedRun runToEnd(const std::vector<std::string>& argv,
                            const ChildProcessOptions& options,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    ChildProcess child(argv, options);
    const std::optional<int> status = child.waitFor(limit);
    FinishedRun run;
    if (status && WIFEXITED(*status)) run.code = WEXITSTATUS(*status);
    run.out = fileText(options.outputFile);
    run.err = fileText(options.errorFile);
    return run;
}

// What a shell command printed on standard output, and its exit status (-1 when it did not
// exit normally or could not be started).
struct CommandResult {
    int status = -1;
    std::string output;

    // The output's lines, without their line ends.
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        size_t start = 0;
        while (start < output.size()) {
            size_t end = output.find('\n', start);
            if (end == std::string::npos) end = output.size();
            std::string line = output.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            found.push_back(std::move(line));
            start = end + 1;
        }
        return found;
    }
};

// Runs `command` with /bin/sh to its end.

inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    for (;;) {
        errno = 0;
        const size_t n = fread(buffer.data(), 1, buffer.size(), pipe);
        result.output.append(buffer.data(), n);
        if (n > 0) continue;
        // A caught signal cuts the read short and marks the stream as failed: no end of output.
        if (!ferror(pipe) || errno != EINTR) break;
        clearerr(pipe);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Whether process `pid` ignores signal `number`, as the SigIgn line of /proc/<pid>/status
// shows it; none when that line cannot be read.
inline std::optional<bool> signalIgnored(pid_t pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1) != 0;
        }
    }
    return std::nullopt;
}

// Whether `file` names `pid`. nginx writes its pid file only once it holds every listening
// socket, so a port that answers before then may be another server's that took it first.
inline bool pidFileNames(const std::filesystem::path& file, pid_t pid) {
    std::ifstream in(file);
    long long named = 0;
    return static_cast<bool>(in >> named) && named == pid;
}

}  // namespace vorna::testing
