// The socket layer without memory: its registrations answer a failure, and the locks it takes
// and gives back by hand are free again for the next call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "core/runtime/rtos.h"
#include "core/transport/sock.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/eventually.h"

namespace {

using namespace std::chrono_literals;

// Counts the datagrams a socket was called back for, reading each.
struct Arrivals {
    std::atomic<int> count{0};

    static int32_t take(void* context, quil_socket socket, uint32_t) {
        char buffer[16];
        int32_t received = 0;
        (void)quil_sock_recv(socket, buffer, sizeof buffer, 0, &received);
        ++static_cast<Arrivals*>(context)->count;
        return 0;
    }
};

class SocketLayerWithoutMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_sock_init(), QUIL_OK);
    }
    void TearDown() override {
        for (quil_socket s : opened_) {
            (void)quil_sock_unregister_cback(s);  // some are unregistered already
            EXPECT_EQ(quil_sock_socket_close(s), 0);
        }
        quil_sock_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    }

    // A UDP socket bound to a free loopback port.
    quil_socket udpOnLoopback(uint16_t* port) {
        quil_socket s = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
        EXPECT_EQ(quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_DGRAM, 0, &s), 0);
        opened_.push_back(s);
        quil_sock_addr address = quil_sock_addr_from_text("127.0.0.1", 0);
        quil_sockaddr bound = quil_sock_addr_to_sockaddr(&address);
        EXPECT_EQ(quil_sock_bind(s, &bound, QUIL_SOCKADDR_IN_LEN), 0);
        char text[256];
        EXPECT_EQ(quil_sock_getsockname(s, text, port), 0);
        return s;
    }

    void sendDatagram(uint16_t port) {
        uint16_t unused = 0;
        quil_socket s = udpOnLoopback(&unused);
        quil_sock_addr address = quil_sock_addr_from_text("127.0.0.1", port);
        quil_sockaddr to = quil_sock_addr_to_sockaddr(&address);
        int32_t sent = 0;
        ASSERT_EQ(quil_sock_sendto(s, "x", 1, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN), 0);
    }

    std::vector<quil_socket> opened_;
    Arrivals arrivals_;
};

// A registration without memory for its record fails (-500) and leaves the layer as it was:
// the socket unregistered, and the layer's locks free for the next call. Each allocation of
// the registration fails in turn.
TEST_F(SocketLayerWithoutMemory, ARegistrationFailsAndLeavesTheLayerUsable) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    uint16_t port = 0;
    quil_socket s = udpOnLoopback(&port);
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        int32_t rc = 1;
        const char* outcome = "returned";
        vorna::testing::failAllocationNumber(nth);
        try {
            rc = quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, Arrivals::take, &arrivals_);
        } catch (const std::bad_alloc&) {
            outcome = "threw std::bad_alloc";
        }
        const bool failed = vorna::testing::stopFailingAllocations();
        EXPECT_STREQ(outcome, "returned");
        // The next call, on another thread, must find the layer's lock free.
        std::promise<int32_t> unregistered;
        std::future<int32_t> answer = unregistered.get_future();
        std::thread([&unregistered, s] {
            unregistered.set_value(quil_sock_unregister_cback(s));
        }).detach();
        if (answer.wait_for(10s) != std::future_status::ready) {
            std::fprintf(stderr, "allocation %ld: the socket layer stays locked\n", nth);
            std::abort();  // the thread that waits cannot be ended
        }
        const int32_t unregister = answer.get();
        if (!failed) {
            ASSERT_GT(nth, 1) << "no allocation of the registration was failed";
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(unregister, 0);
            break;
        }
        if (rc == 0) {
            EXPECT_EQ(unregister, 0);
        } else {
            EXPECT_EQ(rc, QUIL_ERR_FAILURE);
            EXPECT_EQ(unregister, QUIL_ERR_FAILURE) << "a failed registration left a record";
        }
    }
    sendDatagram(port);
    ASSERT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, Arrivals::take, &arrivals_), 0);
    EXPECT_TRUE(vorna::testing::eventually([&] { return arrivals_.count.load() >= 1; }));
}

// A callback that asks, without memory, for a registration and an unregistration, which the
// layer queues while it dispatches.
struct QueuedWithoutMemory {
    quil_socket registered = 0;    // has a record: its unregistration is queued
    quil_socket unregistered = 0;  // has none: its registration is queued
    Arrivals arrivals;
    std::promise<void> done;
    std::atomic<int> calls{0};
    int32_t registerResult = 1;
    int32_t unregisterResult = 1;
    bool registerFailed = false;
    bool unregisterFailed = false;

    static int32_t onReadable(void* context, quil_socket socket, uint32_t event) {
        auto* self = static_cast<QueuedWithoutMemory*>(context);
        (void)Arrivals::take(&self->arrivals, socket, event);
        if (self->calls++ != 0) return 0;
        vorna::testing::failAllocationNumber(1);
        self->registerResult = quil_sock_register_cback(self->unregistered, QUIL_SOCK_EVENT_READ,
                                                        Arrivals::take, &self->arrivals);
        self->registerFailed = vorna::testing::stopFailingAllocations();
        vorna::testing::failAllocationNumber(1);
        self->unregisterResult = quil_sock_unregister_cback(self->registered);
        self->unregisterFailed = vorna::testing::stopFailingAllocations();
        self->done.set_value();
        return 0;
    }
};

// Requests queued without memory inside a dispatch fail (-500), leaving the registrations as
// they were, instead of throwing into the layer's thread, which ends the process. Run in a
// process of its own, whose queues have never held a request, so each first request of the
// queues needs memory.
using SocketLayerWithoutMemoryDeathTest = SocketLayerWithoutMemory;

TEST_F(SocketLayerWithoutMemoryDeathTest, RequestsQueuedInACallbackFailAndChangeNothing) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QueuedWithoutMemory queued;
            uint16_t port = 0;
            queued.registered = udpOnLoopback(&port);
            uint16_t otherPort = 0;
            queued.unregistered = udpOnLoopback(&otherPort);
            if (quil_sock_register_cback(queued.registered, QUIL_SOCK_EVENT_READ,
                                         QueuedWithoutMemory::onReadable, &queued) != 0) {
                std::_Exit(2);
            }
            sendDatagram(port);
            if (queued.done.get_future().wait_for(10s) != std::future_status::ready) {
                std::_Exit(3);
            }
            // The registered socket still reads; the other has no record to drop.
            sendDatagram(port);
            const bool stillRegistered =
                vorna::testing::eventually([&] { return queued.calls.load() >= 2; });
            std::fprintf(stderr, "register %d%s, unregister %d%s, %s, other %d\n",
                         static_cast<int>(queued.registerResult),
                         queued.registerFailed ? " (no memory)" : "",
                         static_cast<int>(queued.unregisterResult),
                         queued.unregisterFailed ? " (no memory)" : "",
                         stillRegistered ? "still registered" : "unregistered",
                         static_cast<int>(quil_sock_unregister_cback(queued.unregistered)));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "register -500 \\(no memory\\), unregister -500 \\(no memory\\), still registered, "
        "other -500\n");
}

}  // namespace
