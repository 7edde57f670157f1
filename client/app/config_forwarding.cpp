#include "client/app/config_forwarding.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextCodec>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <vector>

namespace vorna::app {

bool argumentEquals(const QStringList& arguments, int index, const QString& text) {
    return index >= 0 && index < arguments.size() && arguments.at(index) == text;
}

namespace {

constexpr int kUtf8Mib = 106;
constexpr int kSignalExitBase = 128;
constexpr int kExecFailedExitCode = 127;  // as shells end a child whose exec failed

// Strict decoding, as the tool does it: the codec counts what it had to replace.
bool isUtf8(const char* text) {
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    static_cast<void>(QTextCodec::codecForMib(kUtf8Mib)->toUnicode(
        text, static_cast<int>(std::strlen(text)), &state));
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// The tool is started by fork and exec and its end learnt from a process descriptor, not from
// SIGCHLD. QProcess learns of a child's end from a handler of that signal that writes to a pipe
// it then reads: a caller that blocks the signal (a mask exec hands on) would leave the client
// waiting for an end it is never told of, and ThreadSanitizer holds back a signal that comes
// just before such a read in the same way.
struct StartedTool {
    pid_t pid = -1;
    int startError = 0;  // errno of a fork or exec that failed
};

// The status of a tool that has ended (or is about to), waited for through caught signals. One
// that cannot be read is taken for a failure, never for a success.
int reapedStatus(pid_t pid) {
    int status = kExecFailedExitCode << 8;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Runs in the child between fork and exec: only async-signal-safe calls. The tool ends with
// the client: a client ended while it waits (asked to stop, or killed) would otherwise leave
// it running with no one waiting for it and no time limit. Its standard streams, signal mask
// and ignored signals are the client's, as exec alone would hand them on.
[[noreturn]] void execTool(const char* path, char* const* argv, pid_t client, int reportFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != client) ::raise(SIGTERM);  // the client ended before the line above
    ::execv(path, argv);
    const int error = errno;
    static_cast<void>(::write(reportFd, &error, sizeof error));
    ::_exit(kExecFailedExitCode);
}

// Starts the tool; a start error when fork or exec failed (the child then already reaped).
StartedTool startTool(const QByteArray& path, const std::vector<QByteArray>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.constData()));
    for (const QByteArray& argument : arguments) argv.push_back(const_cast<char*>(argument.data()));
    argv.push_back(nullptr);
    // A caller that ignores SIGCHLD would have the system reap the tool before its status
    // could be read; the tool then starts with it at its default, as it would from a shell.
    struct sigaction childEnds {};
    if (::sigaction(SIGCHLD, nullptr, &childEnds) == 0 && childEnds.sa_handler == SIG_IGN) {
        ::signal(SIGCHLD, SIG_DFL);
    }
    // Closed by a successful exec: an end without a number is a started tool.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t client = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) execTool(path.constData(), argv.data(), client, report[1]);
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
std::optional<int> pollForEnd(pid_t pid, std::chrono::steady_clock::time_point until) {
    constexpr timespec kStep{0, 10'000'000};
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        ::nanosleep(&kStep, nullptr);
    }
}

// Waits up to `limit` for the tool to end: its status, or none when it still runs.
std::optional<int> waitForEnd(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return pollForEnd(pid, until);
    int ready;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd ended{pidfd, POLLIN, 0};
        ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
    return reapedStatus(pid);
}

}  // namespace

std::string nonUtf8ConfigArgument(int argc, const char* const* argv) {
    // The tool's own name takes the place of the program path and "config".
    constexpr int kDropped = 1;
    for (int i = 2; i < argc && argv[i] != nullptr; ++i) {
        if (!isUtf8(argv[i])) {
            return "Argument " + std::to_string(i - kDropped) + " is not UTF-8 text";
        }
    }
    return {};
}

int forwardConfigCommand(const QString& program, const QStringList& arguments, std::ostream& err,
                         std::chrono::milliseconds limit) {
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> toolArguments;
    for (const QString& argument : arguments.mid(2)) {
        toolArguments.push_back(argument.toLocal8Bit());
    }
    const StartedTool tool = startTool(path, toolArguments);
    if (tool.pid < 0) {
        // Nothing was read or changed: the caller must not take that for a success.
        err << "Fatal error: Cannot start the settings tool " << path.toStdString() << ": "
            << std::strerror(tool.startError) << '\n';
        err.flush();
        return kConfigToolNotStartedExitCode;
    }
    std::optional<int> status = waitForEnd(tool.pid, limit);
    if (!status) {
        // Stopped half-way, it may have written part of a file: reported as the stop it is.
        ::kill(tool.pid, SIGKILL);
        status = reapedStatus(tool.pid);
        err << "Fatal error: The settings tool did not end within " << limit.count()
            << " ms and was stopped\n";
        err.flush();
    }
    // A crash carries the signal number; report it the way shells do, never as success.
    return WIFSIGNALED(*status) ? kSignalExitBase + WTERMSIG(*status) : WEXITSTATUS(*status);
}

QString configToolPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString(kConfigToolName));
}

}  // namespace vorna::app
