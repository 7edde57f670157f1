#include "core/api/perf_mon.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/library_managers.h"
#include "core/runtime/event_log_testing.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "testing/support/thread_limit.h"

namespace {

using namespace mgmt_env_testing;

class PerfMonTest : public EnvTest {
protected:
    // The counters live as long as the process: each test starts from the values at load.
    void SetUp() override {
        EnvTest::SetUp();
        quil_mgmt_perf_mon_reset_for_test();
    }
    void TearDown() override {
        quil_mgmt_perf_mon_stop();
        EnvTest::TearDown();
    }

    int count(const std::vector<LogLine>& all, const std::string& message) {
        int n = 0;
        for (const auto& line : all)
            n += line.message == message && line.category == "MGMT_PERF_MON";
        return n;
    }

    // Waits until the monitor has logged each message at least `times` times. The block is
    // written line by line and a stop ends the thread between two lines, so a test waits for
    // every line it checks before it stops the monitor. The log's writer polls on the stopped
    // test clock, so each look first has it hand over what is queued.
    void waitForLines(const std::vector<std::string>& messages, int times = 1) {
        EXPECT_TRUE(eventually([&] {
            (void)quil_event_log_wait_ring_empty(100);
            std::lock_guard lock(lock_);
            return std::all_of(messages.begin(), messages.end(), [&](const std::string& text) {
                return count(lines_, text) >= times;
            });
        })) << "the monitor did not log every line in time";
    }
};

TEST_F(PerfMonTest, DisabledMonitorStoresNothingAndRunsNoThread) {
    start();
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    uint64_t value = 5;
    EXPECT_EQ(quil_mgmt_perf_mon_value_set(0, 1, &value), 0);
    EXPECT_EQ(quil_mgmt_perf_mon_start(nullptr), -503);
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    auto all = lines();
    EXPECT_EQ(count(all,
                    "quil_mgmt_perf_mon_start: Vorna Session Statistics Performance Counter is "
                    "disabled by GPO setting"),
              1);
    EXPECT_EQ(count(all, "perf_log_thread: starting..."), 0);
}

// The monitor's thread is all the monitor needs of the system: without one the start answers
// a failure, which the management system logs and starts without the monitor, rather than
// throw through the result-code calls above it; the monitor is then not started.
using PerfMonDeathTest = PerfMonTest;

TEST_F(PerfMonDeathTest, NoThreadForTheMonitorFailsItsStartAndLeavesItStopped) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    EXPECT_EXIT(
        {
            start();
            if (quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1) != 0) _exit(2);
            if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(3);
            int32_t started = 0;
            try {
                started = quil_mgmt_perf_mon_start(nullptr);
            } catch (const std::system_error&) {
                std::fprintf(stderr, "the start threw\n");
                _exit(0);
            }
            std::fprintf(stderr, "start %d, stop %d\n", static_cast<int>(started),
                         static_cast<int>(quil_mgmt_perf_mon_stop()));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "start -500, stop -503\n");
}

TEST_F(PerfMonTest, EnabledMonitorLogsEveryLabelAtItsInterval) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    // The logging thread and the store monitor both wait on the test clock; the first pass
    // is over once the logging thread waits.
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    uint64_t bytes = 100;
    ASSERT_EQ(quil_mgmt_perf_mon_value_set(2, 0, &bytes), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_value_set(2, 0, &bytes), 0);
    uint64_t sent = 30;
    ASSERT_EQ(quil_mgmt_perf_mon_value_set(2, 1, &sent), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_value_set(2, 1, &sent), 0);
    uint32_t rtt = 42;
    ASSERT_EQ(quil_mgmt_perf_mon_value_set(1, 0, &rtt), 0);
    EXPECT_EQ(quil_mgmt_perf_mon_value_set(1, 3, &rtt), 0);
    EXPECT_EQ(quil_mgmt_perf_mon_value_set(1, 4, &rtt), -501);
    EXPECT_EQ(quil_mgmt_perf_mon_value_set(9, 0, &rtt), -501);
    quil_rtos_test_clock_advance(5000);
    // Let the second pass finish before the stop (which would end the thread first).
    waitForLines({"USB: TX BW kbit/sec                   0"}, 2);
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    auto all = lines();
    EXPECT_EQ(count(all, "perf_log_thread: starting..."), 1);
    EXPECT_EQ(count(all, "Audio: Bytes Received                 200"), 1);
    EXPECT_EQ(count(all, "Audio: Bytes Sent                     60"), 1);
    EXPECT_EQ(count(all, "Network: Round Trip Latency ms        42"), 1);
    EXPECT_EQ(count(all, "Network: RX Packet Loss %             0"), 2) << "counter 3 is not kept";
    EXPECT_EQ(count(all, "USB: TX BW kbit/sec                   0"), 2);
    EXPECT_EQ(count(all, "quil_mgmt_perf_mon_value_set: Unknown network category counter: 4"), 1);
    EXPECT_EQ(count(all, "quil_mgmt_perf_mon_value_set: Unknown category: 9"), 1);
    EXPECT_EQ(count(all, "perf_log_thread: completed, exiting..."), 1);
}

