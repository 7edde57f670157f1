// The production library's session managers. Test builds of the library link their own table
// (testing/core_session), which replaces this weak definition.
#include "core/api/library_managers.h"

#include "core/api/absent_session_managers.h"
#include "core/api/session_manager_source.h"
#include "core/api/session_trace_route.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::session {

int32_t AbsentDataTransport::init() {
    logAbsentManager("data transport connection handling");
    return QUIL_OK;
}

int32_t AbsentDataTransport::open(ManagerCallback, void*) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SESS, QUIL_EVENT_LEVEL_ERROR, kNotOpen,
                            "data transport: not in this build; the media connection cannot open");
    return kNotOpen;
}

}  // namespace vorna::session

namespace vorna::api {
namespace {

struct LibraryManagers {
    session::LibraryInfrastructure infrastructure;
    session::LibrarySignalling signalling;
    session::AbsentDataTransport data;
    session::AbsentUsbManager usb;
    session::AbsentKmpManager kmp;
    session::AbsentImagingManager imaging;
    session::AbsentAudioManager audio;
    session::AbsentDdcManager ddc;
    session::AbsentDesktopManager desktop;
    session::AbsentVchanManager vchan;
    session::TraceRouteService traceRoute;

    session::SessionManagers table() {
        return {&infrastructure, &signalling, &data,    &usb,   &kmp,       &imaging,
                &audio,          &ddc,        &desktop, &vchan, &traceRoute};
    }
};

}  // namespace

__attribute__((weak)) const session::SessionManagers* librarySessionManagers() {
    static LibraryManagers managers;
    static const session::SessionManagers table = managers.table();
    return &table;
}

}  // namespace vorna::api
