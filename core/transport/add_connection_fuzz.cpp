// libFuzzer target: the gateway's add-connection answer. Whatever the body, the reader gives
// an endpoint, none (with a log line) or its one exception for values without text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/runtime/logger.h"
#include "core/transport/gateway_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    vorna::logging::NOPLogger logger;
    try {
        const auto result = vorna::transport::makeAddConnectionResult(200, body, logger);
        if (result.data && result.data->mode != vorna::transport::kConnectionRelay) std::abort();
    } catch (const std::runtime_error&) {
        // an object or array where text belongs: the caller's "Error sending add-connection"
    }
    return 0;
}
