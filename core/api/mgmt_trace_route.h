// The trace-route service: on request, a route trace to the session's peer on a thread of
// its own, its result reported to the registered callbacks.
#pragma once

#include <cstdint>

enum : int32_t {
    QUIL_MGMT_TRACE_ROUTE_DONE = 1,      // the trace ran to its end
    QUIL_MGMT_TRACE_ROUTE_NOT_IPV4 = 2,  // the peer address is not a dotted IPv4 address
    QUIL_MGMT_TRACE_ROUTE_FAILED = 4,
};

enum : uint32_t { QUIL_MGMT_TRACE_ROUTE_MAX_CBACKS = 16 };

// (context, result, pointer to a zero value); runs on the service thread.
typedef void (*quil_mgmt_trace_route_cback)(void* context, int32_t result, const uint32_t* value);

// Starts the service (its thread runs once the real-time layer is open); -503 when started,
// or while the thread of an exit that could not delete it is still held.
int32_t quil_mgmt_trace_route_init();
// Stops the service: a running trace is interrupted, the thread joined, callbacks dropped.
// When the thread cannot be deleted in time, it is logged and the thread and its flags are
// kept, so that a later exit tries again.
void quil_mgmt_trace_route_exit();
// 0; -503 not started; -505 when 16 callbacks are registered.
int32_t quil_mgmt_trace_route_register_cback(quil_mgmt_trace_route_cback callback, void* context);
// Asks for one trace; requests made before the thread takes them count as one. 0 or -503.
int32_t quil_mgmt_trace_route_begin();
