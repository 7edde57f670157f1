// Two packet layers over a real network path: the emulated link between two network
// namespaces with 1% random loss and 10 ms delay each way, each layer with its own transmit
// thread and a receive thread reading its UDP socket. The test runs itself again inside a
// private network (unshare -rn).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager.h"
#include "testing/support/emulated_link.h"

namespace {

using vorna::testing::EmulatedLink;

constexpr uint8_t kEmulatedChannel = 10;  // reliable, window 30
constexpr uint32_t kEmulatedPackets = 10000;
constexpr uint16_t kEmulatedPort = 47100;
constexpr double kEmulatedLoss = 0.01;
constexpr auto kEmulatedDelay = std::chrono::milliseconds(10);

// One end of the link: a UDP socket and the peer's address.
struct EmulatedEnd {
    int fd = -1;
    sockaddr_in peer{};
};

int32_t emulatedSend(void* argument, quil_desc* chain, uint32_t, uint32_t* bytes) {
    auto* end = static_cast<EmulatedEnd*>(argument);
    uint8_t datagram[1600];
    size_t length = VORNA_MEDIA_HEADER_SIZE;
    std::memcpy(datagram, chain->buffer + VORNA_MEDIA_HEADER_OFFSET, VORNA_MEDIA_HEADER_SIZE);
    for (quil_desc* d = chain->next; d != nullptr;
         d = (d->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : d->next) {
        const size_t n = static_cast<size_t>(d->data_end - d->data_start);
        std::memcpy(datagram + length, d->data_start, n);
        length += n;
    }
    *bytes = static_cast<uint32_t>(length) + 42;
    (void)::sendto(end->fd, datagram, length, 0, reinterpret_cast<sockaddr*>(&end->peer),
                   sizeof end->peer);  // a full socket buffer is a loss like any other
    return QUIL_OK;
}

// Reads datagrams into the layer's receive path until stopped.
void emulatedReceive(vorna_packet_layer* layer, int fd, const std::atomic<bool>* stop) {
    while (!stop->load()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        quil_desc* d = nullptr;
        if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) continue;
        const ssize_t n =
            ::recv(fd, d->buffer + VORNA_MEDIA_HEADER_OFFSET, 1600 - VORNA_MEDIA_HEADER_OFFSET, 0);
        if (n < static_cast<ssize_t>(VORNA_MEDIA_HEADER_SIZE)) {
            (void)quil_desc_put(d);
            continue;
        }
        std::memset(d->buffer, 0, VORNA_MEDIA_HEADER_OFFSET);
        d->buffer[25] = VORNA_IP_PROTOCOL;
        d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
        d->data_end = d->buffer + VORNA_MEDIA_HEADER_OFFSET + n;
        d->flags |= QUIL_DESC_FLAG_LAST;
        const uint8_t channel = d->buffer[VORNA_MEDIA_HEADER_OFFSET];
        const int32_t handle = vorna_packet_layer_chan_handle(layer, channel);
        if (handle < 0) {
            (void)quil_desc_put(d);
            continue;
        }
        (void)vorna_packet_layer_rx_handler(layer, d, 0, layer->rows[handle].classification,
                                            static_cast<uint32_t>(n) + 42);  // logs its errors
    }
}

// The application packets a session's state machine answers: PING with PONG, PONG as a
// round-trip sample, loss and rate reports into the bandwidth control.
int32_t emulatedAppHandler(void* argument, uint32_t type, uint32_t value) {
    auto* layer = static_cast<vorna_packet_layer*>(argument);
    switch (type) {
        case VORNA_APP_TYPE_PING:
            return vorna_packet_layer_send_app_packet(layer, VORNA_DATA_APP_CHANNEL,
                                                      VORNA_APP_TYPE_PONG, value);
        case VORNA_APP_TYPE_PONG:
            vorna_bandwidth_rtt_sample(layer, value);
            break;
        case VORNA_APP_TYPE_LOSS:
            vorna_bandwidth_on_loss(layer, value);
            break;
        case VORNA_APP_TYPE_RATE:
            vorna_bandwidth_on_rate_notification(layer, value);
            break;
        default:
            break;
    }
    return QUIL_OK;
}

TEST(PacketEmulatedLink, RunInAPrivateNetwork) {
    if (vorna::testing::inPrivateNetwork()) GTEST_SKIP() << "this is the run inside";
    if (const std::string why = vorna::testing::emulatedLinkUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const vorna::testing::CommandResult result =
        vorna::testing::runSelfInPrivateNetwork({"--gtest_filter=PacketEmulatedLinkInside.*"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
    const size_t line = result.output.find("emulated link:");
    if (line != std::string::npos) std::printf("%s", result.output.substr(line).c_str());
}

class PacketEmulatedLinkInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vorna::testing::inPrivateNetwork())
            GTEST_SKIP() << "runs inside the private network only";
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        static const quil_desc_config pools{60, 4096, 1600, 4096};
        ASSERT_EQ(quil_desc_init(&pools), QUIL_OK);
    }
    void TearDown() override {
        if (!vorna::testing::inPrivateNetwork()) return;
        quil_desc_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    }
};

TEST_F(PacketEmulatedLinkInside, TenThousandReliablePacketsArriveInOrder) {
    vorna::testing::EmulatedLinkConfig config;
    config.near_to_far.loss = config.far_to_near.loss = kEmulatedLoss;
    config.near_to_far.delay = config.far_to_near.delay = kEmulatedDelay;
    config.seed = 20;
    EmulatedLink link(config);
    ASSERT_TRUE(link.ok()) << link.error();
    const int far_fd = link.farUdpSocket(kEmulatedPort);
    ASSERT_GE(far_fd, 0);
    const int near_fd = EmulatedLink::nearUdpSocket(kEmulatedPort);
    ASSERT_GE(near_fd, 0);

    vorna_packet_layer a{}, b{};
    ASSERT_EQ(vorna_packet_layer_create(&a), QUIL_OK);
    ASSERT_EQ(vorna_packet_layer_create(&b), QUIL_OK);
    EmulatedEnd near_end, far_end;
    near_end.fd = near_fd;
    far_end.fd = far_fd;
    for (auto [end, address] : {std::pair{&near_end, EmulatedLink::kFarAddress},
                                {&far_end, EmulatedLink::kNearAddress}}) {
        end->peer.sin_family = AF_INET;
        end->peer.sin_port = htons(kEmulatedPort);
        ::inet_pton(AF_INET, address, &end->peer.sin_addr);
    }
    vorna_packet_layer_set_sender(&a, &emulatedSend, &near_end);
    vorna_packet_layer_set_sender(&b, &emulatedSend, &far_end);
    const vorna_media_capabilities all{true, true, false, false, true,
                                       true, true, true,  true,  true};
    for (vorna_packet_layer* layer : {&a, &b}) {
        layer->proto.selective_ack = 1;
        vorna_packet_layer_set_media_activation(layer, &all, true);
        ASSERT_EQ(vorna_packet_layer_register_app_handler(layer, VORNA_DATA_APP_CHANNEL,
                                                          &emulatedAppHandler, layer),
                  QUIL_OK);
    }
    std::mutex mutex;
    std::condition_variable arrived;
    const int32_t handle = vorna_packet_layer_chan_handle(&a, kEmulatedChannel);
    ASSERT_EQ(vorna_packet_layer_register_rx_callback(
                  &b, handle,
                  [](void* argument, uint32_t) {
                      static_cast<std::condition_variable*>(argument)->notify_all();
                  },
                  &arrived),
              QUIL_OK);
    std::atomic<bool> stop{false};
    std::thread near_rx(emulatedReceive, &a, near_fd, &stop);
    std::thread far_rx(emulatedReceive, &b, far_fd, &stop);
    ASSERT_EQ(vorna_packet_layer_start_thread(&a), QUIL_OK);
    ASSERT_EQ(vorna_packet_layer_start_thread(&b), QUIL_OK);

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(120);
    uint32_t queued = 0;
    uint32_t received = 0;
    bool in_order = true;
    while (received < kEmulatedPackets && std::chrono::steady_clock::now() < deadline) {
        int32_t tx_free = 0;
        ASSERT_EQ(vorna_packet_layer_queue_info(&a, handle, &tx_free, nullptr, nullptr, nullptr),
                  QUIL_OK);
        for (; tx_free > 0 && queued < kEmulatedPackets; --tx_free, ++queued) {
            quil_desc* d = nullptr;
            ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d), QUIL_OK);
            std::memcpy(d->buffer, &queued, sizeof queued);
            d->data_start = d->buffer;
            d->data_end = d->buffer + 1000;
            d->flags |= QUIL_DESC_FLAG_LAST;
            ASSERT_EQ(vorna_packet_layer_send(&a, handle, d->buffer, 0), QUIL_OK);
        }
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        while (vorna_packet_layer_recv(&b, handle, &data, &length, &tag) == QUIL_OK) {
            uint32_t index = 0;
            std::memcpy(&index, data, sizeof index);
            in_order = in_order && index == received;
            ++received;
            quil_desc_buffer_free(data);
        }
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::milliseconds(20));  // or the sender's queue drains
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    near_rx.join();
    far_rx.join();
    // The transmit threads write the counters: they are read once those threads have ended.
    vorna_packet_layer_stop_thread(&a);
    vorna_packet_layer_stop_thread(&b);
    const uint32_t rto = a.bw.rto.load();
    const uint64_t resent = a.tx[kEmulatedChannel].packets_retransmitted;
    const uint64_t sent = a.tx[kEmulatedChannel].packets_sent;
    vorna_packet_layer_destroy(&a);
    vorna_packet_layer_destroy(&b);
    ::close(near_fd);
    ::close(far_fd);
    EXPECT_EQ(received, kEmulatedPackets);
    EXPECT_TRUE(in_order);
    const vorna::testing::LinkCounts out = link.counts(EmulatedLink::kNearToFar);
    const vorna::testing::LinkCounts back = link.counts(EmulatedLink::kFarToNear);
    EXPECT_GT(out.random_losses, 0u);  // the link did lose some
    std::printf(
        "emulated link: 1%% loss 10 ms each way, %u packets of 1000 bytes in %.2f s (%.0f kB/s), "
        "%llu sent, %llu resent selectively, link losses %llu of %llu out and %llu of %llu back, "
        "time-out %u ms\n",
        received, seconds, received / seconds, static_cast<unsigned long long>(sent),
        static_cast<unsigned long long>(resent), static_cast<unsigned long long>(out.random_losses),
        static_cast<unsigned long long>(out.packets_in),
        static_cast<unsigned long long>(back.random_losses),
        static_cast<unsigned long long>(back.packets_in), rto);
}

}  // namespace
