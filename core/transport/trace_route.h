// Route trace: ICMP echo requests over a raw socket with a growing time-to-live, one hop
// record per router on the way to a host. Raw sockets need the system's rights for them.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/transport/sock.h"

enum : uint32_t {
    TRACE_ROUTE_NAME_SIZE = 1025,
    TRACE_ROUTE_ADDRESS_SIZE = 255,
    TRACE_ROUTE_MAX_PROBES = 10,
    TRACE_ROUTE_MAX_MESSAGE = 192,  // payload bytes behind the 8-byte ICMP header
};

// Probe round-trip values besides milliseconds.
enum : int32_t {
    TRACE_ROUTE_RTT_TIMEOUT = -1,
    TRACE_ROUTE_RTT_BAD_CHECKSUM = -2,
};

// How a trace reports: 1 log at debug level, 2 log at info level, 3 print, other: silent.
enum : uint32_t {
    TRACE_ROUTE_REPORT_LOG_DEBUG = 1,
    TRACE_ROUTE_REPORT_LOG_INFO = 2,
    TRACE_ROUTE_REPORT_PRINT = 3,
};

struct trace_route_hop {
    char name[TRACE_ROUTE_NAME_SIZE];  // router's host name, its address, or "Request timed out."
    char address[TRACE_ROUTE_ADDRESS_SIZE];  // dotted IPv4 address; empty when nothing answered
    int32_t rtt_ms[TRACE_ROUTE_MAX_PROBES];  // per probe: ms, or TRACE_ROUTE_RTT_*
    uint8_t filled;                          // 1 once the hop was traced
    uint8_t probes;                          // probes sent for this hop
};

// One trace at a time per context; another thread may interrupt it.
struct trace_route_context {
    std::mutex mutex;
    quil_socket socket = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
};

// Traces the route to a dotted address, filling one record per hop. 0 when the trace ran to
// its end; -502 null address or records; -503 a trace is running on the context; the
// address check's code; -500 a refused message size or a socket failure (interrupts too).
int32_t trace_route(trace_route_context* context, const char* address, trace_route_hop* hops,
                    uint16_t max_hops, uint32_t report_mode, uint32_t message_size,
                    uint32_t probes_per_hop, uint32_t wait_ms);

// As trace_route, to the first IPv4 address of a host name; -500 when it does not resolve.
int32_t trace_route_by_name(trace_route_context* context, const char* host_name,
                            trace_route_hop* hops, uint16_t max_hops, uint32_t report_mode,
                            uint32_t message_size, uint32_t probes_per_hop, uint32_t wait_ms);

// Ends a running trace: its socket is closed, and its next socket call fails.
void trace_route_interrupt(trace_route_context* context);
