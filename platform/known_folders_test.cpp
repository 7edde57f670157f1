#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/known_folders_fake.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"
#include "testing/support/user_record.h"

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;

using vorna::testing::ScopedEnv;

TEST(LinuxKnownFolders, FollowXdgAndCreateOnRequest) {
    vorna::testing::TempFolder folder("vorna-folders");
    const fs::path& base = folder.path();
    const std::string data = (base / "data").string();
    ScopedEnv xdgData("XDG_DATA_HOME", data.c_str());
    ScopedEnv xdgConfig("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", base.c_str());
    ScopedEnv tmp("TMPDIR", base.c_str());

    auto& folders = Provider<IKnownFolders>::system();
    EXPECT_EQ(folders.path(KnownFolder::LocalAppData, false), data + "/");
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(folders.path(KnownFolder::LocalAppData, true), data + "/");
    EXPECT_TRUE(fs::is_directory(data));
    // A per-user folder that had to be made is the user's alone, as XDG has it.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(folders.path(KnownFolder::RoamingAppData, true), base.string() + "/.config/");
    EXPECT_EQ(fs::status(base / ".config").permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(folders.path(KnownFolder::RoamingAppData, false), base.string() + "/.config/");
    EXPECT_EQ(folders.path(KnownFolder::Temp, false), base.string() + "/");
    EXPECT_EQ(folders.path(KnownFolder::CommonAppData, false), "/var/lib/");

    const auto exe = folders.path(KnownFolder::Executable, false);
    ASSERT_TRUE(exe);
    EXPECT_TRUE(fs::exists(fs::path(*exe) / "platform_test"));
}

// A folder made on request is made with every missing one above it; the temporary folder is
// the system's, never made, and named with one separator at its end.
TEST(LinuxKnownFolders, MissingFoldersAboveAreMadeAndTheTemporaryOneIsLeftAlone) {
    vorna::testing::TempFolder folder("vorna-folders-deep");
    const std::string data = (folder.path() / "a" / "b" / "data").string();
    const std::string temp = (folder.path() / "temp").string();
    ScopedEnv xdgData("XDG_DATA_HOME", data.c_str());
    ScopedEnv tmp("TMPDIR", (temp + "/").c_str());
    auto& folders = Provider<IKnownFolders>::system();
    EXPECT_EQ(folders.path(KnownFolder::LocalAppData, true), data + "/");
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(folders.path(KnownFolder::Temp, true), temp + "/");
    EXPECT_FALSE(fs::exists(temp));
}

TEST(LinuxKnownFolders, RelativeXdgValuesAreIgnored) {
    ScopedEnv xdgData("XDG_DATA_HOME", "relative/data");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(Provider<IKnownFolders>::system().path(KnownFolder::LocalAppData, false),
              "/home/someone/.local/share/");
}

// Without a usable HOME the user database names the home, for every thread that asks at once.
TEST(LinuxKnownFolders, HomeComesFromTheUserDatabaseWithoutAUsableHome) {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string expected = std::string(user->pw_dir) + "/.local/share/";
    ScopedEnv noData("XDG_DATA_HOME", nullptr);
    for (const char* home : {static_cast<const char*>(nullptr), "relative/home"}) {
        ScopedEnv unusable("HOME", home);
        std::vector<std::optional<std::string>> answers(4);
        {
            std::vector<std::jthread> askers;
            for (auto& answer : answers)
                askers.emplace_back([&answer] {
                    answer =
                        Provider<IKnownFolders>::system().path(KnownFolder::LocalAppData, false);
                });
        }
        for (const auto& answer : answers) EXPECT_EQ(answer, expected);
    }
}

// A user record longer than the lookup's first buffer (as a directory service's may be) names
// the home all the same.
TEST(LinuxKnownFolders, HomeFromTheUserDatabaseWhateverTheRecordsLength) {
    ScopedEnv noData("XDG_DATA_HOME", nullptr);
    ScopedEnv noHome("HOME", nullptr);
    vorna::testing::TempFolder folder;
    const std::optional<std::string> found = vorna::testing::withOwnUserRecord(
        folder.path(), "/home/recorded", std::string(40000, 'c'), [] {
            return Provider<IKnownFolders>::system()
                .path(KnownFolder::LocalAppData, false)
                .value_or("no folder");
        });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*found, "/home/recorded/.local/share/");
}

TEST(FakeKnownFolders, AnswersWhatTheTestSet) {
    FakeKnownFolders fake;
    ScopedProvider<IKnownFolders> installed(fake);
    EXPECT_FALSE(knownFolders().path(KnownFolder::LocalAppData, true));
    fake.set(KnownFolder::LocalAppData, "/x/local");
    EXPECT_EQ(knownFolders().path(KnownFolder::LocalAppData, true), "/x/local/");
    fake.set(KnownFolder::LocalAppData, "");
    EXPECT_FALSE(knownFolders().path(KnownFolder::LocalAppData, false));
}

// Each folder answers its own path, with one final '/' whether or not the test gave it.
TEST(FakeKnownFolders, EachFolderKeepsItsOwnPath) {
    FakeKnownFolders fake;
    fake.set(KnownFolder::LocalAppData, "/x/local");
    fake.set(KnownFolder::RoamingAppData, "/x/roaming/");
    fake.set(KnownFolder::Temp, "/");
    EXPECT_EQ(fake.path(KnownFolder::LocalAppData, false), "/x/local/");
    EXPECT_EQ(fake.path(KnownFolder::RoamingAppData, false), "/x/roaming/");
    EXPECT_EQ(fake.path(KnownFolder::Temp, false), "/");
    EXPECT_EQ(fake.path(KnownFolder::CommonAppData, false), std::nullopt);
    fake.set(KnownFolder::RoamingAppData, "");
    EXPECT_EQ(fake.path(KnownFolder::RoamingAppData, false), std::nullopt);
    EXPECT_EQ(fake.path(KnownFolder::LocalAppData, false), "/x/local/");
}

}  // namespace
}  // namespace vorna::platform
