// The management system's view of the library's session object.
#include <stdexcept>

#include "core/api/mgmt_sys_impl.h"

namespace vorna::api {

std::unique_ptr<ISessionControl> makeLibrarySession(const ClientStartup&) {
    throw std::runtime_error("session object not in this build");
}

}  // namespace vorna::api
