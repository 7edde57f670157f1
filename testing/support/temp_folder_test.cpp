#include "testing/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/file_text.h"
#include "testing/support/scoped_env.h"

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;

using vorna::testing::fileText;

TEST(TempFolder, IsAFreshPrivateFolderUnderTmpdirRemovedWithItsContents) {
    TempFolder base("base");
    ScopedEnv tmpdir("TMPDIR", base.str().c_str());
    fs::path made;
    {
        TempFolder folder("kind");
        TempFolder other("kind");
        made = folder.path();
        EXPECT_EQ(made.parent_path(), base.path());
        EXPECT_EQ(made.filename().string().rfind("kind_", 0), 0u) << made;
        EXPECT_NE(other.path(), made);
        EXPECT_TRUE(fs::is_empty(made));
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        fs::create_directories(folder.file("a/b"));
        std::ofstream(folder.file("a/b/c.txt")) << "text";
    }
    EXPECT_FALSE(fs::exists(made));
}

TEST(TempFolder, WritesBytesToANamedFile) {
    TempFolder folder;
    const std::vector<uint8_t> bytes = {'a', 0, 'b', '\n'};
    const fs::path written = folder.write("bytes.bin", bytes);
    EXPECT_EQ(written, folder.file("bytes.bin"));
    EXPECT_EQ(fileText(written), std::string("a\0b\n", 4));
    folder.write("bytes.bin", std::string("shorter"));
    EXPECT_EQ(fileText(written), "shorter");
}

TEST(TempFolder, ThrowsWhenNoFolderCanBeMade) {
    ScopedEnv tmpdir("TMPDIR", "/proc");  // a folder in which nothing can be made
    EXPECT_THROW(TempFolder folder, std::runtime_error);
}

// A death test's child started afresh builds its own folders and ends without removing them.
// Where VORNA_TEMP_FOLDER_NOTE names a file, the child writes its folder's path there.
TEST(TempFolder, OneMadeInADyingChildStartedAfresh) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TempFolder folder("child");
            if (const char* note = std::getenv("VORNA_TEMP_FOLDER_NOTE")) {
                std::ofstream(note) << folder.str();
            }
            std::abort();
        },
        "");
}

TEST(TempFolder, OnesThatDyingChildrenLeaveGoWhenTheProgramEnds) {
    TempFolder base("base");
    const fs::path note = base.file("note");
    auto children =
        startThisTest("TempFolder.OneMadeInADyingChildStartedAfresh",
                      {{"TMPDIR=" + base.str(), "VORNA_TEMP_FOLDER_NOTE=" + note.string(),
                        std::string(TempRoot::kVariable) + "="}});
    ASSERT_EQ(childrenFailures(children, std::chrono::minutes(2)), "");
    const fs::path made = fileText(note);
    ASSERT_FALSE(made.empty());
    EXPECT_FALSE(fs::exists(made)) << made;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(base.path())) {
        if (entry.path() != note) left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST(ScopedEnv, SetsOrRemovesAVariableAndRestoresIt) {
    ScopedEnv outer("VORNA_SCOPED_ENV_TEST", "outer");
    {
        ScopedEnv inner("VORNA_SCOPED_ENV_TEST", "inner");
        EXPECT_STREQ(std::getenv("VORNA_SCOPED_ENV_TEST"), "inner");
        {
            ScopedEnv removed("VORNA_SCOPED_ENV_TEST", nullptr);
            EXPECT_EQ(std::getenv("VORNA_SCOPED_ENV_TEST"), nullptr);
        }
        EXPECT_STREQ(std::getenv("VORNA_SCOPED_ENV_TEST"), "inner");
    }
    EXPECT_STREQ(std::getenv("VORNA_SCOPED_ENV_TEST"), "outer");
}

}  // namespace
}  // namespace vorna::testing
