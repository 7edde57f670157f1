// The socket layer's select thread on loopback: how long a datagram waits before its owner's
// read callback runs. Targets: while the thread waits in its select the callback runs at once;
// a datagram that comes during the 5 ms pause between two passes waits for the pause to end
// (Readable: datagrams sent 0 to 7 ms after the previous callback; max_ms is the worst of the
// run, at most about 5 ms). A new registration is served without waiting out the 50 ms idle
// step or the 1 s select of a pass under way (Registered: from the registration of a socket
// with a datagram waiting until its callback; /0: the first registration wakes the idle thread,
// at once; /1: another socket is registered and the thread waits in its select, which the
// change ends: the 5 ms pause follows, then the next pass; max_ms is the worst of the run).
//
//   build/bench/sock_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/runtime/rtos.h"
#include "core/transport/sock.h"

namespace {

using Clock = std::chrono::steady_clock;

quil_sockaddr loopback(uint16_t port) {
    quil_sock_addr a = quil_sock_addr_from_text("127.0.0.1", port);
    return quil_sock_addr_to_sockaddr(&a);
}

// Notes when the read callback ran and drains the datagram.
struct Reader {
    std::atomic<uint64_t> calls{0};
    std::atomic<Clock::rep> last{0};
    static int32_t onEvent(void* context, quil_socket socket, uint32_t) {
        auto* self = static_cast<Reader*>(context);
        self->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        char buffer[64];
        int32_t received = 0;
        (void)quil_sock_recv(socket, buffer, sizeof buffer, 0, &received);
        self->calls.fetch_add(1, std::memory_order_release);
        return 0;
    }
};

quil_socket udpSocket() {
    quil_socket s = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    if (quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_DGRAM, 0, &s) != 0) std::abort();
    return s;
}

// A UDP socket bound to a port of loopback that the system chose; its port in `port`.
quil_socket boundReceiver(uint16_t& port) {
    quil_socket receiver = udpSocket();
    quil_sockaddr any = loopback(0);
    char name[256];
    if (quil_sock_bind(receiver, &any, QUIL_SOCKADDR_IN_LEN) != 0 ||
        quil_sock_getsockname(receiver, name, &port) != 0) {
        std::abort();
    }
    return receiver;
}

void Readable(benchmark::State& state) {
    if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK || quil_sock_init() != QUIL_OK) {
        std::abort();
    }
    uint16_t port = 0;
    quil_socket receiver = boundReceiver(port);
    quil_socket sender = udpSocket();
    Reader reader;
    if (quil_sock_register_cback(receiver, QUIL_SOCK_EVENT_READ, Reader::onEvent, &reader) !=
        QUIL_OK) {
        std::abort();
    }
    const quil_sockaddr to = loopback(port);
    double worst = 0;
    int phase = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(phase++ * 700 % 7000));
        const uint64_t before = reader.calls.load(std::memory_order_acquire);
        const auto start = Clock::now();
        int32_t sent = 0;
        if (quil_sock_sendto(sender, "x", 1, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN) != 0) {
            std::abort();
        }
        while (reader.calls.load(std::memory_order_acquire) == before) {
            std::this_thread::yield();
        }
        const auto at = Clock::time_point(Clock::duration(reader.last.load()));
        const double seconds = std::chrono::duration<double>(at - start).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds * 1000);
    }
    state.counters["max_ms"] = worst;
    if (quil_sock_unregister_cback(receiver) != QUIL_OK || quil_sock_socket_close(receiver) != 0 ||
        quil_sock_socket_close(sender) != 0) {
        std::abort();
    }
    quil_sock_exit();
    (void)quil_rtos_exit();
}
BENCHMARK(Readable)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// A bound receiver with one datagram waiting for it.
quil_socket receiverWithDatagram(quil_socket sender) {
    uint16_t port = 0;
    quil_socket receiver = boundReceiver(port);
    const quil_sockaddr to = loopback(port);
    int32_t sent = 0;
    if (quil_sock_sendto(sender, "x", 1, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN) != 0) std::abort();
    return receiver;
}

void Registered(benchmark::State& state) {
    if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK || quil_sock_init() != QUIL_OK) {
        std::abort();
    }
    quil_socket sender = udpSocket();
    // With argument 1 the thread polls a socket that stays quiet: it waits in its select.
    Reader quiet;
    quil_socket polled = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    if (state.range(0) != 0) {
        polled = udpSocket();
        if (quil_sock_register_cback(polled, QUIL_SOCK_EVENT_READ, Reader::onEvent, &quiet) !=
            QUIL_OK) {
            std::abort();
        }
    }
    double worst = 0;
    int phase = 0;
    for (auto _ : state) {
        quil_socket receiver = receiverWithDatagram(sender);
        // At another point of the idle step, or of the select, each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(phase++ * 7 % 50 + 10));
        Reader reader;
        const auto start = Clock::now();
        if (quil_sock_register_cback(receiver, QUIL_SOCK_EVENT_READ, Reader::onEvent, &reader) !=
            QUIL_OK) {
            std::abort();
        }
        while (reader.calls.load(std::memory_order_acquire) == 0) {
            std::this_thread::yield();
        }
        const auto at = Clock::time_point(Clock::duration(reader.last.load()));
        const double seconds = std::chrono::duration<double>(at - start).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds * 1000);
        if (quil_sock_unregister_cback(receiver) != QUIL_OK ||
            quil_sock_socket_close(receiver) != 0) {
            std::abort();
        }
    }
    state.counters["max_ms"] = worst;
    if (state.range(0) != 0 &&
        (quil_sock_unregister_cback(polled) != QUIL_OK || quil_sock_socket_close(polled) != 0)) {
        std::abort();
    }
    if (quil_sock_socket_close(sender) != 0) std::abort();
    quil_sock_exit();
    (void)quil_rtos_exit();
}
BENCHMARK(Registered)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
