// The secure data channel's test fixture: the manager started over the signalling test
// harness, events recorded, and a gate that holds the manager thread in a user callback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "core/transport/scdat.h"
#include "core/transport/scdat_internal.h"
#include "core/transport/signalling_test_support.h"
#include "core/transport/tls_test_server.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"

namespace vorna::transport::scdat_testing {

using namespace vorna::transport::testing;

inline constexpr uint8_t kSessionId[8] = {'s', 'e', 's', 's', 'i', 'o', 'n', '2'};
inline constexpr uint8_t kNoHash[32] = {};

// A closed loopback port: connects to it are refused at once.
using ClosedPort = vorna::testing::ClosedLoopbackPort;

struct Event {
    uint32_t event;
    scdat_handle handle;
    uint32_t classification;
};

class Scdat : public vorna::transport::testing::SignallingTest<Event> {
protected:
    void SetUp() override {
        SignallingTest::SetUp();
        ASSERT_EQ(quil_mgmt_schan_init(), 0);
        ASSERT_EQ(quil_mgmt_schan_register(&Scdat::terminated, this), 0);
    }
    void TearDown() override {
        releaseManager();
        quil_mgmt_schan_exit();
        scdat_detail::scdat_test_set_open_hook(nullptr, nullptr);
        scnet_test_set_open_done_hook(nullptr, nullptr);
        scnet_test_set_handshake_done_hook(nullptr, nullptr);
        scdat_detail::scdat_test_set_forced_reset_hook(nullptr, nullptr);
        scdat_detail::scdat_test_set_tls_init(nullptr);
        scnet_register_terminate_cback(nullptr, nullptr);
        SignallingTest::TearDown();
    }

    int32_t open(uint16_t port, scdat_handle* handle) {
        return quil_mgmt_schan_client_open(
            "localhost", "127.0.0.1", port, kSessionId, kNoHash, nullptr, 0,
            fx().ozvCertFile.c_str(), fx().ozvKeyFile.c_str(), 1, &Scdat::onEvent, this, handle);
    }

    // An open connection to an in-process TLS server.
    scdat_handle openActive(TlsTestServer& server) {
        scdat_handle handle = nullptr;
        EXPECT_EQ(open(server.port(), &handle), 0);
        EXPECT_TRUE(waitEvent(SCHAN_EVENT_OPEN));
        return handle;
    }

    static void onEvent(void* context, uint32_t event, const schan_event_record* record) {
        auto* self = static_cast<Scdat*>(context);
        self->record({event, record->handle, record->classification});
        self->gate_.pass(event);
    }

    // The manager thread stops in the user's callback for `event` until releaseManager(), so
    // a test can fill the queue behind it.
    void holdManagerAt(uint32_t event) { gate_.holdAt(event); }
    bool managerHeld() { return gate_.held(); }
    void releaseManager() { gate_.release(); }

    // The server sends one frame and the manager stops in the callback that delivers it.
    void holdManagerAtData(TlsTestServer& server) {
        holdManagerAt(SCHAN_EVENT_RX_DATA);
        server.send(apduFrame(12));
        ASSERT_TRUE(managerHeld());
    }

    // The server ends the connection with a frame of length 0; returns once the TLS layer has
    // told of the loss, which waits behind a manager held at the data before it.
    void endConnection(TlsTestServer& server, vorna::testing::EventLogCapture& log) {
        server.send(apduFrame(0));
        ASSERT_TRUE(vorna::testing::eventually(
            [&] { return !log.texts("scdat_scnet_conn_callback(): SCNET_EVENT_LOST").empty(); },
            std::chrono::seconds(30)));
    }

    // Sends a small APDU until the queue refuses one; returns how many went in.
    size_t fillQueue(scdat_handle handle) {
        const char apdu[12] = {'s', 's', 'i', 'g', 1, 2, 3, 4, 5, 6, 7, 8};
        size_t queued = 0;
        int32_t rc = 0;
        while ((rc = quil_mgmt_schan_send(handle, apdu, sizeof apdu)) == 0 &&
               queued <= 2 * SCDAT_QUEUE_DEPTH)
            ++queued;
        EXPECT_EQ(rc, QUIL_ERR_NO_ROOM);
        return queued;
    }
    static int32_t terminated(void*, int32_t) { return 0; }

    vorna::transport::testing::CallbackGate gate_;
};

}  // namespace vorna::transport::scdat_testing
