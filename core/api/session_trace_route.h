// The trace-route service as the session state machine drives it.
#pragma once

#include "core/api/session_managers.h"

namespace vorna::session {

class TraceRouteService : public ITraceRoute {
public:
    int32_t init() override;
    void exit() override;
    int32_t begin() override;
    void registerCallback(TraceRouteResultCallback callback, void* context) override;
};

}  // namespace vorna::session