// The next block waits for the whole interval: a millisecond short of it, nothing more is logged.
TEST_F(PerfMonTest, NoBlockComesBeforeTheIntervalHasPassed) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    waitForLines({"USB: TX BW kbit/sec                   0"});
    quil_rtos_test_clock_advance(4999);
    // Both threads have seen the move once they wait again.
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    EXPECT_EQ(count(lines(), "USB: TX BW kbit/sec                   0"), 1);
}

// 536870912 s is 2^29 s: in milliseconds a multiple of 2^32, so a 32-bit product would make
// the wait 0 and the thread would log block after block without pause.
TEST_F(PerfMonTest, AnIntervalBeyondTheLongestWaitWaitsTheLongestWait) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(
        quil_mgmt_env_set_uint32_by_name("vorna.server_statistics_interval_seconds", 0, 536870912),
        0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    quil_rtos_test_clock_advance(QUIL_WAIT_FOREVER - 2);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    auto all = lines();
    EXPECT_EQ(count(all,
                    "perf_log_thread: logging interval for session stats has become 536870912 "
                    "seconds."),
              1);
    EXPECT_EQ(count(all, "USB: TX BW kbit/sec                   0"), 1);
}

// The data manager's figures reach the monitor through the library's hook: the network
// counters as 32-bit values, the general totals as 64-bit ones.
TEST_F(PerfMonTest, TheDataManagersFiguresReachTheirCounters) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    vorna::session::dataManagerPerfCounter(nullptr, 1, 0, 42);
    vorna::session::dataManagerPerfCounter(nullptr, 1, 6, 8000);
    vorna::session::dataManagerPerfCounter(nullptr, 0, 1, 5000000000);
    quil_rtos_test_clock_advance(5000);
    const std::vector<std::string> wanted = {
        "Network: Round Trip Latency ms        42",
        "Network: TX BW Active Limit kbit/sec  8000",
        "General: Bytes Received               5000000000",
    };
    waitForLines(wanted);
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    auto all = lines();
    for (const auto& text : wanted) EXPECT_GE(count(all, text), 1) << text;
}

// Counter numbers end at each category's last; categories end at the front-end one.
TEST_F(PerfMonTest, CountersAndCategoriesBeyondTheirRangesAreUnknown) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    const uint64_t value = 1;
    struct Case {
        int32_t category, counter;
    };
    for (const Case& c : {Case{0, 7}, Case{1, 9}, Case{2, 5}, Case{3, 11}, Case{4, 4}, Case{5, 2},
                          Case{6, 6}, Case{0, -1}, Case{7, 0}, Case{-1, 0}}) {
        EXPECT_EQ(quil_mgmt_perf_mon_value_set(c.category, c.counter, &value), QUIL_ERR_INVALID_ARG)
            << c.category << "/" << c.counter;
    }
    for (const Case& c :
         {Case{0, 6}, Case{1, 8}, Case{2, 4}, Case{3, 10}, Case{4, 3}, Case{5, 1}, Case{6, 5}}) {
        EXPECT_EQ(quil_mgmt_perf_mon_value_set(c.category, c.counter, &value), 0)
            << c.category << "/" << c.counter;
    }
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    auto all = lines();
    EXPECT_EQ(count(all, "quil_mgmt_perf_mon_value_set: Unknown network category counter: 9"), 1);
    EXPECT_EQ(count(all, "quil_mgmt_perf_mon_value_set: Unknown category: 7"), 1);
}

