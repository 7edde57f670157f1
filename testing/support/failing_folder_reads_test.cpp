#include "testing/support/failing_folder_reads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "testing/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The entries of `folder` a walk finds before it ends, and the error it ended with.
size_t walk(const fs::path& folder, std::error_code& error) {
    size_t found = 0;
    fs::directory_iterator entry(folder, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) ++found;
    return found;
}

TEST(FailingFolderRead, TheFolderFailsAfterItsEntriesAndOthersReadWhole) {
    const vorna::testing::TempFolder folder("failing_folder");
    const vorna::testing::TempFolder other("failing_folder_other");
    for (const char* name : {"a", "b", "c"}) {
        folder.write(name, std::string("x"));
        other.write(name, std::string("x"));
    }
    std::error_code error;
    {
        const vorna::testing::FailingFolderRead failing(folder.path(), 2);
        EXPECT_EQ(walk(other.path(), error), 3u);
        EXPECT_FALSE(error);
        EXPECT_FALSE(failing.failed());
        EXPECT_EQ(walk(folder.path(), error), 2u);
        EXPECT_EQ(error, std::errc::io_error);
        EXPECT_TRUE(failing.failed());
    }
    EXPECT_EQ(walk(folder.path(), error), 3u);
    EXPECT_FALSE(error);
}

}  // namespace
