#include "broker/runtime/regular_file_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <new>
#include <string>

#include "broker/runtime/named_pipe_reads_testing.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/deadline.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/temp_folder.h"

namespace vorna::broker {
namespace {

using namespace std::chrono_literals;
using vorna::testing::TempFolder;

TEST(RegularFileText, TheWholeFileComesAfterWhatTheTextHeld) {
    TempFolder folder("regular_file_text");
    const std::string content(10000, 'x');
    folder.write("file", content);
    std::string text = "before:";
    EXPECT_EQ(read_regular_file_text(folder.file("file").string(), text), FileTextResult::Read);
    EXPECT_EQ(text, "before:" + content);
}

TEST(RegularFileText, AMissingNameAFolderAndANamedPipeAreNotOpened) {
    TempFolder folder("regular_file_text");
    ASSERT_EQ(::mkdir(folder.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(folder.file("pipe").c_str(), 0600), 0);
    for (const char* name : {"missing", "folder", "pipe"}) {
        std::string text;
        FileTextResult result = FileTextResult::Read;
        vorna::testing::returnsWithin(
            10s, name, [&] { result = read_regular_file_text(folder.file(name).string(), text); });
        EXPECT_EQ(result, FileTextResult::NotOpened) << name;
        EXPECT_EQ(text, "") << name;
    }
}

// A program started while the file is read does not get it.
TEST(RegularFileText, AProgramStartedMidReadDoesNotInheritTheFile) {
    TempFolder folder("regular_file_text");
    const int seen =
        vorna::testing::inheritableWhileReadingPipe(folder.file("pipe").string(), "", [&] {
            std::string text;
            read_regular_file_text(folder.file("pipe").string(), text);
        });
    EXPECT_EQ(seen, 0);
}

// Without memory for the text the read throws, and gives its descriptor back.
TEST(RegularFileText, AReadWithoutMemoryClosesTheFile) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    TempFolder folder("regular_file_text");
    folder.write("file", std::string(10000, 'x'));
    const std::string path = folder.file("file").string();
    const int before = vorna::testing::openDescriptorsOfThisProcess();
    std::string text;
    bool threw = false;
    vorna::testing::failAllocationNumber(1);
    try {
        read_regular_file_text(path, text);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    EXPECT_TRUE(vorna::testing::stopFailingAllocations());
    EXPECT_TRUE(threw);
    EXPECT_EQ(vorna::testing::openDescriptorsOfThisProcess(), before);
}

}  // namespace
}  // namespace vorna::broker
