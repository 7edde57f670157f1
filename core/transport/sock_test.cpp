#include "core/transport/sock.h"
#include "core/transport/sock_internal.h"
#include "core/transport/sock_layer_testing.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/deadline.h"
#include "testing/support/descriptor_shortage.h"
#include "testing/support/eventually.h"
#include "testing/support/interrupting_signal.h"
#include "testing/support/loopback.h"
#include "testing/support/open_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"

namespace {

using namespace std::chrono_literals;

using vorna::testing::Events;
using vorna::testing::eventually;
using vorna::testing::loopback;
using vorna::testing::SocketLayer;

TEST(SocketErrors, FromErrnoAndNames) {
    struct Case {
        int error;
        int32_t code;
        const char* name;
    } cases[] = {
        {EADDRINUSE, 10048, "Address already in use"},
        {EADDRNOTAVAIL, 10049, "Can't assign requested address"},
        {ECONNRESET, 10054, "Connection reset by peer"},
        {EWOULDBLOCK, 10035, "Operation would block"},
        {ECONNREFUSED, 10061, "Connection refused"},
        {ENOTSOCK, 10038, "Socket operation on non-socket"},
        {ETIMEDOUT, 10060, "Connection timed out"},
        {EHOSTUNREACH, 10065, "No Route to Host"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quil_sock_error_from_errno(c.error), c.code) << c.error;
        EXPECT_STREQ(quil_sock_error_name(c.code), c.name);
    }
    EXPECT_STREQ(quil_sock_error_name(0), "No Error");
    EXPECT_STREQ(quil_sock_error_name(10000), "No Error");
    EXPECT_STREQ(quil_sock_error_name(87), "One or more parameters are invalid");
    EXPECT_STREQ(quil_sock_error_name(11004), "Valid name no data record of requested");
    EXPECT_STREQ(quil_sock_error_name(12345), "error number not defined");
}

// Every failed name resolution reads as a failure, also a system failure whose error number
// was left at 0.
TEST(SocketErrors, NameResolutionFailuresNeverReadAsSuccess) {
    struct Case {
        int gai_error;
        int saved_errno;
        int32_t code;
    } cases[] = {
        {0, 0, 0},
        {EAI_NONAME, 0, QUIL_WSAHOST_NOT_FOUND},
        {EAI_AGAIN, 0, QUIL_WSATRY_AGAIN},
        {EAI_FAIL, 0, QUIL_WSANO_RECOVERY},
        {EAI_NODATA, 0, QUIL_WSANO_DATA},
        {EAI_FAMILY, 0, QUIL_WSAEAFNOSUPPORT},
        {EAI_SOCKTYPE, 0, 10044},  // WSAESOCKTNOSUPPORT
        {EAI_SERVICE, 0, 10109},   // WSATYPE_NOT_FOUND
        {EAI_MEMORY, 0, 8},        // WSA_NOT_ENOUGH_MEMORY
        {EAI_OVERFLOW, 0, QUIL_WSAEINVAL},
        {EAI_SYSTEM, ECONNREFUSED, QUIL_WSAECONNREFUSED},
        {EAI_SYSTEM, 0, QUIL_WSAEINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quil_sock_error_from_gai(c.gai_error, c.saved_errno), c.code)
            << c.gai_error << " " << c.saved_errno;
    }
}

// A start-up that fails before the real-time layer opens stops the socket layer again: its
// thread never started, and the exit must not wait for it. The layer starts again afterwards.
TEST(SocketLayerBeforeOpen, ExitReturnsAndTheLayerStartsAgain) {
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    vorna::testing::returnsWithin(10s, "quil_sock_exit before quil_rtos_open", [] {
        ASSERT_EQ(quil_sock_init(), QUIL_OK);
        quil_sock_exit();
    });
    EXPECT_EQ(quil_sock_register_cback(
                  0, QUIL_SOCK_EVENT_READ, [](void*, quil_socket, uint32_t) { return 0; }, nullptr),
              QUIL_ERR_FAILURE);
    ASSERT_EQ(quil_rtos_exit(), QUIL_OK);

    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    ASSERT_EQ(quil_sock_init(), QUIL_OK);
    vorna::testing::returnsWithin(10s, "quil_sock_exit after a restart", [] { quil_sock_exit(); });
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
}

// A re-initialisation of a layer that never started is misuse: it stops the process.
TEST(SocketLayerBeforeStartDeathTest, ReinitStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    EXPECT_DEATH(quil_sock_reinit(), "");
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
}

// With no descriptor left for the layer's own wake-up, the start fails with the system's
// answer instead of stopping the process, holds nothing, and a later start works.
TEST(SocketLayerStart, NoDescriptorLeftFailsTheStartAndALaterStartWorks) {
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    vorna::testing::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.inPlace());
    const int32_t started = quil_sock_init();
    shortage.end();

    EXPECT_EQ(started, QUIL_WSAEMFILE);
    EXPECT_EQ(quil_sock_register_cback(
                  0, QUIL_SOCK_EVENT_READ, [](void*, quil_socket, uint32_t) { return 0; }, nullptr),
              QUIL_ERR_FAILURE);
    quil_sock_exit();  // of a layer that never started: nothing to do
    ASSERT_EQ(quil_sock_init(), QUIL_OK);
    vorna::testing::returnsWithin(10s, "quil_sock_exit after the failed start",
                                  [] { quil_sock_exit(); });
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
}

