// libFuzzer target: reads address and host-name text as a user or peer gives it, and checks
// that whatever parses is printed back into text that parses to the same bytes, and that any
// 16 bytes print as an address that parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runtime/addr_text.h"

namespace {

void ipv4RoundTrip(const std::string& text) {
    uint8_t address[4] = {};
    if (quil_util_ipv4_from_string(text.c_str(), address) != 0) return;
    char printed[QUIL_UTIL_IPV4_TEXT_MAX];
    if (quil_util_ipv4_to_string(address, printed, sizeof printed) != 0) std::abort();
    uint8_t again[4] = {};
    if (quil_util_ipv4_from_string(printed, again) != 0) std::abort();
    if (std::memcmp(address, again, sizeof address) != 0) std::abort();
}

void ipv6RoundTrip(const uint8_t address[16]) {
    char printed[QUIL_UTIL_IPV6_TEXT_MAX];
    if (quil_util_ipv6_to_string(address, printed, sizeof printed) != 0) std::abort();
    uint8_t again[16] = {};
    if (quil_util_ipv6_from_string(printed, again) != 0) std::abort();
    if (std::memcmp(address, again, sizeof again) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // up to its first zero

    ipv4RoundTrip(text);
    uint8_t address[16] = {};
    if (quil_util_ipv6_from_string(text.c_str(), address) == 0) ipv6RoundTrip(address);
    if (size >= 16) ipv6RoundTrip(data);

    // One label, or more than one: never both.
    if (quil_util_is_valid_host_name(text.c_str(), 1) &&
        quil_util_is_valid_host_name(text.c_str(), 0)) {
        std::abort();
    }
    return 0;
}
