#include "core/runtime/log_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/runtime/admin_registry.h"
#include "core/runtime/rtos_clock.h"
#include "platform/known_folders_fake.h"
#include "platform/registry_fake.h"
#include "platform/system_info_fake.h"
#include "testing/support/child_process.h"
#include "testing/support/deadline.h"
#include "testing/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace vorna::platform;

constexpr auto kProductKey = "SOFTWARE\\Quillmar\\Client\\Vorna";
constexpr auto kLegacyKey = "SOFTWARE\\Quillmar\\Vorna";
constexpr int64_t kTestEpoch = 1767225600;  // 2026-01-01T00:00:00Z, the test clock's start

// Every platform interface faked, the local application data in a fresh temporary folder,
// and the wall clock at kTestEpoch.
class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders_.set(KnownFolder::LocalAppData, (base_ / "local").string());
        folders_.set(KnownFolder::RoamingAppData, (base_ / "roaming").string());
        folders_.set(KnownFolder::CommonAppData, (base_ / "common").string());
        folders_.set(KnownFolder::Temp, (base_ / "tmp").string());
        quil_rtos_test_clock_install(nullptr);
    }
    void TearDown() override { quil_rtos_test_clock_reset(); }
    std::string path(const std::string& relative) const { return (base_ / relative).string(); }
    std::string defaultLogDir() const { return path("local/Quillmar/VornaClient/logs/"); }
    // Dangling links at the log-file names of counters 0 to 32765 (application "app", process
    // 0x1a2b, the test clock's start), so that the next file is the one of the last counter.
    static void takeAllNamesButTheLast(const std::string& folder) {
        char name[255];
        for (int counter = 0; counter < 32766; ++counter) {
            std::snprintf(name, sizeof name, "%sapp_2026_01_01T00_00_00Z_%04x1a2b.txt",
                          folder.c_str(), counter);
            ASSERT_EQ(::symlink("nowhere", name), 0);
        }
    }

    // The log folder "logs/" with the name of every counter but the last taken, for process
    // id 0x1a2b; the last name, the one the next log file is given.
    std::string onlyTheLastLogNameFree() {
        const std::string folder = path("logs/");
        fs::create_directory(folder);
        system_.pid = 0x1a2b;
        takeAllNamesButTheLast(folder);
        return folder + "app_2026_01_01T00_00_00Z_7ffe1a2b.txt";
    }

    static std::string textOf(const std::string& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // 0 when make() succeeds and leaves each of the folders with mode 0700; the modes go to
    // standard error.
    int madeForTheUserAlone(const std::function<bool()>& make,
                            const std::vector<std::string>& folders) const {
        if (!make()) {
            std::fprintf(stderr, "not made\n");
            return 1;
        }
        int code = 0;
        for (const std::string& folder : folders) {
            struct stat st {};
            const bool found = ::lstat(path(folder).c_str(), &st) == 0;
            const unsigned mode = found ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
            std::fprintf(stderr, "%s %04o\n", folder.c_str(), mode);
            if (mode != 0700) code = 1;
        }
        return code;
    }

    vorna::testing::TempFolder folder_{"vorna-logfiles"};
    const fs::path base_ = folder_.path();
    FakeKnownFolders folders_;
    FakeRegistry registry_;
    FakeSystemInfo system_;
    ScopedProvider<IKnownFolders> foldersInstalled_{folders_};
    ScopedProvider<IRegistry> registryInstalled_{registry_};
    ScopedProvider<ISystemInfo> systemInstalled_{system_};
};

TEST_F(LogFilesTest, AppDirKinds) {
    char buf[512];
    EXPECT_EQ(quil_util_get_app_dir(buf, sizeof buf, QUIL_APP_DIR_TEMP, false), 0);
    EXPECT_EQ(buf, path("tmp/"));
    EXPECT_EQ(quil_util_get_app_dir(buf, sizeof buf, QUIL_APP_DIR_ROAMING, false), 0);
    EXPECT_EQ(buf, path("roaming/Quillmar/"));
    EXPECT_EQ(quil_util_get_app_dir(buf, sizeof buf, QUIL_APP_DIR_LOCAL, true), 0);
    EXPECT_EQ(buf, path("local/Quillmar/"));
    EXPECT_FALSE(fs::exists(buf));  // kinds 1 to 3 are never created
    EXPECT_EQ(quil_util_get_app_dir(buf, sizeof buf, QUIL_APP_DIR_COMMON, false), 0);
    EXPECT_EQ(buf, path("common/Quillmar/"));
    EXPECT_EQ(quil_util_get_app_dir(buf, sizeof buf, QUIL_APP_DIR_LOCAL_LOGS, true), 0);
    EXPECT_EQ(buf, defaultLogDir());
    EXPECT_TRUE(fs::is_directory(buf));
    EXPECT_EQ(quil_util_get_app_dir(buf, sizeof buf, 5, false), -500);
    EXPECT_EQ(quil_util_get_app_dir(buf, path("tmp/").size(), QUIL_APP_DIR_TEMP, false), -500);
    EXPECT_EQ(quil_util_get_app_dir(buf, path("tmp/").size() + 1, QUIL_APP_DIR_TEMP, false), 0);
    folders_.set(KnownFolder::Temp, "");
    EXPECT_EQ(quil_util_get_app_dir(buf, sizeof buf, QUIL_APP_DIR_TEMP, false), -500);
}

