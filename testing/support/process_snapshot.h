// What this process holds at one moment: its threads, open descriptors, POSIX timers, caught
// and ignored signals and mapped files. A test takes one before a start (or a load) and one after
// the stop (or the unload), and leftBehind() names what the second holds that the first did not.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "testing/support/reaped_threads.h"

namespace vorna::testing {

struct ProcessSnapshot {
    std::map<pid_t, std::string> threads;    // by id, with the name the system shows
    std::map<int, std::string> descriptors;  // by number, with what each refers to
    std::set<std::string> timers;            // POSIX timers (timer_create), by id
    uint64_t caughtSignals = 0;              // bit n-1: signal n has a handler
    uint64_t ignoredSignals = 0;             // bit n-1: signal n is ignored
    std::set<std::string> mappedFiles;       // the files mapped into memory (libraries too)

    static ProcessSnapshot take();
    // A snapshot to compare later ones with. A runtime may start a thread of its own with the
    // process's first thread (ThreadSanitizer's background thread): one made and ended first
    // has it among those already there.
    static ProcessSnapshot baseline() {
        makeAndReapOneThread();
        return take();
    }

    // Whether a mapped file's path ends with `name` ("libvorna_core.so", a whole path).
    bool maps(const std::string& name) const {
        for (const std::string& file : mappedFiles) {
            if (file.size() >= name.size() &&
                file.compare(file.size() - name.size(), name.size(), name) == 0)
                return true;
        }
        return false;
    }
};

namespace process_snapshot_detail {

// A joined thread is listed until the system has reaped it, a moment after the join returned;
// one that is ending (the kernel's PF_EXITING in the ninth field of its stat line) is not
// counted.
inline bool threadIsEnding(const std::string& id) {
    std::ifstream stat("/proc/self/task/" + id + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // reaped meanwhile
    const size_t nameEnd = line.rfind(')');      // the name may hold blanks and parentheses
    if (nameEnd == std::string::npos) return false;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string skipped;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) fields >> skipped;  // state, parent, group, session, tty, tpgid
    fields >> flags;
    return (flags & 0x4UL) != 0;
}

inline std::map<pid_t, std::string> threads() {
    std::map<pid_t, std::string> found;
    DIR* folder = opendir("/proc/self/task");
    if (folder == nullptr) return found;
    for (const dirent* entry; (entry = readdir(folder)) != nullptr;) {
        const std::string id = entry->d_name;
        if (id[0] == '.' || threadIsEnding(id)) continue;
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        std::getline(comm, name);
        found.emplace(static_cast<pid_t>(std::stol(id)), name);
    }
    closedir(folder);
    return found;
}

inline std::map<int, std::string> descriptors() {
    std::map<int, std::string> found;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return found;
    const int own = dirfd(folder);
    for (const dirent* entry; (entry = readdir(folder)) != nullptr;) {
        if (entry->d_name[0] == '.') continue;
        const int number = std::stoi(entry->d_name);
        if (number == own) continue;
        char target[PATH_MAX] = "";
        const ssize_t length = readlinkat(own, entry->d_name, target, sizeof target - 1);
        found.emplace(number, length > 0 ? std::string(target, static_cast<size_t>(length)) : "?");
    }
    closedir(folder);
    return found;
}

// /proc/self/timers: an "ID: <n>" line opens each timer's lines.
inline std::set<std::string> timers() {
    std::set<std::string> found;
    std::ifstream list("/proc/self/timers");
    for (std::string line; std::getline(list, line);) {
        if (line.rfind("ID: ", 0) == 0) found.insert(line.substr(4));
    }
    return found;
}

// A signal mask of /proc/self/status: "SigCgt", "SigIgn".
inline uint64_t signalMask(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    return 0;
}

// A line of /proc/self/maps ends with the mapped file's path, when it maps a file.
inline std::set<std::string> mappedFiles() {
    std::set<std::string> found;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t path = line.find('/');
        if (path != std::string::npos) found.insert(line.substr(path));
    }
    return found;
}

}  // namespace process_snapshot_detail

inline ProcessSnapshot ProcessSnapshot::take() {
    namespace detail = process_snapshot_detail;
    ProcessSnapshot snapshot;
    snapshot.threads = detail::threads();
    snapshot.descriptors = detail::descriptors();
    snapshot.timers = detail::timers();
    snapshot.caughtSignals = detail::signalMask("SigCgt");
    snapshot.ignoredSignals = detail::signalMask("SigIgn");
    snapshot.mappedFiles = detail::mappedFiles();
    return snapshot;
}

// The threads, descriptors, timers, signal handlers and ignored signals `after` holds that
// `before` did not, one a line ("thread 812 Vorna-MgmtSys", "descriptor 7 socket:[4711]",
// "timer 3", "signal handler 10", "signal ignored 13"); empty when there are none. Mapped files are
// left out: libraries a library brought in may rightly stay (ask maps() about the one that
// matters).
inline std::string leftBehind(const ProcessSnapshot& before, const ProcessSnapshot& after) {
    std::string lines;
    for (const auto& [id, name] : after.threads) {
        if (before.threads.count(id) == 0)
            lines += "thread " + std::to_string(id) + " " + name + "\n";
    }
    for (const auto& [number, target] : after.descriptors) {
        const auto was = before.descriptors.find(number);
        if (was == before.descriptors.end() || was->second != target)
            lines += "descriptor " + std::to_string(number) + " " + target + "\n";
    }
    for (const std::string& timer : after.timers) {
        if (before.timers.count(timer) == 0) lines += "timer " + timer + "\n";
    }
    const uint64_t newHandlers = after.caughtSignals & ~before.caughtSignals;
    const uint64_t newlyIgnored = after.ignoredSignals & ~before.ignoredSignals;
    for (int signal = 1; signal <= 64; ++signal) {
        // The C library's own signals (between the standard ones and SIGRTMIN) get handlers
        // when it first needs them (the first thread made).
        const bool libraryOwn = signal > 31 && signal < SIGRTMIN;
        const uint64_t bit = uint64_t{1} << (signal - 1);
        if (!libraryOwn && (newHandlers & bit) != 0)
            lines += "signal handler " + std::to_string(signal) + "\n";
        if ((newlyIgnored & bit) != 0) lines += "signal ignored " + std::to_string(signal) + "\n";
    }
    return lines;
}

}  // namespace vorna::testing
