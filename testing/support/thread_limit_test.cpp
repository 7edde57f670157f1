#include "testing/support/thread_limit.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <system_error>
#include <thread>

namespace {

// Makes threads one after the other, each running until the end (a thread that ends gives its
// place back); how many could be made.
int threadsMadeOfThree() {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::thread made[3];
    int count = 0;
    for (std::thread& thread : made) {
        try {
            thread = std::thread([released] { released.wait(); });
            ++count;
        } catch (const std::system_error&) {
            break;
        }
    }
    release.set_value();
    for (std::thread& thread : made) {
        if (thread.joinable()) thread.join();
    }
    return count;
}

void makeThreadsWithAllowance(long allowed) {
    if (!vorna::testing::allowOnlyMoreThreads(allowed)) _exit(2);
    std::fprintf(stderr, "made %d\n", threadsMadeOfThree());
    _exit(0);
}

// A thread that ended just before the limit is set gives no place back once the system has
// reaped it: it held none under the process's new user.
void makeThreadsOnceReaped() {
    vorna::testing::makeAndReapOneThread();
    const long settled = vorna::testing::threadsOfThisProcess();
    if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(2);
    while (vorna::testing::threadsOfThisProcess() > settled) sched_yield();
    std::fprintf(stderr, "made %d\n", threadsMadeOfThree());
    _exit(0);
}

TEST(AllowOnlyMoreThreadsDeathTest, ThreadsPastTheAllowanceCannotBeMade) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    EXPECT_EXIT(makeThreadsWithAllowance(0), ::testing::ExitedWithCode(0), "made 0\n");
    EXPECT_EXIT(makeThreadsWithAllowance(2), ::testing::ExitedWithCode(0), "made 2\n");
    EXPECT_EXIT(makeThreadsOnceReaped(), ::testing::ExitedWithCode(0), "made 0\n");
}

}  // namespace
