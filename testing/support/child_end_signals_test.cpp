#include "testing/support/child_end_signals.h"

#include <gtest/gtest.h>

namespace vorna::testing {
namespace {

bool childEndsBlocked() {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGCHLD) == 1;
}

bool childEndsIgnored() {
    struct sigaction action {};
    ::sigaction(SIGCHLD, nullptr, &action);
    return action.sa_handler == SIG_IGN;
}

// Each state holds during the call only, and the call's result comes back.
TEST(ChildEndSignals, HoldDuringTheCallOnly) {
    ASSERT_FALSE(childEndsBlocked());
    ASSERT_FALSE(childEndsIgnored());
    EXPECT_EQ(withChildEndsBlocked([] { return childEndsBlocked() ? 1 : 0; }), 1);
    EXPECT_FALSE(childEndsBlocked());
    EXPECT_EQ(withChildEndsIgnored([] { return childEndsIgnored() ? 2 : 0; }), 2);
    EXPECT_FALSE(childEndsIgnored());
}

}  // namespace
}  // namespace vorna::testing
