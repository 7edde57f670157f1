// How much of a lossy bottleneck the packet layer's bandwidth control uses, against TCP on the
// same link. In a private network the emulated link gets 1% random loss, 10 ms each way and a
// 20 Mbit/s bottleneck with a 50 ms drop-tail queue each way. First iperf3 TCP runs over it
// for 10 s (the reference), then the product's own path for 20 s: this process and a copy of
// it started in the far namespace (each with its own process-wide media transport and data
// manager, AES-256-GCM with fixed keys) send and receive on the unreliable virtual-channel
// channel, which has no transmit window, so the sender's queue stays full and only the
// bandwidth control paces it (through the transport's token buckets). The application packets
// (PING/PONG, loss and rate reports) are answered by the data manager's own application handler.
//
// Run: build/bench/emulated_link_bench [loss %]   (as root or with unprivileged user namespaces;
// the random loss is 1% unless given)
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager.h"
#include "core/transport/data_manager_conn.h"
#include "core/transport/media_transport.h"
#include "core/transport/media_transport_testing.h"
#include "testing/support/emulated_link.h"

namespace {

using vorna::testing::EmulatedLink;
using vorna::testing::LinkCounts;
using BenchClock = std::chrono::steady_clock;

constexpr const char* kRoleVariable = "VORNA_LINK_BENCH_ROLE";
constexpr uint64_t kBottleneckBps = 20000000;
constexpr uint32_t kQueueMs = 50;
constexpr double kDefaultLoss = 0.01;
constexpr auto kDelay = std::chrono::milliseconds(10);
constexpr int kTcpSeconds = 10;
constexpr int kTransferSeconds = 20;
constexpr uint16_t kMediaPort = 50002;
constexpr uint32_t kPayload = 1100;  // payload per packet
// The unreliable virtual-channel channel: no transmit window and no retransmission, so a full
// queue leaves only the pacing to limit it. (The imaging channel's queue is not served by the
// transmit thread, and the reliable channels are held by their windows of 30 packets.)
constexpr uint8_t kBulkChannel = 7;

// ---- one end of the product's path ---------------------------------------------------------

void allChannels(void*, vorna_media_capabilities* caps) {
    *caps = vorna_media_capabilities{true, true, false, false, true, true, true, true, true, true};
}

// The runtime, the media transport between `local` and `peer`, the process-wide data manager's
// packet layer on it with the connection's application handler, and its transmit thread.
class ProductEnd {
public:
    ProductEnd(const char* local, const char* peer, bool near) {
        tx_ = near ? vorna::testing::fixedState(0x31, 0x71, 1)
                   : vorna::testing::fixedState(0x00C0FFEE, 0x5A175A17, 40);
        rx_ = near ? vorna::testing::fixedState(0x00C0FFEE, 0x5A175A17, 40)
                   : vorna::testing::fixedState(0x31, 0x71, 1);
        uint16_t port = 0;
        vgmac_crypt_config crypt{1, VGMAC_ALGORITHM_AES_256_GCM, &tx_, &rx_, htonl(rx_.header_spi)};
        require(quil_rtos_init() == QUIL_OK && quil_rtos_open() == QUIL_OK, "runtime");
        require(quil_desc_init(&QUIL_DESC_SYSTEM_CONFIG) == QUIL_OK, "descriptor pools");
        require(quil_gmac_init(nullptr, 0, VGMAC_PROTOCOL_UDP, &quil_mgmt_vorna_data_rx_handler) ==
                        QUIL_OK &&
                    quil_vgmac_open() == QUIL_OK,
                "media transport");
        require(quil_vgmac_open_vorna_sock(kMediaPort, 1, &port, QUIL_AF_INET, local, nullptr,
                                           nullptr) == QUIL_OK &&
                    port == kMediaPort,
                "media socket");
        require(quil_vgmac_connect_vorna_sock(kMediaPort, QUIL_AF_INET, peer) == QUIL_OK &&
                    quil_gmac_crypt_config(&crypt) == QUIL_OK && quil_gmac_enable_rx(1) == QUIL_OK,
                "media connection");
        require(quil_mgmt_vorna_data_init_layer() == QUIL_OK, "data manager");
        layer_ = quil_mgmt_vorna_data_layer();
        vorna_data_conn_hooks hooks{};
        hooks.read_capabilities = &allChannels;
        require(vorna_data_conn_create(&conn_, layer_, &hooks) == QUIL_OK, "connection");
        vorna_media_capabilities caps{};
        allChannels(nullptr, &caps);
        layer_->proto.encrypt = 1;  // as negotiated in a session with AES-256-GCM
        layer_->proto.selective_ack = 1;
        vorna_packet_layer_set_media_activation(layer_, &caps, true);
        require(vorna_packet_layer_start_thread(layer_) == QUIL_OK, "transmit thread");
        // A first datagram each way opens the transport's receive path, as the handshake does.
        require(
            vorna_packet_layer_send_app_packet(layer_, VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_PING,
                                               quil_rtos_tick_count()) == QUIL_OK,
            "first ping");
    }
    ~ProductEnd() {
        vorna_packet_layer_stop_thread(layer_);
        (void)quil_vgmac_close_vorna_sock();
        (void)quil_vgmac_close();
        vorna_data_conn_destroy(&conn_);
        quil_mgmt_vorna_data_exit_layer();
        quil_gmac_exit();
        quil_desc_exit();
        (void)quil_rtos_exit();
    }
    ProductEnd(const ProductEnd&) = delete;
    ProductEnd& operator=(const ProductEnd&) = delete;

