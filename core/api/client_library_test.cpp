// The library's own logger: made once, in the client category, until it is destroyed.
#include "core/api/client_library.h"

#include <gtest/gtest.h>

#include "testing/support/event_log_capture.h"

namespace vorna::api {
namespace {

TEST(ClientLibraryLogger, IsMadeOnceAndWritesInTheClientCategory) {
    const bool hadOne = libraryLogger() != nullptr;
    destroyLibraryLogger();
    EXPECT_EQ(libraryLogger(), nullptr);
    ensureLibraryLogger();
    vorna::logging::LoggerBase* logger = libraryLogger();
    ASSERT_NE(logger, nullptr);
    ensureLibraryLogger();
    EXPECT_EQ(libraryLogger(), logger);  // the same logger, not a new one

    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    logger->write("from the library", QUIL_EVENT_LEVEL_INFO, 0);
    log.close();
    bool found = false;
    for (const vorna::testing::LogLine& line : log.lines()) {
        if (line.text != "from the library") continue;
        found = true;
        EXPECT_EQ(line.category, "CLIENT");
    }
    EXPECT_TRUE(found) << log.allText();
    destroyLibraryLogger();
    EXPECT_EQ(libraryLogger(), nullptr);
    if (hadOne) ensureLibraryLogger();  // as the tests before this one left it
}

}  // namespace
}  // namespace vorna::api
