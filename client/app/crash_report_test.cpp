#include "client/app/crash_report.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "core/api/vorna_client_log.h"
#include "core/runtime/build_info.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"
#include "testing/support/user_record.h"

namespace vorna::app {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(CrashReport, FileNameCarriesTheUtcTimeOfTheCrash) {
    // 2025-03-14 10:22:05 UTC
    EXPECT_EQ(crashReportFileName(1741947725), "vorna_client_2025_03_14T10_22_05Z.dmp");
    EXPECT_EQ(crashReportFileName(0), "vorna_client_1970_01_01T00_00_00Z.dmp");
    // The last second of a leap year's February.
    EXPECT_EQ(crashReportFileName(951868799), "vorna_client_2000_02_29T23_59_59Z.dmp");
    // A clock set before 1970, and the year kept to four digits past 9999.
    EXPECT_EQ(crashReportFileName(-1), "vorna_client_1969_12_31T23_59_59Z.dmp");
    EXPECT_EQ(crashReportFileName(253402300799), "vorna_client_9999_12_31T23_59_59Z.dmp");
    EXPECT_EQ(crashReportFileName(253402300800), "vorna_client_0000_01_01T00_00_00Z.dmp");
}

TEST(CrashReport, FolderIsTheDefaultLogFolderOfTheUsersDataFolder) {
    vorna::testing::TempFolder home;
    {
        vorna::testing::ScopedEnv data("XDG_DATA_HOME", home.str().c_str());
        EXPECT_EQ(crashReportFolder(), home.str() + "/Quillmar/VornaClient/logs/");
    }
    vorna::testing::ScopedEnv noData("XDG_DATA_HOME", nullptr);
    vorna::testing::ScopedEnv user("HOME", home.str().c_str());
    EXPECT_EQ(crashReportFolder(), home.str() + "/.local/share/Quillmar/VornaClient/logs/");
}

// Without a usable HOME the event log still finds the user's home in the user database, and
// makes its default folder there: the reports must go to that folder too.
TEST(CrashReport, FolderFollowsTheUserDatabaseWithoutAUsableHome) {
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const std::string expected =
        std::string(user->pw_dir) + "/.local/share/Quillmar/VornaClient/logs/";
    vorna::testing::ScopedEnv noData("XDG_DATA_HOME", nullptr);
    {
        vorna::testing::ScopedEnv noHome("HOME", nullptr);
        EXPECT_EQ(crashReportFolder(), expected);
    }
    vorna::testing::ScopedEnv relativeHome("HOME", "relative/home");
    EXPECT_EQ(crashReportFolder(), expected);
}

// Without a HOME and without an absolute home in the user database there is no folder to
// name: a crash then leaves no report.
TEST(CrashReport, NoFolderWithoutAnyHome) {
    vorna::testing::ScopedEnv noData("XDG_DATA_HOME", nullptr);
    vorna::testing::ScopedEnv noHome("HOME", nullptr);
    vorna::testing::TempFolder folder;
    const std::optional<std::string> found = vorna::testing::withOwnUserRecord(
        folder.path(), "relative/home", "", [] { return crashReportFolder().value_or("(none)"); });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*found, "(none)");
}

// A relative XDG_DATA_HOME would depend on the folder the crash happened in: it is ignored.
TEST(CrashReport, FolderIgnoresARelativeDataHome) {
    vorna::testing::TempFolder home;
    vorna::testing::ScopedEnv data("XDG_DATA_HOME", "relative/data");
    vorna::testing::ScopedEnv user("HOME", home.str().c_str());
    EXPECT_EQ(crashReportFolder(), home.str() + "/.local/share/Quillmar/VornaClient/logs/");
}

std::vector<fs::path> reportsIn(const fs::path& folder) {
    std::vector<fs::path> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
}

// A data home whose report folder exists, named by XDG_DATA_HOME for as long as it lives.
struct ReportHome {
    static fs::path madeFolder(const vorna::testing::TempFolder& home) {
        const fs::path logs = home.path() / "Quillmar/VornaClient/logs";
        fs::create_directories(logs);
        return logs;
    }
    vorna::testing::TempFolder home;
    const fs::path logs = madeFolder(home);
    vorna::testing::ScopedEnv data{"XDG_DATA_HOME", home.str().c_str()};
};

