// Until the session's managers are linked into the library, it has none: the start-up then
// fails with "session managers not in this build". A build that links managers defines
// librarySessionManagers itself, which replaces this weak definition.
#include "core/api/session_manager_source.h"

namespace vorna::api {

__attribute__((weak)) const session::SessionManagers* librarySessionManagers() {
    return nullptr;
}

}  // namespace vorna::api
