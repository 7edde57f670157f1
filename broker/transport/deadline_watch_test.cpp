// The deadline watch when the system cannot give it its thread.
#include "broker/transport/deadline_watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <system_error>

#include "testing/support/heap_growth.h"
#include "testing/support/thread_limit.h"

namespace {

// In the child: arms that cannot start the watch's thread, and the heap bytes they kept.
void armWithoutThreads() {
    broker_link::DeadlineWatch watch([](uint64_t) {});
    if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(3);
    int refused = 0;
    auto arm = [&] {
        try {
            watch.arm(1000, 1);
        } catch (const std::system_error&) {
            ++refused;
        }
    };
    arm();  // what a first failure sets up once (the exception's emergency room, ...)
    const size_t kept = vorna::testing::heapKeptBy(100, arm);
    std::fprintf(stderr, "refused %d, kept %s\n", refused,
                 kept < 1024 ? "nothing" : std::to_string(kept).c_str());
    _exit(0);
}

// An arm whose thread cannot be made throws, and the next arm tries again: the wake-up it made
// for that thread serves the next one rather than being made anew each time.
TEST(DeadlineWatchDeathTest, ArmsThatCannotStartTheThreadKeepNothingBehind) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    if (!vorna::testing::kHeapCountable) {
        GTEST_SKIP() << "the sanitizer's heap is not the one mallinfo2 counts";
    }
    EXPECT_EXIT(armWithoutThreads(), ::testing::ExitedWithCode(0), "refused 101, kept nothing\n");
}

}  // namespace
