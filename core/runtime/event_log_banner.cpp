// The start banner: the first entries of every log file.
#include <cstdlib>

#include "core/runtime/build_info.h"
#include "core/runtime/event_log_internal.h"
#include "platform/local_time.h"

namespace vorna::runtime {
namespace {

struct BannerOffset {
    char sign;
    int hours;
    int minutes;
};

// Seconds above 30 round the minutes up, carrying into the hours.
BannerOffset splitOffset(int32_t eastSeconds) {
    int32_t magnitude = std::abs(eastSeconds);
    BannerOffset offset{eastSeconds >= 0 ? '+' : '-', magnitude / 3600, magnitude / 60 % 60};
    if (magnitude % 60 > 30 && ++offset.minutes == 60) {
        offset.minutes = 0;
        ++offset.hours;
    }
    return offset;
}

int64_t floorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return quotient - (value % divisor < 0 ? 1 : 0);
}

}  // namespace

int32_t writeBanner(const char* appName, bool systemInfo) {
    // Rounded down, so that a clock before 1970 shows the second it is in, not the next one.
    const int64_t millisecondsNow = floorDivide(eventLogNow(), 10'000);
    const int64_t second = floorDivide(millisecondsNow, 1000);
    const int millisecond = static_cast<int>(millisecondsNow - second * 1000);
    auto local = platform::localTimeAt(second);
    if (!platform::standardUtcOffsetSeconds() || !local) {
        return QUIL_ERR_FAILURE;
    }
    // The offset in effect at that moment, so the stamp names one instant also in summer.
    BannerOffset offset = splitOffset(local->utcOffsetSeconds);

    mQUIL_EVENT_LOG_MESSAGE(
        QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_CRITICAL, 0,
        "Quillmar Module name = %s, PID = %d, Version Number = %s, Internal product version = %s",
        kVornaModuleName, logProcessId(), kVornaProductVersion, kVornaInternalVersion);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, 0,
                            "local time %d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local->year,
                            local->month, local->day, local->hour, local->minute, local->second,
                            millisecond, offset.sign, offset.hours, offset.minutes);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, 0, "-- %s begins.",
                            appName);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, 0,
                            "--------------------------");
    if (systemInfo) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, 0,
                                "**** System Info");
        writeSystemInfoLines();
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, 0, "**** ");
    }
    return QUIL_OK;
}

}  // namespace vorna::runtime

int32_t quil_event_get_utc_offset(quil_event_utc_offset* out) {
    if (out == nullptr) {
        return QUIL_ERR_NULL_PTR;
    }
    auto east = vorna::platform::standardUtcOffsetSeconds();
    if (!east) {
        return QUIL_ERR_FAILURE;
    }
    int32_t magnitude = std::abs(*east);
    out->west = *east < 0 ? 1 : 0;
    out->hours = static_cast<uint8_t>(magnitude / 3600);
    out->minutes = static_cast<uint8_t>(magnitude / 60 % 60);
    out->seconds = static_cast<uint8_t>(magnitude % 60);
    return QUIL_OK;
}