TEST_F(SocketLayer, CallsReturnWindowsSocketsCodes) {
    // 10048: a second listener on a port in use.
    quil_socket first = open(QUIL_SOCK_STREAM);
    quil_sockaddr any_port = loopback(0);
    ASSERT_EQ(quil_sock_bind(first, &any_port, QUIL_SOCKADDR_IN_LEN), 0);
    ASSERT_EQ(quil_sock_listen(first, 4), 0);
    char text[256];
    uint16_t port = 0;
    ASSERT_EQ(quil_sock_getsockname(first, text, &port), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    quil_socket second = open(QUIL_SOCK_STREAM);
    quil_sockaddr taken = loopback(port);
    EXPECT_EQ(quil_sock_bind(second, &taken, QUIL_SOCKADDR_IN_LEN), QUIL_WSAEADDRINUSE);

    // 10049: an address this host does not have (TEST-NET-1).
    quil_sock_addr foreign = quil_sock_addr_from_text("192.0.2.1", 0);
    quil_sockaddr foreign_sa = quil_sock_addr_to_sockaddr(&foreign);
    quil_socket third = open(QUIL_SOCK_STREAM);
    EXPECT_EQ(quil_sock_bind(third, &foreign_sa, QUIL_SOCKADDR_IN_LEN), QUIL_WSAEADDRNOTAVAIL);

    // 10054: the peer resets the connection.
    quil_socket client = open(QUIL_SOCK_STREAM);
    ASSERT_EQ(quil_sock_connect(client, &taken, QUIL_SOCKADDR_IN_LEN), 0);
    quil_socket served = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    quil_sockaddr peer{};
    int32_t peer_len = sizeof peer;
    ASSERT_EQ(quil_sock_accept(first, &served, &peer, &peer_len), 0);
    sockets_.push_back(served);
    EXPECT_EQ(peer_len, 16);
    EXPECT_EQ(peer.family, QUIL_AF_INET);
    linger abort_close{1, 0};
    ASSERT_EQ(
        quil_sock_setsockopt(served, QUIL_SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close),
        0);
    forget(served);
    ASSERT_EQ(quil_sock_socket_close(served), 0);
    char buffer[8];
    int32_t received = 0;
    EXPECT_EQ(quil_sock_recv(client, buffer, sizeof buffer, 0, &received), QUIL_WSAECONNRESET);

    // 10061: nobody listens any more.
    forget(first);
    ASSERT_EQ(quil_sock_socket_close(first), 0);
    quil_socket late = open(QUIL_SOCK_STREAM);
    EXPECT_EQ(quil_sock_connect(late, &taken, QUIL_SOCKADDR_IN_LEN), QUIL_WSAECONNREFUSED);

    // 10022: an accept on a socket that does not listen.
    quil_socket idle = open(QUIL_SOCK_STREAM);
    quil_socket accepted = idle;
    EXPECT_EQ(quil_sock_accept(idle, &accepted, nullptr, nullptr), QUIL_WSAEINVAL);
    EXPECT_EQ(accepted, static_cast<quil_socket>(QUIL_INVALID_SOCKET));

    // 10035: nothing to read on a non-blocking socket.
    uint16_t udp_port = 0;
    quil_socket udp = boundUdp(&udp_port);
    uint32_t on = 1;
    ASSERT_EQ(quil_sock_ioctl(udp, QUIL_FIONBIO, &on), 0);
    EXPECT_EQ(quil_sock_recv(udp, buffer, sizeof buffer, 0, &received), QUIL_WSAEWOULDBLOCK);
}

// An address buffer too short for the peer's address fails the accept: the connection it
// took must not stay open and counted without a handle the caller knows of.
TEST_F(SocketLayer, AnAcceptRefusedForItsAddressBufferKeepsNoSocket) {
    quil_socket listener = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    ASSERT_EQ(quil_sock_socket(QUIL_AF_INET6, QUIL_SOCK_STREAM, 0, &listener), 0);
    sockets_.push_back(listener);
    quil_sock_addr local = quil_sock_addr_from_text("::1", 0);
    quil_sockaddr local_sa = quil_sock_addr_to_sockaddr(&local);
    ASSERT_EQ(quil_sock_bind(listener, &local_sa, QUIL_SOCKADDR_IN6_LEN), 0);
    ASSERT_EQ(quil_sock_listen(listener, 4), 0);
    char text[256];
    uint16_t port = 0;
    ASSERT_EQ(quil_sock_getsockname(listener, text, &port), 0);
    quil_sock_addr target = quil_sock_addr_from_text("::1", port);
    quil_sockaddr target_sa = quil_sock_addr_to_sockaddr(&target);

    struct Case {
        const char* name;
        bool length_given;
    };
    for (const Case& c : {Case{"length too short", true}, Case{"no length", false}}) {
        SCOPED_TRACE(c.name);
        quil_socket client = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
        ASSERT_EQ(quil_sock_socket(QUIL_AF_INET6, QUIL_SOCK_STREAM, 0, &client), 0);
        sockets_.push_back(client);
        ASSERT_EQ(quil_sock_connect(client, &target_sa, QUIL_SOCKADDR_IN6_LEN), 0);
        const uint32_t before = quil_sock_count();
        quil_socket served = 12345;
        quil_sockaddr peer{};
        int32_t peer_len = QUIL_SOCKADDR_IN_LEN;
        EXPECT_EQ(quil_sock_accept(listener, &served, &peer, c.length_given ? &peer_len : nullptr),
                  QUIL_ERR_INVALID_ARG);
        EXPECT_EQ(served, static_cast<quil_socket>(QUIL_INVALID_SOCKET));
        EXPECT_EQ(quil_sock_count(), before);
        // The peer sees its connection end instead of a socket nobody serves.
        quil_fd_set readable{1, {client}};
        int32_t ready = 0;
        ASSERT_EQ(quil_sock_select(0, &readable, nullptr, nullptr, 10000, &ready), 0);
        ASSERT_EQ(ready, 1);
        char buffer[4];
        int32_t received = -1;
        EXPECT_EQ(quil_sock_recv(client, buffer, sizeof buffer, 0, &received), 0);
        EXPECT_EQ(received, 0);
    }
}

TEST_F(SocketLayer, ReadableSocketIsCalledBack) {
    uint16_t port = 0;
    quil_socket s = boundUdp(&port);
    ASSERT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, Events::record, &events), 0);
    sendTo(port);
    EXPECT_TRUE(eventually([&] { return events.reads.load() >= 1; }));
    EXPECT_EQ(events.writes.load(), 0);
}

