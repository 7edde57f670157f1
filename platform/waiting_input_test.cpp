#include "platform/waiting_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <istream>
#include <string>
#include <thread>

#include "testing/support/blocked_threads.h"
#include "testing/support/eventually.h"

namespace vorna::platform {
namespace {

struct NonBlockingPipe {
    NonBlockingPipe() {
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    }
    ~NonBlockingPipe() {
        for (const int end : ends) {
            if (end >= 0) ::close(end);
        }
    }
    void write(const std::string& text) const {
        ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeWriting() {
        ::close(ends[1]);
        ends[1] = -1;
    }
    int ends[2] = {-1, -1};
};

// The line comes after the reader has started to wait: it is waited for, not taken for the end.
TEST(WaitingInputBuffer, WaitsForALineOnANonBlockingDescriptor) {
    NonBlockingPipe pipe;
    WaitingInputBuffer buffer(pipe.ends[0]);
    std::istream in(&buffer);
    std::string line;
    bool read = false;
    std::thread reader([&] { read = static_cast<bool>(std::getline(in, line)); });
    EXPECT_TRUE(
        vorna::testing::eventually([] { return vorna::testing::aThreadWaitsIn(SYS_poll); }));
    pipe.write("{\"flags\":[]}\nrest");
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(line, "{\"flags\":[]}");
}

TEST(WaitingInputBuffer, TheWritersEndIsTheEndOfTheInput) {
    NonBlockingPipe pipe;
    pipe.write("no line feed");
    pipe.closeWriting();
    WaitingInputBuffer buffer(pipe.ends[0]);
    std::istream in(&buffer);
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "no line feed");
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_TRUE(in.eof());
}

TEST(WaitingInputBuffer, ADescriptorThatCannotBeReadEndsTheInput) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WaitingInputBuffer buffer(fd);
    std::istream in(&buffer);
    std::string line;
    EXPECT_FALSE(std::getline(in, line));
    ::close(fd);
}

}  // namespace
}  // namespace vorna::platform