// Counters that sit next to each other in the log, each reported under its own label.
TEST_F(PerfMonTest, EachCounterIsLoggedUnderItsOwnLabel) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    const uint32_t peak = 21;
    const uint64_t usbReceived = 400, usbSent = 401;
    ASSERT_EQ(quil_mgmt_perf_mon_value_set(1, 2, &peak), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_value_set(4, 0, &usbReceived), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_value_set(4, 1, &usbSent), 0);
    quil_rtos_test_clock_advance(5000);
    const std::vector<std::string> wanted = {
        "Network: RX BW Peak kbit/sec          21",
        "USB: Bytes Received                   400",
        "USB: Bytes Sent                       401",
    };
    waitForLines(wanted);
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    auto all = lines();
    for (const auto& text : wanted) EXPECT_EQ(count(all, text), 1) << text;
    EXPECT_EQ(count(all, "Network: RX BW kbit/sec               0"), 2) << "the peak is its own";
}

// Values reported while the setting keeps the monitor off are not kept for a later start.
TEST_F(PerfMonTest, ValuesReportedWhileDisabledAreNotKept) {
    start();
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), QUIL_ERR_NOT_INIT) << "not started";
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    const uint64_t bytes = 5;
    EXPECT_EQ(quil_mgmt_perf_mon_value_set(0, 1, &bytes), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_stop(), 0);
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    waitForLines({"USB: TX BW kbit/sec                   0"});
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    auto all = lines();
    EXPECT_EQ(count(all, "General: Bytes Received               0"), 1);
    EXPECT_EQ(count(all, "General: Bytes Received               5"), 0);
}

// Once an enabled monitor has stopped, a counter handed in is refused and logged, not kept.
TEST_F(PerfMonTest, ValuesReportedAfterAnEnabledMonitorStoppedAreRefused) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_stop(), 0);
    const uint64_t bytes = 5;
    EXPECT_EQ(quil_mgmt_perf_mon_value_set(0, 1, &bytes), QUIL_ERR_NOT_INIT);
    const auto all = lines();
    const auto refusal = std::find_if(all.begin(), all.end(), [](const LogLine& line) {
        return line.message == "quil_mgmt_perf_mon_value_set: called while monitoring is disabled";
    });
    ASSERT_NE(refusal, all.end());
    EXPECT_EQ(refusal->category, "MGMT_PERF_MON");
    EXPECT_EQ(refusal->level, 1);
    EXPECT_EQ(refusal->code, QUIL_ERR_INVALID_ARG);
}

// An interval changed while the monitor runs is announced by the next pass, which then waits
// the new interval.
TEST_F(PerfMonTest, ANewIntervalIsAnnouncedAndWaitedFromTheNextPassOn) {
    const std::string lastLine = "USB: TX BW kbit/sec                   0";
    const std::string announced =
        "perf_log_thread: logging interval for session stats has become 10 seconds.";
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    waitForLines({lastLine});
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.server_statistics_interval_seconds", 0, 10),
              0);
    quil_rtos_test_clock_advance(5000);
    waitForLines({announced});
    waitForLines({lastLine}, 2);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(10000, 5000));
    quil_rtos_test_clock_advance(5000);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(5000, 5000));
    {
        (void)quil_event_log_wait_ring_empty(100);
        std::lock_guard lock(lock_);
        EXPECT_EQ(count(lines_, lastLine), 2) << "no block after 5 seconds";
    }
    quil_rtos_test_clock_advance(5000);
    waitForLines({lastLine}, 3);
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    EXPECT_EQ(count(lines(), announced), 1);
}

// An interval of 0 skips the counter lines; the thread still waits the interval it had.
TEST_F(PerfMonTest, AZeroIntervalSkipsTheLinesAndKeepsTheWait) {
    start();
    ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_perf_mon", 0, 1), 0);
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.server_statistics_interval_seconds", 0, 0),
              0);
    ASSERT_EQ(quil_mgmt_perf_mon_start(nullptr), 0);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000)) << "the thread waits";
    EXPECT_EQ(quil_mgmt_perf_mon_stop(), 0);
    auto all = lines();
    EXPECT_EQ(count(all, "perf_log_thread: starting..."), 1);
    EXPECT_EQ(count(all, "USB: TX BW kbit/sec                   0"), 0);
}

}  // namespace
