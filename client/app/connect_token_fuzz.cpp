// Fuzz target: the connect token's decoding and the options its claims become.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/app/connect_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string token(reinterpret_cast<const char*>(data), size);
    static_cast<void>(vorna::cmdline::base64UrlDecode(token));
    std::vector<std::string> errors, warnings, arguments, options;
    const auto decoded = vorna::cmdline::decodeConnectToken(token, errors);
    if (!decoded) return 0;
    try {
        vorna::cmdline::claimsToArguments(decoded->payload, arguments, errors, warnings, options);
    } catch (const std::logic_error&) {
        // A null claim of an option.
    }
    return 0;
}
