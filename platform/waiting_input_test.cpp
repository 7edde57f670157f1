#include "platform/waiting_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <istream>
#include <string>
#include <thread>

#include "testing/support/blocked_threads.h"
#include "testing/support/eventually.h"
#include "testing/support/interrupting_signal.h"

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

// A signal caught without SA_RESTART while the reader waits, in its poll of a non-blocking
// descriptor or in its read of one made blocking again, is not the end of the input.
TEST(WaitingInputBuffer, ASignalCaughtWhileItWaitsIsNotTheEnd) {
    const vorna::testing::InterruptingSignal interrupt;
    ASSERT_TRUE(interrupt.installed());
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking again" : "non-blocking");
        NonBlockingPipe pipe;
        if (blocking) {
            ::fcntl(pipe.ends[0], F_SETFL, ::fcntl(pipe.ends[0], F_GETFL) & ~O_NONBLOCK);
        }
        WaitingInputBuffer buffer(pipe.ends[0]);
        std::istream in(&buffer);
        std::string line;
        bool read = false;
        std::atomic<pid_t> readerThread{0};
        std::thread reader([&] {
            readerThread = static_cast<pid_t>(::syscall(SYS_gettid));
            read = static_cast<bool>(std::getline(in, line));
        });
        const long call = blocking ? SYS_read : SYS_poll;
        EXPECT_TRUE(vorna::testing::eventually([&] {
            return readerThread != 0 && vorna::testing::threadWaitsIn(readerThread, call);
        }));
        vorna::testing::InterruptingSignal::clearCaught();
        EXPECT_TRUE(vorna::testing::InterruptingSignal::sendTo(readerThread));
        EXPECT_TRUE(vorna::testing::eventually(
            [] { return vorna::testing::InterruptingSignal::caught(); }));
        pipe.write("line\n");
        reader.join();
        EXPECT_TRUE(read);
        EXPECT_EQ(line, "line");
    }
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
