// libFuzzer target: the route trace's reading of what arrives on its raw ICMP socket.
// Input: [2-byte probe sequence][4-byte destination address][the datagram: IPv4, then ICMP].
// The datagram sits in a block of exactly its length, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/transport/trace_route_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const auto sequence = static_cast<uint16_t>(data[0] << 8 | data[1]);
    uint32_t destination = 0;
    std::memcpy(&destination, data + 2, 4);
    const size_t length = size - 6;
    const auto datagram = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    if (length != 0) std::memcpy(datagram.get(), data + 6, length);
    const TraceRouteAnswer answer =
        trace_route_classify_answer(datagram.get(), length, sequence, destination);
    // An answer has at least an IPv4 header and an ICMP header.
    if (answer != TraceRouteAnswer::None && length < 28) std::abort();
    return 0;
}
