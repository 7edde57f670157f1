#include <ctime>

#include "platform/local_time.h"

namespace vorna::platform {

std::optional<int32_t> standardUtcOffsetSeconds() {
    tzset();
    // `timezone` holds the standard offset west of UTC, whatever the season.
    return static_cast<int32_t>(-timezone);
}

std::optional<LocalTime> localTimeAt(int64_t unixSeconds) {
    // localtime_r reads the zone once per process; tzset takes up a changed TZ or zone file.
    tzset();
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) {
        return std::nullopt;
    }
    return LocalTime{tm.tm_year + 1900,
                     tm.tm_mon + 1,
                     tm.tm_mday,
                     tm.tm_hour,
                     tm.tm_min,
                     tm.tm_sec,
                     static_cast<int32_t>(tm.tm_gmtoff)};
}

}  // namespace vorna::platform
