// The secure data manager against a host that accepts the connection and then reads nothing:
// the manager thread waits in a send for room that never comes, and a reset or the exit
// asked meanwhile must still end once that send reaches its time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime/rtos_clock.h"
#include "core/transport/scdat.h"
#include "core/transport/scnet.h"
#include "core/transport/signalling_test_support.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/tls_peer.h"

namespace scdat_stalled_host {
namespace {

using namespace std::chrono_literals;
using vorna::transport::testing::apduFrame;
using vorna::transport::testing::fx;

const uint8_t kSessionId[8] = {'s', 'e', 's', 's', 'i', 'o', 'n', '3'};
const uint8_t kNoHash[32] = {};

struct Event {
    uint32_t event;
};

enum class Ending { kReset, kExit };

class ScdatStalledHost : public vorna::transport::testing::SignallingTest<Event>,
                         public ::testing::WithParamInterface<Ending> {
protected:
    void SetUp() override {
        SignallingTest::SetUp();
        ASSERT_EQ(quil_mgmt_schan_init(), 0);
        ASSERT_EQ(quil_mgmt_schan_register(&ScdatStalledHost::terminated, this), 0);
    }
    void TearDown() override {
        quil_mgmt_schan_exit();
        scnet_register_terminate_cback(nullptr, nullptr);
        SignallingTest::TearDown();
    }

    static void onEvent(void* context, uint32_t event, const schan_event_record*) {
        static_cast<ScdatStalledHost*>(context)->record({event});
    }
    static int32_t terminated(void*, int32_t) { return 0; }
};

// The manager's send waits on the runtime's clock, which only the test moves here: until the
// clock passes the send's time limit nothing but the host's reading could end the wait.
TEST_P(ScdatStalledHost, EndsOnceTheWaitingSendReachesItsTimeLimit) {
    std::latch hostReads(1);
    vorna::testing::TlsPeer::Options options;
    options.identity =
        vorna::testing::TlsIdentity::fromFiles(fx().otherHostCert, fx().otherHostKey);
    vorna::testing::TlsPeer host(options,
                                 [&](vorna::testing::TlsConnection&) { hostReads.wait(); });
    struct AtEnd {
        std::latch& hostReads;
        ~AtEnd() {
            quil_rtos_test_clock_reset();
            hostReads.count_down();
        }
    } releaseHost{hostReads};

    scdat_handle handle = nullptr;
    ASSERT_EQ(
        quil_mgmt_schan_client_open("localhost", "127.0.0.1", host.port(), kSessionId, kNoHash,
                                    nullptr, 0, fx().ozvCertFile.c_str(), fx().ozvKeyFile.c_str(),
                                    1, &ScdatStalledHost::onEvent, this, &handle),
        0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN));

    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SCNET);
    quil_rtos_test_clock_install(nullptr);
    const std::string apdu = apduFrame(SCNET_MAX_APDU).substr(SCNET_FRAME_HEADER);
    auto accepted = [&] { return quil_mgmt_schan_send(handle, apdu.data(), SCNET_MAX_APDU) == 0; };
    auto sendWaits = [&] { return !log.texts("while writing").empty(); };
    // Sends until the queue or the pool refuses them. The manager is stuck in a send once they
    // stay refused (no unit leaves) while a write of its has waited for room; a manager only
    // catching up frees a unit within moments (the host's system may still take a little more
    // while the window is closed, by compacting what it holds).
    bool stalled = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!stalled && std::chrono::steady_clock::now() < until) {
        if (accepted()) continue;
        stalled = !vorna::testing::eventually(accepted, 1s, 1ms) && sendWaits();
    }
    ASSERT_TRUE(stalled) << "no send waited for the host";

    // The clock moves on its own thread while the reset or the exit runs; a hang shows as
    // the real-time bound running out (the send's own limit is 5 s on the moved clock).
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
    std::thread clock([&] {
        std::unique_lock lock(mutex);
        while (!changed.wait_for(lock, 10ms, [&] { return over; })) {
            quil_rtos_test_clock_advance(1000);
        }
    });
    vorna::testing::returnsWithin(60s, "a reset or exit behind a send waiting for the host", [&] {
        if (GetParam() == Ending::kReset) {
            EXPECT_EQ(quil_mgmt_schan_reset(handle), 0);
            EXPECT_TRUE(waitEvent(SCHAN_EVENT_RESET));
        } else {
            quil_mgmt_schan_exit();
        }
    });
    {
        std::lock_guard lock(mutex);
        over = true;
    }
    changed.notify_all();
    clock.join();
}

INSTANTIATE_TEST_SUITE_P(ResetAndExit, ScdatStalledHost,
                         ::testing::Values(Ending::kReset, Ending::kExit),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return info.param == Ending::kReset ? "Reset" : "Exit";
                         });

}  // namespace
}  // namespace scdat_stalled_host