TEST_F(SocketLayer, RegistrationArgumentsAndDuplicates) {
    uint16_t port = 0;
    quil_socket s = boundUdp(&port);
    EXPECT_EQ(quil_sock_register_cback(s, 0, Events::record, &events), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sock_register_cback(s, 4, Events::record, &events), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sock_register_cback(s, 1, nullptr, &events), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sock_unregister_cback_by_event(s, 0), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, Events::record, &events), 0);
    // Registered once: even the other event needs an unregistration first.
    EXPECT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_WRITE, Events::record, &events),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sock_unregister_cback(s), 0);
    EXPECT_EQ(quil_sock_unregister_cback(s), QUIL_ERR_FAILURE);
}

TEST_F(SocketLayer, UnregisteringOneEventKeepsTheOther) {
    uint16_t port = 0;
    quil_socket s = boundUdp(&port);
    ASSERT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_BOTH, Events::record, &events), 0);
    ASSERT_TRUE(eventually([&] { return events.writes.load() >= 1; }));  // UDP is always writable
    ASSERT_EQ(quil_sock_unregister_cback_by_event(s, QUIL_SOCK_EVENT_WRITE), 0);
    sendTo(port);
    ASSERT_TRUE(eventually([&] { return events.reads.load() >= 1; }));
    int writes = events.writes.load();  // a later pass than the unregistration
    sendTo(port);
    ASSERT_TRUE(eventually([&] { return events.reads.load() >= 2; }));
    EXPECT_EQ(events.writes.load(), writes);
    // The second event removes the record: the socket can be registered afresh.
    ASSERT_EQ(quil_sock_unregister_cback_by_event(s, QUIL_SOCK_EVENT_READ), 0);
    EXPECT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, Events::record, &events), 0);
}

// Takes the waiting datagram off `socket`: what it reads does not matter to the tests.
void drainDatagram(quil_socket socket) {
    char buffer[16];
    int32_t received = 0;
    (void)quil_sock_recv(socket, buffer, sizeof buffer, 0, &received);
}

struct Chain {
    quil_socket first = 0;
    quil_socket second = 0;
    Events second_events;
    std::atomic<int> first_calls{0};
    std::atomic<int32_t> register_result{-1};
    std::atomic<int> second_calls_seen_inside{-1};

    static int32_t onFirst(void* context, quil_socket socket, uint32_t) {
        auto* self = static_cast<Chain*>(context);
        drainDatagram(socket);
        if (self->first_calls++ == 0) {
            self->register_result = quil_sock_register_cback(self->second, QUIL_SOCK_EVENT_WRITE,
                                                             Events::record, &self->second_events);
            self->second_calls_seen_inside = self->second_events.writes.load();
            EXPECT_EQ(quil_sock_unregister_cback(socket), 0);  // queued as well
        }
        return 0;
    }
};

// The chain lives as long as the fixture: the second socket's callback stays armed until
// TearDown stops the socket layer, after the test body has returned.
class SocketLayerChain : public SocketLayer {
protected:
    Chain chain;
};

TEST_F(SocketLayerChain, RegisteringInsideACallbackTakesEffectOnTheNextPass) {
    uint16_t port = 0;
    chain.first = boundUdp(&port);
    uint16_t unused = 0;
    chain.second = boundUdp(&unused);
    ASSERT_EQ(quil_sock_register_cback(chain.first, QUIL_SOCK_EVENT_READ, Chain::onFirst, &chain),
              0);
    sendTo(port);
    ASSERT_TRUE(eventually([&] { return chain.second_events.writes.load() >= 1; }));
    EXPECT_EQ(chain.register_result.load(), 0);
    EXPECT_EQ(chain.second_calls_seen_inside.load(), 0);
    // The first socket's unregistration was applied with the queued registration. The second
    // (always writable) socket counts passes: two more mean one whole pass began after the
    // datagram was sent.
    sendTo(port);
    const int writes = chain.second_events.writes.load();
    ASSERT_TRUE(eventually([&] { return chain.second_events.writes.load() >= writes + 2; }));
    EXPECT_EQ(chain.first_calls.load(), 1);
    EXPECT_EQ(quil_sock_unregister_cback(chain.first), QUIL_ERR_FAILURE);
}

// A callback that arms another socket afresh: it drops whatever the socket had (here nothing)
// and registers it.
struct Rearm {
    quil_socket trigger = 0;
    quil_socket target = 0;
    Events target_events;
    std::promise<void> called;
    std::atomic<int> calls{0};

    static int32_t onTrigger(void* context, quil_socket socket, uint32_t) {
        auto* self = static_cast<Rearm*>(context);
        drainDatagram(socket);
        if (self->calls++ == 0) {
            EXPECT_EQ(quil_sock_unregister_cback(self->target), 0);
            EXPECT_EQ(quil_sock_register_cback(self->target, QUIL_SOCK_EVENT_READ, Events::record,
                                               &self->target_events),
                      0);
            EXPECT_EQ(quil_sock_unregister_cback(socket), 0);
            self->called.set_value();
        }
        return 0;
    }
};