    vorna_packet_layer* layer() { return layer_; }
    int32_t handle() const { return quil_vorna_data_get_chan_handle(kBulkChannel); }

    static void require(bool ok, const char* what) {
        if (ok) return;
        std::fprintf(stderr, "emulated link bench: %s failed\n", what);
        std::exit(EXIT_FAILURE);
    }

private:
    vgmac_crypt_state tx_{};
    vgmac_crypt_state rx_{};
    vorna_packet_layer* layer_ = nullptr;
    vorna_data_conn conn_{};
};

// ---- the far process: the receiver ---------------------------------------------------------

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
};

void noteArrival(void* argument, uint32_t) {
    static_cast<Arrivals*>(argument)->changed.notify_all();
}

bool inputEnded() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, 0) > 0;  // readable: the controller closed it (or wrote)
}

// Takes every packet of the bulk channel and prints the payload bytes so far every 100 ms,
// until standard input ends.
int runReceiver() {
    ProductEnd end(EmulatedLink::kFarAddress, EmulatedLink::kNearAddress, false);
    Arrivals arrivals;
    ProductEnd::require(
        quil_mgmt_vorna_data_register_rx_callback(end.handle(), &noteArrival, &arrivals) == QUIL_OK,
        "receive callback");
    std::printf("receiver ready\n");
    std::fflush(stdout);
    uint64_t bytes = 0;
    auto next_print = BenchClock::now();
    while (!inputEnded()) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        while (quil_vorna_data_recv(end.handle(), &data, &length, &tag) == QUIL_OK) {
            bytes += length;
            quil_desc_buffer_free(data);
        }
        if (BenchClock::now() >= next_print) {
            std::printf("received %llu\n", static_cast<unsigned long long>(bytes));
            std::fflush(stdout);
            next_print += std::chrono::milliseconds(100);
        }
        std::unique_lock lock(arrivals.mutex);
        arrivals.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    (void)quil_mgmt_vorna_data_deregister_rx_callback(end.handle());
    return 0;
}

// ---- the near process: the controller ------------------------------------------------------

struct TcpResult {
    double bps = 0;
    std::vector<double> interval_bps;
    long retransmits = 0;
};

TcpResult runIperf(EmulatedLink& link) {
    TcpResult result;
    auto server =
        link.startInFar({"iperf3", "-s", "-1", "--forceflush", "-B", EmulatedLink::kFarAddress});
    if (server == nullptr || !server->waitForOutput("Server listening")) {
        std::printf("iperf3 server did not start\n");
        return result;
    }
    const auto run = vorna::testing::runCommand(
        std::string("iperf3 -c ") + EmulatedLink::kFarAddress + " -t " +
        std::to_string(kTcpSeconds) +
        " -J | /usr/bin/python3 -c \"import json,sys; e=json.load(sys.stdin); "
        "print(e['end']['sum_received']['bits_per_second'], e['end']['sum_sent']['retransmits']); "
        "[print(i['sum']['bits_per_second']) for i in e['intervals']]\"");
    const auto lines = run.lines();
    if (run.status != 0 || lines.empty() ||
        std::sscanf(lines[0].c_str(), "%lf %ld", &result.bps, &result.retransmits) != 2) {
        std::printf("iperf3 client failed: %s\n", run.output.c_str());
        return result;
    }
    for (size_t i = 1; i < lines.size(); ++i)
        result.interval_bps.push_back(std::atof(lines[i].c_str()));
    (void)server->waitFor(std::chrono::seconds(5));
    return result;
}

struct Second {
    double goodput_bps;
    double active_bps;
    uint32_t rtt_ms;
    double control_loss;  // the control's smoothed lost / smoothed packets
    double recovery_age;  // seconds since the recovery curve's reference (its growth)
    bool mild_overrun;    // the peer's receive rate holds the increase back
    LinkCounts link;      // near to far, during this second
};

