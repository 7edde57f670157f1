#include "core/imaging/tile/decode_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/event_log_capture.h"

namespace vorna::imaging::tile {
namespace {

// The error carries code 1, the check's operation and number, and the check leaves its place
// in the decoder's log at the debug level.
TEST(DecodeErrorTest, RaisingLogsWhereTheCheckFailedAndThrowsItsPlace) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
    const char* const function = "Tile::Stage::read";
    try {
        raiseDecodeError(function, 42);
        FAIL() << "no error raised";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.function, function);
        EXPECT_EQ(e.check, 42);
    }
    log.close();
    std::vector<vorna::testing::LogLine> found;
    for (const vorna::testing::LogLine& line : log.lines()) {
        if (line.text.find("Bad Slice") != std::string::npos) found.push_back(line);
    }
    ASSERT_EQ(found.size(), 1u) << log.allText();
    EXPECT_EQ(found[0].text, "Tile::Stage::read:42 Bad Slice Information. Exception thrown.");
    EXPECT_EQ(found[0].category, "IMG_DECODER");
    EXPECT_EQ(found[0].level, QUIL_EVENT_LEVEL_DEBUG);
    EXPECT_EQ(found[0].code, 0);
}

}  // namespace
}  // namespace vorna::imaging::tile
