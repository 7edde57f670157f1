// The media transport on loopback with 1,152-byte AES-256-GCM datagrams: encrypt-and-send
// through quil_vgmac_encrypt_and_send, and receive-and-decrypt through the two receive threads
// up to the receive callback. iperf3 -u with the same datagram size runs in the same program
// for comparison (its packets/s in the counter "packets_per_second").
// Run: build-bench/bench/media_transport_bench   (target: >= 200,000 datagrams/s each way)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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

int32_t countDelivery(quil_desc* chain, uint32_t, uint32_t, uint32_t) {
    (void)quil_desc_put(chain);
    g_delivered.fetch_add(1, std::memory_order_relaxed);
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

// Reads and discards whatever arrives until told to stop.
struct Sink {
    explicit Sink(const UdpPeer& peer) : fd(peer.fd()) {
        timeval wait{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        reader = std::thread([this] {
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

void BM_EncryptAndSend(benchmark::State& state) {
    UdpPeer peer;
    Sink sink(peer);
    Transport transport(peer.port());
    quil_desc* chain =
        vorna::testing::makeChain(vorna::testing::mediaPacket(2, kMediaLength), true);
    for (auto _ : state) {
        uint32_t bytes = 0;
        if (quil_vgmac_encrypt_and_send(chain, 0, &bytes) != QUIL_OK || bytes != kDatagram + 42) {
            state.SkipWithError("send failed");
            break;
        }
    }
    (void)quil_desc_put(chain);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kDatagram);
}

void BM_ReceiveAndDecrypt(benchmark::State& state) {
    UdpPeer peer;
    Transport transport(peer.port());
    // The receive side starts once the transport has sent its first datagram.
    quil_desc* chain = vorna::testing::makeChain(vorna::testing::mediaPacket(9, 12), true);
    uint32_t bytes = 0;
    (void)quil_vgmac_encrypt_and_send(chain, 0, &bytes);
    (void)quil_desc_put(chain);
    // The host's datagrams, made once: their sequence numbers stay within the window.
    constexpr int kBurst = 256;
    vgmac_crypt_state host = transport.rx;
    std::vector<std::vector<uint8_t>> datagrams;
    for (int i = 0; i < kBurst; ++i) {
        datagrams.push_back(
            vorna::testing::protectedDatagram(&host, vorna::testing::mediaPacket(2, kMediaLength)));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(transport.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint64_t delivered = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        const uint64_t before = g_delivered.load();
        for (const auto& d : datagrams) {
            ::sendto(peer.fd(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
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
        const auto result = vorna::testing::runCommand(
            "iperf3 -u -c 127.0.0.1 -p " + p +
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
        state.counters["lost_percent"] = lost;
    }
}

}  // namespace

BENCHMARK(BM_EncryptAndSend)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReceiveAndDecrypt)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Iperf3Udp)->Iterations(1)->UseRealTime();