TEST_F(LogFilesTest, AppFilePath) {
    char buf[512];
    EXPECT_EQ(quil_util_get_app_file_path(buf, sizeof buf, QUIL_APP_DIR_LOCAL,
                                          "vorna_client_settings.txt"),
              0);
    EXPECT_EQ(buf, path("local/Quillmar/vorna_client_settings.txt"));
    const size_t exact = path("local/Quillmar/x").size() + 1;
    EXPECT_EQ(quil_util_get_app_file_path(buf, exact, QUIL_APP_DIR_LOCAL, "x"), 0);
    EXPECT_EQ(quil_util_get_app_file_path(buf, exact - 1, QUIL_APP_DIR_LOCAL, "x"), -500);
    EXPECT_EQ(quil_util_get_app_file_path(nullptr, 9, QUIL_APP_DIR_LOCAL, "x"), -500);
}

TEST_F(LogFilesTest, MakeDirPath) {
    EXPECT_EQ(quil_util_make_dir_path(path("a/b/c/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_EQ(quil_util_make_dir_path(path("a/b/c/").c_str()), 0);  // existing: fine
    EXPECT_EQ(quil_util_make_dir_path(path("a/b/d").c_str()), 0);
    std::ofstream(path("file")) << "x";
    EXPECT_EQ(quil_util_make_dir_path(path("file/sub/").c_str()), -500);
    EXPECT_EQ(quil_util_make_dir_path(nullptr), -500);
}

// The folders made for logs are the user's alone, whatever the file-creation mask: under a
// mask of 0, a folder made 0777 would let any local user plant, replace or remove the logs.
// Each case runs in a child of its own, whose mask is 0.
TEST_F(LogFilesTest, FoldersMadeForLogsAreTheUsersAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<bool()> make;
        std::vector<std::string> made;  // relative to the test's folder
    };
    char buf[256];
    const std::vector<Case> cases{
        {"a path made step by step",
         [&] { return quil_util_make_dir_path(path("a/b/c/").c_str()) == QUIL_OK; },
         {"a", "a/b", "a/b/c"}},
        {"the default log folder",
         [&] { return quil_util_get_log_dir(buf, sizeof buf, nullptr) == QUIL_OK; },
         {"local/Quillmar", "local/Quillmar/VornaClient", "local/Quillmar/VornaClient/logs"}},
        {"a log folder the caller names",
         [&] {
             return quil_util_get_log_dir(buf, sizeof buf, path("caller/x").c_str()) == QUIL_OK;
         },
         {"caller", "caller/x"}},
    };
    fs::create_directory(path("local"));
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                ::umask(0);
                const int code = madeForTheUserAlone(c.make, c.made);
                // The child leaves without its fixture's clean-up.
                std::error_code ignored;
                fs::remove_all(base_, ignored);
                std::_Exit(code);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
}

TEST_F(LogFilesTest, LogDirDefaultIsCreated) {
    char buf[256];
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(buf, defaultLogDir());
    EXPECT_TRUE(fs::is_directory(buf));
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, ""), 0);
    EXPECT_EQ(buf, defaultLogDir());
    EXPECT_EQ(quil_util_get_log_dir(buf, defaultLogDir().size(), nullptr), -500);
    folders_.set(KnownFolder::LocalAppData, "");
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, nullptr), -500);
}

TEST_F(LogFilesTest, LogDirPrefersTheAdministratorsFolder) {
    fs::create_directory(path("admin"));
    registry_.setValue(kProductKey, RegistryValue::text("LogFolder", path("admin")));
    char buf[256];
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, path("caller").c_str()), 0);
    EXPECT_EQ(buf, path("admin/"));  // gains its final separator
    EXPECT_FALSE(fs::exists(path("caller")));
}

TEST_F(LogFilesTest, LogDirFallsBackFromAMissingAdministratorsFolder) {
    registry_.setValue(kProductKey, RegistryValue::text("LogFolder", path("missing")));
    char buf[256];
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, path("caller").c_str()), 0);
    EXPECT_EQ(buf, path("caller/"));
    EXPECT_TRUE(fs::is_directory(path("caller")));
    EXPECT_FALSE(fs::exists(path("missing")));  // never created
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(buf, defaultLogDir());
}

TEST_F(LogFilesTest, LogDirRegistryRules) {
    fs::create_directory(path("admin"));
    char buf[256];
    // Only REG_SZ counts.
    registry_.setValue(kProductKey,
                       RegistryValue::text("LogFolder", path("admin"), RegistryType::ExpandString));
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(buf, defaultLogDir());
    // The legacy key is read only when the product key is absent.
    registry_.deleteKey(kProductKey);
    registry_.setValue(kLegacyKey, RegistryValue::text("LogFolder", path("admin")));
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(buf, path("admin/"));
    registry_.createKey(kProductKey);
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(buf, defaultLogDir());
}

TEST_F(LogFilesTest, LogDirReportsACallerFolderItCannotUse) {
    std::ofstream(path("plainfile")) << "x";
    const std::string tooLong = path(std::string(300, 'd'));
    for (const std::string& folder : {path("plainfile"), path("plainfile/sub"), tooLong}) {
        char buf[256] = "untouched";
        EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, folder.c_str()), -500) << folder;
        EXPECT_STREQ(buf, "untouched");
    }
    EXPECT_TRUE(fs::is_regular_file(path("plainfile")));
}

