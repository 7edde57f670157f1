// The media transport on loopback with 1,152-byte AES-256-GCM datagrams: encrypt-and-send
// through quil_vgmac_encrypt_and_send (one by one, and in transmit batches as the packet
// layer's pass sends), and receive-and-decrypt through the two receive threads up to the
// receive callback. For comparison in the same run: iperf3 -u with the same datagram size, and
// the kernel's own floor, prepared datagrams with a bare sendto or sendmmsg and no transport.
//
// Run it on two cores of its own: taskset -c 2,3 build-send/bench/media_transport_bench
// The sending thread is pinned to the first core of the set and the receiver (the sink
// reading the datagrams, or iperf3's server) to the second; iperf3's client is pinned to the
// first core with -A, so every sender is measured the same way: alone on one core, with the
// loopback delivery it triggers counted on that core as well. items_per_second is then the
// rate per core of the sender (its core is busy throughout); per_sender_cpu_s divides by the
// sending thread's own CPU time instead, and received_per_s is what the receiver got (iperf3:
// packets_per_second less its lost_percent). Target: >= 200,000 datagrams/s each way.
// BM_PacedSend checks that sends keep to the transmit rate the token buckets are set to.
// BM_IdleReceiveLatency times single datagrams into an idle receive side (target: the packet
// thread's 1 ms idle sleep bounds the wait).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/media_transport.h"
#include "core/transport/media_transport_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/loopback.h"

namespace {

using vorna::testing::UdpPeer;

constexpr size_t kMediaLength = 1116;  // + 16 header, 2 filler, 2 trailer, 16 tag = 1152
constexpr size_t kDatagram = 1152;

std::atomic<uint64_t> g_delivered{0};
std::atomic<std::chrono::steady_clock::rep> g_last_delivery{0};

int32_t countDelivery(quil_desc* chain, uint32_t, uint32_t, uint32_t) {
    (void)quil_desc_put(chain);
    g_last_delivery.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
    g_delivered.fetch_add(1, std::memory_order_release);
    return QUIL_OK;
}

// The runtime and an open, connected, protected transport for one benchmark.
struct Transport {
    explicit Transport(uint16_t peer_port) {
        if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK ||
            quil_desc_init(&QUIL_DESC_SYSTEM_CONFIG) != QUIL_OK ||
            quil_gmac_init(nullptr, 0, VGMAC_PROTOCOL_UDP, countDelivery) != QUIL_OK ||
            quil_vgmac_open() != QUIL_OK ||
            quil_vgmac_open_vorna_sock(50002, 4096, &port, QUIL_AF_INET, "127.0.0.1", nullptr,
                                       nullptr) != QUIL_OK ||
            quil_vgmac_connect_vorna_sock(peer_port, QUIL_AF_INET, "127.0.0.1") != QUIL_OK) {
            std::abort();
        }
        vgmac_crypt_config config{1, VGMAC_ALGORITHM_AES_256_GCM, &tx, &rx, htonl(0x00C0FFEE)};
        if (quil_gmac_crypt_config(&config) != QUIL_OK || quil_gmac_enable_rx(1) != QUIL_OK) {
            std::abort();
        }
    }
    ~Transport() {
        (void)quil_vgmac_close_vorna_sock();
        (void)quil_vgmac_close();
        quil_gmac_exit();
        quil_desc_exit();
        (void)quil_rtos_exit();
    }
    uint16_t port = 0;
    vgmac_crypt_state tx = vorna::testing::fixedState(0x31, 0x71, 1);
    vgmac_crypt_state rx = vorna::testing::fixedState(0x00C0FFEE, 0x5A175A17, 40);
};

// The two cores of the run: the sender (this thread) takes the first the process may use,
// the receiver (the sink, or iperf3's server) the second, so that neither steals the other's.
struct Cores {
    int sender = -1;
    int receiver = -1;
    Cores() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE && receiver < 0; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            (sender < 0 ? sender : receiver) = cpu;
        }
    }
};

const Cores& cores() {
    static const Cores run_cores;
    return run_cores;
}

void pinThisThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads and discards whatever arrives until told to stop, on the receiver's core.
struct Sink {
    explicit Sink(const UdpPeer& peer) : fd(peer.fd()) {
        timeval wait{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        reader = std::thread([this] {
            pinThisThread(cores().receiver);
            char buffer[2048];
            while (!stop.load()) {
                if (::recv(fd, buffer, sizeof buffer, 0) > 0) received++;
            }
        });
    }
    ~Sink() {
        stop = true;
        reader.join();
    }
    int fd;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread reader;
};

// Times the sending loop on the sender's core and reports, besides items_per_second (real
// time: the sender's core is busy throughout, so this is per core), the sender thread's own
// rate per CPU second and what the sink received per second.
class SendRun {
public:
    SendRun(benchmark::State& state, Sink& sink) : state_(state), sink_(sink) {
        pinThisThread(cores().sender);
        received_before_ = sink_.received.load();
        cpu_before_ = threadCpuSeconds();
        start_ = std::chrono::steady_clock::now();
    }
    void finish(uint64_t datagrams) {
        const double cpu = threadCpuSeconds() - cpu_before_;
        const double real =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double received = static_cast<double>(sink_.received.load() - received_before_);
        state_.SetItemsProcessed(static_cast<int64_t>(datagrams));
        state_.SetBytesProcessed(static_cast<int64_t>(datagrams * kDatagram));
        state_.counters["per_sender_cpu_s"] = cpu > 0 ? static_cast<double>(datagrams) / cpu : 0;
        state_.counters["received_per_s"] = real > 0 ? received / real : 0;
    }

private:
    benchmark::State& state_;
    Sink& sink_;
    uint64_t received_before_ = 0;
    double cpu_before_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// Prepared datagrams to one loopback port, laid out for sendmmsg.
struct Datagrams {
    Datagrams(std::vector<std::vector<uint8_t>> bodies, uint16_t port)
        : bodies(std::move(bodies)), parts(this->bodies.size()), messages(this->bodies.size()) {
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t i = 0; i < this->bodies.size(); ++i) {
            parts[i] = {this->bodies[i].data(), this->bodies[i].size()};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
    Datagrams(const Datagrams&) = delete;
    Datagrams& operator=(const Datagrams&) = delete;

    std::vector<std::vector<uint8_t>> bodies;
    sockaddr_in to{};
    std::vector<iovec> parts;
    std::vector<mmsghdr> messages;
};

// The peer with its sink, the transport towards it and one 1,152-byte media packet to send.
struct SendSetup {
    SendSetup()
        : sink(peer),
          transport(peer.port()),
          chain(vorna::testing::makeChain(vorna::testing::mediaPacket(2, kMediaLength), true)) {}
    ~SendSetup() { (void)quil_desc_put(chain); }
    SendSetup(const SendSetup&) = delete;
    SendSetup& operator=(const SendSetup&) = delete;

    UdpPeer peer;
    Sink sink;
    Transport transport;
    quil_desc* chain;
};

// The host's peer, the transport towards it with its receive side started, and `count` of the
// host's 1,152-byte media datagrams, made once: their sequence numbers stay within the window.
// The host sends them with sendmmsg, so that its own system calls (one sendto each runs at about
// the rate measured here) do not bound the receiver.
struct ReceiveSetup {
    explicit ReceiveSetup(int count)
        : transport(peer.port()), datagrams(hostDatagrams(count), transport.port) {}
    ReceiveSetup(const ReceiveSetup&) = delete;
    ReceiveSetup& operator=(const ReceiveSetup&) = delete;

    // This thread takes the sender's core back; the receive side starts once the transport has
    // sent its first datagram.
    std::vector<std::vector<uint8_t>> hostDatagrams(int count) {
        pinThisThread(cores().sender);
        quil_desc* chain = vorna::testing::makeChain(vorna::testing::mediaPacket(9, 12), true);
        uint32_t bytes = 0;
        (void)quil_vgmac_encrypt_and_send(chain, 0, &bytes);
        (void)quil_desc_put(chain);
        vgmac_crypt_state host = transport.rx;
        std::vector<std::vector<uint8_t>> bodies;
        for (int i = 0; i < count; ++i) {
            bodies.push_back(vorna::testing::protectedDatagram(
                &host, vorna::testing::mediaPacket(2, kMediaLength)));
        }
        return bodies;
    }

