#include "client/app/app_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>

#include "client/app/app_log_testing.h"
#include "client/app/broker_log_hook.h"
#include "core/api/vorna_client_log.h"

namespace vorna::app {
namespace {

using testing::AppLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(AppLogger, SpawnGivesTheRequestedCategoryOrRefusesOnesThatDoNotExist) {
    Logger logger(kCategoryUsb);
    struct Case {
        int32_t requested;
        int32_t category;  // -100: throws
    };
    for (const Case c : {Case{-1, kCategoryUsb}, Case{0, 0}, Case{5, kCategoryBroker},
                         Case{6, -100}, Case{-2, -100}}) {
        SCOPED_TRACE(c.requested);
        if (c.category == -100) {
            try {
                logger.spawn(c.requested);
                FAIL() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Entered " + std::to_string(c.requested) +
                              " which is greater than the largest available category: 5");
            }
        } else {
            auto spawned = logger.spawn(c.requested);
            EXPECT_EQ(dynamic_cast<Logger&>(*spawned).category(), c.category);
            EXPECT_EQ(spawned->threshold(), 4);
        }
    }
}

TEST(AppLogger, WritesGoToTheCoreLogInTheLoggersCategory) {
    AppLogCapture capture;
    Logger logger(kCategoryVideo);
    logger.error(-500, "failed {}", 7);
    logger.info("hello {}", "there");
    logger.critical(3, "plain");
    logger.log(2, std::make_error_code(std::errc::timed_out), "waited");
    const auto lines = capture.all();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].category, 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].code, -500);
    EXPECT_EQ(lines[0].text, "failed 7");
    EXPECT_EQ(lines[1].level, 2);
    EXPECT_EQ(lines[1].code, 0);  // info carries the logger's own code
    EXPECT_EQ(lines[1].text, "hello there");
    EXPECT_EQ(lines[2].level, 0);
    EXPECT_EQ(lines[3].text, "waited: " + std::make_error_code(std::errc::timed_out).message());
    EXPECT_EQ(lines[3].code, static_cast<int32_t>(std::errc::timed_out));
}

// A logger that writes nothing spawns only loggers that write nothing, for a session or a
// category alike.
TEST(AppLogger, NothingLoggerSpawnsLoggersThatWriteNothing) {
    AppLogCapture capture;
    logging::NOPLogger logger;
    const auto forSession = logger.spawnForSession("session");
    const auto forCategory = logger.spawn(kCategoryVideo);
    for (logging::LoggerBase* spawned : {forSession.get(), forCategory.get()}) {
        ASSERT_NE(dynamic_cast<logging::NOPLogger*>(spawned), nullptr);
        spawned->critical(1, "dropped");
    }
    EXPECT_THAT(capture.all(), IsEmpty());
}

// The core takes C strings: a zero byte in a text (a link's JSON can carry one) is shown
// rather than ending the line there.
TEST(AppLogger, ZeroBytesOfATextAreEscapedNotCutAt) {
    AppLogCapture capture;
    Logger logger;
    const std::string claim("zz\0hidden", 9);
    logger.info("Unexpected JWT parameter: \"{}\"", claim);
    logger.error(-500, std::string("\0", 1));
    logger.log(2, std::make_error_code(std::errc::timed_out), std::string("a\0b", 3));
    EXPECT_THAT(capture.texts(),
                ElementsAre("Unexpected JWT parameter: \"zz\\x00hidden\"", "\\x00",
                            "a\\x00b: " + std::make_error_code(std::errc::timed_out).message()));
}

TEST(AppLogger, ThresholdFiltersBeforeWriting) {
    AppLogCapture capture;
    Logger logger;
    logger.setThreshold(1);
    logger.info("not written");
    logger.debug("nor this");
    logger.error(1, "written");
    EXPECT_THAT(capture.texts(), ElementsAre("written"));
}

TEST(AppLogger, LevelOutsideTheEventLogsLevelsThrows) {
    AppLogCapture capture;
    Logger logger;
    for (int32_t level : {5, -1}) {
        try {
            logger.write("x", level, 0);
            FAIL() << "no exception for " << level;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Reached end of level mapping, should not happen!");
        }
    }
    EXPECT_THAT(capture.all(), IsEmpty());
}

TEST(AppLogger, HasNoSessionLoggers) {
    Logger logger;
    EXPECT_THROW(logger.spawnForSession("abc"), std::logic_error);
}

int32_t callSink(uint64_t module, int32_t level, int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t result = brokerLogSink(module, level, code, format, args);
    va_end(args);
    return result;
}

TEST(BrokerLogHook, FormatsIntoTheBrokerCategoryWithTheLevelsCodeRule) {
    AppLogCapture capture;
    callSink(0, 1, -500, "error %d from %s", 42, "broker");
    callSink(0, 2, -500, "info %s", "line");
    callSink(1, 3, 7, "lookup %u", 5u);
    callSink(0, 7, -500, "dropped");
    callSink(0, -1, 0, "dropped too");
    const auto lines = capture.all();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].category, 5u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].code, -500);
    EXPECT_EQ(lines[0].text, "error 42 from broker");
    EXPECT_EQ(lines[1].code, 0);
    EXPECT_EQ(lines[1].text, "info line");
    EXPECT_EQ(lines[2].category, 5u);  // type detection's lines reach the log as well
    EXPECT_EQ(lines[2].code, 0);
}

// Level 4 is written like 2 and 3; a message that cannot be formatted, or has no format, writes
// nothing; every call answers 0.
TEST(BrokerLogHook, WritesLevelFourAndDropsWhatCannotBeFormatted) {
    AppLogCapture capture;
    EXPECT_EQ(callSink(0, 4, -500, "promiscuous %d", 4), 0);
    // A lone surrogate has no multibyte form in any locale: the formatting fails.
    const wchar_t loneSurrogate[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(callSink(0, 1, -500, "wide %ls", loneSurrogate), 0);
    EXPECT_EQ(callSink(0, 1, -500, nullptr), 0);
    const auto lines = capture.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].code, 0);
    EXPECT_EQ(lines[0].text, "promiscuous 4");
}

TEST(BrokerLogHook, CutsLongMessagesTo511Characters) {
    AppLogCapture capture;
    const std::string longText(700, 'b');
    callSink(0, 0, 0, "%s", longText.c_str());
    const auto lines = capture.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string(511, 'b'));
}

// The broker library's session log id reaches the core's event log, which answers for it: a
// UUID text is taken, one of another length or all zeros is refused.
TEST(BrokerLogHook, SessionLogIdSinkAnswersWhatTheCoreAnswers) {
    EXPECT_EQ(brokerSessionLogIdSink("0f8fad5b-d9cb-469f-a165-70867728950e"), 0);
    EXPECT_NE(brokerSessionLogIdSink("0f8fad5b-d9cb-469f-a165"), 0);
    EXPECT_NE(brokerSessionLogIdSink("00000000-0000-0000-0000-000000000000"), 0);
    vorna_client_reset_session_log_id();
}

}  // namespace
}  // namespace vorna::app
