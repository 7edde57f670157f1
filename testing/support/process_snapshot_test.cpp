#include "testing/support/process_snapshot.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <future>
#include <thread>

#include "testing/support/temp_folder.h"

namespace {

using ::testing::HasSubstr;
using vorna::testing::leftBehind;
using vorna::testing::ProcessSnapshot;

// What taking something up (and holding it while `check` runs) leaves in a snapshot, and what
// is left once it was given back.
struct Taken {
    const char* what;
    std::function<std::function<void()>()> take;  // returns how to give it back
    const char* described;                        // a part of the line that names it
};

void onSignal(int) {}

std::function<void()> runAThread() {
    auto ended = std::make_shared<std::promise<void>>();
    auto named = std::make_shared<std::promise<void>>();
    auto thread = std::make_shared<std::thread>([ended, named] {
        pthread_setname_np(pthread_self(), "snapshot-probe");
        named->set_value();
        ended->get_future().wait();
    });
    named->get_future().wait();
    return [ended, thread] {
        ended->set_value();
        thread->join();
    };
}

std::function<void()> openADescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return [fd] { ::close(fd); };
}

std::function<void()> makeATimer() {
    timer_t timer{};
    sigevent event{};
    event.sigev_notify = SIGEV_NONE;
    timer_create(CLOCK_MONOTONIC, &event, &timer);
    return [timer] { timer_delete(timer); };
}

std::function<void()> setSignalAction(int number, void (*handler)(int)) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = handler;
    sigaction(number, &action, &previous);
    return [number, previous] { sigaction(number, &previous, nullptr); };
}

TEST(ProcessSnapshot, NamesWhatWasTakenAndNothingOnceItIsGivenBack) {
    const Taken cases[] = {
        {"a thread", runAThread, "snapshot-probe"},
        {"a descriptor", openADescriptor, "/dev/null"},
        {"a timer", makeATimer, "timer "},
        {"a signal handler", [] { return setSignalAction(SIGUSR2, onSignal); },
         "signal handler 12"},
        {"an ignored signal", [] { return setSignalAction(SIGUSR2, SIG_IGN); },
         "signal ignored 12"},
    };
    for (const Taken& c : cases) {
        const ProcessSnapshot before = ProcessSnapshot::baseline();
        const std::function<void()> giveBack = c.take();
        EXPECT_THAT(leftBehind(before, ProcessSnapshot::take()), HasSubstr(c.described)) << c.what;
        giveBack();
        EXPECT_EQ(leftBehind(before, ProcessSnapshot::take()), "") << c.what;
    }
}

TEST(ProcessSnapshot, ADescriptorNumberTakenAgainForAnotherFileCounts) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ProcessSnapshot before = ProcessSnapshot::take();
    ::close(fd);
    const int again = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(again, fd);
    EXPECT_EQ(leftBehind(before, ProcessSnapshot::take()),
              "descriptor " + std::to_string(fd) + " /dev/zero\n");
    ::close(again);
}

TEST(ProcessSnapshot, KnowsTheFilesMappedIntoMemory) {
    vorna::testing::TempFolder folder("process_snapshot");
    const std::string path = folder.write("mapped.bin", std::string(4096, 'x')).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* pages = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(pages, MAP_FAILED);
    EXPECT_TRUE(ProcessSnapshot::take().maps("/mapped.bin"));
    EXPECT_TRUE(ProcessSnapshot::take().maps(path));
    munmap(pages, 4096);
    EXPECT_FALSE(ProcessSnapshot::take().maps("/mapped.bin"));
}

}  // namespace
