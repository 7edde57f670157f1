#include "core/runtime/util_time.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day;
};

Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

struct UtcNow {
    Civil date;
    unsigned hour, minute, second, millisecond, weekday;
};

UtcNow utcNow() {
    quil_rtos_timespec now{};
    quil_rtos_wall_clock(&now);
    const int64_t days = now.sec >= 0 ? now.sec / 86400 : (now.sec - 86399) / 86400;
    const int64_t inDay = now.sec - days * 86400;
    UtcNow u;
    u.date = civilFromDays(days);
    u.hour = static_cast<unsigned>(inDay / 3600);
    u.minute = static_cast<unsigned>(inDay / 60 % 60);
    u.second = static_cast<unsigned>(inDay % 60);
    u.millisecond = static_cast<unsigned>(now.nsec / 1000000);
    u.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return u;
}

template <class T>
void put(T* out, unsigned value) {
    if (out) *out = static_cast<T>(value);
}

}  // namespace

uint32_t quil_util_get_tick_count() {
    return quil_rtos_tick_count();
}

quil_result quil_util_get_utc_time_record(quil_utc_time_record* record) {
    if (record == nullptr) return QUIL_ERR_NULL_PTR;
    const UtcNow u = utcNow();
    record->year = static_cast<uint16_t>(u.date.year);
    record->month = static_cast<uint8_t>(u.date.month);
    record->day = static_cast<uint8_t>(u.date.day);
    record->hour = static_cast<uint8_t>(u.hour);
    record->minute = static_cast<uint8_t>(u.minute);
    record->second = static_cast<uint8_t>(u.second);
    record->millisecond = static_cast<uint16_t>(u.millisecond);
    return QUIL_OK;
}

quil_result quil_util_get_utc_time(uint16_t* year, uint16_t* month, uint16_t* day, uint16_t* hour,
                                   uint16_t* minute, uint16_t* second, uint16_t* millisecond,
                                   uint16_t* weekday) {
    const UtcNow u = utcNow();
    put(year, static_cast<unsigned>(u.date.year));
    put(month, u.date.month);
    put(day, u.date.day);
    put(hour, u.hour);
    put(minute, u.minute);
    put(second, u.second);
    put(millisecond, u.millisecond);
    put(weekday, u.weekday);
    return QUIL_OK;
}

void quil_util_ms_to_time(uint32_t milliseconds, quil_rtos_time* out) {
    if (out == nullptr) return;
    out->seconds = milliseconds / 1000;
    out->milliseconds = milliseconds % 1000;
}

double quil_util_time_diff(const quil_utc_time_record& a, const quil_utc_time_record& b) {
    const auto ms = [](const quil_utc_time_record& r) {
        const int64_t days = daysFromCivil(r.year, r.month, r.day);
        return ((days * 24 + r.hour) * 60 + r.minute) * 60000 + r.second * 1000 + r.millisecond;
    };
    return static_cast<double>(ms(a) - ms(b)) / 1000.0;
}

void quil_util_split_ms(uint64_t milliseconds, uint32_t* days, uint32_t* hours, uint32_t* minutes,
                        uint32_t* seconds, uint32_t* millis) {
    put(millis, static_cast<unsigned>(milliseconds % 1000));
    const uint64_t totalSeconds = milliseconds / 1000;
    put(seconds, static_cast<unsigned>(totalSeconds % 60));
    put(minutes, static_cast<unsigned>(totalSeconds / 60 % 60));
    put(hours, static_cast<unsigned>(totalSeconds / 3600 % 24));
    put(days, static_cast<unsigned>(totalSeconds / 86400));
}

void quil_util_get_uptime(uint32_t* days, uint32_t* hours, uint32_t* minutes, uint32_t* seconds,
                          uint32_t* millis) {
    quil_util_split_ms(quil_util_get_tick_count(), days, hours, minutes, seconds, millis);
}