class SocketLayerRearm : public SocketLayer {
protected:
    Rearm rearm;
};

// Inside a callback an unregistration is queued only for a socket that has a record then: a
// queued one for a socket without a record would be applied after the registrations of the
// same pass and drop the registration that followed it.
TEST_F(SocketLayerRearm, AnUnregistrationOfNothingInsideACallbackKeepsTheRegistrationAfterIt) {
    uint16_t trigger_port = 0;
    rearm.trigger = boundUdp(&trigger_port);
    uint16_t target_port = 0;
    rearm.target = boundUdp(&target_port);
    ASSERT_EQ(
        quil_sock_register_cback(rearm.trigger, QUIL_SOCK_EVENT_READ, Rearm::onTrigger, &rearm), 0);
    sendTo(trigger_port);
    ASSERT_EQ(rearm.called.get_future().wait_for(10s), std::future_status::ready);
    // Waits out the pass that ran the callback: its queued requests are applied by then.
    EXPECT_EQ(quil_sock_register_cback(rearm.target, QUIL_SOCK_EVENT_READ, Events::record,
                                       &rearm.target_events),
              QUIL_ERR_FAILURE)
        << "the target lost the registration its callback made";
    sendTo(target_port);
    EXPECT_TRUE(eventually([&] { return rearm.target_events.reads.load() >= 1; }));
}

TEST_F(SocketLayer, ASocketBeyondTheWatchedSixtyFourIsRefused) {
    for (uint32_t i = 0; i < QUIL_FD_SETSIZE; ++i) {
        uint16_t port = 0;
        ASSERT_EQ(quil_sock_register_cback(boundUdp(&port), QUIL_SOCK_EVENT_READ, Events::record,
                                           &events),
                  0)
            << i;
    }
    uint16_t port = 0;
    quil_socket extra = boundUdp(&port);
    EXPECT_EQ(quil_sock_register_cback(extra, QUIL_SOCK_EVENT_READ, Events::record, &events),
              QUIL_ERR_NO_ROOM);
    // The write set still has room.
    EXPECT_EQ(quil_sock_register_cback(extra, QUIL_SOCK_EVENT_WRITE, Events::record, &events), 0);
}

TEST_F(SocketLayer, InvalidAndNonSocketHandlesCloseCleanly) {
    uint32_t count = quil_sock_count();
    EXPECT_EQ(quil_sock_socket_close(static_cast<quil_socket>(QUIL_INVALID_SOCKET)), 0);
    EXPECT_EQ(quil_sock_socket_close(static_cast<quil_socket>(12345)), 0);
    EXPECT_EQ(quil_sock_count(), count);
    quil_socket s = open(QUIL_SOCK_DGRAM);
    EXPECT_EQ(quil_sock_count(), count + 1);
    forget(s);
    EXPECT_EQ(quil_sock_socket_close(s), 0);
    EXPECT_EQ(quil_sock_count(), count);
    EXPECT_EQ(quil_sock_socket_close(s), 0);  // already closed: a non-socket now
    EXPECT_EQ(quil_sock_count(), count);
}

// A start of the running layer reinitialises it, as the reinit does.
const std::pair<const char*, void (*)()> kReinits[] = {
    {"reinit", [] { quil_sock_reinit(); }},
    {"second start", [] { EXPECT_EQ(quil_sock_init(), QUIL_OK); }},
};

TEST_F(SocketLayer, ReinitWithAnOpenSocketChangesNothing) {
    for (const auto& [name, reinit] : kReinits) {
        SCOPED_TRACE(name);
        uint16_t port = 0;
        quil_socket s = boundUdp(&port);
        ASSERT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, Events::record, &events), 0);
        reinit();
        EXPECT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, Events::record, &events),
                  QUIL_ERR_FAILURE);
    }
}

TEST_F(SocketLayer, ReinitWithoutSocketsClearsRegistrations) {
    for (const auto& [name, reinit] : kReinits) {
        SCOPED_TRACE(name);
        uint16_t port = 0;
        quil_socket s = boundUdp(&port);
        ASSERT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, Events::record, &events), 0);
        forget(s);
        ASSERT_EQ(quil_sock_socket_close(s), 0);
        ASSERT_EQ(quil_sock_count(), base_count_);
        reinit();
        EXPECT_EQ(quil_sock_unregister_cback(s), QUIL_ERR_FAILURE);
    }
}

TEST_F(SocketLayer, CloseWakesEveryBlockedReader) {
    uint16_t port = 0;
    quil_socket s = boundUdp(&port);
    std::vector<std::future<int32_t>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::async(std::launch::async, [s] {
            char buffer[16];
            int32_t received = 0;
            return quil_sock_recv(s, buffer, sizeof buffer, 0, &received);
        }));
    }
    EXPECT_TRUE(eventually([] { return vorna::testing::threadsWaitingIn(SYS_recvfrom) >= 3; }, 10s))
        << "the readers did not block";
    forget(s);
    ASSERT_EQ(quil_sock_socket_close(s), 0);
    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
        int32_t rc = reader.get();
        EXPECT_TRUE(rc == QUIL_WSAEINTR || rc == QUIL_WSAENOTSOCK) << rc;
    }
}

