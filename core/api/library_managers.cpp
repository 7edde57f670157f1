// The production library's session managers. Test builds of the library link their own table
// (testing/core_session), which replaces this weak definition.
#include "core/api/library_managers.h"

#include "core/api/absent_session_managers.h"
#include "core/api/session_manager_source.h"
#include "core/api/session_trace_route.h"

namespace vorna::api {
namespace {

struct LibraryManagers {
    session::LibraryInfrastructure infrastructure;
    session::LibrarySignalling signalling;
    session::LibraryDataTransport data;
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