// A log folder the caller names is refused where another account keeps it or a folder on the
// way to it: that account could read the names, remove the logs, or put a folder of its own in
// the place of one made for this account. Handing folders to another account needs root.
TEST_F(LogFilesTest, LogDirRefusesACallerFolderAnotherAccountKeeps) {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account needs root to make";
    constexpr uid_t kOtherAccount = 65534;
    const auto plantFolder = [](const std::string& folder) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);
        ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
    };
    const struct {
        const char* what;
        std::string planted;  // made by the other account, open to everyone
        std::string link;     // when not empty, this account's link to the planted folder
        std::string asked;    // the folder the caller names
    } cases[] = {
        {"the folder itself", path("planted"), "", path("planted")},
        {"a folder on the way to it", path("planted"), "", path("planted/mine/logs")},
        {"a link of ours on the way to it", path("planted"), path("link"), path("link/mine")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(plantFolder(c.planted));
        if (!c.link.empty()) fs::create_directory_symlink(c.planted, c.link);
        char buf[256] = "untouched";
        EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, c.asked.c_str()), -500);
        EXPECT_STREQ(buf, "untouched");
        EXPECT_TRUE(fs::is_empty(c.planted));  // nothing of ours made in it
        if (!c.link.empty()) fs::remove(c.link);
        fs::remove_all(c.planted);
    }
    // This account's folder below root's is used as before.
    char buf[256];
    EXPECT_EQ(quil_util_get_log_dir(buf, sizeof buf, path("mine").c_str()), 0);
    EXPECT_EQ(buf, path("mine/"));
}

// A name that exists is passed over, but a link planted at the last name tried (or one that
// appears after the check) is never followed.
TEST_F(LogFilesTest, CreateLogFileNeverFollowsALink) {
    const std::string folder = path("logs/");
    std::string last;
    ASSERT_NO_FATAL_FAILURE(last = onlyTheLastLogNameFree());
    const std::string target = path("target.txt");
    std::ofstream(target) << "kept";
    char name[255];
    ASSERT_EQ(::symlink(target.c_str(), last.c_str()), 0);
    int fd = 5;
    EXPECT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), -500);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(textOf(target), "kept");
    EXPECT_TRUE(fs::is_symlink(last));
    EXPECT_FALSE(fs::exists(folder + "nowhere"));
}

// Every counter but the last is taken: the last name is used, and a log file already there
// is appended to, never emptied.
TEST_F(LogFilesTest, CreateLogFileAppendsToTheFileOfTheLastCounter) {
    const std::string folder = path("logs/");
    std::string last;
    ASSERT_NO_FATAL_FAILURE(last = onlyTheLastLogNameFree());
    char name[255];
    std::ofstream(last) << "kept";
    int fd = -1;
    ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), 0);
    EXPECT_EQ(name, last);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "+more", 5), 5);
    ::close(fd);
    EXPECT_EQ(textOf(last), "kept+more");
}

// Another account's file at the last name tried is not this process's log: appending to it
// would hand the log, with whatever it holds, to that account, which can read it. Nor is it
// emptied or written into.
TEST_F(LogFilesTest, CreateLogFileRefusesAFileOfAnotherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root to make";
    const std::string folder = path("logs/");
    std::string last;
    ASSERT_NO_FATAL_FAILURE(last = onlyTheLastLogNameFree());
    char name[255];
    std::ofstream(last) << "theirs";
    constexpr uid_t kOtherAccount = 65534;
    ASSERT_EQ(::chown(last.c_str(), kOtherAccount, kOtherAccount), 0);
    ASSERT_EQ(::chmod(last.c_str(), 0666), 0);
    int fd = 5;
    EXPECT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), -500);
    EXPECT_EQ(fd, -1);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(textOf(last), "theirs");
}

// A name that fits only without its terminator is refused, not cut: a cut name could be
// another process's file.
TEST_F(LogFilesTest, CreateLogFileRefusesANameOneByteTooLong) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    system_.pid = 0x1a2b;
    const std::string expected = folder + "app_2026_01_01T00_00_00Z_00001a2b.txt";
    std::vector<char> name(expected.size() + 1, 'x');
    int fd = 5;
    ASSERT_EQ(quil_util_create_log_file(name.data(), expected.size(), folder.c_str(), "app", &fd),
              -500);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(name[0], '\0');
    EXPECT_TRUE(fs::is_empty(folder));
    ASSERT_EQ(quil_util_create_log_file(name.data(), name.size(), folder.c_str(), "app", &fd), 0);
    EXPECT_EQ(name.data(), expected);
    ::close(fd);
}

// The length told up front is that of the name the creation makes, whatever the width of the
// process id.
TEST_F(LogFilesTest, LogFileNameLengthIsThatOfTheCreatedName) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    for (unsigned pid : {0x4du, 0x1a2bu, 0x3fffffu, 0xffffffffu}) {
        system_.pid = pid;
        char name[255];
        int fd = -1;
        ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), 0);
        ::close(fd);
        EXPECT_EQ(quil_util_log_file_name_length(folder.c_str(), "app"), std::strlen(name)) << name;
    }
    EXPECT_EQ(quil_util_log_file_name_length(nullptr, "app"), SIZE_MAX);
    EXPECT_EQ(quil_util_log_file_name_length(folder.c_str(), nullptr), SIZE_MAX);
}

