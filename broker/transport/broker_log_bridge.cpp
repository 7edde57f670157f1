#include "broker/transport/broker_log_bridge.h"

#if !__has_include("broker/runtime/broker_log.h")
#include <cstdlib>

namespace vorna::broker {
namespace {
LogFunction g_log_function = nullptr;
}

void broker_set_log_function(LogFunction function) {
    if (function != nullptr) g_log_function = function;
}

void broker_log_printf(uint64_t module, int32_t level, int32_t resultCode, const char* format, ...) {
    if (g_log_function == nullptr) return;
    va_list args;
    va_start(args, format);
    g_log_function(module, level, resultCode, format, args);
    va_end(args);
}

void broker_assert_fail(const char* function, int32_t line) {
    broker_log_printf(0, BROKER_LOG_CRITICAL, kBrokerLogFailureCode,
                      "============ Broker Assert in function %s at line number %d. ============", function,
                      line);
    std::abort();
}

}  // namespace vorna::broker
#endif