// Shutting a datagram socket down wakes a receive blocked on it here (not on Windows
// Sockets, where only the close does). The receive reads that as interrupted, as it reads a
// close, and never as an empty datagram that would keep a receive loop going.
TEST_F(SocketLayer, ShutdownUnderABlockedReceiveReadsAsInterrupted) {
    uint16_t port = 0;
    quil_socket s = boundUdp(&port);
    auto reader = std::async(std::launch::async, [s] {
        char buffer[16];
        int32_t received = -1;
        quil_sockaddr from{};
        int32_t from_length = sizeof from;
        return quil_sock_recvfrom(s, buffer, sizeof buffer, 0, &received, &from, &from_length);
    });
    ASSERT_TRUE(eventually([] { return vorna::testing::aThreadWaitsIn(SYS_recvfrom); }, 10s));
    // An unconnected datagram socket answers ENOTCONN, and is shut down all the same.
    (void)quil_sock_shutdown(s, QUIL_SD_BOTH);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), QUIL_WSAEINTR);
}

// Only a shutdown of the receiving side makes an empty read of a datagram socket read as
// interrupted. A shutdown of the sending side, or one refused for its direction, leaves the
// receiving side open, and an empty datagram is then one to read.
TEST_F(SocketLayer, AnEmptyDatagramStaysOneUnlessTheReceivingSideWasShutDown) {
    const struct {
        int32_t how;
        int32_t shutdown_result;
    } cases[] = {
        {QUIL_SD_SEND, QUIL_WSAENOTCONN},  // unconnected: answered so, and done all the same
        {7, QUIL_WSAEINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        uint16_t port = 0;
        quil_socket s = boundUdp(&port);
        EXPECT_EQ(quil_sock_shutdown(s, c.how), c.shutdown_result);
        sendTo(port, "");
        char buffer[16];
        int32_t received = -1;
        EXPECT_EQ(quil_sock_recv(s, buffer, sizeof buffer, 0, &received), 0);
        EXPECT_EQ(received, 0);
    }
}

TEST_F(SocketLayer, AClosedHandleNeverReadsItsSuccessor) {
    uint16_t old_port = 0;
    quil_socket old_socket = boundUdp(&old_port);
    forget(old_socket);
    ASSERT_EQ(quil_sock_socket_close(old_socket), 0);
    // The successor gets the freed descriptor number, but not the old handle.
    uint16_t port = 0;
    quil_socket successor = boundUdp(&port);
    EXPECT_NE(successor, old_socket);
    sendTo(port, "secret");
    char buffer[16];
    int32_t received = 0;
    EXPECT_EQ(quil_sock_recv(old_socket, buffer, sizeof buffer, 0, &received), QUIL_WSAENOTSOCK);
    ASSERT_EQ(quil_sock_recv(successor, buffer, sizeof buffer, 0, &received), 0);
    EXPECT_EQ(received, 6);
}

// A close while a call still uses the socket shuts the descriptor down but leaves it open until
// that call ends: until then no other part of the process can be given its number.
TEST_F(SocketLayer, ACloseDuringACallKeepsTheDescriptorUntilTheCallEnds) {
    uint16_t port = 0;
    quil_socket s = boundUdp(&port);
    forget(s);
    int fd = -1;
    {
        vorna::transport::SocketUse call(s);
        ASSERT_TRUE(call.valid());
        fd = call.fd();
        ASSERT_EQ(quil_sock_socket_close(s), 0);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the call under way still holds the descriptor";
        EXPECT_TRUE(call.closedMeanwhile());
        char buffer[16];
        int32_t received = 0;
        EXPECT_EQ(quil_sock_recv(s, buffer, sizeof buffer, 0, &received), QUIL_WSAENOTSOCK)
            << "the closed handle takes no new call";
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the last use out closed it";
}

TEST_F(SocketLayer, SelectNarrowsTheSetsToReadySockets) {
    uint16_t port_a = 0, port_b = 0;
    quil_socket a = boundUdp(&port_a);
    quil_socket b = boundUdp(&port_b);
    sendTo(port_b);
    quil_fd_set read_set{2, {a, b}};
    int32_t ready = 0;
    ASSERT_EQ(quil_sock_select(b, &read_set, nullptr, nullptr, 5000, &ready), 0);
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(read_set.count, 1u);
    EXPECT_EQ(read_set.sockets[0], b);
}

// A handled signal cuts a select's poll short. The select polls on, but only for what is left
// of its time-out: waiting the whole of it again after each signal, it would outlast its
// time-out, and never end while signals kept coming.
TEST(SocketSelect, ASignalDuringTheWaitDoesNotStartTheTimeOutAgain) {
    quil_rtos_test_clock_install(nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = [](int) {};
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    quil_socket s = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    ASSERT_EQ(quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_DGRAM, 0, &s), 0);

    std::promise<pid_t> started;
    std::promise<std::pair<int32_t, int32_t>> finished;
    std::thread selecting([&] {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        quil_fd_set read_set{1, {s}};
        int32_t ready = -1;
        const int32_t rc = quil_sock_select(s, &read_set, nullptr, nullptr, 60000, &ready);
        finished.set_value({rc, ready});
    });
    const pid_t tid = started.get_future().get();
    EXPECT_TRUE(eventually([&] { return vorna::testing::threadWaitsIn(tid, SYS_poll); }));
    quil_rtos_test_clock_advance_unannounced(60000);
    EXPECT_EQ(::pthread_kill(selecting.native_handle(), SIGUSR1), 0);
    auto outcome = finished.get_future();
    const bool ended = outcome.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the select waited its whole time-out again after the signal";
    // The close wakes a select that is still waiting.
    EXPECT_EQ(quil_sock_socket_close(s), 0);
    selecting.join();
    const auto [rc, ready] = outcome.get();
    if (ended) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ready, 0);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    quil_rtos_test_clock_reset();
}

// A handled signal cuts a blocking connect short, but the system goes on connecting: the
// connect waits for that outcome instead of reporting a connection that is still being made
// as a failure. The signal comes while the listener's queue is full, so the connect waits
// for room there.
TEST_F(SocketLayer, ASignalDuringABlockingConnectDoesNotFailIt) {
    const vorna::testing::InterruptingSignal signal;
    ASSERT_TRUE(signal.installed());
    uint16_t port = 0;
    const int listener = vorna::testing::listen_loopback(0, &port);
    const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = vorna::testing::loopback_detail::address(port);
    ASSERT_EQ(::connect(queued, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const quil_socket s = open(QUIL_SOCK_STREAM);
    std::promise<pid_t> started;
    std::promise<int32_t> finished;
    std::thread connecting([&] {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        const quil_sockaddr to = loopback(port);
        finished.set_value(quil_sock_connect(s, &to, QUIL_SOCKADDR_IN_LEN));
    });
    const pid_t tid = started.get_future().get();
    EXPECT_TRUE(eventually([&] { return vorna::testing::threadWaitsIn(tid, SYS_connect); }));
    EXPECT_EQ(::pthread_kill(connecting.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] { return !vorna::testing::threadWaitsIn(tid, SYS_connect); }));
    // Room in the queue: the system's next try connects.
    const int taken = ::accept(listener, nullptr, nullptr);
    auto outcome = finished.get_future();
    if (outcome.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the connect never ended";
        (void)quil_sock_shutdown(s, QUIL_SD_BOTH);
    }
    connecting.join();
    EXPECT_EQ(outcome.get(), 0);
    ::close(taken);
    ::close(queued);
    ::close(listener);
}

using vorna::testing::InterruptingSignal;

// A blocking call of the layer, the system call it waits in, what lets it end once the
// signal came, and the socket whose shutdown ends it should it never end.
struct BlockingCall {
    long syscall;
    std::function<int32_t()> call;
    std::function<void()> release;
    quil_socket socket;
};

// Runs the call on a thread of its own, signals that thread once it is seen waiting in the
// call, and releases the call once the handler ran; the call's result.
int32_t callThroughASignal(const BlockingCall& blocking) {
    std::promise<pid_t> started;
    std::promise<int32_t> finished;
    std::thread caller([&] {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        finished.set_value(blocking.call());
    });
    const pid_t tid = started.get_future().get();
    EXPECT_TRUE(eventually([&] { return vorna::testing::threadWaitsIn(tid, blocking.syscall); }));
    InterruptingSignal::clearCaught();
    EXPECT_EQ(::pthread_kill(caller.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(eventually([] { return InterruptingSignal::caught(); }));
    blocking.release();
    auto outcome = finished.get_future();
    if (outcome.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the call never ended";
        (void)quil_sock_shutdown(blocking.socket, QUIL_SD_BOTH);
    }
    caller.join();
    return outcome.get();
}

// A stream socket of the layer connected to a raw peer, both with small buffers, and what
// the peer read until the socket's sending side was shut down.
class StreamPeer {
public:
    explicit StreamPeer(quil_socket socket) : socket_(socket) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        EXPECT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        const uint16_t port = vorna::testing::loopback_detail::bound_port(listener);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(
            quil_sock_setsockopt(socket, QUIL_SOL_SOCKET, QUIL_SO_SNDBUF, &small, sizeof small), 0);
        to_ = loopback(port);
        EXPECT_EQ(quil_sock_connect(socket, &to_, QUIL_SOCKADDR_IN_LEN), 0);
        peer_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~StreamPeer() {
        if (reader_.joinable()) reader_.join();
        ::close(peer_);
    }
    StreamPeer(const StreamPeer&) = delete;
    StreamPeer& operator=(const StreamPeer&) = delete;

    const quil_sockaddr& address() const { return to_; }

    // Sends without waiting until the buffers are full; how many bytes went.
    size_t fill() {
        uint32_t on = 1;
        EXPECT_EQ(quil_sock_ioctl(socket_, QUIL_FIONBIO, &on), 0);
        const std::vector<char> chunk(4096, 'f');
        size_t filled = 0;
        for (;;) {
            int32_t sent = 0;
            if (quil_sock_send(socket_, chunk.data(), 4096, 0, &sent) != 0) break;
            filled += static_cast<size_t>(sent);
        }
        uint32_t off = 0;
        EXPECT_EQ(quil_sock_ioctl(socket_, QUIL_FIONBIO, &off), 0);
        return filled;
    }
    void startReading() {
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(peer_, buffer, sizeof buffer, 0)) > 0)
                read_ += static_cast<size_t>(n);
        });
    }
    size_t readUntilShutDown() {
        EXPECT_EQ(quil_sock_shutdown(socket_, QUIL_SD_SEND), 0);
        reader_.join();
        return read_;
    }

private:
    quil_socket socket_;
    int peer_ = -1;
    quil_sockaddr to_{};
    std::thread reader_;
    size_t read_ = 0;
};

