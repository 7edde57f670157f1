#include "client/app/broker_log_hook.h"

#include <cstdio>

#include "client/app/app_logger.h"

namespace vorna::app {
namespace {

constexpr size_t kMessageBuffer = 512;  // 511 characters and the terminator

}  // namespace

int32_t brokerLogSink(uint64_t /*module*/, int32_t level, int32_t resultCode, const char* format,
                      va_list args) {
    if (format == nullptr || level < logging::kCritical || level > logging::kPromiscuous) {
        return 0;
    }
    char message[kMessageBuffer];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int written = std::vsnprintf(message, sizeof message, format, args);
#pragma GCC diagnostic pop
    if (written < 0) return 0;
    Logger logger(kCategoryBroker);
    const int32_t code = level <= logging::kError ? resultCode : 0;
    logger.log(level, code, std::string(message));
    return 0;
}

}  // namespace vorna::app
