#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/broker_log_capture.h"
#include "testing/support/event_log_capture.h"

namespace vorna::testing {
namespace {

using broker::broker_log_function;
using broker::broker_log_printf;

constexpr int kThreads = 4;
// Fewer than the event log holds before its writer drains, so none is dropped.
constexpr int kLinesEach = 100;

// Logs kLinesEach lines "<thread> <n>" from each of kThreads threads at once.
template <typename Log>
void logFromManyThreads(Log log) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, log] {
            for (int n = 0; n < kLinesEach; ++n) log(t, n);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

std::string knownFolderOrEmpty() {
    return platform::knownFolders().path(platform::KnownFolder::LocalAppData, false).value_or("");
}

void expectEveryLineOnce(const LogCapture& capture) {
    ASSERT_EQ(capture.lines().size(), static_cast<size_t>(kThreads * kLinesEach));
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kLinesEach; n += 33) {
            EXPECT_EQ(capture.count(std::to_string(t) + " " + std::to_string(n)), 1u);
        }
    }
}

TEST(BrokerLogCapture, KeepsEveryLineLoggedFromManyThreads) {
    BrokerLogCapture capture;
    logFromManyThreads([](int t, int n) {
        broker_log_printf(broker::BROKER_LOG_MODULE_TYPE_FINDER, broker::BROKER_LOG_DEBUG, -7,
                          "%d %d", t, n);
    });
    expectEveryLineOnce(capture);
    const std::optional<LogLine> line = capture.find("3 17");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->module, broker::BROKER_LOG_MODULE_TYPE_FINDER);
    EXPECT_EQ(line->level, broker::BROKER_LOG_DEBUG);
    EXPECT_EQ(line->code, -7);
    EXPECT_EQ(line->format, "%d %d");
}

TEST(BrokerLogCapture, ANestedCaptureTakesTheLinesWhileItLives) {
    BrokerLogCapture outer;
    broker_log_printf(0, broker::BROKER_LOG_INFO, 0, "first");
    {
        BrokerLogCapture inner;
        broker_log_printf(0, broker::BROKER_LOG_INFO, 0, "second");
        EXPECT_EQ(inner.texts(), std::vector<std::string>{"second"});
    }
    broker_log_printf(0, broker::BROKER_LOG_INFO, 0, "third");
    EXPECT_EQ(outer.texts(), (std::vector<std::string>{"first", "third"}));
    outer.clear();
    EXPECT_TRUE(outer.lines().empty());
    { BrokerLogCapture again; }
    broker_log_printf(0, broker::BROKER_LOG_INFO, 0, "fourth");
    EXPECT_TRUE(outer.contains("fourth"));
    EXPECT_TRUE(outer.contains_prefix("fou"));
    EXPECT_FALSE(outer.contains("four"));
}

TEST(BrokerLogCapture, GivesBackThePreviousLogFunction) {
    const broker::LogFunction before = broker_log_function();
    { BrokerLogCapture capture; }
    EXPECT_EQ(broker_log_function(), before);
}

TEST(EventLogCapture, KeepsEveryEntryLoggedFromManyThreadsOnceClosed) {
    EventLogCapture capture(QUIL_EVENT_CAT_CLIENT);
    logFromManyThreads([](int t, int n) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, QUIL_EVENT_LEVEL_PROMISCUOUS, 5, "%d %d", t,
                                n);
    });
    capture.close();
    std::vector<LogLine> lines = capture.lines();
    std::erase_if(lines, [](const LogLine& line) { return line.category != "CLIENT"; });
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    EXPECT_EQ(lines.front().level, QUIL_EVENT_LEVEL_PROMISCUOUS);
    EXPECT_EQ(lines.front().code, 5);
    EXPECT_EQ(capture.closeAndFind("2 99"), std::vector<std::string>{"2 99"});
}

TEST(EventLogCapture, KeepsTheLogsFoldersInsideItsOwnFolder) {
    const std::string before = knownFolderOrEmpty();
    std::string during;
    {
        EventLogCapture capture(EventLogCapture::FilterMode{3});
        during = knownFolderOrEmpty();
        EXPECT_EQ(quil_event_get_filter_mode(), 3u);
    }
    EXPECT_NE(during, before);
    EXPECT_NE(during.find("vorna_capture_"), std::string::npos) << during;
    EXPECT_FALSE(std::filesystem::exists(during));  // removed with the capture
    EXPECT_EQ(knownFolderOrEmpty(), before);
}

}  // namespace
}  // namespace vorna::testing
