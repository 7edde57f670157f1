#include "core/api/session_trace_route.h"

#include "core/api/mgmt_trace_route.h"

namespace vorna::session {

int32_t TraceRouteService::init() {
    return quil_mgmt_trace_route_init();
}
void TraceRouteService::exit() {
    quil_mgmt_trace_route_exit();
}
int32_t TraceRouteService::begin() {
    return quil_mgmt_trace_route_begin();
}
void TraceRouteService::registerCallback(TraceRouteResultCallback callback, void* context) {
    quil_mgmt_trace_route_register_cback(callback, context);
}

}  // namespace vorna::session
