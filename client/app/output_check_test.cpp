#include "client/app/output_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "testing/support/refusing_output.h"

namespace vorna::app {
namespace {

TEST(OutputCheck, OutputThatGotOutIsNoFailure) {
    std::ostringstream out;
    out << "value\n";
    EXPECT_EQ(outputFailure(out), "");
    EXPECT_EQ(out.str(), "value\n");
}

TEST(OutputCheck, RefusedOutputIsAFailureEvenBeforeItIsFlushed) {
    vorna::testing::RefusingOutput out;
    EXPECT_EQ(outputFailure(out), "Cannot write the output");
    out << "value\n";
    EXPECT_EQ(outputFailure(out), "Cannot write the output");
}

// The stream's own state counts even when its buffer syncs, and a stream without a buffer is
// refused, not followed.
TEST(OutputCheck, AFailedStreamIsAFailureWhateverItsBuffer) {
    std::ostringstream failed;
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(outputFailure(failed), "Cannot write the output");
    std::ostream unbuffered(nullptr);
    EXPECT_EQ(outputFailure(unbuffered), "Cannot write the output");
}

// The reason given is that of this attempt, never an earlier call's.
TEST(OutputCheck, AnEarlierErrorIsNotTheReason) {
    vorna::testing::RefusingOutput out;
    errno = EIO;
    EXPECT_EQ(outputFailure(out), "Cannot write the output");
}

TEST(OutputCheck, AFullDiskIsNamed) {
    std::ofstream out("/dev/full");
    ASSERT_TRUE(out.is_open());
    out << "value\n";
    EXPECT_EQ(outputFailure(out), "Cannot write the output: No space left on device");
}

}  // namespace
}  // namespace vorna::app
