#include "client/app/output_check.h"

#include <gtest/gtest.h>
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

TEST(OutputCheck, AFullDiskIsNamed) {
    std::ofstream out("/dev/full");
    ASSERT_TRUE(out.is_open());
    out << "value\n";
    EXPECT_EQ(outputFailure(out), "Cannot write the output: No space left on device");
}

}  // namespace
}  // namespace vorna::app
