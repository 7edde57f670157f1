// libFuzzer target: the HTTPS client's response reader over a peer's bytes. A response it
// accepts reads the same again, and its body never exceeds the bytes it came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/transport/https_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view wire(reinterpret_cast<const char*>(data), size);
    const auto response = vorna::transport::readHttpResponse(wire);
    if (!response) return 0;
    if (response->body.size() > size) std::abort();
    const auto again = vorna::transport::readHttpResponse(wire);
    if (!again || again->status != response->status || again->body != response->body) std::abort();
    return 0;
}
