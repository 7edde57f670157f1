#include "core/api/session_summary.h"

#include <gtest/gtest.h>

#include "core/api/mgmt_stat.h"

namespace vorna::api {
namespace {

TEST(SessionSummary, ReceiveRateAndLossOverTheSessionsLength) {
    // 2,500,000 bytes in 2 s is 10 Mbit/s; 3 lost of 300 expected is 1 %.
    EXPECT_EQ(sessionSummaryText(2000, {2'500'000, 297, 3}),
              "Session stats: Average TX=0 average RX=10 (Mbps) Loss=1.00%/0.00% (R/T)");
    EXPECT_EQ(sessionSummaryText(1000, {0, 0, 0}),
              "Session stats: Average TX=0 average RX=0 (Mbps) Loss=0.00%/0.00% (R/T)");
    EXPECT_FALSE(sessionSummaryText(0, {1000, 10, 1}));  // a session without length logs nothing
}

TEST(SessionSummary, ReadsTheStatisticsOnceTheyAreKept) {
    quil_mgmt_stat_reset_for_test();
    EXPECT_FALSE(readSessionTraffic());
    ASSERT_EQ(quil_mgmt_stat_init(), 0);
    mgmt_stat_counter_cback(40, QUIL_MGMT_STAT_PACKETS_RECEIVED);
    mgmt_stat_counter_cback(2, QUIL_MGMT_STAT_PACKETS_LOST);
    mgmt_stat_bytes_received_cback(5000, 0);
    const auto traffic = readSessionTraffic();
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->bytesReceived, 5000u);
    EXPECT_EQ(traffic->packetsReceived, 40u);
    EXPECT_EQ(traffic->packetsLost, 2u);
    quil_mgmt_stat_exit();
    quil_mgmt_stat_reset_for_test();
}

}  // namespace
}  // namespace vorna::api
