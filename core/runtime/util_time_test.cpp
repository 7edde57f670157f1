#include "core/runtime/util_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace {

class UtilTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
        config.wall_start_ms = 951782400000 + 45296789;  // 2000-02-29T12:34:56.789Z, a Tuesday
        config.tick_start_ms = 90061001;                 // 1 d 1 h 1 min 1 s 1 ms
        quil_rtos_test_clock_install(&config);
    }
    void TearDown() override { quil_rtos_test_clock_reset(); }
};

TEST_F(UtilTimeTest, UtcRecordFromTheWallClock) {
    quil_utc_time_record r{};
    ASSERT_EQ(quil_util_get_utc_time_record(&r), 0);
    EXPECT_EQ(r.year, 2000);
    EXPECT_EQ(r.month, 2);
    EXPECT_EQ(r.day, 29);
    EXPECT_EQ(r.hour, 12);
    EXPECT_EQ(r.minute, 34);
    EXPECT_EQ(r.second, 56);
    EXPECT_EQ(r.millisecond, 789);
    EXPECT_EQ(quil_util_get_utc_time_record(nullptr), -502);
}

TEST_F(UtilTimeTest, UtcFieldsSkipNulls) {
    uint16_t year = 0, month = 0, weekday = 9, ms = 0;
    EXPECT_EQ(
        quil_util_get_utc_time(&year, &month, nullptr, nullptr, nullptr, nullptr, &ms, &weekday),
        0);
    EXPECT_EQ(year, 2000);
    EXPECT_EQ(month, 2);
    EXPECT_EQ(ms, 789);
    EXPECT_EQ(weekday, 2);
}

TEST_F(UtilTimeTest, TickCountAndUptime) {
    EXPECT_EQ(quil_util_get_tick_count(), 90061001u);
    uint32_t d, h, m, s, ms;
    quil_util_get_uptime(&d, &h, &m, &s, &ms);
    EXPECT_EQ(d, 1u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(m, 1u);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(ms, 1u);
    quil_util_split_ms(86399999, &d, &h, &m, &s, &ms);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(h, 23u);
    EXPECT_EQ(m, 59u);
    EXPECT_EQ(s, 59u);
    EXPECT_EQ(ms, 999u);
    quil_util_split_ms(1500, nullptr, nullptr, nullptr, &s, nullptr);
    EXPECT_EQ(s, 1u);
}

// Instants on either side of the calendar's turning points, with the fields Python's
// datetime gives for them (weekday 0 = Sunday).
TEST(UtilTime, UtcFieldsAcrossMonthsYearsAndTheEpoch) {
    const struct {
        int64_t wallMs;
        uint16_t year, month, day, hour, minute, second, millisecond, weekday;
    } cases[] = {
        {1706745599999, 2024, 1, 31, 23, 59, 59, 999, 3},  // the end of a January
        {-1, 1969, 12, 31, 23, 59, 59, 999, 3},            // the last millisecond before 1970
        {-86400000, 1969, 12, 31, 0, 0, 0, 0, 3},          // a whole day before 1970
        {4107542400000, 2100, 3, 1, 0, 0, 0, 0, 1},        // after a century's February
        {2147483647999, 2038, 1, 19, 3, 14, 7, 999, 2},    // the last millisecond of 2^31 - 1 s
        {2147483648000, 2038, 1, 19, 3, 14, 8, 0, 2},      // 2^31 seconds
        {-2203891200000, 1900, 3, 1, 0, 0, 0, 0, 4},       // after a February of no leap day
        {253402300799999, 9999, 12, 31, 23, 59, 59, 999, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wallMs);
        quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
        config.wall_start_ms = c.wallMs;
        quil_rtos_test_clock_install(&config);
        uint16_t f[8] = {};
        EXPECT_EQ(quil_util_get_utc_time(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]),
                  0);
        quil_rtos_test_clock_reset();
        EXPECT_EQ(f[0], c.year);
        EXPECT_EQ(f[1], c.month);
        EXPECT_EQ(f[2], c.day);
        EXPECT_EQ(f[3], c.hour);
        EXPECT_EQ(f[4], c.minute);
        EXPECT_EQ(f[5], c.second);
        EXPECT_EQ(f[6], c.millisecond);
        EXPECT_EQ(f[7], c.weekday);
    }
}

TEST(UtilTime, SplitCountsDaysPastAYear) {
    uint32_t d = 0, h = 0, m = 0, s = 0, ms = 0;
    quil_util_split_ms(34578367008, &d, &h, &m, &s, &ms);  // 400 d 5 h 6 min 7 s 8 ms
    EXPECT_EQ(d, 400u);
    EXPECT_EQ(h, 5u);
    EXPECT_EQ(m, 6u);
    EXPECT_EQ(s, 7u);
    EXPECT_EQ(ms, 8u);
}

TEST(UtilTime, MsToTimeAndDifferences) {
    quil_rtos_time t{};
    quil_util_ms_to_time(61234, &t);
    EXPECT_EQ(t.seconds, 61u);
    EXPECT_EQ(t.milliseconds, 234u);
    const quil_utc_time_record newYear{2025, 1, 1, 0, 0, 0, 250};
    const quil_utc_time_record lastSecond{2024, 12, 31, 23, 59, 59, 0};
    EXPECT_DOUBLE_EQ(quil_util_time_diff(newYear, lastSecond), 1.25);
    EXPECT_DOUBLE_EQ(quil_util_time_diff(lastSecond, newYear), -1.25);
    const quil_utc_time_record leapDay{2024, 2, 29, 0, 0, 0, 0};
    const quil_utc_time_record march{2024, 3, 1, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(quil_util_time_diff(march, leapDay), 86400.0);
}

TEST(UtilTime, RealClockAgreesWithTheSystem) {
    const auto dayOf = [](time_t t) {
        struct tm utc {};
        gmtime_r(&t, &utc);
        return quil_utc_time_record{static_cast<uint16_t>(utc.tm_year + 1900),
                                    static_cast<uint8_t>(utc.tm_mon + 1),
                                    static_cast<uint8_t>(utc.tm_mday),
                                    0,
                                    0,
                                    0,
                                    0};
    };
    const time_t before = std::time(nullptr);
    quil_utc_time_record r{};
    ASSERT_EQ(QUIL_OK, quil_util_get_utc_time_record(&r));
    const time_t after = std::time(nullptr);
    const quil_utc_time_record day{r.year, r.month, r.day, 0, 0, 0, 0};
    // Either reading's date: the call may straddle midnight.
    const bool sameDay =
        quil_util_time_diff(day, dayOf(before)) == 0 || quil_util_time_diff(day, dayOf(after)) == 0;
    EXPECT_TRUE(sameDay);
}

}  // namespace
