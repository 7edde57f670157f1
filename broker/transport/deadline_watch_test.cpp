// The deadline watch when the system cannot give it its thread.
#include "broker/transport/deadline_watch.h"

#include <gtest/gtest.h>

#include "testing/support/heap_growth.h"
#include "testing/support/thread_limit.h"

namespace {

// In the child: arms that cannot start the watch's thread, and the heap bytes they kept.
void armWithoutThreads() {
    broker_link::DeadlineWatch watch([](uint64_t) {});
    vorna::testing::reportStartsWithoutThreads([&] { watch.arm(1000, 1); });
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
