// libFuzzer target: the claims of a connect token. A token either gives its three claims or
// is refused with TokenError; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/transport/token_claims.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string token(reinterpret_cast<const char*>(data), size);
    try {
        const auto claims = vorna::transport::readDirectTokenClaims(token);
        (void)claims;
    } catch (const vorna::transport::TokenError&) {
    }
    return 0;
}
