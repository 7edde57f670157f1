// Links the scriptable manager fakes into a test build of the core library: every manager
// answers like a healthy one, so a session opens, activates and resets on request.
#include "core/api/session_manager_source.h"
#include "testing/fakes/session_managers_fake.h"

namespace vorna::api {

const session::SessionManagers* librarySessionManagers() {
    static testing::FakeSessionManagers fakes;
    static const session::SessionManagers table = fakes.table();
    return &table;
}

}  // namespace vorna::api