// A named pipe at the last name tried: nobody reads it, and the open must neither wait for a
// reader nor hand out something that is not a regular file.
TEST_F(LogFilesTest, CreateLogFileRefusesANamedPipe) {
    const std::string folder = path("logs/");
    std::string last;
    ASSERT_NO_FATAL_FAILURE(last = onlyTheLastLogNameFree());
    char name[255];
    ASSERT_EQ(::mkfifo(last.c_str(), 0600), 0);
    int fd = 5;
    int32_t result = 0;
    vorna::testing::returnsWithin(std::chrono::seconds(10), "quil_util_create_log_file", [&] {
        result = quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd);
    });
    EXPECT_EQ(result, -500);
    EXPECT_EQ(fd, -1);
    struct stat st {};
    ASSERT_EQ(::lstat(last.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(LogFilesTest, LogFilePattern) {
    char buf[64];
    EXPECT_EQ(quil_util_log_file_pattern(buf, sizeof buf, "/l/", "app"), 0);
    EXPECT_STREQ(buf, "/l/app*.txt");
    EXPECT_EQ(quil_util_log_file_pattern(buf, 11, "/l/", "app"), -505);
    EXPECT_EQ(quil_util_log_file_pattern(buf, sizeof buf, nullptr, "app"), -502);
    EXPECT_EQ(quil_util_log_file_pattern(buf, sizeof buf, "/l/", nullptr), -502);
    EXPECT_EQ(quil_util_log_file_pattern(nullptr, sizeof buf, "/l/", "app"), -502);
    // No room at all: refused, and not a byte is written.
    buf[0] = 'k';
    EXPECT_EQ(quil_util_log_file_pattern(buf, 0, "/l/", "app"), -505);
    EXPECT_EQ(buf[0], 'k');
}

// The name is a name, not a pattern: a '*', '?', '[' or '\\' in it (the log prefix comes
// from the command line) neither widens the clean-up to other files nor hides the name's own.
TEST_F(LogFilesTest, LogFilePatternTakesTheNameLiterally) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    const auto makeOldFile = [&](const std::string& name) {
        std::ofstream(folder + name) << "x";
        const timespec times[2] = {{kTestEpoch - 30 * 86400, 0}, {kTestEpoch - 30 * 86400, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder + name).c_str(), times, 0), 0);
    };
    const std::string others[] = {"notes.txt", "ab.txt", "app1_old.txt", "xy_old.txt"};
    for (const std::string name : {"*", "a?", "app[1]", "x\\y"}) {
        SCOPED_TRACE(name);
        const std::string own = name + "_2025_12_01T00_00_00Z_00001a2b.txt";
        makeOldFile(own);
        for (const std::string& other : others) makeOldFile(other);
        char pattern[256];
        ASSERT_EQ(quil_util_log_file_pattern(pattern, sizeof pattern, folder.c_str(), name.c_str()),
                  0);
        EXPECT_EQ(quil_util_delete_old_files(pattern, 10), 0);
        EXPECT_FALSE(fs::exists(folder + own));
        for (const std::string& other : others) EXPECT_TRUE(fs::exists(folder + other)) << other;
    }
}

TEST_F(LogFilesTest, CreateLogFileNamesAndCounters) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    system_.pid = 0x1a2b;
    char name[255];
    int fd = -1;
    ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), 0);
    EXPECT_EQ(name, folder + "app_2026_01_01T00_00_00Z_00001a2b.txt");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 3);

    // The same process again within the same second: counter 1.
    ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), 0);
    EXPECT_EQ(name, folder + "app_2026_01_01T00_00_00Z_00011a2b.txt");
    ::close(fd);
    // Another process in the same second: its own id, counter 0.
    system_.pid = 77;
    ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), 0);
    EXPECT_EQ(name, folder + "app_2026_01_01T00_00_00Z_0000004d.txt");
    ::close(fd);
    // A second later.
    quil_rtos_test_clock_advance(1000);
    ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), 0);
    EXPECT_EQ(name, folder + "app_2026_01_01T00_00_01Z_0000004d.txt");
    ::close(fd);
}

// The start time in the name is the UTC second the wall clock is in, at the calendar's edges
// too: before 1970, at 2^31 seconds, on a leap day and past year 9999.
TEST_F(LogFilesTest, CreateLogFileNamesTheUtcSecondAtTheCalendarsEdges) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    system_.pid = 0x1a2b;
    const struct {
        int64_t wallMs;
        const char* stamp;
    } cases[] = {
        {-1500, "1969_12_31T23_59_58Z"},         {-1, "1969_12_31T23_59_59Z"},
        {2147483647999, "2038_01_19T03_14_07Z"}, {2147483648000, "2038_01_19T03_14_08Z"},
        {1709251199999, "2024_02_29T23_59_59Z"}, {253402300800000, "10000_01_01T00_00_00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wallMs);
        quil_rtos_test_clock_config clock = quil_rtos_test_clock_defaults();
        clock.wall_start_ms = c.wallMs;
        quil_rtos_test_clock_install(&clock);
        char name[255];
        int fd = -1;
        ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder.c_str(), "app", &fd), 0);
        ::close(fd);
        EXPECT_EQ(name, folder + "app_" + c.stamp + "_00001a2b.txt");
        EXPECT_EQ(quil_util_log_file_name_length(folder.c_str(), "app"), std::strlen(name));
    }
}

TEST_F(LogFilesTest, CreateLogFileFailures) {
    char name[255];
    int fd = 5;
    EXPECT_EQ(quil_util_create_log_file(name, sizeof name, nullptr, "app", &fd), -502);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(quil_util_create_log_file(name, sizeof name, "/x/", "app", nullptr), -502);
    fd = 5;
    EXPECT_EQ(quil_util_create_log_file(name, sizeof name, path("nofolder/").c_str(), "app", &fd),
              -500);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(quil_util_create_log_file(name, 20, path("").c_str(), "app", &fd), -500);
    EXPECT_EQ(fd, -1);
    fd = 5;
    EXPECT_EQ(quil_util_create_log_file(nullptr, sizeof name, "/x/", "app", &fd), -502);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(quil_util_create_log_file(name, sizeof name, "/x/", nullptr, &fd), -502);
    // No room at all: refused, and not a byte is written.
    name[0] = 'k';
    EXPECT_EQ(quil_util_create_log_file(name, 0, path("").c_str(), "app", &fd), -500);
    EXPECT_EQ(name[0], 'k');
    EXPECT_EQ(fd, -1);
}