LinkCounts minus(const LinkCounts& a, const LinkCounts& b) {
    return LinkCounts{a.packets_in - b.packets_in,        a.bytes_in - b.bytes_in,
                      a.delivered - b.delivered,          a.bytes_delivered - b.bytes_delivered,
                      a.random_losses - b.random_losses,  a.queue_drops - b.queue_drops,
                      a.write_failures - b.write_failures};
}

// Keeps the bulk channel's transmit queue full: a send waits while the queue is full.
void fillQueue(int32_t handle, const std::atomic<bool>* stop, std::atomic<uint64_t>* queued) {
    while (!stop->load()) {
        quil_desc* d = nullptr;
        if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) continue;
        std::memset(d->buffer, 0x5A, kPayload);
        d->data_start = d->buffer;
        d->data_end = d->buffer + kPayload;
        d->flags |= QUIL_DESC_FLAG_LAST;
        if (quil_vorna_data_send(handle, d->buffer, 0) == QUIL_OK) (*queued)++;  // else released
    }
}

uint64_t latestReceived(vorna::testing::ChildProcess& receiver, uint64_t previous) {
    uint64_t bytes = previous;
    while (auto line = receiver.waitForLine("received ", std::chrono::milliseconds(0))) {
        bytes = std::strtoull(line->c_str() + 9, nullptr, 10);
    }
    return bytes;
}

std::vector<Second> runTransfer(EmulatedLink& link) {
    std::vector<Second> seconds;
    auto receiver = link.startInFar({vorna::testing::thisProgram()},
                                    {{std::string(kRoleVariable) + "=receiver"}, {}, {}, true, {}});
    if (receiver == nullptr || !receiver->waitForLine("receiver ready", std::chrono::seconds(10))) {
        std::printf("the receiving process did not start\n");
        return seconds;
    }
    ProductEnd end(EmulatedLink::kNearAddress, EmulatedLink::kFarAddress, true);
    vorna_packet_layer* layer = end.layer();
    // The far end answers the first ping once both have sent: then the path is open.
    const auto until = BenchClock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard lock(layer->bw_mutex);
            if (layer->bw.last_rtt != VORNA_NO_RTT_MS) break;
        }
        if (BenchClock::now() > until) {
            const LinkCounts out = link.counts(EmulatedLink::kNearToFar);
            const LinkCounts back = link.counts(EmulatedLink::kFarToNear);
            std::printf("no answer to the first ping (link: %llu packets out, %llu back)\n",
                        static_cast<unsigned long long>(out.packets_in),
                        static_cast<unsigned long long>(back.packets_in));
            return seconds;
        }
        (void)vorna_packet_layer_send_app_packet(layer, VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_PING,
                                                 quil_rtos_tick_count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> queued{0};
    std::thread sender(fillQueue, end.handle(), &stop, &queued);
    uint64_t received = latestReceived(*receiver, 0);
    LinkCounts before = link.counts(EmulatedLink::kNearToFar);
    auto tick = BenchClock::now();
    std::printf(
        "\n second  goodput[Mbit/s]  active rate[Mbit/s]  rtt[ms]  control's loss  link: in  "
        "random  queue drops  loss[%%]  recovery age[s]  mild overrun\n");
    for (int s = 1; s <= kTransferSeconds; ++s) {
        tick += std::chrono::seconds(1);
        std::this_thread::sleep_until(tick);
        const uint64_t now_received = latestReceived(*receiver, received);
        const LinkCounts now_link = link.counts(EmulatedLink::kNearToFar);
        Second second{};
        second.goodput_bps = static_cast<double>(now_received - received) * 8;
        {
            std::lock_guard lock(layer->bw_mutex);
            second.active_bps = layer->bw.active * 8000;  // kB/s
            second.rtt_ms = static_cast<uint32_t>(layer->bw.srtt8 >> 3);
            const double packets = layer->bw.smoothed_packets;
            second.control_loss = layer->bw.smoothed_loss / (packets <= 1 ? packets + 1 : packets);
            second.recovery_age =
                static_cast<int32_t>(quil_rtos_tick_count() - layer->bw.recovery_reference) / 1e3;
            second.mild_overrun = layer->bw.mild_overrun != 0;
        }
        second.link = minus(now_link, before);
        received = now_received;
        before = now_link;
        const double lost =
            static_cast<double>(second.link.random_losses + second.link.queue_drops);
        std::printf(
            " %6d  %15.2f  %19.2f  %7u  %13.2f%%  %8llu  %6llu  %11llu  %7.2f  %15.2f  %12s\n", s,
            second.goodput_bps / 1e6, second.active_bps / 1e6, second.rtt_ms,
            100 * second.control_loss, static_cast<unsigned long long>(second.link.packets_in),
            static_cast<unsigned long long>(second.link.random_losses),
            static_cast<unsigned long long>(second.link.queue_drops),
            second.link.packets_in == 0 ? 0 : 100 * lost / second.link.packets_in,
            second.recovery_age, second.mild_overrun ? "yes" : "no");
        std::fflush(stdout);
        seconds.push_back(second);
    }
    stop = true;
    sender.join();
    receiver->closeInput();
    (void)receiver->waitFor(std::chrono::seconds(10));
    return seconds;
}

