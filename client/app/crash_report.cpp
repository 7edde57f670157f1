#include "client/app/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/app/user_home.h"
#include "core/api/vorna_client_log.h"
#include "core/runtime/build_info.h"

namespace vorna::app {
namespace {

constexpr const char* kLogsFolder = "Quillmar/VornaClient/logs/";
constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kPathCapacity = 4096;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kBacktraceDepth = 64;

// Everything the handler needs is prepared at installation: it may only call functions that
// are safe in a signal handler.
char reportFolder[kPathCapacity];
alignas(16) char alternateStack[kAltStackSize];  // the handler's own stack
bool reportFolderKnown = false;
std::once_flag installed;

// A fixed-capacity text built without allocation.
struct Text {
    char data[kPathCapacity];
    size_t size = 0;
    bool overflow = false;

    void add(const char* text) { add(text, std::strlen(text)); }
    void add(const char* text, size_t length) {
        if (size + length >= sizeof data) {
            overflow = true;
            return;
        }
        std::memcpy(data + size, text, length);
        size += length;
        data[size] = '\0';
    }
    void addNumber(uint64_t value, int width = 0, int base = 10) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % static_cast<uint64_t>(base)];
            value /= static_cast<uint64_t>(base);
        } while (value != 0 && n < 24);
        while (n < width && n < 24) digits[n++] = '0';
        while (n > 0) add(&digits[--n], 1);
    }
};

struct CivilTime {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

// UTC calendar time of a time stamp, without the C library (days-from-civil inverted).
CivilTime civilFromTime(std::time_t utc) {
    int64_t seconds = static_cast<int64_t>(utc);
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<uint64_t>(days - era * 146097);
    const uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const uint64_t monthIndex = (5 * dayOfYear + 2) / 153;
    CivilTime t{};
    t.day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    t.month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    t.year = static_cast<int64_t>(yearOfEra) + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<unsigned>(rest / 3600);
    t.minute = static_cast<unsigned>(rest % 3600 / 60);
    t.second = static_cast<unsigned>(rest % 60);
    return t;
}

void addFileName(Text& text, std::time_t utc) {
    const CivilTime t = civilFromTime(utc);
    text.add("vorna_client_");
    text.addNumber(static_cast<uint64_t>(((t.year % 10000) + 10000) % 10000), 4);
    text.add("_");
    text.addNumber(t.month, 2);
    text.add("_");
    text.addNumber(t.day, 2);
    text.add("T");
    text.addNumber(t.hour, 2);
    text.add("_");
    text.addNumber(t.minute, 2);
    text.add("_");
    text.addNumber(t.second, 2);
    text.add("Z.dmp");
}

const char* signalName(int number) {
    switch (number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void writeAll(int fd, const Text& text) {
    size_t done = 0;
    while (done < text.size) {
        const ssize_t n = ::write(fd, text.data + done, text.size - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// A report of the same second is overwritten, but a link in the report's place is never
// followed: it would have the crash truncate and fill whatever file it points at. The link is
// replaced by the report.
int openReportPlace(const char* path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    const int fd = ::open(path, kFlags, 0600);
    if (fd >= 0 || errno != ELOOP) return fd;
    if (::unlink(path) != 0) return -1;
    return ::open(path, kFlags | O_EXCL, 0600);
}

// The report's file, locked and emptied. Another process that crashed in the same second
// holds the lock until its report is written: that report is left whole and this crash gets
// none, as a mix of the two would be worth neither. The lock is never waited for; a file
// system without these locks has the report written without one.
int openReportFile(const char* path) {
    const int fd = openReportPlace(path);
    if (fd < 0) return -1;
    const bool takenByAnother = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (takenByAnother || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeReport(int number, const siginfo_t* info) {
    if (!reportFolderKnown) return;
    Text path;
    path.add(reportFolder);
    addFileName(path, std::time(nullptr));
    if (path.overflow) return;
    const int fd = openReportFile(path.data);
    if (fd < 0) return;  // no folder yet: no report
    Text report;
    report.add("Zo Solvane Vorna Client crash report\nversion: ");
    report.add(kVornaProductVersion);
    report.add("_");
    report.add(kVornaInternalVersion);
    report.add("\nsignal: ");
    report.addNumber(static_cast<uint64_t>(number));
    report.add(" (");
    report.add(signalName(number));
    report.add(")\nprocess: ");
    report.addNumber(static_cast<uint64_t>(::getpid()));
    report.add("\nthread: ");
    report.addNumber(static_cast<uint64_t>(::syscall(SYS_gettid)));
    report.add("\nfault address: 0x");
    report.addNumber(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr), 0, 16);
    report.add("\nbacktrace:\n");
    writeAll(fd, report);
    void* frames[kBacktraceDepth];
    const int depth = ::backtrace(frames, kBacktraceDepth);
    ::backtrace_symbols_fd(frames, depth, fd);
    ::close(fd);
}

void onFatalSignal(int number, siginfo_t* info, void* /*context*/) {
    writeReport(number, info);
    // The system's own handling follows: the default action, raised again on return.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(number, &fallback, nullptr);
    ::raise(number);
}

// A caller's signal mask comes through exec. With a fault signal blocked there, the system ends
// the process at a fault without running the handler; only the signals handled here are let
// through, in this thread and in those it starts from now on.
void unblockFatalSignals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : kFatalSignals) sigaddset(&handled, number);
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

void install() {
    if (const auto folder = crashReportFolder()) {
        if (folder->size() < sizeof reportFolder) {
            std::memcpy(reportFolder, folder->c_str(), folder->size() + 1);
            reportFolderKnown = true;
        }
    }
    // The first backtrace loads its unwinder; doing it now keeps that out of the handler.
    void* frame[1];
    static_cast<void>(::backtrace(frame, 1));
    // A stack of its own, so a stack overflow can still be reported.
    stack_t alternate{};
    alternate.ss_sp = alternateStack;
    alternate.ss_size = sizeof alternateStack;
    ::sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int number : kFatalSignals) ::sigaction(number, &action, nullptr);
    unblockFatalSignals();
}

}  // namespace

void installCrashReportHandler() {
    std::call_once(installed, install);
}

std::string crashReportFileName(std::time_t utc) {
    Text text;
    addFileName(text, utc);
    return std::string(text.data, text.size);
}

std::optional<std::string> crashReportFolder() {
    std::string base;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else if (const auto home = userHomeFolder()) {
        base = *home + "/.local/share";
    } else {
        return std::nullopt;
    }
    if (base.back() != '/') base.push_back('/');
    return base + kLogsFolder;
}

std::string logFilePath() {
    const char* path = vorna_client_log_file_path_get();
    return path != nullptr ? std::string(path) : std::string();
}

std::string productVersionText() {
    return kVornaProductVersion;
}

std::string internalVersionText() {
    return kVornaInternalVersion;
}

}  // namespace vorna::app
