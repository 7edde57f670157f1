// Where the library's session object finds the managers it drives (private to core/api).
#pragma once

#include "core/api/session_managers.h"

namespace vorna::api {

// The managers linked into this build; null while they are not. A build that links managers
// defines this function; the library's own definition is a weak one that answers null.
const session::SessionManagers* librarySessionManagers();

}  // namespace vorna::api