    struct OnCore {
        explicit OnCore(int cpu) { pinThisThread(cpu); }
    };

    UdpPeer peer;
    // The transport's receive threads start in its constructor and inherit this core.
    OnCore receiverCore{cores().receiver};
    Transport transport;
    Datagrams datagrams;
};

// One quil_vgmac_encrypt_and_send per datagram, outside a transmit batch: one system call each.
void BM_EncryptAndSend(benchmark::State& state) {
    SendSetup setup;
    SendRun run(state, setup.sink);
    for (auto _ : state) {
        uint32_t bytes = 0;
        if (quil_vgmac_encrypt_and_send(setup.chain, 0, &bytes) != QUIL_OK ||
            bytes != kDatagram + 42) {
            state.SkipWithError("send failed");
            break;
        }
    }
    run.finish(state.iterations());
}

// As the packet layer's transmit pass sends: `range(0)` datagrams inside one transmit batch
// per iteration.
void BM_EncryptAndSendBatched(benchmark::State& state) {
    SendSetup setup;
    const auto pass = static_cast<uint64_t>(state.range(0));
    SendRun run(state, setup.sink);
    for (auto _ : state) {
        bool ok = quil_vgmac_tx_batch_begin() == QUIL_OK;
        for (uint64_t i = 0; i < pass && ok; ++i) {
            uint32_t bytes = 0;
            ok = quil_vgmac_encrypt_and_send(setup.chain, 0, &bytes) == QUIL_OK;
        }
        if (!ok || quil_vgmac_tx_batch_end(nullptr) != QUIL_OK) {
            state.SkipWithError("send failed");
            break;
        }
    }
    run.finish(state.iterations() * pass);
}

// Pacing: with both token-bucket rates set to range(0) bytes per millisecond, one-by-one sends
// for a second. rate_ratio is the bytes that went on the wire per second (the 42 per datagram
// that *bytes adds included) over the rate set; after the buckets' first burst (at most 60 ms
// of the rate) it should stay at about 1.
void BM_PacedSend(benchmark::State& state) {
    SendSetup setup;
    const auto rate = static_cast<uint32_t>(state.range(0));
    if (quil_vgmac_set_tx_rate(rate, rate) != QUIL_OK) std::abort();
    for (auto _ : state) {
        uint64_t bytes_total = 0;
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until) {
            uint32_t bytes = 0;
            if (quil_vgmac_encrypt_and_send(setup.chain, 0, &bytes) != QUIL_OK) {
                state.SkipWithError("send failed");
                return;
            }
            bytes_total += bytes;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["rate_ratio"] = static_cast<double>(bytes_total) / seconds / (rate * 1000.0);
    }
    (void)quil_vgmac_set_tx_rate(0, 0);
}

// The kernel's own floor in the same harness: prepared 1,152-byte datagrams with one sendto
// each (range(0) == 1) or sendmmsg of range(0) at a time, no transport, no encryption.
void BM_BareSend(benchmark::State& state) {
    UdpPeer peer;
    Sink sink(peer);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 0x40000;  // as the media socket's send buffer
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const auto count = static_cast<unsigned>(state.range(0));
    Datagrams datagrams(
        std::vector<std::vector<uint8_t>>(count, std::vector<uint8_t>(kDatagram, 0x5A)),
        peer.port());
    SendRun run(state, sink);
    uint64_t sent = 0;
    for (auto _ : state) {
        if (count == 1) {
            sent += ::sendto(fd, datagrams.bodies[0].data(), kDatagram, 0,
                             reinterpret_cast<sockaddr*>(&datagrams.to),
                             sizeof datagrams.to) == static_cast<ssize_t>(kDatagram);
        } else {
            const int n = ::sendmmsg(fd, datagrams.messages.data(), count, 0);
            sent += n > 0 ? static_cast<uint64_t>(n) : 0;
        }
    }
    run.finish(sent);
    ::close(fd);
}

void BM_ReceiveAndDecrypt(benchmark::State& state) {
    constexpr int kBurst = 256;
    ReceiveSetup setup(kBurst);
    UdpPeer& peer = setup.peer;
    Datagrams& datagrams = setup.datagrams;
    uint64_t delivered = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        const uint64_t before = g_delivered.load();
        for (int first = 0; first < kBurst;) {
            const int n = ::sendmmsg(peer.fd(), datagrams.messages.data() + first,
                                     static_cast<unsigned>(std::min(32, kBurst - first)), 0);
            first += n > 0 ? n : 1;  // a datagram that could not go counts as lost
        }
        sent += kBurst;
        // Wait for the burst (what the socket dropped is not waited for).
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (g_delivered.load() - before < kBurst && std::chrono::steady_clock::now() < until) {
        }
        delivered += g_delivered.load() - before;
    }
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    state.counters["lost"] = static_cast<double>(sent - delivered);
}

// One datagram at a time into an idle receive side, from the host's send until the receive
// callback: the packet thread sleeps 1 ms only when it found nothing to do, so a datagram
// waits at most about 1 ms behind the receive thread's hand-over (max_us is the worst).
void BM_IdleReceiveLatency(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kCount = 200;
    ReceiveSetup setup(kCount);
    UdpPeer& peer = setup.peer;
    Datagrams& datagrams = setup.datagrams;
    double worst = 0;
    int i = 0;
    for (auto _ : state) {
        // Spread over the packet thread's 1 ms sleep.
        std::this_thread::sleep_for(std::chrono::microseconds(i * 130 % 1300));
        const uint64_t before = g_delivered.load(std::memory_order_acquire);
        const auto start = Clock::now();
        if (::sendmmsg(peer.fd(), datagrams.messages.data() + i, 1, 0) != 1) {
            state.SkipWithError("send failed");
            break;
        }
        ++i;
        const auto until = start + std::chrono::milliseconds(200);
        while (g_delivered.load(std::memory_order_acquire) == before && Clock::now() < until) {
        }
        const auto at = Clock::time_point(Clock::duration(g_last_delivery.load()));
        const double seconds = std::chrono::duration<double>(at - start).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds * 1e6);
    }
    state.counters["max_us"] = worst;
}

// iperf3 -u over loopback with 1,152-byte datagrams and no rate limit, for comparison.
void BM_Iperf3Udp(benchmark::State& state) {
    for (auto _ : state) {
        const uint16_t port = vorna::testing::free_loopback_port();
        const std::string p = std::to_string(port);
        vorna::testing::ChildProcess server({"iperf3", "-s", "-1", "--forceflush", "-p", p});
        if (!server.waitForOutput("Server listening")) {
            state.SkipWithError("iperf3 server did not start");
            break;
        }
        // Client on the sender's core, server on the receiver's, as the transport and sink.
        const std::string affinity =
            cores().receiver >= 0
                ? " -A " + std::to_string(cores().sender) + "," + std::to_string(cores().receiver)
                : "";
        const auto result = vorna::testing::runCommand(
            "iperf3 -u -c 127.0.0.1 -p " + p + affinity +
            " -b 0 -l 1152 -t 3 -J | "
            "python3 -c \"import json,sys; e=json.load(sys.stdin)['end']['sum']; "
            "print(e['packets']/e['seconds'], e['lost_percent'])\"");
        double packets_per_second = 0;
        double lost = 0;
        if (result.status != 0 ||
            std::sscanf(result.output.c_str(), "%lf %lf", &packets_per_second, &lost) != 2) {
            state.SkipWithError("iperf3 client failed");
            break;
        }
        state.counters["packets_per_second"] = packets_per_second;
        state.counters["received_per_s"] = packets_per_second * (100 - lost) / 100;
        state.counters["lost_percent"] = lost;
    }
}

}  // namespace

BENCHMARK(BM_EncryptAndSend)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncryptAndSendBatched)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PacedSend)->Arg(1250)->Arg(12500)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BareSend)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReceiveAndDecrypt)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleReceiveLatency)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Iperf3Udp)->Iterations(1)->UseRealTime();
