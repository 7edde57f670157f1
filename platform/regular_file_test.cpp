#include "platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "testing/support/allocation_failure_control.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/deadline.h"
#include "testing/support/eventually.h"
#include "testing/support/interrupting_signal.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/temp_folder.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

// A descriptor of the regular file at `path`, open until the end of the full expression.
struct OpenedFile {
    explicit OpenedFile(const std::string& path) {
        struct stat info {};
        fd = openRegularFileForReading(path.c_str(), info);
    }
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    int fd = -1;
};

OpenedFile openedFile(const std::string& path) {
    return OpenedFile(path);
}

// A file larger than one read is read whole, after what the text already held.
TEST(RegularFile, ARegularFileIsReadToItsEnd) {
    vorna::testing::TempFolder folder("regular_file");
    std::string content(10000, 'x');
    content[4095] = 'a';
    content[9999] = 'z';
    folder.write("settings", content);
    struct stat info {};
    const int fd = openRegularFileForReading(folder.file("settings").c_str(), info);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a program started meanwhile gets it";
    EXPECT_EQ(info.st_size, 10000);
    std::string text = "before:";
    EXPECT_TRUE(readToEnd(fd, text));
    ::close(fd);
    EXPECT_EQ(text, "before:" + content);
}

// A folder, a named pipe nobody writes and a missing name are refused, and the pipe at once.
TEST(RegularFile, AnythingButARegularFileIsRefused) {
    vorna::testing::TempFolder folder("regular_file");
    ASSERT_EQ(::mkdir(folder.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(folder.file("pipe").c_str(), 0600), 0);
    for (const char* name : {"folder", "pipe", "missing"}) {
        struct stat info {};
        int fd = 0;
        vorna::testing::returnsWithin(
            10s, name, [&] { fd = openRegularFileForReading(folder.file(name).c_str(), info); });
        EXPECT_EQ(fd, -1) << name;
    }
}

// A descriptor that cannot be read keeps the text as it was and says so.
TEST(RegularFile, AFailedReadIsReported) {
    vorna::testing::TempFolder folder("regular_file");
    const int fd = ::open(folder.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text = "kept";
    EXPECT_FALSE(readToEnd(fd, text));
    ::close(fd);
    EXPECT_EQ(text, "kept");
}

// A signal caught while a read waits is neither the end nor a failure, for either read: both
// go on to the writer's end with every byte.
TEST(RegularFile, ASignalCaughtWhileAReadWaitsIsNotItsEnd) {
    const vorna::testing::InterruptingSignal interrupt;
    ASSERT_TRUE(interrupt.installed());
    for (const bool bounded : {false, true}) {
        SCOPED_TRACE(bounded ? "up to a bound" : "to the end");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        std::string text;
        bool read = false;
        std::atomic<pid_t> readerThread{0};
        std::thread reader([&] {
            readerThread = static_cast<pid_t>(::syscall(SYS_gettid));
            read = bounded ? readUpTo(ends[0], text, 100) : readToEnd(ends[0], text);
        });
        EXPECT_TRUE(vorna::testing::eventually([&] {
            return readerThread != 0 && vorna::testing::threadWaitsIn(readerThread, SYS_read);
        }));
        vorna::testing::InterruptingSignal::clearCaught();
        EXPECT_TRUE(vorna::testing::InterruptingSignal::sendTo(readerThread));
        EXPECT_TRUE(vorna::testing::eventually(
            [] { return vorna::testing::InterruptingSignal::caught(); }));
        EXPECT_EQ(::write(ends[1], "bytes", 5), 5);
        ::close(ends[1]);
        reader.join();
        ::close(ends[0]);
        EXPECT_TRUE(read);
        EXPECT_EQ(text, "bytes");
    }
}

// A read up to a limit stops there, and short of it at the file's end.
TEST(RegularFile, AReadUpToALimitStopsThere) {
    vorna::testing::TempFolder folder("regular_file");
    std::string content(10000, 'x');
    content[6999] = 'z';
    folder.write("settings", content);
    EXPECT_EQ(readRegularFile(folder.file("settings").c_str(), 7000), content.substr(0, 7000));
    EXPECT_EQ(readRegularFile(folder.file("settings").c_str(), 20000), content);
    EXPECT_EQ(readRegularFile(folder.file("settings").c_str()), content);
    EXPECT_EQ(readRegularFile(folder.file("settings").c_str(), 0), "");
    folder.write("empty", std::string());
    EXPECT_EQ(readRegularFile(folder.file("empty").c_str()), "");
}

// A bound takes exactly that much: none, one byte, one short of the file, all of it, more than
// it, and one past a first read.
TEST(RegularFile, ABoundTakesExactlyThatMuch) {
    vorna::testing::TempFolder folder("regular_file");
    std::string content(10000, 'x');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = folder.write("settings", content).string();
    for (const size_t most :
         {size_t{0}, size_t{1}, size_t{4097}, size_t{9999}, size_t{10000}, size_t{10001}}) {
        SCOPED_TRACE(most);
        EXPECT_EQ(readRegularFile(path.c_str(), most), content.substr(0, most));
        std::string text;
        EXPECT_TRUE(readUpTo(openedFile(path).fd, text, most));
        EXPECT_EQ(text, content.substr(0, most));
    }
}

// A regular file whose read fails (the memory of this process, from its unmapped first page)
// says so, and keeps what the text held; the text of it is what came before the failure.
TEST(RegularFile, AFailedReadOfARegularFileIsReported) {
    std::string text = "kept";
    EXPECT_EQ(readRegularFileInto("/proc/self/mem", text), RegularFileRead::ReadFailed);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(readRegularFile("/proc/self/mem"), "");
    EXPECT_FALSE(readUpTo(openedFile("/proc/self/mem").fd, text, 10));
    EXPECT_EQ(text, "kept");
}

// What is no regular file gives no text, an empty one included.
TEST(RegularFile, AnythingButARegularFileGivesNoText) {
    vorna::testing::TempFolder folder("regular_file");
    ASSERT_EQ(::mkdir(folder.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(folder.file("pipe").c_str(), 0600), 0);
    for (const char* name : {"folder", "pipe", "missing"}) {
        std::optional<std::string> text = "";
        vorna::testing::returnsWithin(10s, name,
                                      [&] { text = readRegularFile(folder.file(name).c_str()); });
        EXPECT_EQ(text, std::nullopt) << name;
    }
}

// The text goes after what it held; what cannot be opened leaves it as it was.
TEST(RegularFile, AReadIntoATextAppendsOrSaysWhyNot) {
    vorna::testing::TempFolder folder("regular_file");
    folder.write("settings", std::string("after"));
    std::string text = "before:";
    EXPECT_EQ(readRegularFileInto(folder.file("settings").c_str(), text), RegularFileRead::Read);
    EXPECT_EQ(text, "before:after");
    EXPECT_EQ(readRegularFileInto(folder.file("missing").c_str(), text),
              RegularFileRead::NotOpened);
    EXPECT_EQ(text, "before:after");
}

// Without memory for the text the read throws, and gives its descriptor back.
TEST(RegularFile, AReadWithoutMemoryClosesTheFile) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    vorna::testing::TempFolder folder("regular_file");
    folder.write("settings", std::string(10000, 'x'));
    const std::string path = folder.file("settings").string();
    const int before = vorna::testing::openDescriptorsOfThisProcess();
    std::string text;
    bool threw = false;
    vorna::testing::failAllocationNumber(1);
    try {
        readRegularFileInto(path.c_str(), text);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    EXPECT_TRUE(vorna::testing::stopFailingAllocations());
    EXPECT_TRUE(threw);
    EXPECT_EQ(vorna::testing::openDescriptorsOfThisProcess(), before);
}

}  // namespace
}  // namespace vorna::platform
