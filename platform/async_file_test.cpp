#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async_file.h"
#include "platform/async_file_fake.h"
#include "testing/support/allocation_failures.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/eventually.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/interrupting_signal.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

std::span<const char> bytes(std::string_view text) {
    return {text.data(), text.size()};
}

std::filesystem::path uniqueTempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "async_file_XXXXXX").string();
    int fd = mkstemp(pattern.data());
    close(fd);
    return pattern;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(AsyncFileTest, AppendsPiecesInOrderAtTheEndOfTheFile) {
    auto path = uniqueTempFile();
    { std::ofstream(path, std::ios::binary) << "old\r\n"; }
    {
        auto file = makeAsyncFile(open(path.c_str(), O_WRONLY));
        ASSERT_NE(file, nullptr);
        std::array pieces{bytes("one\r\n"), bytes("two\r\n")};
        EXPECT_NE(file->startAppend(pieces), AsyncWriteStatus::Failed);
        EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Completed);
        std::array more{bytes("three\r\n")};
        file->startAppend(more);
        EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Completed);
    }
    EXPECT_EQ(readFile(path), "old\r\none\r\ntwo\r\nthree\r\n");
    std::filesystem::remove(path);
}

// A full disk takes the lines that fit and refuses the rest. The line it cut short must not
// stay in the file, or the first line written once there is room again would be glued to it.
TEST(AsyncFileTest, WriteCutShortByAFullDiskLeavesOnlyWholePieces) {
    auto path = uniqueTempFile();
    auto file = makeAsyncFile(open(path.c_str(), O_WRONLY));
    ASSERT_NE(file, nullptr);
    {
        const vorna::testing::FileSizeLimit fullDisk(12);
        std::array pieces{bytes("one\r\n"), bytes("two\r\n"), bytes("three\r\n")};
        file->startAppend(pieces);
        EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Failed);
    }
    std::array more{bytes("four\r\n")};
    file->startAppend(more);
    EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Completed);
    file.reset();
    EXPECT_EQ(readFile(path), "one\r\ntwo\r\nfour\r\n");
    std::filesystem::remove(path);
}

// Only the piece the full disk cut into is taken back: none when the disk filled at a piece's
// end, and each write by its own pieces, not those of the write before.
TEST(AsyncFileTest, AFullDiskTakesBackOnlyThePieceItCut) {
    struct Case {
        const char* what;
        std::vector<std::string> earlier;  // pieces written whole before the disk fills
        size_t limit;
        const char* expected;
    } const cases[] = {
        {"full at a piece end", {}, 10, "one\r\ntwo\r\nfour\r\n"},
        {"full inside a piece", {}, 12, "one\r\ntwo\r\nfour\r\n"},
        {"after a write of other pieces", {"a\n", "b\n"}, 7, "a\nb\nfour\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = uniqueTempFile();
        auto file = makeAsyncFile(open(path.c_str(), O_WRONLY));
        ASSERT_NE(file, nullptr);
        if (!c.earlier.empty()) {
            std::vector<std::span<const char>> earlier;
            for (const std::string& piece : c.earlier) earlier.push_back(bytes(piece));
            file->startAppend(earlier);
            ASSERT_EQ(file->waitFor(5s), AsyncWriteStatus::Completed);
        }
        {
            const vorna::testing::FileSizeLimit fullDisk(c.limit);
            std::array pieces{bytes("one\r\n"), bytes("two\r\n"), bytes("three\r\n")};
            file->startAppend(pieces);
            EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Failed);
        }
        std::array more{bytes("four\r\n")};
        file->startAppend(more);
        EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Completed);
        file.reset();
        EXPECT_EQ(readFile(path), c.expected);
        std::filesystem::remove(path);
    }
}

// A write started just before the file is closed is written all the same: the close waits
// for it. Repeated, as the close may come before or after the writer has picked it up.
TEST(AsyncFileTest, AWriteStartedJustBeforeTheCloseIsWritten) {
    auto path = uniqueTempFile();
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        auto file = makeAsyncFile(open(path.c_str(), O_WRONLY));
        ASSERT_NE(file, nullptr);
        const std::string line = std::to_string(i) + "\r\n";
        std::array pieces{bytes(line)};
        ASSERT_EQ(file->startAppend(pieces), AsyncWriteStatus::Pending);
        file.reset();
        expected += line;
    }
    EXPECT_EQ(readFile(path), expected);
    std::filesystem::remove(path);
}

TEST(AsyncFileTest, StalledDescriptorKeepsOneWritePendingAndRefusesASecond) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto file = makeAsyncFile(fds[1]);
    ASSERT_NE(file, nullptr);
    // Nobody reads the pipe yet, so a write larger than its buffer cannot finish.
    std::string big(1 << 20, 'x');
    std::array pieces{bytes(big)};
    EXPECT_EQ(file->startAppend(pieces), AsyncWriteStatus::Pending);
    EXPECT_EQ(file->waitFor(20ms), AsyncWriteStatus::Pending);
    EXPECT_EQ(file->startAppend(pieces), AsyncWriteStatus::Failed);

    size_t drained = 0;
    std::array<char, 65536> chunk;
    while (drained < big.size()) {
        ssize_t n = read(fds[0], chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        drained += static_cast<size_t>(n);
    }
    EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Completed);
    file.reset();
    close(fds[0]);
}

