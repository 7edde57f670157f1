// The broker library's log hook and assertion, as the transport and protocol modules use them.
// The library frame provides them; until its runtime module is part of the build, a minimal
// local hook with the same interface stands in (broker_log_bridge.cpp).
#pragma once

#if __has_include("broker/runtime/broker_log.h")
#include "broker/runtime/broker_log.h"
#else
#include <cstdarg>
#include <cstdint>

namespace vorna::broker {

using LogFunction = int32_t (*)(uint64_t module, int32_t level, int32_t resultCode, const char* format,
                                va_list args);

enum BrokerLogLevel : int32_t {
    BROKER_LOG_CRITICAL = 0,
    BROKER_LOG_ERROR = 1,
    BROKER_LOG_INFO = 2,
    BROKER_LOG_DEBUG = 3,
    BROKER_LOG_PROMISCUOUS = 4,
};

constexpr int32_t kBrokerLogFailureCode = -500;

void broker_set_log_function(LogFunction function);
void broker_log_printf(uint64_t module, int32_t level, int32_t resultCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void broker_assert_fail(const char* function, int32_t line);

}  // namespace vorna::broker
#endif
