#include "broker/transport/transport_log.h"

#include <cstdarg>

#include "broker/runtime/broker_log.h"

namespace broker_link {

void transport_log(int level, int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vorna::broker::broker_log_vprintf(vorna::broker::BROKER_LOG_MODULE_GENERAL, level, code, format,
                                      args);
    va_end(args);
}

void transport_log_text(int level, int32_t code, const std::string& text) {
    transport_log(level, code, "%s", text.c_str());
}

void transport_assert_fail(const char* function, int line) {
    vorna::broker::broker_assert_fail(function, line);
}

}  // namespace broker_link
