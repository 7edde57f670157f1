// The select thread's dispatch as its log tells it: ready sockets that were unregistered
// before their callbacks ran, and polling that stops with the last registration.
#include "core/transport/sock.h"
#include "core/transport/sock_internal.h"
#include "core/transport/sock_layer_testing.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using vorna::testing::EventLogCapture;
using vorna::testing::Events;
using vorna::testing::eventually;
using vorna::testing::SocketLayer;

// Unregisters one socket the first time a pass finds sockets ready, before their callbacks.
struct UnregisterWhenReady {
    quil_socket socket = 0;
    std::atomic<int32_t> result{1};
    std::atomic<bool> done{false};

    static void onReady(void* context) {
        auto* self = static_cast<UnregisterWhenReady*>(context);
        if (self->done.load()) return;
        self->result = quil_sock_unregister_cback(self->socket);
        self->done = true;
    }
};

class SocketDispatch : public SocketLayer {
protected:
    void TearDown() override {
        vorna::transport::setSocketsReadyHook(nullptr, nullptr);
        SocketLayer::TearDown();
    }

    // Returns once a pass that began after this call has run its callbacks: everything the
    // passes before it logged is in the log.
    void waitForALaterPass() {
        quil_socket writable = open(QUIL_SOCK_DGRAM);  // a UDP socket is always writable
        ASSERT_EQ(
            quil_sock_register_cback(writable, QUIL_SOCK_EVENT_WRITE, Events::record, &later_pass),
            0);
        ASSERT_TRUE(eventually([&] { return later_pass.writes.load() >= 1; }));
    }

    UnregisterWhenReady unregister;
    Events later_pass;
};

TEST_F(SocketDispatch, AReadySocketUnregisteredBeforeItsCallbackIsReportedUndispatched) {
    EventLogCapture log(QUIL_EVENT_CAT_COMMON);
    uint16_t port = 0;
    unregister.socket = boundUdp(&port);
    sendTo(port);  // readable from the first pass on
    vorna::transport::setSocketsReadyHook(&UnregisterWhenReady::onReady, &unregister);
    ASSERT_EQ(
        quil_sock_register_cback(unregister.socket, QUIL_SOCK_EVENT_READ, Events::record, &events),
        0);
    ASSERT_TRUE(eventually([&] { return unregister.done.load(); }));
    EXPECT_EQ(unregister.result.load(), 0);
    waitForALaterPass();

    log.close();
    EXPECT_EQ(events.reads.load(), 0) << "the unregistered socket was called back";
    const auto line = log.find("poll_sockets failed to generate 1 callbacks!");
    ASSERT_TRUE(line.has_value()) << log.allText();
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
    EXPECT_EQ(line->code, QUIL_ERR_FAILURE);
}

TEST_F(SocketDispatch, TheLastUnregistrationStopsPollingUntilTheNextRegistration) {
    EventLogCapture log(QUIL_EVENT_CAT_COMMON);
    uint16_t first_port = 0, second_port = 0;
    quil_socket first = boundUdp(&first_port);
    quil_socket second = boundUdp(&second_port);
    ASSERT_EQ(quil_sock_register_cback(first, QUIL_SOCK_EVENT_READ, Events::record, &events), 0);
    ASSERT_EQ(quil_sock_register_cback(second, QUIL_SOCK_EVENT_READ, Events::record, &events), 0);
    ASSERT_EQ(quil_sock_unregister_cback(first), 0);
    ASSERT_EQ(quil_sock_unregister_cback(second), 0);
    // Registered again, a socket is watched again.
    ASSERT_EQ(quil_sock_register_cback(first, QUIL_SOCK_EVENT_READ, Events::record, &events), 0);
    sendTo(first_port);
    EXPECT_TRUE(eventually([&] { return events.reads.load() >= 1; }));

    log.close();
    const char* kNoPolling =
        "quil_sock_unregister_cback_by_event: no sockets to listen for; so no polling";
    EXPECT_EQ(log.count(kNoPolling), 1u) << log.allText();
    EXPECT_EQ(log.count("quil_sock_unregister_cback_by_event all callbacks removed -- 1 listening "
                        "sockets remaining"),
              1u);
    EXPECT_EQ(log.count("quil_sock_unregister_cback_by_event all callbacks removed -- 0 listening "
                        "sockets remaining"),
              1u);
}

}  // namespace