// Missing buffers, names and paths are refused before anything is made.
TEST_F(LogFilesTest, FolderQueriesRefuseMissingArguments) {
    char buf[255];
    EXPECT_EQ(quil_util_get_app_dir(nullptr, sizeof buf, QUIL_APP_DIR_LOCAL, true), -500);
    EXPECT_EQ(quil_util_get_app_file_path(nullptr, sizeof buf, QUIL_APP_DIR_LOCAL, "a.txt"), -500);
    EXPECT_EQ(quil_util_get_app_file_path(buf, sizeof buf, QUIL_APP_DIR_LOCAL, nullptr), -500);
    EXPECT_EQ(quil_util_get_log_dir(nullptr, sizeof buf, nullptr), -500);
    EXPECT_EQ(quil_util_make_dir_path(nullptr), -500);
    EXPECT_EQ(quil_util_make_dir_path(""), -500);
    EXPECT_FALSE(quil_util_get_special_folder(nullptr, nullptr, sizeof buf,
                                              QUIL_FOLDER_LOCAL_APPDATA, true));
    EXPECT_FALSE(fs::exists(path("local/Quillmar"))) << "nothing was made on the way";
}

// An old log this account cannot open to ask whether it is still written (another account's,
// in a folder this one may change) is deleted as any old log: nothing of ours writes it. As
// root, whom no mode keeps out, the clean-up runs in a child of nobody's account.
TEST_F(LogFilesTest, DeleteOldFilesDeletesAnOldLogItCannotOpen) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::string log = folder + "app_old.txt";
    std::ofstream(log) << "x";
    ASSERT_EQ(::chmod(log.c_str(), 0444), 0);
    const timespec old[2] = {{kTestEpoch - 20 * 86400, 0}, {kTestEpoch - 20 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), old, 0), 0);
    const std::string pattern = folder + "app*.txt";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(3);
        }
        if (::access(folder.c_str(), W_OK | X_OK) != 0) ::_exit(2);  // a folder above shuts it out
        ::_exit(quil_util_delete_old_files(pattern.c_str(), 10) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the test's folder is out of another's reach";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(LogFilesTest, DeleteOldFilesKeepsTheLimitsAge) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    const auto makeFile = [&](const std::string& name, int64_t ageSeconds) {
        std::ofstream(folder + name) << "x";
        const timespec times[2] = {{kTestEpoch - ageSeconds, 0}, {kTestEpoch - ageSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder + name).c_str(), times, 0), 0);
    };
    constexpr int64_t kTenDays = 10 * 86400;
    makeFile("app_old.txt", kTenDays + 1);
    makeFile("app_limit.txt", kTenDays);
    makeFile("app_new.txt", 5);
    makeFile("other_old.txt", kTenDays + 100);
    makeFile("app_old.log", kTenDays + 100);
    fs::create_directory(folder + "app_dir.txt");

    const std::string pattern = folder + "app*.txt";
    EXPECT_EQ(quil_util_delete_old_files(pattern.c_str(), 10), 0);
    EXPECT_FALSE(fs::exists(folder + "app_old.txt"));
    EXPECT_TRUE(fs::exists(folder + "app_limit.txt"));
    EXPECT_TRUE(fs::exists(folder + "app_new.txt"));
    EXPECT_TRUE(fs::exists(folder + "other_old.txt"));
    EXPECT_TRUE(fs::exists(folder + "app_old.log"));
    EXPECT_TRUE(fs::exists(folder + "app_dir.txt"));

    quil_rtos_test_clock_advance(1000);  // now the limit's file is a second too old
    EXPECT_EQ(quil_util_delete_old_files(pattern.c_str(), 10), 0);
    EXPECT_FALSE(fs::exists(folder + "app_limit.txt"));

    EXPECT_EQ(quil_util_delete_old_files((folder + "none*.txt").c_str(), 10), -501);
    EXPECT_EQ(quil_util_delete_old_files("app*.txt", 10), -501);
    EXPECT_EQ(quil_util_delete_old_files(nullptr, 10), -502);
}

