// Shared between the route trace and its fuzz target; not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>

enum class TraceRouteAnswer { None, Valid, BadChecksum };

// What a datagram received on the raw socket (IPv4 header, then ICMP) says about the probe
// with `sequence` to `destination` (network order): the destination's reply to our echo, or a
// router's or host's error quoting our echo request to it; its checksum decides Valid or
// BadChecksum. Anything else, however short or malformed, is None.
TraceRouteAnswer trace_route_classify_answer(const uint8_t* datagram, size_t length,
                                             uint16_t sequence, uint32_t destination);
