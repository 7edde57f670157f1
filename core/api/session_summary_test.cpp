#include "core/api/session_summary.h"

#include <gtest/gtest.h>

#include "core/runtime/quil_result.h"
#include "testing/fakes/session_managers_fake.h"
#include "testing/support/user_locale.h"

namespace vorna::api {
namespace {

TEST(SessionSummary, RatesAndLossesOfBothDirectionsOverTheSessionsLength) {
    // In 2 s: 5,000,000 bytes sent is 20 Mbit/s, 2,500,000 received 10 Mbit/s; 3 lost of 300
    // expected is 1 %, 5 of 100 sent reported lost is 5 %.
    EXPECT_EQ(sessionSummaryText(2000, {5'000'000, 2'500'000, 95, 297, 3, 5}),
              "Session stats: Average TX=20 average RX=10 (Mbps) Loss=1.00%/5.00% (R/T)");
    EXPECT_EQ(sessionSummaryText(1000, {}),
              "Session stats: Average TX=0 average RX=0 (Mbps) Loss=0.00%/0.00% (R/T)");
    // Losses without a packet through in that direction count as none.
    EXPECT_EQ(sessionSummaryText(1000, {0, 0, 0, 0, 7, 9}),
              "Session stats: Average TX=0 average RX=0 (Mbps) Loss=0.00%/0.00% (R/T)");
    EXPECT_FALSE(sessionSummaryText(0, {1000, 1000, 10, 10, 1, 1}));  // no length, no summary
}

// The application may have taken up the user's locale (a Qt program's start does): the line
// keeps its decimal points.
TEST(SessionSummary, NumbersKeepTheDecimalPointInTheUsersLocale) {
    vorna::testing::UserLocale locale("de_DE.UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.why();
    EXPECT_EQ(sessionSummaryText(4000, {5'000'000, 2'500'000, 95, 297, 3, 5}),
              "Session stats: Average TX=10 average RX=5 (Mbps) Loss=1.00%/5.00% (R/T)");
    EXPECT_EQ(sessionSummaryText(3000, {1'000'000, 0, 0, 0, 0, 0}),
              "Session stats: Average TX=2.66667 average RX=0 (Mbps) Loss=0.00%/0.00% (R/T)");
}

TEST(SessionSummary, ReadsTheDataTransportsTotals) {
    vorna::testing::FakeJournal journal;
    vorna::testing::FakeDataTransport data(journal);
    data.totals.bytesSent = 7000;
    data.totals.bytesReceived = 5000;
    data.totals.packetsSent = 12;
    data.totals.packetsReceived = 40;
    data.totals.packetsLostRx = 2;
    data.totals.packetsLostTx = 1;
    const auto traffic = readSessionTraffic(data);
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->bytesSent, 7000u);
    EXPECT_EQ(traffic->bytesReceived, 5000u);
    EXPECT_EQ(traffic->packetsSent, 12u);
    EXPECT_EQ(traffic->packetsReceived, 40u);
    EXPECT_EQ(traffic->packetsLostRx, 2u);
    EXPECT_EQ(traffic->packetsLostTx, 1u);

    journal.script("data.getTotals", QUIL_ERR_NOT_INIT);  // no data manager
    EXPECT_FALSE(readSessionTraffic(data));
}

}  // namespace
}  // namespace vorna::api