// A handled signal cuts short a blocking send that Windows Sockets would see through: the
// send goes on as it would have without the signal, and sends all it was given, also when
// the signal came after part of it went.
TEST_F(SocketLayer, ASignalDuringABlockingSendDoesNotCutItShort) {
    InterruptingSignal signal;
    constexpr int32_t kLength = 1000;
    const std::vector<char> data(4 << 20, 'd');
    struct Case {
        const char* name;
        long syscall;
        bool fill;       // the send waits with nothing sent
        int32_t length;  // of the send
        int (*send)(quil_socket, const char*, int32_t, const quil_sockaddr&, int32_t*);
    };
    const Case sends[] = {
        {"send into full buffers", SYS_sendto, true, kLength,
         [](quil_socket s, const char* d, int32_t n, const quil_sockaddr&, int32_t* sent) {
             return static_cast<int>(quil_sock_send(s, d, n, 0, sent));
         }},
        {"send of more than there is room for", SYS_sendto, false, 4 << 20,
         [](quil_socket s, const char* d, int32_t n, const quil_sockaddr&, int32_t* sent) {
             return static_cast<int>(quil_sock_send(s, d, n, 0, sent));
         }},
        {"sendto into full buffers", SYS_sendto, true, kLength,
         [](quil_socket s, const char* d, int32_t n, const quil_sockaddr& to, int32_t* sent) {
             return static_cast<int>(quil_sock_sendto(s, d, n, 0, sent, &to, QUIL_SOCKADDR_IN_LEN));
         }},
        {"sendmmsg into full buffers", SYS_sendmmsg, true, kLength,
         [](quil_socket s, const char* d, int32_t n, const quil_sockaddr& to, int32_t* sent) {
             const quil_sock_datagram datagram{d, n};
             uint32_t count = 0;
             const int rc =
                 quil_sock_sendmmsg(s, &datagram, 1, 0, &count, &to, QUIL_SOCKADDR_IN_LEN);
             *sent = count == 1 ? n : 0;
             return rc;
         }},
    };
    for (const Case& c : sends) {
        SCOPED_TRACE(c.name);
        const quil_socket s = open(QUIL_SOCK_STREAM);
        StreamPeer peer(s);
        const size_t filled = c.fill ? peer.fill() : 0;
        int32_t sent = -1;
        const int32_t rc = callThroughASignal(
            {c.syscall, [&] { return c.send(s, data.data(), c.length, peer.address(), &sent); },
             [&] { peer.startReading(); }, s});
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(sent, c.length);
        EXPECT_EQ(peer.readUntilShutDown(), filled + static_cast<size_t>(std::max(sent, 0)));
    }
}