// The age is measured on the wall clock as it stands: a file written in the clock's future is
// young, one stamped before 1970 old; a clock set before 1970 finds nothing old, and one set
// far ahead finds everything old.
TEST_F(LogFilesTest, DeleteOldFilesWithClocksAndStampsOutsideTheUsualYears) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    const auto makeFile = [&](const std::string& name, int64_t writtenSeconds) {
        std::ofstream(folder + name) << "x";
        const timespec times[2] = {{writtenSeconds, 0}, {writtenSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder + name).c_str(), times, 0), 0);
    };
    const auto setWallClock = [](int64_t seconds) {
        quil_rtos_test_clock_config clock = quil_rtos_test_clock_defaults();
        clock.wall_start_ms = seconds * 1000;
        quil_rtos_test_clock_install(&clock);
    };
    const std::string pattern = folder + "app*.txt";
    constexpr int64_t kDay = 86400;

    makeFile("app_future.txt", kTestEpoch + 365 * kDay);
    makeFile("app_1969.txt", -kDay);
    EXPECT_EQ(quil_util_delete_old_files(pattern.c_str(), 10), 0);
    EXPECT_TRUE(fs::exists(folder + "app_future.txt"));
    EXPECT_FALSE(fs::exists(folder + "app_1969.txt"));

    makeFile("app_1969.txt", -kDay);
    setWallClock(-kDay + 10 * kDay);  // exactly ten days after the stamp: not older
    EXPECT_EQ(quil_util_delete_old_files(pattern.c_str(), 10), 0);
    EXPECT_TRUE(fs::exists(folder + "app_1969.txt"));
    EXPECT_TRUE(fs::exists(folder + "app_future.txt"));

    // The longest retention reaches back before 1970 without wrapping round.
    setWallClock(kTestEpoch);
    EXPECT_EQ(quil_util_delete_old_files(pattern.c_str(), UINT32_MAX), 0);
    EXPECT_TRUE(fs::exists(folder + "app_1969.txt"));

    setWallClock(int64_t{1} << 40);  // some 34,000 years on
    EXPECT_EQ(quil_util_delete_old_files(pattern.c_str(), 10), 0);
    EXPECT_FALSE(fs::exists(folder + "app_1969.txt"));
    EXPECT_FALSE(fs::exists(folder + "app_future.txt"));
}