// A signal caught without SA_RESTART while the writer waits for room is no failure: the write
// goes on and its bytes arrive whole, after what filled the pipe.
TEST(AsyncFileTest, ASignalCaughtWhileTheWriterWaitsIsNoFailure) {
    const vorna::testing::InterruptingSignal interrupt;
    ASSERT_TRUE(interrupt.installed());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The pipe full before the write starts: the writer waits with nothing written.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::array<char, 4096> filler;
    filler.fill('f');
    size_t filled = 0;
    for (ssize_t n; (n = write(fds[1], filler.data(), filler.size())) > 0;) {
        filled += static_cast<size_t>(n);
    }
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    auto file = makeAsyncFile(fds[1]);
    ASSERT_NE(file, nullptr);
    std::array pieces{bytes("line\r\n")};
    ASSERT_EQ(file->startAppend(pieces), AsyncWriteStatus::Pending);
    std::optional<pid_t> writer;
    EXPECT_TRUE(vorna::testing::eventually(
        [&] { return (writer = vorna::testing::threadWaitingIn(SYS_write)).has_value(); }));
    ASSERT_TRUE(writer);
    vorna::testing::InterruptingSignal::clearCaught();
    EXPECT_TRUE(vorna::testing::InterruptingSignal::sendTo(*writer));
    EXPECT_TRUE(
        vorna::testing::eventually([] { return vorna::testing::InterruptingSignal::caught(); }));
    std::string drained;
    std::array<char, 65536> chunk;
    while (drained.size() < filled + 6) {
        const ssize_t n = read(fds[0], chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        drained.append(chunk.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Completed);
    EXPECT_EQ(drained.substr(filled), "line\r\n");
    file.reset();
    close(fds[0]);
}

TEST(AsyncFileTest, WriteToAClosedPipeFails) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    auto file = makeAsyncFile(fds[1]);
    std::array pieces{bytes("line\r\n")};
    file->startAppend(pieces);
    EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Failed);
}

// A pipe whose reader goes away part-way through a write fails the write; what the reader got
// cannot be taken back, and nothing else is tried on the pipe.
TEST(AsyncFileTest, WriteToAPipeClosedPartWayFails) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    signal(SIGPIPE, SIG_IGN);
    auto file = makeAsyncFile(fds[1]);
    ASSERT_NE(file, nullptr);
    const std::string big(1 << 20, 'x');  // more than the pipe holds
    std::array pieces{bytes(big)};
    ASSERT_EQ(file->startAppend(pieces), AsyncWriteStatus::Pending);
    std::array<char, 4096> chunk;
    ASSERT_GT(read(fds[0], chunk.data(), chunk.size()), 0);  // the write has begun
    close(fds[0]);
    EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Failed);
}

TEST(AsyncFileTest, NegativeDescriptorGivesNoFile) {
    EXPECT_EQ(makeAsyncFile(-1), nullptr);
}

// The descriptor is the file's from the call on: when memory for the writer runs out, it is
// closed as when no writer thread can be started.
TEST(AsyncFileTest, EveryFailedAllocationClosesTheDescriptorItWasGiven) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    for (long nth = 1;; ++nth) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::unique_ptr<IAsyncFile> file;
        bool threw = false;
        vorna::testing::failAllocationNumber(nth);
        try {
            file = makeAsyncFile(fds[1]);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool reached = vorna::testing::stopFailingAllocations();
        close(fds[0]);
        if (!reached) {
            EXPECT_NE(file, nullptr);
            break;
        }
        EXPECT_TRUE(threw || file == nullptr) << "allocation " << nth;
        if (file == nullptr) {
            EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "allocation " << nth << " left it open";
            if (fcntl(fds[1], F_GETFD) != -1) close(fds[1]);
        }
        ASSERT_LT(nth, 100) << "the writer was never made";
    }
}

// Descriptor 0 is a descriptor like any other (a process started with stdin closed reuses it).
TEST(AsyncFileTest, DescriptorZeroIsAFile) {
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(dup2(fds[1], 0), 0);
    close(fds[1]);
    auto file = makeAsyncFile(0);
    EXPECT_NE(file, nullptr);
    if (file) {
        std::array pieces{bytes("line\r\n")};
        file->startAppend(pieces);
        EXPECT_EQ(file->waitFor(5s), AsyncWriteStatus::Completed);
        file.reset();  // closes descriptor 0
    }
    dup2(savedStdin, 0);  // stdin back, and the pipe's last writer gone
    close(savedStdin);
    char text[16] = {};
    EXPECT_EQ(read(fds[0], text, sizeof text), 6);
    EXPECT_EQ(std::string_view(text), "line\r\n");
    close(fds[0]);
}

TEST(FakeAsyncFileTest, CompletesAtOnceUnlessStalled) {
    FakeAsyncFile file;
    std::array first{bytes("a")};
    EXPECT_EQ(file.startAppend(first), AsyncWriteStatus::Completed);
    file.stall();
    std::array second{bytes("b"), bytes("c")};
    EXPECT_EQ(file.startAppend(second), AsyncWriteStatus::Pending);
    EXPECT_EQ(file.startAppend(first), AsyncWriteStatus::Failed);
    EXPECT_EQ(file.waitFor(1ms), AsyncWriteStatus::Pending);
    EXPECT_EQ(file.contents(), "a");
    file.release();
    EXPECT_EQ(file.status(), AsyncWriteStatus::Completed);
    EXPECT_EQ(file.contents(), "abc");
}

TEST(FakeAsyncFileTest, FailedWriteLosesItsData) {
    FakeAsyncFile file;
    file.failNext(1);
    std::array lost{bytes("lost")};
    EXPECT_EQ(file.startAppend(lost), AsyncWriteStatus::Failed);
    std::array kept{bytes("kept")};
    EXPECT_EQ(file.startAppend(kept), AsyncWriteStatus::Completed);
    EXPECT_EQ(file.contents(), "kept");
    EXPECT_EQ(file.writesStarted(), 2);
}

}  // namespace
}  // namespace vorna::platform
