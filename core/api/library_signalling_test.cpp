// The library's signalling manager in a session start-up that fails after it started. The
// management system opens the real-time layer only once every module has started, so the
// session stops the manager before the layer opened: the channel's thread and the secure data
// layer's never ran.
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/api/library_managers.h"
#include "core/api/session_test_support.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/transport/vtimer.h"
#include "testing/support/deadline.h"

namespace {

using namespace std::chrono_literals;

using LibrarySignallingStartup = session_testing::SessionTest;

TEST_F(LibrarySignallingStartup, AManagerFailingAfterItBeforeTheLayerOpensStopsItAndFailsTheStart) {
    // What the management system starts first.
    ASSERT_EQ(quil_mgmt_env_init(0), QUIL_OK);
    ASSERT_EQ(quil_vtimer_init(), QUIL_OK);
    vorna::session::LibrarySignalling signalling;
    vorna::session::SessionManagers table = fakes_.table();
    table.signalling = &signalling;
    fakes_.journal.script("data.init", QUIL_ERR_FAILURE);

    std::string failure;
    vorna::testing::returnsWithin(
        30s, "a session start-up failing after the signalling manager", [&] {
            try {
                vorna::session::MgmtSess session(table, "/plugins",
                                                 vorna::session::AudioStartup{1, 2, 3});
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
        });
    EXPECT_EQ(failure, "Unable to initialize Vorna Data: -500");
    quil_vtimer_exit();  // the channel's timers went with it
}

}  // namespace
