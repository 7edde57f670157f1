#pragma once
// The function the client installs as the broker library's log function: it formats each
// printf-style message and writes it into the event log through an application logger.

#include <cstdarg>
#include <cstdint>

namespace vorna::app {

// Same signature as vorna_broker_log_function_t. Messages longer than 511 characters are cut;
// levels 0 and 1 keep their result code, 2..4 are written with 0, any other level is dropped.
// Every module, the type-detection one (1) included, is written under the BROKER category.
// The result is always 0.
int32_t brokerLogSink(uint64_t module, int32_t level, int32_t resultCode, const char* format,
                      va_list args);

}  // namespace vorna::app
