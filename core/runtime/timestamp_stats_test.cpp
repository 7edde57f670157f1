#include "core/runtime/timestamp_stats.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 1'000'000 * kMs;  // an arbitrary monotonic reading

void expectReport(const TimestampStats::Report& r, int64_t count, int64_t backwards,
                  int64_t minimum, int64_t maximum, int64_t average, int64_t jitter) {
    EXPECT_EQ(r.count, count);
    EXPECT_EQ(r.backwards, backwards);
    EXPECT_EQ(r.minimumOffset, minimum);
    EXPECT_EQ(r.maximumOffset, maximum);
    EXPECT_EQ(r.average, average);
    EXPECT_EQ(r.jitter, jitter);
}

class TimestampStatsTest : public ::testing::Test {
protected:
    void SetUp() override { TimestampStats::resetBaseForTesting(); }
    void TearDown() override { TimestampStats::resetBaseForTesting(); }
    TimestampStats stats;
};

TEST_F(TimestampStatsTest, NewInstanceReportsNeutralValues) {
    expectReport(stats.report(true), 0, 0, 500, -500, 0, 0);
    expectReport(stats.report(false), 0, 0, 500, -500, 0, 0);
}

TEST_F(TimestampStatsTest, StampsOnTimeUnwrapAcrossTheWrap) {
    for (uint32_t i = 0; i < 3 * 128 + 5; ++i) {
        const uint32_t stamp = i % 128;
        ASSERT_EQ(stats.addTimestamp(stamp, kStart + int64_t{i} * 4 * kMs), i * 4) << i;
    }
    expectReport(stats.report(false), 3 * 128 + 5, 0, 0, 0, 0, 0);
}

TEST_F(TimestampStatsTest, ZeroBeforeTheFirstStampIsNotUnwrapped) {
    // Far from the base, a started instance would unwrap 0 to a later period.
    EXPECT_EQ(stats.addTimestamp(0, kStart), 0u);
    EXPECT_EQ(stats.addTimestamp(0, kStart + 2000 * kMs), 0u);
    EXPECT_EQ(stats.addTimestamp(1, kStart + 2052 * kMs), 4u * (4 * 128 + 1));
}

TEST_F(TimestampStatsTest, LateStampGoesToTheNearerSlot) {
    stats.addTimestamp(1, kStart);  // base = kStart - 4 ms
    const int64_t base = kStart - 4 * kMs;
    EXPECT_EQ(stats.addTimestamp(5, base + 320 * kMs), (128u + 5) * 4);  // 300 ms after its slot
    const auto r = stats.report(false);
    EXPECT_EQ(r.minimumOffset, -212);
    EXPECT_EQ(r.maximumOffset, 0);
}

TEST_F(TimestampStatsTest, EarlyStampGoesToThePreviousPeriod) {
    stats.addTimestamp(0x10, kStart);
    const int64_t base = kStart - 0x40 * kMs;
    // At base + 1030 ms, stamp 127 belongs to the slot at 1020 ms, not to 1532 ms.
    EXPECT_EQ(stats.addTimestamp(127, base + 1030 * kMs), 1020u);
    EXPECT_EQ(stats.report(false).maximumOffset, 10);
}

// A stamp exactly half a wrap (256 ms) from now keeps its period; in the first period no
// earlier one exists, so a stamp far ahead of now stays there.
TEST_F(TimestampStatsTest, HalfAWrapAwayKeepsThePeriodAndTheFirstPeriodHasNoEarlierOne) {
    stats.addTimestamp(1, kStart);
    const int64_t base = kStart - 4 * kMs;
    const struct {
        uint32_t stamp;
        int64_t nowMs;  // after the base
        uint32_t unwrapped;
    } cases[] = {
        {100, 8, 400},    // 392 ms ahead, in the first period
        {64, 512, 768},   // exactly 256 ms ahead
        {10, 808, 552},   // exactly 256 ms behind
        {64, 511, 256},   // 255 ms behind
        {11, 813, 1068},  // 257 ms behind
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        TimestampStats fresh;
        EXPECT_EQ(fresh.addTimestamp(c.stamp, base + c.nowMs * kMs), c.unwrapped);
    }
}

TEST_F(TimestampStatsTest, CountsBackwardStepsButNotRepeats) {
    stats.addOffset(100, kStart);
    stats.addOffset(100, kStart);
    stats.addOffset(96, kStart);
    stats.addOffset(200, kStart);
    stats.addOffset(8, kStart);
    EXPECT_EQ(stats.report(false).backwards, 2);
}

TEST_F(TimestampStatsTest, JitterIsTheLargerDistanceFromTheAverage) {
    // Offsets 0, 10, 2, -3 ms.
    stats.addTimestamp(1, kStart);
    const int64_t base = kStart - 4 * kMs;
    stats.addTimestamp(2, base + 18 * kMs);
    stats.addTimestamp(3, base + 14 * kMs);
    stats.addTimestamp(4, base + 13 * kMs);
    expectReport(stats.report(true), 4, 0, -3, 10, 2, 8);
    expectReport(stats.report(false), 0, 0, 500, -500, 0, 0);

    // Started and previous survive the reset: the next stamp unwraps and counts as backwards.
    stats.addTimestamp(3, base + 12 * kMs);
    expectReport(stats.report(false), 1, 1, 0, 0, 0, 0);
}

TEST_F(TimestampStatsTest, InstancesShareTheFirstBase) {
    TimestampStats audio;
    audio.addTimestamp(10, kStart);  // base = kStart - 40 ms
    EXPECT_EQ(stats.addTimestamp(20, kStart + 40 * kMs), 80u);
    EXPECT_EQ(stats.report(false).minimumOffset, 0);
}

}  // namespace
}  // namespace vorna
