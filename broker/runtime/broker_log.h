// Logging of the broker library. The library keeps no log of its own: every line goes to
// the function its user installs, which formats and files it.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace vorna::broker {

// (module, level, result code, printf format, its arguments); the return value is ignored.
using LogFunction = int32_t (*)(uint64_t module, int32_t level, int32_t resultCode,
                                const char* format, va_list args);
// Receives the client log id a protocol client has just chosen; the return value is ignored.
using SessionLogIdFunction = int32_t (*)(const char* sessionLogId);

// Module numbers: type detection, registration codes and the region table use 1.
enum BrokerLogModule : uint64_t {
    BROKER_LOG_MODULE_GENERAL = 0,
    BROKER_LOG_MODULE_TYPE_FINDER = 1,
};

enum BrokerLogLevel : int32_t {
    BROKER_LOG_CRITICAL = 0,
    BROKER_LOG_ERROR = 1,
    BROKER_LOG_INFO = 2,
    BROKER_LOG_DEBUG = 3,
    BROKER_LOG_PROMISCUOUS = 4,
};

// Result code of every error-level line.
constexpr int32_t kBrokerLogFailureCode = -500;

// The installed functions (null when none). Setting them needs no handle and no lock:
// the user installs them once at start, before any handle exists.
LogFunction broker_log_function();
void broker_set_log_function(LogFunction function);
SessionLogIdFunction broker_session_log_id_function();
void broker_set_session_log_id_function(SessionLogIdFunction function);

// Passes the line to the installed log function; nothing when none is installed.
void broker_log_printf(uint64_t module, int32_t level, int32_t resultCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same with the format's arguments in a va_list.
void broker_log_vprintf(uint64_t module, int32_t level, int32_t resultCode, const char* format,
                        va_list args) __attribute__((format(printf, 4, 0)));

// Passes a just-chosen client log id to the installed session-log-id function.
void report_session_log_id(const char* sessionLogId);

// Logs the failed internal check and ends the process at once; never returns.
[[noreturn]] void broker_assert_fail(const char* function, int32_t line);

}  // namespace vorna::broker
