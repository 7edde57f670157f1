// The library's signalling manager in a session start-up that fails after it started. The
// management system opens the real-time layer only once every module has started, so the
// session stops the manager before the layer opened: the channel's thread and the secure data
// layer's never ran.
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/library_managers.h"
#include "core/api/library_session_description.h"
#include "core/api/pri.h"
#include "core/api/session_test_support.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/sig_channel.h"
#include "core/transport/sig_stanzas.h"
#include "core/transport/signalling_offer_testing.h"
#include "core/transport/sock.h"
#include "core/transport/tls_test_fixtures.h"
#include "core/transport/vtimer.h"
#include "testing/support/child_process.h"
#include "testing/support/deadline.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_folder.h"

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

// The settings and the log of the environment tests, on the real clock: the channel's waits
// on the host are the network's.
class LibrarySignallingLegacyHost : public mgmt_env_testing::EnvTest {
protected:
    // The certificates are made once per program: before any test's folders stand in for the
    // system's, so that they outlive the first test.
    static void SetUpTestSuite() { (void)vorna::transport::testing::TlsFixtures::get(); }

    void SetUp() override {
        EnvTest::SetUp();
        ASSERT_EQ(quil_rtos_exit(), QUIL_OK);
        quil_rtos_test_clock_reset();
        ASSERT_EQ(quil_rtos_init(), 0);
        ASSERT_EQ(quil_mgmt_env_init(0), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), 0);
    }
};

// A legacy host: the channel withdraws the session's retry offer, which such a host does not
// take; with data protocol version 2 offered, the client ends the channel with its BYE of a
// completed negotiation, and the session hears the open.
TEST_F(LibrarySignallingLegacyHost,
       TheRetryOfferIsWithdrawnAndDataProtocolTwoEndsTheChannelWithTheClientsBye) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    ASSERT_TRUE(fx.ok);
    const char* root = std::getenv("VORNA_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "VORNA_SOURCE_DIR is not set";
    vorna::testing::TempFolder folder("library_signalling_legacy");
    vorna::testing::ChildProcess host(
        {"/usr/bin/python3", std::string(root) + "/testing/host/signal_host.py", "--workdir",
         folder.str(), "--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey},
        vorna::testing::ChildProcess::Options{{}, {}, folder.file("host.err"), false, {}});
    const auto tagLine = host.waitForLine("TAG ", std::chrono::seconds(30));
    const auto portLine = host.waitForLine("PORT ", std::chrono::seconds(30));
    ASSERT_TRUE(tagLine && portLine)
        << "the test host did not start: "
        << vorna::transport::testing::readText(folder.file("host.err").string());
    const std::string tag = tagLine->substr(4);

    ASSERT_EQ(quil_sock_init(), 0);
    ASSERT_EQ(quil_vtimer_init(), 0);
    ASSERT_EQ(quil_xml_init(quil_xml_system_hooks()), 0);
    ASSERT_EQ(quil_pri_init(fx.ozvCertFile.c_str(), fx.ozvKeyFile.c_str()), 0);
    vorna::testing::fillSignallingLocalContext(*vorna::api::librarySessionDescription());
    vorna::api::librarySessionDescription()->local.retry_timeout_present = 1;
    vorna::api::librarySessionDescription()->local.data_2_enabled = 1;

    struct Reports {
        std::mutex lock;
        std::vector<uint32_t> masks;
    } reports;
    vorna::session::LibrarySignalling signalling;
    ASSERT_EQ(signalling.init(), QUIL_OK);
    // As a connect does: the channel's start set the default tag and port. From here on a
    // failure still stops the layers below.
    EXPECT_EQ(quil_pri_client_set_tag_wrap(tag.c_str(), false), 0);
    quil_pri_ctxt_lock();
    quil_pri_ctxt* context = quil_pri_ctxt_get();
    std::strcpy(context->server_name, "localhost");
    std::strcpy(context->peer_address, "127.0.0.1");
    context->ssig_port = static_cast<uint16_t>(std::stoi(portLine->substr(5)));
    quil_pri_ctxt_unlock();
    EXPECT_EQ(signalling.clientOpen(
                  [](void* context, uint32_t mask, void*) {
                      auto* self = static_cast<Reports*>(context);
                      std::lock_guard guard(self->lock);
                      self->masks.push_back(mask);
                  },
                  &reports),
              QUIL_OK);
    EXPECT_TRUE(vorna::testing::eventually(
        [&] {
            std::lock_guard guard(reports.lock);
            return !reports.masks.empty();
        },
        std::chrono::seconds(30)));
    {
        std::lock_guard guard(reports.lock);
        EXPECT_EQ(reports.masks, std::vector<uint32_t>{QUIL_SSIG_REPORT_OPEN});
    }
    EXPECT_EQ(vorna::api::librarySessionDescription()->local.retry_timeout_present, 0);
    EXPECT_TRUE(vorna::testing::eventually(
        [&] { return host.output().find("APDU BYE 1030") != std::string::npos; },
        std::chrono::seconds(30)));

    signalling.exit();
    quil_pri_deinit();
    quil_xml_exit();
    quil_vtimer_exit();
    quil_sock_exit();
    host.stop();
}

}  // namespace
