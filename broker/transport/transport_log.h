// Log lines of the HTTPS transport: every line goes to the broker library's log function
// with module 0. The library never formats a line itself; the installed function does.
#pragma once

#include <cstdint>
#include <string>

#include "broker/runtime/broker_log.h"

namespace broker_link {

// The broker library's levels and failure code, under the transport's names.
enum TransportLogLevel : int {
    kLogCritical = vorna::broker::BROKER_LOG_CRITICAL,
    kLogError = vorna::broker::BROKER_LOG_ERROR,
    kLogInfo = vorna::broker::BROKER_LOG_INFO,
    kLogDetail = vorna::broker::BROKER_LOG_DEBUG,
    kLogVerbose = vorna::broker::BROKER_LOG_PROMISCUOUS,
};

constexpr int32_t kLogCodeFailure = vorna::broker::kBrokerLogFailureCode;

void transport_log(int level, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A line already built from "{}" placeholders: passed behind "%s", never as the format,
// because parts of it may come from a peer.
void transport_log_text(int level, int32_t code, const std::string& text);

// An internal consistency break: logged at level 0, then the process ends.
[[noreturn]] void transport_assert_fail(const char* function, int line);

}  // namespace broker_link