// A handled signal cuts short a blocking receive or accept: each waits on, as on Windows
// Sockets, until what it waits for comes.
TEST_F(SocketLayer, ASignalDuringABlockingReceiveOrAcceptDoesNotEndIt) {
    InterruptingSignal signal;
    uint16_t port = 0;
    {
        SCOPED_TRACE("recvfrom");
        const quil_socket receiver = boundUdp(&port);
        char buffer[16];
        int32_t received = -1;
        EXPECT_EQ(callThroughASignal({SYS_recvfrom,
                                      [&] {
                                          quil_sockaddr from{};
                                          int32_t from_length = sizeof from;
                                          return quil_sock_recvfrom(receiver, buffer, sizeof buffer,
                                                                    0, &received, &from,
                                                                    &from_length);
                                      },
                                      [&] { sendTo(port, "datagram"); }, receiver}),
                  0);
        EXPECT_EQ(received, 8);
    }
    SCOPED_TRACE("accept");
    const quil_socket listener = open(QUIL_SOCK_STREAM);
    const quil_sockaddr any = loopback(0);
    ASSERT_EQ(quil_sock_bind(listener, &any, QUIL_SOCKADDR_IN_LEN), 0);
    ASSERT_EQ(quil_sock_listen(listener, 1), 0);
    char text[256];
    ASSERT_EQ(quil_sock_getsockname(listener, text, &port), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    quil_socket accepted = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    EXPECT_EQ(
        callThroughASignal(
            {SYS_accept4, [&] { return quil_sock_accept(listener, &accepted, nullptr, nullptr); },
             [&] {
                 const sockaddr_in to = vorna::testing::loopback_detail::address(port);
                 EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
             },
             listener}),
        0);
    if (accepted != static_cast<quil_socket>(QUIL_INVALID_SOCKET)) sockets_.push_back(accepted);
    ::close(client);
}

// A socket's pending error, as SO_ERROR hands it over, is in the Windows numbering like every
// other result: a caller compares it with the same codes.
TEST_F(SocketLayer, PendingSocketErrorReadsAsAWindowsSocketsCode) {
    uint16_t closed_port = 0;
    quil_socket gone = boundUdp(&closed_port);
    forget(gone);
    ASSERT_EQ(quil_sock_socket_close(gone), 0);
    quil_socket s = open(QUIL_SOCK_DGRAM);
    quil_sockaddr to = loopback(closed_port);
    ASSERT_EQ(quil_sock_connect(s, &to, QUIL_SOCKADDR_IN_LEN), 0);
    int32_t sent = 0;
    ASSERT_EQ(quil_sock_send(s, "x", 1, 0, &sent), 0);
    // The port-unreachable answer makes the socket ready with its error pending.
    quil_fd_set read_set{1, {s}};
    int32_t ready = 0;
    ASSERT_EQ(quil_sock_select(s, &read_set, nullptr, nullptr, 5000, &ready), 0);
    ASSERT_EQ(ready, 1);
    int32_t error = 0;
    int32_t length = sizeof error;
    ASSERT_EQ(quil_sock_getsockopt(s, QUIL_SOL_SOCKET, QUIL_SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, QUIL_WSAECONNREFUSED);
    EXPECT_EQ(length, static_cast<int32_t>(sizeof error));
    ASSERT_EQ(quil_sock_getsockopt(s, QUIL_SOL_SOCKET, QUIL_SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0) << "reading the error clears it";
}

TEST_F(SocketLayer, HostNameAndDottedAddressTextFailWithMinus500) {
    char name[256] = {};
    ASSERT_EQ(quil_sock_gethostname(name, sizeof name), 0);
    char expected[256] = {};
    ASSERT_EQ(::gethostname(expected, sizeof expected), 0);
    EXPECT_STREQ(name, expected);
    EXPECT_EQ(quil_sock_gethostname(nullptr, 16), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sock_gethostname(name, 0), QUIL_ERR_FAILURE);
    if (std::strlen(expected) > 0) {
        EXPECT_EQ(quil_sock_gethostname(name, 1), QUIL_ERR_FAILURE) << "no room for the name";
    }

    const uint8_t address[4] = {192, 0, 2, 255};
    char text[16];
    ASSERT_EQ(quil_sock_inet_ntoa(address, text), 0);
    EXPECT_STREQ(text, "192.0.2.255");
    const uint8_t longest[4] = {255, 255, 255, 255};
    ASSERT_EQ(quil_sock_inet_ntoa(longest, text), 0);
    EXPECT_STREQ(text, "255.255.255.255");
    EXPECT_EQ(quil_sock_inet_ntoa(nullptr, text), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sock_inet_ntoa(address, nullptr), QUIL_ERR_FAILURE);
}

// The layer's handle table is full: the next socket is refused with 10024 (WSAEMFILE) and its
// descriptor closed, and a handle given back is taken again.
TEST_F(SocketLayer, AFullHandleTableRefusesTheNextSocketAndKeepsNoDescriptor) {
    std::vector<quil_socket> held;
    quil_socket s = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    while (held.size() < 10000 && quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_DGRAM, 0, &s) == 0) {
        held.push_back(s);
    }
    const int descriptors = vorna::testing::openDescriptorsOfThisProcess();
    EXPECT_EQ(quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_DGRAM, 0, &s), QUIL_WSAEMFILE);
    EXPECT_EQ(s, static_cast<quil_socket>(QUIL_INVALID_SOCKET));
    EXPECT_EQ(vorna::testing::openDescriptorsOfThisProcess(), descriptors);
    EXPECT_LT(held.size(), 10000u) << "the table has a bound";
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(quil_sock_socket_close(held.back()), 0);
    held.pop_back();
    EXPECT_EQ(quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_DGRAM, 0, &s), 0);
    held.push_back(s);
    for (quil_socket h : held) EXPECT_EQ(quil_sock_socket_close(h), 0);
}

