#include "core/runtime/logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/event_log.h"
#include "core/runtime/perf_manager.h"
#include "testing/support/event_log_capture.h"

namespace vorna::logging {
namespace {

// The event log opened with a capture that keeps what the loggers write.
class LoggerTest : public ::testing::Test {
protected:
    // Every entry so far but the banner's (drains the log by closing it).
    std::vector<vorna::testing::LogLine> lines() {
        log_.close();
        std::vector<vorna::testing::LogLine> written = log_.lines();
        std::erase_if(written, [](const auto& line) { return line.category == "COMMON"; });
        return written;
    }

    vorna::testing::EventLogCapture log_{QUIL_EVENT_CAT_UNKNOWN};  // every category, every level
};

TEST_F(LoggerTest, CoreLoggerClampsTheLevelIntoTheEventLogsRange) {
    auto logger = makeCoreLogger(QUIL_EVENT_CAT_MGMT_IMG);
    logger->write("too detailed", 7, 0);
    logger->write("below zero", -2, 5);
    auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].category, "MGMT_IMG");
    EXPECT_EQ(written[0].level, 4);
    EXPECT_EQ(written[1].level, 0);
    EXPECT_EQ(written[1].code, 5);
    EXPECT_EQ(written[1].text, "below zero");
}

TEST_F(LoggerTest, MessagesAreTextNotFormats) {
    auto logger = makeCoreLogger(QUIL_EVENT_CAT_CLIENT);
    logger->write("100%s done %n", 2, 0);
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].text, "100%s done %n");
}

// A zero byte of a text is shown rather than ending the line there.
TEST_F(LoggerTest, ZeroBytesOfATextAreEscapedNotCutAt) {
    auto logger = makeCoreLogger(QUIL_EVENT_CAT_CLIENT);
    logger->write("Attempting gateway connection to : " + std::string("gw\0.example", 11), 2, 0);
    logger->info(std::string("\0", 1));
    auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].text, "Attempting gateway connection to : gw\\x00.example");
    EXPECT_EQ(written[1].text, "\\x00");
}

struct ErrorCase {
    std::error_code error;
    int32_t code;
};

TEST_F(LoggerTest, ErrorCodesBecomeCoreResultCodes) {
    const std::vector<ErrorCase> cases = {
        {std::make_error_code(std::errc::invalid_argument), -501},
        {std::make_error_code(std::errc::timed_out), -504},
        {std::error_code(ETIMEDOUT, std::system_category()), -504},
        {std::make_error_code(std::errc::not_enough_memory), -507},
        {std::make_error_code(std::errc::not_supported), -511},
        {std::make_error_code(std::errc::device_or_resource_busy), -513},
        {std::make_error_code(std::errc::permission_denied), -515},
        {std::make_error_code(std::errc::no_buffer_space), -521},
        {std::make_error_code(std::errc::no_such_device), -510},
        {std::make_error_code(std::errc::broken_pipe), -500},
        {std::error_code(), -500},
    };
    auto logger = makeCoreLogger(QUIL_EVENT_CAT_MGMT_SESS);
    for (const auto& c : cases) {
        logger->write(c.error.message(), 1, c.error);
    }
    auto written = lines();
    ASSERT_EQ(written.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(written[i].code, cases[i].code) << written[i].text;
    }
}

TEST_F(LoggerTest, SpawnedLoggersKeepOrShareTheirState) {
    auto logger = makeCoreLogger(QUIL_EVENT_CAT_MGMT_SESS);
    logger->setThreshold(2);
    auto same = logger->spawn(-1);
    auto other = logger->spawn(QUIL_EVENT_CAT_MGMT_HDA);
    auto session = logger->spawnForSession("session");
    EXPECT_EQ(same->threshold(), 4);
    EXPECT_NE(same->formatState(), logger->formatState());
    EXPECT_EQ(session->threshold(), 2);
    EXPECT_EQ(session->formatState(), logger->formatState());
    EXPECT_EQ(session->defaultResultCode(), 0);
    same->write("same", 2, 0);
    other->write("other", 2, 0);
    session->write("session", 2, 0);
    auto written = lines();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].category, "MGMT_SESS");
    EXPECT_EQ(written[1].category, "MGMT_HDA");
    EXPECT_EQ(written[2].category, "MGMT_SESS");
}

TEST_F(LoggerTest, LogAndShortcutsApplyTheThreshold) {
    auto logger = makeCoreLogger(QUIL_EVENT_CAT_MGMT_KMP);
    logger->setThreshold(2);
    logger->log(4, 0, "too detailed");
    logger->log(2, -503, "info");
    logger->debug("debug");
    logger->info("shortcut");
    auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].text, "info");
    EXPECT_EQ(written[0].code, -503);
    EXPECT_EQ(written[1].text, "shortcut");
    EXPECT_EQ(written[1].level, 2);
}

TEST_F(LoggerTest, NopLoggerAndNopPerfManagerLeaveNoTrace) {
    auto nop = makeNopLogger();
    nop->write("a", 0, 0);
    nop->write("b", 0, std::make_error_code(std::errc::timed_out));
    nop->log(0, 0, "c");
    nop->critical("d");
    auto spawned = nop->spawn(5);
    auto forSession = nop->spawnForSession("s");
    ASSERT_NE(spawned, nullptr);
    ASSERT_NE(forSession, nullptr);
    spawned->critical("e");
    EXPECT_NE(dynamic_cast<NOPLogger*>(spawned.get()), nullptr);

    auto perf = vorna::performance::makeNopPerfManager();
    ASSERT_NE(perf, nullptr);
    uint64_t data = 1;
    EXPECT_TRUE(perf->checkpoint("x", {}, &data));
    auto checkpoint = perf->startCancellableCheckpoint("y", {1, 0, 0}, &data);
    ASSERT_NE(checkpoint, nullptr);
    checkpoint->cancel();
    perf->addFilter(nullptr);
    EXPECT_NE(vorna::performance::makeNopCheckpoint(), nullptr);

    EXPECT_TRUE(lines().empty());
}

TEST_F(LoggerTest, NewCoreLoggerHandsOverOwnership) {
    std::unique_ptr<LoggerBase> owned(newCoreLogger(QUIL_EVENT_CAT_CLIENT));
    owned->write("owned", 0, 0);
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].category, "CLIENT");
}

}  // namespace
}  // namespace vorna::logging
