// libFuzzer target: broker addresses as a user or a link may give them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/runtime/broker_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string address(reinterpret_cast<const char*>(data), size);
    std::string hostname, port, protocol;
    if (vorna::broker::parse_uri(address, hostname, port, protocol)) {
        // A port given back is always one a socket can use.
        if (!port.empty() && !vorna::broker::is_valid_port(port)) {
            __builtin_trap();
        }
        // A host name given back is one a request's Host field can carry as it stands, and
        // neither user information nor an escape the resolver would not decode.
        for (const char c : hostname) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte <= ' ' || byte == 0x7F || c == '@' || c == '%') {
                __builtin_trap();
            }
        }
    }
    vorna::broker::is_ipv6_address(address);
    vorna::broker::is_ip_literal(address);
    return 0;
}