TEST_F(SocketLayer, HostEntryOfLocalhostHoldsTheLoopbackAddress) {
    quil_hostent entry{};
    ASSERT_EQ(quil_sock_gethostbyname("localhost", &entry), 0);
    EXPECT_EQ(entry.address_type, QUIL_AF_INET);
    EXPECT_EQ(entry.address_length, 4);
    ASSERT_GE(entry.address_count, 1u);
    bool loopback = false;
    for (uint32_t i = 0; i < entry.address_count; ++i) {
        loopback = loopback || (entry.addresses[i][0] == 127 && entry.addresses[i][3] == 1);
    }
    EXPECT_TRUE(loopback);
    EXPECT_STRNE(entry.name, "");

    // The name asked for is an alias exactly when the resolver names the host otherwise (the
    // hosts file matches names whatever their case).
    ASSERT_EQ(quil_sock_gethostbyname("LOCALHOST", &entry), 0);
    if (std::strcmp(entry.name, "LOCALHOST") == 0) {
        EXPECT_EQ(entry.alias_count, 0u);
    } else {
        EXPECT_EQ(entry.alias_count, 1u);
        EXPECT_STREQ(entry.aliases[0], "LOCALHOST");
    }

    EXPECT_EQ(quil_sock_gethostbyname("no-such-host.invalid", &entry), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sock_gethostbyname(nullptr, &entry), QUIL_ERR_FAILURE);
    quil_sock_freeaddrinfo(nullptr);
}

TEST_F(SocketLayer, WsaIoctlSetsKeepAliveAndRefusesTheRest) {
    quil_socket s = open(QUIL_SOCK_STREAM);
    const uint32_t values[3] = {1, 30000, 1500};
    uint32_t returned = 7;
    ASSERT_EQ(quil_sock_wsa_ioctl(s, QUIL_SIO_KEEPALIVE_VALS, values, sizeof values, nullptr, 0,
                                  &returned),
              0);
    EXPECT_EQ(returned, 0u);
    int32_t on = 0;
    int32_t length = sizeof on;
    ASSERT_EQ(quil_sock_getsockopt(s, QUIL_SOL_SOCKET, QUIL_SO_KEEPALIVE, &on, &length), 0);
    EXPECT_EQ(on, 1);

    EXPECT_EQ(quil_sock_wsa_ioctl(s, QUIL_SIO_KEEPALIVE_VALS, values, 8, nullptr, 0, nullptr),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sock_wsa_ioctl(s, 0x12345678u, values, sizeof values, nullptr, 0, nullptr),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(
        quil_sock_wsa_ioctl(static_cast<quil_socket>(QUIL_INVALID_SOCKET), QUIL_SIO_KEEPALIVE_VALS,
                            values, sizeof values, nullptr, 0, nullptr),
        QUIL_ERR_FAILURE);
}

// Times close to the 32-bit limit are far longer than the system can hold: they are refused,
// never rounded over the top into a probe every second.
TEST_F(SocketLayer, WsaIoctlKeepAliveTimesNearTheLimitAreNotCutToOneSecond) {
    quil_socket s = open(QUIL_SOCK_STREAM);
    const uint32_t values[3] = {1, 0xFFFFFFFFu, 0xFFFFFC19u};
    EXPECT_EQ(
        quil_sock_wsa_ioctl(s, QUIL_SIO_KEEPALIVE_VALS, values, sizeof values, nullptr, 0, nullptr),
        QUIL_ERR_FAILURE);
    int32_t idle = 0;
    int32_t length = sizeof idle;
    ASSERT_EQ(quil_sock_getsockopt(s, QUIL_IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length), 0);
    EXPECT_NE(idle, 1);
}

}  // namespace
