// Local calendar time: the zone's standard offset and the local time of a moment.
#pragma once

#include <cstdint>
#include <optional>

namespace vorna::platform {

// Seconds east of UTC of the zone's standard time (daylight saving not applied);
// nullopt when the zone cannot be read.
std::optional<int32_t> standardUtcOffsetSeconds();

struct LocalTime {
    int32_t year;
    int32_t month;  // 1..12
    int32_t day;    // 1..31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t utcOffsetSeconds;  // east of UTC, in effect at that moment (daylight saving included)
};

// The local calendar time of a moment given in seconds since 1970-01-01 UTC.
std::optional<LocalTime> localTimeAt(int64_t unixSeconds);

}  // namespace vorna::platform
