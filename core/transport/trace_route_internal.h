// Shared between the route trace and its fuzz target; not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/transport/sock.h"

enum class TraceRouteAnswer { None, Valid, BadChecksum };

// What a datagram received on the raw socket (IPv4 header, then ICMP) says about the probe
// with `sequence` to `destination` (network order): the destination's reply to our echo, or a
// router's or host's error quoting our echo request to it; its checksum decides Valid or
// BadChecksum. Anything else, however short or malformed, is None.
TraceRouteAnswer trace_route_classify_answer(const uint8_t* datagram, size_t length,
                                             uint16_t sequence, uint32_t destination);

// For tests: the select with which a trace waits for an answer (null: quil_sock_select).
typedef int32_t (*trace_route_select_fn)(quil_socket highest, quil_fd_set* read_set,
                                         quil_fd_set* write_set, quil_fd_set* except_set,
                                         int32_t timeout_ms, int32_t* ready);
void trace_route_test_set_select(trace_route_select_fn select);