// What is not a regular file is judged by its own last write, never by what it points to, and
// removing it never reaches outside the folder: an old link goes (its target stays), a fresh
// link to an old file stays, an old named pipe goes without being opened (nothing waits on it).
TEST_F(LogFilesTest, DeleteOldFilesNeverReachesThroughALink) {
    const std::string folder = path("logs/");
    const std::string outside = path("outside/");
    fs::create_directory(folder);
    fs::create_directory(outside);
    constexpr int64_t kOld = 30 * 86400;
    constexpr int64_t kFresh = 2 * 86400;
    // The entry's own times, a link's included.
    const auto age = [](const std::string& entry, int64_t seconds) {
        const timespec times[2] = {{kTestEpoch - seconds, 0}, {kTestEpoch - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    const std::string target = outside + "target.txt";
    std::ofstream(target) << "kept";
    ASSERT_NO_FATAL_FAILURE(age(target, kOld));
    fs::create_directory(outside + "folder");
    std::ofstream(outside + "folder/inside.txt") << "kept";
    ASSERT_NO_FATAL_FAILURE(age(outside + "folder/inside.txt", kOld));

    struct Entry {
        const char* name;
        const char* linkTo;  // null: a named pipe
        int64_t age;
        bool stays;
    };
    const std::string folderTarget = outside + "folder";
    const Entry entries[] = {
        {"app_old_link.txt", target.c_str(), kOld, false},
        {"app_fresh_link.txt", target.c_str(), kFresh, true},
        {"app_folder_link.txt", folderTarget.c_str(), kOld, false},
        {"app_dangling.txt", "nowhere", kOld, false},
        {"app_old_pipe.txt", nullptr, kOld, false},
        {"app_fresh_pipe.txt", nullptr, kFresh, true},
    };
    for (const Entry& e : entries) {
        const std::string name = folder + e.name;
        ASSERT_EQ(e.linkTo ? ::symlink(e.linkTo, name.c_str()) : ::mkfifo(name.c_str(), 0600), 0);
        ASSERT_NO_FATAL_FAILURE(age(name, e.age));
    }

    const std::string pattern = folder + "app*.txt";
    int32_t result = 1;
    vorna::testing::returnsWithin(std::chrono::seconds(10), "quil_util_delete_old_files", [&] {
        result = quil_util_delete_old_files(pattern.c_str(), 10);
    });
    EXPECT_EQ(result, 0);
    for (const Entry& e : entries) {
        struct stat st {};
        EXPECT_EQ(::lstat((folder + e.name).c_str(), &st) == 0, e.stays) << e.name;
    }
    EXPECT_EQ(textOf(target), "kept");
    EXPECT_EQ(textOf(outside + "folder/inside.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(outside + "folder"));
}

TEST_F(LogFilesTest, FileExistsWithWildcards) {
    std::ofstream(path("app_1.txt")) << "x";
    EXPECT_TRUE(quil_util_file_exists(path("app_1.txt").c_str()));
    EXPECT_TRUE(quil_util_file_exists(path("app*.txt").c_str()));
    EXPECT_TRUE(quil_util_file_exists(path("app_?.txt").c_str()));
    EXPECT_FALSE(quil_util_file_exists(path("app_2.txt").c_str()));
    EXPECT_FALSE(quil_util_file_exists(path("b*").c_str()));
    EXPECT_FALSE(quil_util_file_exists(nullptr));
    EXPECT_FALSE(quil_util_file_exists(""));
}

// A pattern without a folder is looked for in the working folder, one right under the root
// in the root.
TEST_F(LogFilesTest, FileExistsLooksInTheWorkingFolderAndTheRoot) {
    std::ofstream(path("app_1.txt")) << "x";
    const fs::path before = fs::current_path();
    fs::current_path(path(""));
    const bool found = quil_util_file_exists("app_?.txt");
    const bool other = quil_util_file_exists("b*.txt");
    fs::current_path(before);
    EXPECT_TRUE(found);
    EXPECT_FALSE(other);
    EXPECT_TRUE(quil_util_file_exists("/tm?"));
    EXPECT_FALSE(quil_util_file_exists("/no-such-vorna-folder-*"));
}

// Only '*' and '?' are wildcards: a '[' or '\\' beside them (the log prefix comes from the
// command line) is a character of the name, so its own file is still found.
TEST_F(LogFilesTest, FileExistsTakesBracketsAndBackslashesLiterally) {
    for (const std::string name : {"a[1]_x.txt", "a\\b_x.txt"}) {
        SCOPED_TRACE(name);
        std::ofstream(path(name)) << "x";
        const std::string pattern = name.substr(0, name.size() - 5) + "?.txt";
        EXPECT_TRUE(quil_util_file_exists(path(pattern).c_str()));
        EXPECT_TRUE(quil_util_file_exists(path(name.substr(0, 3) + "*").c_str()));
    }
    std::ofstream(path("a2_y.txt")) << "x";
    EXPECT_FALSE(quil_util_file_exists(path("a[2]_?.txt").c_str()));  // no set of characters
}

// A process that gets its predecessor's id again within the same second (restarted in a
// container after being killed) finds the earlier log file taken and goes on to the next
// counter, whatever characters its name holds: the dead one's log is never emptied.
TEST_F(LogFilesTest, CreateLogFileNeverEmptiesAnEarlierFileOfTheSameName) {
    const std::string folder = path("logs/");
    fs::create_directory(folder);
    system_.pid = 0x1a2b;
    for (const std::string name : {"app", "a*[1]", "a?\\b"}) {
        SCOPED_TRACE(name);
        char first[255];
        int fd = -1;
        ASSERT_EQ(quil_util_create_log_file(first, sizeof first, folder.c_str(), name.c_str(), &fd),
                  0);
        ASSERT_EQ(::write(fd, "kept", 4), 4);
        ::close(fd);
        char second[255];
        ASSERT_EQ(
            quil_util_create_log_file(second, sizeof second, folder.c_str(), name.c_str(), &fd), 0);
        ::close(fd);
        EXPECT_EQ(second, folder + name + "_2026_01_01T00_00_00Z_00011a2b.txt");
        EXPECT_EQ(textOf(first), "kept");
    }
}

TEST_F(LogFilesTest, PathSeparators) {
    char buf[5] = "/ab";
    EXPECT_EQ(quil_util_path_add_separator(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/ab/");
    EXPECT_EQ(quil_util_path_add_separator(buf, sizeof buf), 0);
    char full[4] = "/ab";
    EXPECT_EQ(quil_util_path_add_separator(full, sizeof full), -500);
    EXPECT_STREQ(full, "/ab");
    const char unterminated[4] = {'/', 'a', 'b', '/'};  // ends in a separator, but no terminator
    char copy[4];
    std::memcpy(copy, unterminated, sizeof copy);
    EXPECT_EQ(quil_util_path_add_separator(copy, sizeof copy), -500);
    EXPECT_EQ(quil_util_path_add_separator(nullptr, 8), -500);
    EXPECT_EQ(quil_util_path_with_separator("/x"), "/x/");
    EXPECT_EQ(quil_util_path_with_separator("/x/"), "/x/");
}

TEST_F(LogFilesTest, SpecialFolders) {
    char buf[512];
    EXPECT_TRUE(
        quil_util_get_special_folder(nullptr, buf, sizeof buf, QUIL_FOLDER_LOCAL_APPDATA, false));
    EXPECT_EQ(buf, path("local/"));
    EXPECT_TRUE(
        quil_util_get_special_folder(nullptr, buf, sizeof buf, QUIL_FOLDER_COMMON_APPDATA, false));
    EXPECT_EQ(buf, path("common/"));
    EXPECT_FALSE(quil_util_get_special_folder(nullptr, buf, 4, QUIL_FOLDER_APPDATA, false));
    EXPECT_FALSE(quil_util_get_special_folder(nullptr, buf, sizeof buf, 0x7777, false));
}

TEST_F(LogFilesTest, RegistryDwordAndKeyExists) {
    EXPECT_EQ(quil_util_read_registry_dword("ForceTunnel", 9), 9u);
    registry_.setValue(kLegacyKey, RegistryValue::dword("ForceTunnel", 1));
    EXPECT_EQ(quil_util_read_registry_dword("ForceTunnel", 0), 1u);
    registry_.setValue(kProductKey, RegistryValue::dword("ForceTunnel", 0x01020304));
    EXPECT_EQ(quil_util_read_registry_dword("forcetunnel", 0), 0x01020304u);
    registry_.setValue(kProductKey, RegistryValue::text("ForceTunnel", "1"));
    EXPECT_EQ(quil_util_read_registry_dword("ForceTunnel", 7), 7u);  // wrong type
    registry_.deleteValue(kProductKey, "ForceTunnel");
    EXPECT_EQ(quil_util_read_registry_dword("ForceTunnel", 7), 7u);  // key present: no fallback

    EXPECT_EQ(quil_util_registry_key_exists(kProductKey), 1);
    EXPECT_EQ(quil_util_registry_key_exists("SOFTWARE\\Policies\\Quillmar\\Client\\Vorna"), 0);
    EXPECT_EQ(quil_util_registry_key_exists(nullptr), 0);
    EXPECT_EQ(quil_util_read_registry_dword(nullptr, 6), 6u);
}

// Only a REG_DWORD of exactly four bytes is a number: four bytes of another type, or a
// number of another size, give the default.
TEST_F(LogFilesTest, RegistryDwordOfAnotherShapeGivesTheDefault) {
    const RegistryValue values[] = {
        RegistryValue::text("ForceTunnel", "abc"),  // four bytes with its terminator
        RegistryValue::binary("ForceTunnel", {1, 0, 0, 0}),
        {"ForceTunnel", RegistryType::Dword, {1, 0, 0, 0, 0}},
        {"ForceTunnel", RegistryType::Dword, {1, 0, 0}},
    };
    for (const RegistryValue& value : values) {
        registry_.setValue(kProductKey, value);
        EXPECT_EQ(quil_util_read_registry_dword("ForceTunnel", 7), 7u) << value.data.size();
    }
}

// An administrator's text is read up to its terminator and refused only when longer than
// the length asked for.
TEST_F(LogFilesTest, AdminRegistryStringsUpToTheLengthAskedFor) {
    registry_.setValue(kProductKey, RegistryValue::text("Folder", "abcde"));
    EXPECT_EQ(vorna::runtime::readAdminRegistryString("Folder", 5), "abcde");
    EXPECT_EQ(vorna::runtime::readAdminRegistryString("Folder", 4), std::nullopt);
    EXPECT_EQ(vorna::runtime::readAdminRegistryString("Missing", 5), std::nullopt);
    registry_.setValue(kProductKey, RegistryValue::dword("Folder", 0x65646362));
    EXPECT_EQ(vorna::runtime::readAdminRegistryString("Folder", 5), std::nullopt);
}

// Two processes logging into one folder: the one that opens its log cleans up old files while
// the other still writes its own, last written long ago (a process with nothing to log for
// days). The other's log stays, as a file another process holds open cannot be deleted where
// the product comes from; the old log of a process that has ended goes.
constexpr const char* kChildLogFolder = "VORNA_LOG_FILES_CHILD_FOLDER";
constexpr const char* kLogAnnouncement = "log file: ";

TEST(LogFilesAcrossProcesses, ChildWritesItsLogWhenTold) {
    const char* folder = std::getenv(kChildLogFolder);
    if (folder == nullptr) GTEST_SKIP() << "run by CleanUpLeavesTheLogOfARunningProcess";
    char name[512];
    int fd = -1;
    ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder, "app", &fd), 0);
    std::cout << kLogAnnouncement << name << std::endl;
    std::string go;
    std::getline(std::cin, go);
    const std::string line = "still written\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
}

TEST(LogFilesAcrossProcesses, CleanUpLeavesTheLogOfARunningProcess) {
    vorna::testing::TempFolder folder("vorna-logfiles");
    const std::string logs = folder.path().string() + "/";
    auto children =
        vorna::testing::startThisTest("LogFilesAcrossProcesses.ChildWritesItsLogWhenTold",
                                      {{std::string(kChildLogFolder) + "=" + logs}});
    vorna::testing::ChildProcess& child = *children.front();
    ASSERT_TRUE(child.started());
    const std::optional<std::string> announced =
        child.waitForLine(kLogAnnouncement, std::chrono::minutes(1));
    ASSERT_TRUE(announced) << child.output();
    const std::string running = announced->substr(std::strlen(kLogAnnouncement));
    const std::string ended = logs + "app_ended.txt";
    std::ofstream(ended) << "x";
    const timespec month[2] = {{std::time(nullptr) - 30 * 86400, 0},
                               {std::time(nullptr) - 30 * 86400, 0}};
    for (const std::string& log : {running, ended})
        ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), month, 0), 0) << log;

    EXPECT_EQ(quil_util_delete_old_files((logs + "app*.txt").c_str(), 10), 0);
    EXPECT_TRUE(fs::exists(running));
    EXPECT_FALSE(fs::exists(ended));

    EXPECT_TRUE(child.writeInput("go\n"));
    EXPECT_EQ(vorna::testing::childrenFailures(children, std::chrono::minutes(1)), "");
    std::ifstream in(running);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "still written\n");
}

// Two processes with one process id (each in a process-id namespace of its own, as two
// sandboxed clients of one account) start many logs in one folder at once: a name the other
// takes between the look and the creation is no failure, the next one is tried.
constexpr const char* kChildLogsToStart = "VORNA_LOG_FILES_CHILD_LOGS";
constexpr int kLogsPerProcess = 300;

TEST(LogFilesAcrossProcesses, ChildStartsLogsWhenTold) {
    const char* folder = std::getenv(kChildLogsToStart);
    if (folder == nullptr) GTEST_SKIP() << "run by ProcessesOfOneIdStartTheirLogsTogether";
    FakeSystemInfo system;
    system.pid = 0x1a2b;
    ScopedProvider<ISystemInfo> installed{system};
    std::string go;
    std::getline(std::cin, go);
    for (int i = 0; i < kLogsPerProcess; ++i) {
        char name[512];
        int fd = -1;
        ASSERT_EQ(quil_util_create_log_file(name, sizeof name, folder, "app", &fd), 0) << i;
        ::close(fd);
    }
}

TEST(LogFilesAcrossProcesses, ProcessesOfOneIdStartTheirLogsTogether) {
    vorna::testing::TempFolder folder("vorna-logfiles");
    const std::string logs = folder.path().string() + "/";
    const std::vector<std::string> environment{std::string(kChildLogsToStart) + "=" + logs};
    auto children = vorna::testing::startThisTest("LogFilesAcrossProcesses.ChildStartsLogsWhenTold",
                                                  {environment, environment});
    for (auto& child : children) {
        ASSERT_TRUE(child->started());
        EXPECT_TRUE(child->writeInput("go\n"));
    }
    EXPECT_EQ(vorna::testing::childrenFailures(children, std::chrono::minutes(2)), "");
    size_t started = 0;
    for (const auto& entry : fs::directory_iterator(logs)) started += entry.is_regular_file();
    EXPECT_EQ(started, 2u * kLogsPerProcess);
}

}  // namespace
