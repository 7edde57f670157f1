// The library's signalling manager in a session start-up that fails after it started. The
// management system opens the real-time layer only once every module has started, so the
// session stops the manager before the layer opened: the channel's thread and the secure data
// layer's never ran.
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/api/library_managers.h"
#include "core/api/pri.h"
#include "core/api/session_test_support.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/transport/sig_channel.h"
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

// The session's teardown frees the host certificate on the application's thread, at any time:
// an open under way on the channel's thread keeps what it read of it.
TEST(LibrarySignallingOpenParams, KeepTheHostCertificateThumbprintWhenTheSessionReleasesIt) {
    ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0);
    ASSERT_EQ(quil_pri_client_allocate(), 0);
    std::array<uint8_t, 20> thumbprint{};
    for (size_t i = 0; i < thumbprint.size(); ++i) thumbprint[i] = static_cast<uint8_t>(0xA0 + i);
    quil_pri_ctxt_lock();
    quil_pri_ctxt* context = quil_pri_ctxt_get();
    ASSERT_NE(context, nullptr);
    context->host_cert = static_cast<uint8_t*>(std::malloc(thumbprint.size()));
    std::memcpy(context->host_cert, thumbprint.data(), thumbprint.size());
    context->host_cert_size = thumbprint.size();
    quil_pri_ctxt_unlock();

    quil_ssig_open_params params{};
    vorna::session::librarySignallingOpenParams(&params);
    quil_pri_ctxt_lock();  // as the session's release of it does
    std::free(context->host_cert);
    context->host_cert = nullptr;
    context->host_cert_size = 0;
    quil_pri_ctxt_unlock();

    ASSERT_EQ(params.expected_sha1_length, thumbprint.size());
    EXPECT_EQ(std::memcmp(params.expected_sha1, thumbprint.data(), thumbprint.size()), 0);
    quil_pri_free();
    quil_pri_deinit();
}

}  // namespace
