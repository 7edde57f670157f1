// The process locale of one scope set to a user's locale (de_DE.UTF-8, tr_TR.UTF-8,
// de_DE.ISO-8859-1, ...), as a Qt program's start sets it with setlocale(LC_ALL, ""). The
// machine need not have the locale: it is built with localedef from the locale sources into a
// private folder, once per test program, and found there through LOCPATH.
#pragma once

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "testing/support/child_process.h"  // runCommand()

namespace vorna::testing {

// The folder the locales are built into, removed when the program that made it ends (a forked
// child leaves it to its parent).
class UserLocaleFolder {
public:
    static UserLocaleFolder& instance() {
        static UserLocaleFolder folder;
        return folder;
    }

    const std::filesystem::path& path() const { return path_; }

    // Builds `name` ("<language>_<TERRITORY>.<charset>") unless already built or built into
    // the C library ("C", "C.UTF-8"); the reason it cannot be built otherwise.
    std::optional<std::string> build(const std::string& name) {
        std::lock_guard lock(mutex_);
        if (path_.empty()) return "no temporary folder for the locales";
        auto [it, added] = built_.try_emplace(name);
        if (added) it->second = make(name);
        return it->second;
    }

    UserLocaleFolder(const UserLocaleFolder&) = delete;
    UserLocaleFolder& operator=(const UserLocaleFolder&) = delete;

private:
    UserLocaleFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorna_locales_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~UserLocaleFolder() {
        if (path_.empty() || ::getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    std::optional<std::string> make(const std::string& name) const {
        if (name == "C" || name == "POSIX" || name == "C.UTF-8") return std::nullopt;  // built in
        const size_t dot = name.find('.');
        if (dot == std::string::npos) return "no charset in the locale name " + name;
        const std::string source = name.substr(0, dot);
        const std::string charset = name.substr(dot + 1);
        if (runCommand("command -v localedef >/dev/null").status != 0) {
            return "localedef is not installed (package locales)";
        }
        std::error_code ec;
        if (!std::filesystem::exists("/usr/share/i18n/locales/" + source, ec) ||
            !std::filesystem::exists("/usr/share/i18n/charmaps/" + charset + ".gz", ec)) {
            return "no locale sources for " + name + " (package locales)";
        }
        // Warnings (a locale that is not strictly ISO C) make localedef exit with 1 though the
        // locale is written; what counts is the locale it leaves.
        const std::filesystem::path target = path_ / name;
        const CommandResult made = runCommand("localedef -c -i '" + source + "' -f '" + charset +
                                              "' '" + target.string() + "' 2>&1");
        if (!std::filesystem::exists(target / "LC_CTYPE", ec)) {
            return "localedef could not build " + name + ": " + made.output;
        }
        return std::nullopt;
    }

    std::mutex mutex_;
    std::filesystem::path path_;
    pid_t owner_ = ::getpid();
    std::map<std::string, std::optional<std::string>> built_;
};

// Sets the process locale (every category) to `name` for the scope and restores the one before
// on destruction. A locale that cannot be had leaves the process locale alone: the test skips,
//   UserLocale locale("tr_TR.UTF-8");
//   if (!locale.active()) GTEST_SKIP() << locale.why();
// The process locale is shared by every thread: a test sets it while no other thread of its
// own runs.
class UserLocale {
public:
    explicit UserLocale(const std::string& name) : name_(name) {
        if (std::optional<std::string> failure = UserLocaleFolder::instance().build(name)) {
            why_ = *failure;
            return;
        }
        previous_ = setlocale(LC_ALL, nullptr);
        // setlocale looks in LOCPATH when it loads a locale; what it loaded stays loaded.
        const char* old = std::getenv("LOCPATH");
        const std::optional<std::string> oldPath =
            old ? std::optional<std::string>(old) : std::nullopt;
        setenv("LOCPATH", UserLocaleFolder::instance().path().c_str(), 1);
        active_ = setlocale(LC_ALL, name.c_str()) != nullptr;
        oldPath ? setenv("LOCPATH", oldPath->c_str(), 1) : unsetenv("LOCPATH");
        if (!active_) why_ = "setlocale refused " + name;
    }
    ~UserLocale() {
        if (active_) setlocale(LC_ALL, previous_.c_str());
    }
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;

    bool active() const { return active_; }
    const std::string& why() const { return why_; }

    // LOCPATH and LC_ALL for a child process that is to start in the locale (a Qt program
    // takes it up with setlocale(LC_ALL, "")), for ChildProcessOptions::environment.
    std::vector<std::string> environment() const {
        return {"LOCPATH=" + UserLocaleFolder::instance().path().string(), "LC_ALL=" + name_};
    }

private:
    std::string name_;
    bool active_ = false;
    std::string previous_;
    std::string why_;
};

}  // namespace vorna::testing
