#include "testing/support/stack_budget.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vorna::testing {
namespace {

// Touches `bytes` of stack in one frame, so the deepest byte written is known. Both bodies
// keep their frames on the thread's stack also under the address checker, which would move
// them elsewhere.
[[gnu::noinline, gnu::no_sanitize_address]] void touchLocals(size_t bytes) {
    volatile unsigned char local[48 * 1024];
    for (size_t i = 0; i < bytes && i < sizeof local; ++i) local[i] = 1;
}

[[gnu::noinline, gnu::no_sanitize_address]] int recurse(int depth) {
    volatile char frame[1024];
    for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<char>(depth);
    return depth == 0 ? frame[0] : recurse(depth - 1) + frame[sizeof frame - 1];
}

TEST(StackBudget, ReportsTheStackABodyUsed) {
    const StackRun run = runStackBudget(256 * 1024, [] { touchLocals(48 * 1024); });
    ASSERT_TRUE(run.completed);
    EXPECT_EQ(run.signal, 0);
    EXPECT_GE(run.peakBytes, 48u * 1024);
    EXPECT_LT(run.peakBytes, 64u * 1024);
}

TEST(StackBudget, AnOverflowEndsTheChildNotTheTest) {
    const struct {
        size_t stack;
        int depth;
        bool completed;
    } cases[] = {
        {64 * 1024, 200, false},  // some 200 KiB of frames on 64 KiB
        {1024 * 1024, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stack);
        const StackRun run = runStackBudget(c.stack, [&] { (void)recurse(c.depth); });
        EXPECT_EQ(run.completed, c.completed);
        EXPECT_EQ(run.signal, c.completed ? 0 : SIGSEGV);
        if (c.completed) {
            EXPECT_GE(run.peakBytes, 200u * 1024);
        }
    }
}

}  // namespace
}  // namespace vorna::testing
