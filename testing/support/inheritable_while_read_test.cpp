#include "testing/support/inheritable_while_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/support/temp_folder.h"

namespace vorna::testing {
namespace {

std::filesystem::path pipeIn(const TempFolder& folder) {
    return std::filesystem::canonical(folder.path()) / "pipe";
}

TEST(InheritableWhileRead, SeesAStreamsDescriptorWhileItReads) {
    const TempFolder folder("inheritable_while_read_stream");
    InheritableWhileRead probe(pipeIn(folder), "text\n");
    std::ifstream in(probe.path());
    std::ostringstream read;
    read << in.rdbuf();
    in.close();
    EXPECT_EQ(read.str(), "text\n");
    EXPECT_EQ(probe.inheritableOnceRead(), 1);
}

TEST(InheritableWhileRead, PassesOverACloseOnExecReader) {
    const TempFolder folder("inheritable_while_read_cloexec");
    InheritableWhileRead probe(pipeIn(folder), "text\n");
    const int fd = ::open(probe.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string read;
    char buffer[16];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        read.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(read, "text\n");
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

TEST(InheritableWhileRead, AReaderThatNeverCameHeldNothing) {
    const TempFolder folder("inheritable_while_read_none");
    InheritableWhileRead probe(pipeIn(folder), "text\n");
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

}  // namespace
}  // namespace vorna::testing
