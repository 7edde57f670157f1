// Time helpers of the utilities: the tick count, UTC time records and splitting of
// millisecond counts. All read the real-time layer's clocks, so a test clock drives them.
#pragma once

#include <cstdint>

#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"

struct quil_utc_time_record {
    uint16_t year;
    uint8_t month;  // 1..12
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint16_t millisecond;
};
static_assert(sizeof(quil_utc_time_record) == 10);

// Milliseconds since start, wrapping after about 49.7 days.
uint32_t quil_util_get_tick_count();

// The current UTC time; 0, or -502 for a null record.
QUIL_NODISCARD quil_result quil_util_get_utc_time_record(quil_utc_time_record* record);

// Fills the out-arguments that are not null from the current UTC time (month 1..12,
// weekday 0 = Sunday); returns 0.
QUIL_NODISCARD quil_result quil_util_get_utc_time(uint16_t* year, uint16_t* month, uint16_t* day,
                                                  uint16_t* hour, uint16_t* minute,
                                                  uint16_t* second, uint16_t* millisecond,
                                                  uint16_t* weekday);

// {seconds, milliseconds} of a millisecond count.
void quil_util_ms_to_time(uint32_t milliseconds, quil_rtos_time* out);

// a - b in seconds, milliseconds included.
double quil_util_time_diff(const quil_utc_time_record& a, const quil_utc_time_record& b);

// Splits a millisecond count (hours 0..23, minutes and seconds 0..59, milliseconds 0..999);
// null outputs are skipped.
void quil_util_split_ms(uint64_t milliseconds, uint32_t* days, uint32_t* hours, uint32_t* minutes,
                        uint32_t* seconds, uint32_t* millis);
// The current tick count, split.
void quil_util_get_uptime(uint32_t* days, uint32_t* hours, uint32_t* minutes, uint32_t* seconds,
                          uint32_t* millis);
