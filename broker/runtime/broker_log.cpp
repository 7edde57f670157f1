#include "broker/runtime/broker_log.h"

#include <atomic>
#include <cstdlib>

namespace vorna::broker {
namespace {

// Atomics cost nothing here and keep a late installation from racing a logging thread.
std::atomic<LogFunction> g_logFunction{nullptr};
std::atomic<SessionLogIdFunction> g_sessionLogIdFunction{nullptr};

}  // namespace

LogFunction broker_log_function() {
    return g_logFunction.load(std::memory_order_acquire);
}

void broker_set_log_function(LogFunction function) {
    g_logFunction.store(function, std::memory_order_release);
}

SessionLogIdFunction broker_session_log_id_function() {
    return g_sessionLogIdFunction.load(std::memory_order_acquire);
}

void broker_set_session_log_id_function(SessionLogIdFunction function) {
    g_sessionLogIdFunction.store(function, std::memory_order_release);
}

void broker_log_vprintf(uint64_t module, int32_t level, int32_t resultCode, const char* format,
                        va_list args) {
    const LogFunction function = broker_log_function();
    if (function != nullptr) {
        function(module, level, resultCode, format, args);
    }
}

void broker_log_printf(uint64_t module, int32_t level, int32_t resultCode, const char* format,
                       ...) {
    va_list args;
    va_start(args, format);
    broker_log_vprintf(module, level, resultCode, format, args);
    va_end(args);
}

void report_session_log_id(const char* sessionLogId) {
    const SessionLogIdFunction function = broker_session_log_id_function();
    if (function != nullptr) {
        function(sessionLogId);
    }
}

void broker_assert_fail(const char* function, int32_t line) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_CRITICAL, kBrokerLogFailureCode,
                      "============ Broker Assert in function %s at line number %d. ============",
                      function, line);
    std::abort();
}

}  // namespace vorna::broker