void summarise(const TcpResult& tcp, const LinkCounts& tcp_link,
               const std::vector<Second>& seconds) {
    std::printf("\nsummary\n");
    std::printf(
        "  TCP (iperf3, %d s): %.2f Mbit/s, %ld retransmits; link: %llu packets in, "
        "%llu random losses, %llu queue drops\n",
        kTcpSeconds, tcp.bps / 1e6, tcp.retransmits,
        static_cast<unsigned long long>(tcp_link.packets_in),
        static_cast<unsigned long long>(tcp_link.random_losses),
        static_cast<unsigned long long>(tcp_link.queue_drops));
    if (seconds.size() < static_cast<size_t>(kTransferSeconds) || tcp.bps <= 0) {
        std::printf("  incomplete run: no comparison\n");
        return;
    }
    double settled = 0;
    for (int s = 10; s < 15; ++s) settled += seconds[s].goodput_bps;  // seconds 11..15
    settled /= 5;
    int reached = 0;
    for (size_t s = 0; s < seconds.size() && reached == 0; ++s) {
        if (seconds[s].goodput_bps >= 0.7 * tcp.bps) reached = static_cast<int>(s) + 1;
    }
    uint64_t in = 0, lost = 0, random = 0, queue = 0;
    for (size_t s = seconds.size() - 5; s < seconds.size(); ++s) {
        in += seconds[s].link.packets_in;
        random += seconds[s].link.random_losses;
        queue += seconds[s].link.queue_drops;
    }
    lost = random + queue;
    std::printf("  packet layer goodput, seconds 10..15: %.2f Mbit/s = %.0f%% of TCP (aim: 70%%)\n",
                settled / 1e6, 100 * settled / tcp.bps);
    if (reached > 0) {
        std::printf("  first reached 70%% of TCP in second %d (aim: within 10 s)\n", reached);
    } else {
        std::printf("  never reached 70%% of TCP in %d s (aim: within 10 s)\n", kTransferSeconds);
    }
    std::printf(
        "  loss over the last 5 s: %.2f%% (%llu random + %llu queue drops of %llu packets; "
        "aim: under 2%%)\n",
        in == 0 ? 0.0 : 100.0 * lost / in, static_cast<unsigned long long>(random),
        static_cast<unsigned long long>(queue), static_cast<unsigned long long>(in));
}

int runController(double loss) {
    vorna::testing::EmulatedLinkConfig config;
    for (vorna::testing::LinkShape* shape : {&config.near_to_far, &config.far_to_near}) {
        shape->delay = kDelay;
        shape->loss = loss;
        shape->rate_bps = kBottleneckBps;
        shape->queue_bytes = vorna::testing::LinkShape::queueFor(kBottleneckBps, kQueueMs);
    }
    config.seed = 31;
    EmulatedLink link(config);
    if (!link.ok()) {
        std::printf("emulated link: %s\n", link.error().c_str());
        return EXIT_FAILURE;
    }
    std::printf(
        "emulated link: %.0f Mbit/s each way, %u ms drop-tail queue (%u bytes), "
        "%lld ms delay each way, %.2f%% random loss\n",
        kBottleneckBps / 1e6, kQueueMs, config.near_to_far.queue_bytes,
        static_cast<long long>(kDelay.count()), loss * 100);
    const LinkCounts start = link.counts(EmulatedLink::kNearToFar);
    const TcpResult tcp = runIperf(link);
    const LinkCounts tcp_link = minus(link.counts(EmulatedLink::kNearToFar), start);
    std::printf("\nTCP per second [Mbit/s]:");
    for (double bps : tcp.interval_bps) std::printf(" %.2f", bps / 1e6);
    std::printf("\n");
    const std::vector<Second> seconds = runTransfer(link);
    summarise(tcp, tcp_link, seconds);
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    const char* role = std::getenv(kRoleVariable);
    if (role != nullptr && std::string(role) == "receiver") return runReceiver();
    if (!vorna::testing::inPrivateNetwork()) {
        vorna::testing::execSelfInPrivateNetwork(argc, argv);
        std::perror("unshare -rn");
        return EXIT_FAILURE;
    }
    const double loss = argc > 1 ? std::atof(argv[1]) / 100 : kDefaultLoss;
    if (loss < 0 || loss >= 1) {
        std::fprintf(stderr, "usage: %s [loss %% below 100]\n", argv[0]);
        return EXIT_FAILURE;
    }
    return runController(loss);
}
