#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testing/support/scoped_env.h"

namespace vorna::platform {
namespace {

constexpr int64_t kWinterNoon = 1705320000;  // 2024-01-15 12:00:00 UTC
constexpr int64_t kSummerNoon = 1721044800;  // 2024-07-15 12:00:00 UTC

// The zone is the one in force at each call: a process whose zone changes (TZ, or the
// system's zone file) must not go on showing the old zone's clock.
TEST(LocalTime, FollowsTheZoneInForceAtEachCall) {
    const struct {
        const char* zone;
        int64_t moment;
        int32_t hour;
        int32_t minute;
        int32_t offset;
        int32_t standardOffset;
    } cases[] = {
        {"UTC", kWinterNoon, 12, 0, 0, 0},
        {"Asia/Kolkata", kWinterNoon, 17, 30, 19800, 19800},
        {"America/St_Johns", kWinterNoon, 8, 30, -12600, -12600},
        {"America/St_Johns", kSummerNoon, 9, 30, -9000, -12600},
        {"UTC", kSummerNoon, 12, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.moment));
        const vorna::testing::ScopedEnv tz("TZ", c.zone);
        const auto local = localTimeAt(c.moment);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->hour, c.hour);
        EXPECT_EQ(local->minute, c.minute);
        EXPECT_EQ(local->utcOffsetSeconds, c.offset);
        EXPECT_EQ(standardUtcOffsetSeconds(), c.standardOffset);
    }
    tzset();  // back to the zone of the environment restored
}

TEST(LocalTime, CalendarFieldsCountFromOne) {
    const vorna::testing::ScopedEnv tz("TZ", "UTC");
    const auto local = localTimeAt(kWinterNoon);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->year, 2024);
    EXPECT_EQ(local->month, 1);
    EXPECT_EQ(local->day, 15);
    EXPECT_EQ(local->second, 0);
}

// Whole calendar fields at the edges: a quarter of an hour off the hour, daylight saving in
// the southern summer, a leap day, the day of a change (the second before and the one at it),
// before 1970, at 2^31 seconds and past 2100. Expected fields are date(1)'s.
TEST(LocalTime, CalendarFieldsAtTheEdges) {
    const struct {
        const char* zone;
        int64_t moment;
        LocalTime local;
        int32_t standardOffset;
    } cases[] = {
        {"Asia/Kathmandu", kWinterNoon, {2024, 1, 15, 17, 45, 0, 20700}, 20700},
        {"Pacific/Chatham", kWinterNoon, {2024, 1, 16, 1, 45, 0, 49500}, 45900},
        {"Pacific/Chatham", kSummerNoon, {2024, 7, 16, 0, 45, 0, 45900}, 45900},
        {"Pacific/Chatham", 1709164800, {2024, 2, 29, 13, 45, 0, 49500}, 45900},
        {"Europe/London", 1711846799, {2024, 3, 31, 0, 59, 59, 0}, 0},
        {"Europe/London", 1711846800, {2024, 3, 31, 2, 0, 0, 3600}, 0},
        {"America/St_Johns", -1, {1969, 12, 31, 20, 29, 59, -12600}, -12600},
        {"Asia/Kathmandu", 2147483648, {2038, 1, 19, 8, 59, 8, 20700}, 20700},
        {"Asia/Kathmandu", 4102444800, {2100, 1, 1, 5, 45, 0, 20700}, 20700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.moment));
        const vorna::testing::ScopedEnv tz("TZ", c.zone);
        const auto local = localTimeAt(c.moment);
        ASSERT_TRUE(local);
        const auto fields = [](const LocalTime& t) {
            return std::vector<int32_t>{t.year,   t.month,           t.day, t.hour, t.minute,
                                        t.second, t.utcOffsetSeconds};
        };
        EXPECT_EQ(fields(*local), fields(c.local));
        EXPECT_EQ(standardUtcOffsetSeconds(), c.standardOffset);
    }
    tzset();  // back to the zone of the environment restored
}

// A moment whose year does not fit the calendar fields has no local time, rather than a
// clock read from a record the C library left unfilled.
TEST(LocalTime, AMomentPastTheCalendarHasNone) {
    const vorna::testing::ScopedEnv tz("TZ", "UTC");
    EXPECT_FALSE(localTimeAt(std::numeric_limits<int64_t>::max()));
    EXPECT_FALSE(localTimeAt(std::numeric_limits<int64_t>::min()));
}

}  // namespace
}  // namespace vorna::platform