// The text of the one report in the folder; empty, with a failure, when there is not one.
std::string onlyReport(const fs::path& folder) {
    const auto reports = reportsIn(folder);
    EXPECT_EQ(reports.size(), 1u);
    if (reports.size() != 1) return {};
    std::ifstream in(reports[0]);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The crash happens in a child process (the death test's); the parent reads what it left.
TEST(CrashReportDeathTest, FatalSignalWritesAReportAndStillEndsTheProcessBySignal) {
    // Forked, not run again: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    const ReportHome home;
    const fs::path& logs = home.logs;
    const std::time_t before = std::time(nullptr);
    EXPECT_EXIT(
        {
            installCrashReportHandler();
            installCrashReportHandler();  // a second installation changes nothing
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::time_t after = std::time(nullptr);
    const auto reports = reportsIn(logs);
    ASSERT_EQ(reports.size(), 1u);
    const std::string name = reports[0].filename().string();
    bool named = false;
    for (std::time_t t = before; t <= after; ++t) named |= name == crashReportFileName(t);
    EXPECT_TRUE(named) << name;
    std::ifstream in(reports[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(text, HasSubstr("signal: 11 (SIGSEGV)"));
    EXPECT_THAT(text, HasSubstr(std::string("version: ") + kVornaProductVersion));
    EXPECT_THAT(text, HasSubstr("backtrace:\n"));
    EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::others_read, fs::perms::none);
}

// A handler the program had before is replaced, and never called: the report is written and
// the system's own handling ends the process.
TEST(CrashReportDeathTest, EarlierHandlerIsNeverCalled) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const ReportHome home;
    EXPECT_EXIT(
        {
            struct sigaction earlier {};
            earlier.sa_handler = [](int) { _exit(7); };
            sigemptyset(&earlier.sa_mask);
            sigaction(SIGSEGV, &earlier, nullptr);
            installCrashReportHandler();
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_THAT(onlyReport(home.logs), HasSubstr("signal: 11 (SIGSEGV)"));
}

TEST(CrashReportDeathTest, ReportGivesTheFaultAddressInHexadecimal) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const ReportHome home;
    const fs::path& logs = home.logs;
    EXPECT_EXIT(
        {
            installCrashReportHandler();
            volatile uintptr_t address = 0x2a0;  // read back, so no bound is assumed
            *reinterpret_cast<volatile int*>(address) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = onlyReport(logs);
    EXPECT_THAT(text, HasSubstr("\nfault address: 0x2a0\n"));
    EXPECT_THAT(text, HasSubstr("\nsignal: 11 (SIGSEGV)\n"));
}

// Every fatal signal handled is named in its report, and still ends the process as itself.
TEST(CrashReportDeathTest, ReportNamesEachFatalSignal) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        int number;
        const char* line;
    } cases[] = {{SIGBUS, "\nsignal: 7 (SIGBUS)\n"},
                 {SIGFPE, "\nsignal: 8 (SIGFPE)\n"},
                 {SIGILL, "\nsignal: 4 (SIGILL)\n"},
                 {SIGABRT, "\nsignal: 6 (SIGABRT)\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ReportHome home;
        EXPECT_EXIT(
            {
                installCrashReportHandler();
                raise(c.number);
            },
            ::testing::KilledBySignal(c.number), "");
        EXPECT_THAT(onlyReport(home.logs), HasSubstr(c.line));
    }
}

// A caller's blocked fault signals come through exec: the system would then end the process
// at a fault without running the handler. Other signals the caller blocked stay blocked.
TEST(CrashReportDeathTest, FaultIsReportedWhenTheCallerBlockedTheFaultSignals) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const ReportHome home;
    const fs::path& logs = home.logs;
    EXPECT_EXIT(
        {
            sigset_t callers;
            sigemptyset(&callers);
            for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGUSR1}) {
                sigaddset(&callers, number);
            }
            sigprocmask(SIG_SETMASK, &callers, nullptr);
            installCrashReportHandler();
            sigset_t now;
            sigprocmask(SIG_SETMASK, nullptr, &now);
            if (sigismember(&now, SIGUSR1) != 1) _exit(3);
            volatile uintptr_t address = 0x2a0;
            *reinterpret_cast<volatile int*>(address) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_THAT(onlyReport(logs), HasSubstr("\nsignal: 11 (SIGSEGV)\n"));
}

[[gnu::noinline]] int recurseWithoutEnd(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return recurseWithoutEnd(depth + 1) + frame[0];
}

// The handler runs on a stack of its own, so even a crash that used up the stack is reported.
TEST(CrashReportDeathTest, StackOverflowIsReportedToo) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const ReportHome home;
    const fs::path& logs = home.logs;
    EXPECT_EXIT(
        {
            installCrashReportHandler();
            recurseWithoutEnd(1);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(reportsIn(logs).size(), 1u);
}

// A folder too long to name is no folder: no report is written anywhere, in particular not
// into the folder the program happened to run in.
TEST(CrashReportDeathTest, NoReportWhenTheFolderCannotBeNamed) {
    GTEST_FLAG_SET(death_test_style, "fast");
    vorna::testing::TempFolder work;
    const std::string tooLong = "/" + std::string(4200, 'd');
    vorna::testing::ScopedEnv data("XDG_DATA_HOME", tooLong.c_str());
    EXPECT_EXIT(
        {
            if (chdir(work.str().c_str()) != 0) _exit(3);
            installCrashReportHandler();
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(reportsIn(work.path()).empty());
}

// A link planted where a report will be named is replaced by the report, never written
// through: the file it points at stays as it was.
TEST(CrashReportDeathTest, ReportNeverWritesThroughALinkInItsPlace) {
    // Forked, not run again: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    const ReportHome home;
    const fs::path& logs = home.logs;
    const fs::path victim = home.home.path() / "victim";
    std::ofstream(victim) << "keep me";
    const std::time_t before = std::time(nullptr);
    constexpr std::time_t kSecondsCovered = 60;
    for (std::time_t t = before; t < before + kSecondsCovered; ++t) {
        fs::create_symlink(victim, logs / crashReportFileName(t));
    }
    EXPECT_EXIT(
        {
            installCrashReportHandler();
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    std::ifstream in(victim);
    const std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep me");
    size_t reports = 0;
    for (const fs::path& entry : reportsIn(logs)) {
        if (fs::is_symlink(entry)) continue;
        ++reports;
        std::ifstream report(entry);
        const std::string text((std::istreambuf_iterator<char>(report)), {});
        EXPECT_THAT(text, HasSubstr("signal: 11 (SIGSEGV)"));
    }
    EXPECT_EQ(reports, 1u);
}

// Reports of the same second share their name, for as many seconds as a test may take.
constexpr std::time_t kSecondsCovered = 60;

std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Two clients crashing within one second: the report the other one is still writing (it holds
// the file's lock to its end) stays whole, not cut short with this crash's report mixed into
// it; this crash then leaves none.
TEST(CrashReportDeathTest, ReportAnotherProcessIsWritingStaysWhole) {
    // Forked, not run again: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    const ReportHome home;
    const std::string other = "Zo Solvane Vorna Client crash report\nsignal: 6 (SIGABRT)\n";
    std::vector<int> beingWritten;
    const std::time_t before = std::time(nullptr);
    for (std::time_t t = before; t < before + kSecondsCovered; ++t) {
        const fs::path report = home.logs / crashReportFileName(t);
        const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        beingWritten.push_back(fd);
        ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }
    EXPECT_EXIT(
        {
            installCrashReportHandler();
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    for (const int fd : beingWritten) ::close(fd);
    for (const fs::path& report : reportsIn(home.logs)) EXPECT_EQ(textOf(report), other) << report;
}

// A report of an earlier crash in the same second, whose writer is done, is replaced whole.
TEST(CrashReportDeathTest, FinishedReportOfTheSameSecondIsReplacedWhole) {
    // Forked, not run again: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    const ReportHome home;
    const std::string earlier(8192, 'e');
    const std::time_t before = std::time(nullptr);
    for (std::time_t t = before; t < before + kSecondsCovered; ++t) {
        std::ofstream(home.logs / crashReportFileName(t)) << earlier;
    }
    EXPECT_EXIT(
        {
            installCrashReportHandler();
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    size_t replaced = 0;
    for (const fs::path& report : reportsIn(home.logs)) {
        const std::string text = textOf(report);
        if (text == earlier) continue;
        ++replaced;
        EXPECT_THAT(text, HasSubstr("signal: 11 (SIGSEGV)"));
        EXPECT_EQ(text.find(std::string(16, 'e')), std::string::npos) << report;
    }
    EXPECT_EQ(replaced, 1u);
}

TEST(CrashReportDeathTest, NoReportBeforeTheLogFolderExists) {
    // Forked, not run again: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    vorna::testing::TempFolder home;
    vorna::testing::ScopedEnv data("XDG_DATA_HOME", home.str().c_str());
    EXPECT_EXIT(
        {
            installCrashReportHandler();
            abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_TRUE(reportsIn(home.path() / "Quillmar/VornaClient/logs").empty());
    EXPECT_FALSE(fs::exists(home.path() / "Quillmar"));
}

// The log may be sent to another folder; the reports still go to the default one, which the
// event log made when it started.
TEST(CrashReportDeathTest, ReportGoesToTheDefaultFolderWhileTheLogIsElsewhere) {
    // Forked, not run again: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    vorna::testing::TempFolder home;
    vorna::testing::TempFolder elsewhere;
    vorna::testing::ScopedEnv data("XDG_DATA_HOME", home.str().c_str());
    EXPECT_EXIT(
        {
            if (vorna_client_log_init("vorna_client", elsewhere.str().c_str(), 0) != 0) _exit(3);
            if (logFilePath().rfind(elsewhere.str(), 0) != 0) _exit(4);
            installCrashReportHandler();
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const fs::path logs = home.path() / "Quillmar/VornaClient/logs";
    EXPECT_THAT(onlyReport(logs), HasSubstr("signal: 11 (SIGSEGV)"));
    for (const fs::path& file : reportsIn(elsewhere.path())) {
        EXPECT_NE(file.extension(), ".dmp") << file;
    }
}

TEST(LogFilePath, EmptyBeforeTheLogStarts) {
    EXPECT_EQ(logFilePath(), "");
}

TEST(VersionTexts, AreTheBuildsConstants) {
    EXPECT_EQ(productVersionText(), kVornaProductVersion);
    EXPECT_EQ(internalVersionText(), kVornaInternalVersion);
    EXPECT_TRUE(std::regex_match(internalVersionText(),
                                 std::regex(R"(release/\d+\.\d+\.\d+-rc\d+@[0-9a-f]{10})")));
}

}  // namespace
}  // namespace vorna::app
