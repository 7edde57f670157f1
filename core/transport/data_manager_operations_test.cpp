#include "core/transport/data_manager_api.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/mgmt_env.h"
#include "core/transport/data_manager_process_testing.h"
#include "core/transport/media_transport_testing.h"
#include "core/transport/sock.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace {

using vorna::testing::CounterSession;
using vorna::testing::DataManagerProcess;
using vorna::testing::UdpPeer;

TEST_F(DataManagerProcess, InitOnceUntilExit) {
    EXPECT_EQ(quil_mgmt_vorna_data_activate(), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_register_session_cback(&onSession, nullptr), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_init(), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_vorna_data_get_chan_handle(9), 10);
    EXPECT_EQ(quil_mgmt_vorna_data_register_session_cback(&onSession, nullptr), QUIL_OK);
    quil_mgmt_vorna_data_exit();
    EXPECT_EQ(quil_vorna_data_get_chan_handle(9), -1);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
}

// The session time-out is configured in seconds: one beyond the longest time a timer takes
// waits that long, where in milliseconds it wrapped in 32 bits to a short time (4294968 s to
// 704 ms) or to one the timer expires at once.
TEST_F(DataManagerProcess, ASessionTimeoutBeyondTheLongestTimerWaitsTheLongest) {
    const struct {
        uint32_t seconds, ms;
    } cases[] = {{60, 60000},
                 {2147418, 2147418000},
                 {2147419, QUIL_RTOS_TIMER_MAX_MS},
                 {4294968, QUIL_RTOS_TIMER_MAX_MS},
                 {0xFFFFFFFFu, QUIL_RTOS_TIMER_MAX_MS}};
    for (const auto& c : cases) {
        ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.session_timeout", 1, c.seconds), 0);
        ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
        ASSERT_NE(quil_mgmt_vorna_data_conn(), nullptr);
        EXPECT_EQ(quil_mgmt_vorna_data_conn()->ping_timeout_ms.load(), c.ms) << c.seconds;
        quil_mgmt_vorna_data_exit();
    }
}

// The dropout notice period is configured in milliseconds: one beyond the longest time a
// timer takes waits that long, where the timer took it as a time already passed and gave a
// dropout notice at once, again after every ping.
TEST_F(DataManagerProcess, ADropoutPeriodBeyondTheLongestTimerWaitsTheLongest) {
    const struct {
        uint32_t configured, ms;
    } cases[] = {{12000, 12000},
                 {QUIL_RTOS_TIMER_MAX_MS, QUIL_RTOS_TIMER_MAX_MS},
                 {QUIL_RTOS_TIMER_MAX_MS + 1, QUIL_RTOS_TIMER_MAX_MS},
                 {0xFFFFFFFFu, QUIL_RTOS_TIMER_MAX_MS}};
    for (const auto& c : cases) {
        ASSERT_EQ(
            quil_mgmt_env_set_uint32_by_name("vorna.netcongestion_detect_msec", 1, c.configured),
            0);
        ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
        ASSERT_NE(quil_mgmt_vorna_data_conn(), nullptr);
        EXPECT_EQ(quil_mgmt_vorna_data_conn()->dropout_ms.load(), c.ms) << c.configured;
        quil_mgmt_vorna_data_exit();
    }
}

// Whatever MTU the host names, the payload (the channels' segment size) is one whose packet
// fits one large buffer, and never a sliver: below a 576-byte MTU, or where the arithmetic
// would go negative (99 to 107), it is that MTU's payload.
// 1195 and 1196 sit either side of the remainder (12, then 13) where the pad changes.
TEST_F(DataManagerProcess, PayloadFollowsTheMtuWithinItsBounds) {
    const struct {
        uint32_t mtu, payload;
    } cases[] = {{1200, 1100}, {1195, 1084}, {1196, 1100}, {1500, 1404},  {1000, 892},
                 {576, 476},   {500, 396},   {499, 396},   {0, 396},      {50, 396},
                 {98, 396},    {99, 396},    {107, 396},   {108, 396},    {1611, 1500},
                 {1612, 1500}, {1700, 1500}, {9000, 1500}, {65535, 1500}, {0xFFFFFFFFu, 1500}};
    for (const auto& c : cases) EXPECT_EQ(vorna_data_payload_for_mtu(c.mtu), c.payload) << c.mtu;
}

TEST_F(DataManagerProcess, ApplicationPacketsNeedAChannelWithAHandler) {
    EXPECT_EQ(quil_mgmt_vorna_data_send_app_packet(9, 2, 0), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_send_app_packet(17, 2, 0), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_mgmt_vorna_data_send_app_packet(3, 2, 0), QUIL_ERR_NO_DEVICE);
    EXPECT_EQ(quil_mgmt_vorna_data_send_app_packet(8, 2, 0), QUIL_ERR_NO_DEVICE);
    EXPECT_EQ(quil_mgmt_vorna_data_send_app_packet(9, 2, 0), QUIL_OK);
}

TEST_F(DataManagerProcess, BandwidthLimitChangesSetTheCeiling) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const uint32_t index =
        static_cast<uint32_t>(quil_mgmt_env_lookup_index_by_name("vorna.device_bandwidth_limit"));
    const struct {
        uint32_t kbit;
        double ceiling;
    } cases[] = {{0, 115200}, {80, 13}, {8000, 1000}};
    for (const auto& c : cases) {
        ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.device_bandwidth_limit", 1, c.kbit), 0);
        mgmt_vorna_data_env_cback(nullptr, MGMT_ENV_EVENT_VAR_CHANGED, &index);
        vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
        std::lock_guard lock(layer->bw_mutex);
        EXPECT_DOUBLE_EQ(layer->bw.ceiling, c.ceiling) << c.kbit;
    }
}

// A new floor takes effect at once when its value / 8 is a rate; one that is not leaves the
// floor as it was. A new congestion detection time is the next dropout wait.
TEST_F(DataManagerProcess, FloorAndCongestionDetectionChangesTakeEffect) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const uint32_t floorIndex =
        static_cast<uint32_t>(quil_mgmt_env_lookup_index_by_name("vorna.device_bandwidth_floor"));
    const struct {
        uint32_t kbit;
        double floor;
    } cases[] = {{800, 100}, {8, 1}, {7, 1}, {1000, 125}, {0, 125}};
    for (const auto& c : cases) {
        ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.device_bandwidth_floor", 1, c.kbit), 0);
        mgmt_vorna_data_env_cback(nullptr, MGMT_ENV_EVENT_VAR_CHANGED, &floorIndex);
        vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
        std::lock_guard lock(layer->bw_mutex);
        EXPECT_DOUBLE_EQ(layer->bw.floor, c.floor) << c.kbit;
    }

    const uint32_t detectIndex = static_cast<uint32_t>(
        quil_mgmt_env_lookup_index_by_name("vorna.netcongestion_detect_msec"));
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.netcongestion_detect_msec", 1, 4000), 0);
    mgmt_vorna_data_env_cback(nullptr, MGMT_ENV_EVENT_VAR_CHANGED, &detectIndex);
    ASSERT_NE(quil_mgmt_vorna_data_conn(), nullptr);
    EXPECT_EQ(quil_mgmt_vorna_data_conn()->dropout_ms.load(), 4000u);
}

TEST_F(DataManagerProcess, StatisticsOperationsAnswerOnlyWhileInitialised) {
    vorna_data_totals totals{};
    uint32_t quality = 0;
    vorna_data_stats unread{};
    EXPECT_EQ(quil_mgmt_vorna_data_get_totals(&totals), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_get_stats(&unread), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_vorna_data_get_connection_quality(&quality), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_register_rtt_cback(nullptr, 0), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_register_pkt_received_cback(nullptr, 0), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_get_rtt(1), 0u);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_get_totals(&totals), QUIL_OK);
    EXPECT_EQ(totals.packets_sent, 0u);
    EXPECT_EQ(quil_vorna_data_get_connection_quality(&quality), QUIL_OK);
    EXPECT_EQ(quality, 100u) << "no round trip and no unanswered ping yet";
    {
        vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
        std::lock_guard lock(layer->bw_mutex);
        layer->bw.last_rtt = 40;
        layer->bw.srtt8 = 8 * 25;
    }
    EXPECT_EQ(quil_mgmt_vorna_data_get_rtt(1), 40u) << "nonzero: the last round trip";
    EXPECT_EQ(quil_mgmt_vorna_data_get_rtt(0), 25u) << "zero: the smoothed one";
    vorna_data_stats stats{};
    ASSERT_EQ(quil_mgmt_vorna_data_get_stats(&stats), QUIL_OK);
    EXPECT_EQ(stats.last_rtt_ms, 40u);
    EXPECT_EQ(stats.smoothed_rtt_ms, 25u);
    EXPECT_EQ(stats.packets_sent[VORNA_DATA_APP_CHANNEL], 0u);
    EXPECT_EQ(quil_mgmt_vorna_data_suppress_api_stats(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->api.suppressed.load(), 1);
    quil_mgmt_vorna_data_exit();
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->api.suppressed.load(), 0) << "a new start clears it";
}

// What the session asks of the connection: refused before the start, and the requests that
// need an open connection refused until it is open; the end of the session is always posted.
TEST_F(DataManagerProcess, ConnectionRequestsNeedAStartAndSomeAnOpenConnection) {
    EXPECT_EQ(quil_mgmt_vorna_data_deactivate(), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_notify_peer(), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_end_session(), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_force_ping_timeout(), QUIL_ERR_NOT_INIT);
    vorna_data_totals kept{};
    kept.packets_sent = 1;
    kept.peer_reported_lost = 2;
    kept.bytes_sent = 3;
    kept.packets_received = 4;
    kept.packets_lost = 5;
    kept.bytes_received = 6;
    EXPECT_EQ(quil_mgmt_vorna_data_set_totals(&kept), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_deactivate(), QUIL_ERR_NOT_INIT) << "not open";
    EXPECT_EQ(quil_mgmt_vorna_data_notify_peer(), QUIL_ERR_NOT_INIT) << "not open";
    EXPECT_EQ(quil_mgmt_vorna_data_end_session(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_set_totals(&kept), QUIL_OK);
    vorna_data_totals totals{};
    ASSERT_EQ(quil_mgmt_vorna_data_get_totals(&totals), QUIL_OK);
    EXPECT_EQ(totals.packets_sent, 1u);
    EXPECT_EQ(totals.peer_reported_lost, 2u);
    EXPECT_EQ(totals.bytes_sent, 3u);
    EXPECT_EQ(totals.packets_received, 4u);
    EXPECT_EQ(totals.packets_lost, 5u);
    EXPECT_EQ(totals.bytes_received, 6u);
}

// The application reads the statistics from threads of its own, also while the session ends
// and the data manager exits: each read either answers from a live layer or finds none.
TEST_F(DataManagerProcess, StatisticsReadAcrossStartsAndExitsMeetNoFreedLayer) {
    std::atomic<bool> done{false};
    std::thread reader([&done] {
        while (!done.load()) {
            vorna_data_api_stats api{};
            vorna_data_stats stats{};
            vorna_data_totals totals{};
            vorna_data_channel_stats channel{};
            uint32_t quality = 0;
            (void)quil_mgmt_vorna_data_get_api_stats(&api);
            (void)quil_mgmt_vorna_data_get_stats(&stats);
            (void)quil_mgmt_vorna_data_get_totals(&totals);
            (void)quil_mgmt_vorna_data_get_channel_stats(&channel, 9);
            (void)quil_vorna_data_get_connection_quality(&quality);
            (void)quil_mgmt_vorna_data_get_rtt(0);
        }
    });
    // Twelve: every start registers the configuration callback again, and the store takes 16.
    for (int i = 0; i < 12; ++i) {
        if (quil_mgmt_vorna_data_init() != QUIL_OK) {
            ADD_FAILURE() << "start " << i;
            break;
        }
        quil_mgmt_vorna_data_exit();
    }
    done = true;
    reader.join();
}

// A wake-on-LAN request from another thread while the data manager starts and exits either
// sends through a live layer or is refused as before the start.
TEST_F(DataManagerProcess, WakeOnLanAcrossStartsAndExitsMeetsNoFreedLayer) {
    std::atomic<bool> done{false};
    std::thread waker([&done] {
        const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        while (!done.load()) {
            // Whether the frames go out does not matter here; the call must not crash.
            (void)quil_mgmt_vorna_data_send_magic_packet(mac, "127.0.0.1");
        }
    });
    for (int i = 0; i < 12; ++i) {  // the store takes 16 configuration callbacks
        if (quil_mgmt_vorna_data_init() != QUIL_OK) {
            ADD_FAILURE() << "start " << i;
            break;
        }
        quil_mgmt_vorna_data_exit();
    }
    done = true;
    waker.join();
}

// What a magic frame carried: the source MAC, the IPv4 addresses and the payload.
struct MagicFrame {
    std::array<uint8_t, 6> source_mac;
    std::array<uint8_t, 4> source_ip;
    std::array<uint8_t, 4> destination_ip;
    uint32_t transport_word;
    std::vector<uint8_t> payload;
};

int32_t KeepMagicFrame(void* frames, quil_desc* chain, uint32_t word, uint32_t*) {
    MagicFrame frame{};
    std::memcpy(frame.source_mac.data(), chain->buffer + 8, 6);
    std::memcpy(frame.source_ip.data(), chain->buffer + 28, 4);
    std::memcpy(frame.destination_ip.data(), chain->buffer + 32, 4);
    frame.transport_word = word;
    frame.payload.assign(chain->next->data_start, chain->next->data_end);
    static_cast<std::vector<MagicFrame>*>(frames)->push_back(frame);
    return QUIL_OK;
}

// Wake-on-LAN goes out from the client's configured address and MAC address: first to the
// directed broadcast of the configured subnet, then to the address itself.
TEST_F(DataManagerProcess, WakeOnLanFramesComeFromTheConfiguredAddressAndSubnet) {
    const uint8_t target[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(quil_mgmt_vorna_data_send_magic_packet(target, "10.1.2.99"), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.ip_address", 1, "10.1.2.5"), 0);
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.subnet_mask", 1, "255.255.252.0"), 0);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    uint8_t own_mac[6] = {};
    ASSERT_EQ(quil_mgmt_env_get_enet_addr_by_name("vorna.mac_addr", own_mac), QUIL_OK);
    std::vector<MagicFrame> frames;
    vorna_packet_layer_set_sender(quil_mgmt_vorna_data_layer(), &KeepMagicFrame, &frames);
    ASSERT_EQ(quil_mgmt_vorna_data_send_magic_packet(target, "10.1.2.99"), QUIL_OK);
    ASSERT_EQ(frames.size(), 2u);
    uint8_t payload[VORNA_MAGIC_PAYLOAD_SIZE];
    vorna_data_magic_payload(target, payload);
    const std::array<uint8_t, 4> destinations[] = {{10, 1, 3, 255}, {10, 1, 2, 99}};
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(frames[i].source_mac.data(), own_mac, 6), 0);
        EXPECT_EQ(frames[i].source_ip, (std::array<uint8_t, 4>{10, 1, 2, 5}));
        EXPECT_EQ(frames[i].destination_ip, destinations[i]);
        EXPECT_EQ(frames[i].transport_word, 0x90200000u);
        EXPECT_EQ(frames[i].payload, std::vector<uint8_t>(payload, payload + sizeof payload));
    }
}

TEST_F(DataManagerProcess, StatisticsUpdatePublishesTheSessionCounters) {
    CounterSession recorded;
    std::vector<std::array<uint64_t, 3>>& counters = recorded.counters;
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    {
        std::lock_guard lock(layer->bw_mutex);
        layer->tx[4].bytes_sent = 100;
        layer->tx[16].bytes_sent = 20;
        layer->rx[5].bytes_received = 7;
        layer->rx[8].bytes_received = 1000;
        layer->rx[8].packets_lost = 3;
    }
    layer->peer_reported_lost = 9;
    vorna_data_stats_update();
    std::vector<std::array<uint64_t, 3>> keys;
    for (const auto& c : counters) keys.push_back({c[0], c[1], 0});
    EXPECT_EQ(keys, (std::vector<std::array<uint64_t, 3>>{{0, 0, 0},
                                                          {0, 1, 0},
                                                          {0, 2, 0},
                                                          {0, 3, 0},
                                                          {0, 4, 0},
                                                          {0, 5, 0},
                                                          {0, 6, 0},
                                                          {4, 1, 0},
                                                          {4, 0, 0}}));
    ASSERT_EQ(counters.size(), 9u);
    EXPECT_EQ(counters[1][2], 1007u) << "bytes received";
    EXPECT_EQ(counters[2][2], 120u) << "bytes sent";
    EXPECT_EQ(counters[5][2], 3u) << "packets lost";
    EXPECT_EQ(counters[6][2], 9u) << "packets the peer reported lost";
    EXPECT_EQ(counters[7][2], 120u) << "USB bytes sent";
    EXPECT_EQ(counters[8][2], 7u) << "USB bytes received";
}

// The session's age counts the time that passed, whatever the system clock is set to meanwhile.
TEST_F(DataManagerProcess, SessionAgeCounterIgnoresSystemClockSteps) {
    CounterSession recorded;
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    const auto ageAfter = [&recorded](uint32_t ms, int64_t wall_step_ms) {
        quil_rtos_test_clock_advance(ms);
        quil_rtos_test_clock_step_wall(wall_step_ms);
        recorded.counters.clear();
        vorna_data_stats_update();
        return recorded.counters.empty() ? UINT64_MAX : recorded.counters[0][2];
    };
    EXPECT_EQ(ageAfter(5000, 0), 5u);
    EXPECT_EQ(ageAfter(2000, 3600 * 1000), 7u) << "clock set an hour forward";
    EXPECT_EQ(ageAfter(3000, -2 * 3600 * 1000), 10u) << "clock set two hours back";
}

// The receive path reports the receive rate through the layer's own counter hook, which
// must lead to the session's performance monitor.
TEST_F(DataManagerProcess, TheLayersCountersReachTheSession) {
    CounterSession recorded;
    std::vector<std::array<uint64_t, 3>>& counters = recorded.counters;
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    const vorna_data_perf_counter report = layer->perf_counter.load();
    ASSERT_NE(report, nullptr);
    report(layer->perf_counter_context.load(), 1, 2, 18);
    EXPECT_EQ(counters, (std::vector<std::array<uint64_t, 3>>{{1, 2, 18}}));
}

TEST_F(DataManagerProcess, HandleOperationsAnswerOnlyWhileInitialised) {
    EXPECT_EQ(quil_mgmt_vorna_data_deregister_rx_callback(3), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_vorna_data_get_queue_info(3, nullptr, nullptr, nullptr, nullptr),
              QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_deregister_rx_callback(3), QUIL_OK);
    int32_t tx_free = 0;
    EXPECT_EQ(quil_vorna_data_get_queue_info(3, &tx_free, nullptr, nullptr, nullptr), QUIL_OK);
    EXPECT_EQ(tx_free, 20);
    EXPECT_EQ(quil_mgmt_vorna_data_register_app_handler(9, nullptr, nullptr), QUIL_ERR_NO_ROOM)
        << "the data manager's own handler is there";
    EXPECT_EQ(quil_mgmt_vorna_data_deregister_rx_service(12), QUIL_ERR_POOL_EMPTY);
}

// The operations a media channel's owner registers with and reads through reach the layer
// once the data manager runs, and are refused before.
TEST_F(DataManagerProcess, ChannelOwnerOperationsReachTheLayerOnlyWhileInitialised) {
    const vorna_data_rx_service rxService = [](void*, quil_desc*, quil_desc**,
                                               uint32_t*) -> int32_t { return QUIL_OK; };
    const vorna_data_tx_service txService = [](void*, quil_desc*, quil_desc**) -> int32_t {
        return QUIL_OK;
    };
    const vorna_data_rx_callback rxCallback = [](void*, uint32_t) {};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t tag = 0;
    EXPECT_EQ(quil_vorna_data_peek(3, &data, &length, &tag), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_register_rx_callback(3, rxCallback, nullptr), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_register_rx_service(4, rxService, nullptr), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_register_tx_service(4, txService, nullptr), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_vorna_data_peek(3, &data, &length, &tag), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(quil_mgmt_vorna_data_register_rx_callback(3, nullptr, nullptr), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_mgmt_vorna_data_register_rx_callback(3, rxCallback, nullptr), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_deregister_rx_callback(3), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_register_rx_service(17, rxService, nullptr),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_mgmt_vorna_data_register_tx_service(17, txService, nullptr),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_mgmt_vorna_data_register_rx_service(4, rxService, nullptr), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_register_rx_service(4, rxService, nullptr), QUIL_ERR_NO_ROOM)
        << "a channel takes one receive service";
    EXPECT_EQ(quil_mgmt_vorna_data_deregister_rx_service(4), QUIL_OK);
}

TEST_F(DataManagerProcess, PortOverridesReachTheSettingsAtInit) {
    quil_mgmt_vorna_data_set_udp_port(5000, 100);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    uint32_t port = 0;
    uint32_t range = 0;
    ASSERT_EQ(quil_mgmt_env_get_uint_by_name("vorna.udpport", &port), QUIL_OK);
    ASSERT_EQ(quil_mgmt_env_get_uint_by_name("vorna.udpport_range", &range), QUIL_OK);
    EXPECT_EQ(port, 5000u);
    EXPECT_EQ(range, 100u);
    quil_mgmt_vorna_data_set_udp_port(0, 0);
}

// The configured UDP port base has no range of its own: one past 16 bits is refused, never
// cut to its low 16 bits (65536 + 40000 would bind port 40000).
TEST_F(DataManagerProcess, AUdpPortBasePastSixteenBitsIsRefused) {
    ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.client_udpport", 1, 65536 + 40000), 0);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const std::vector<uint8_t> tag(32, 0x5A);
    EXPECT_NE(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    EXPECT_EQ(vsdp_.local.udp_port, 0) << "bound port";
}

TEST_F(DataManagerProcess, OpenNeedsANegotiatedCipherAndActivationAPreparedChannel) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_activate(), QUIL_ERR_ABORT) << "no peer and no port yet";
    const std::vector<uint8_t> tag(32, 1);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_activate(), QUIL_ERR_NOT_INIT) << "prepared, not open";
    UdpPeer peer;
    vsdp_.peer.udp_port = peer.port();
    EXPECT_EQ(quil_mgmt_vorna_data_open(&onSession, nullptr), QUIL_ERR_ABORT)
        << "neither AES-256-GCM nor the unencrypted transport was negotiated";
    EXPECT_EQ(quil_mgmt_vorna_data_conn()->state.load(), VORNA_CONN_INIT);
    // A reset forgets the peer and the port: activation is refused as before the preparation.
    ASSERT_EQ(quil_mgmt_vorna_data_reset(0), QUIL_OK);
    EXPECT_TRUE(
        vorna::testing::eventually([] { return quil_mgmt_vorna_data_activate() == QUIL_ERR_ABORT; },
                                   std::chrono::seconds(10)));
}

// An open needs a started data manager and a connection not yet opened: the open of an open
// connection is refused and logged, and the connection stays as it was.
TEST_F(DataManagerProcess, AnOpenBeforeTheStartOrOfAnOpenConnectionIsRefused) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(quil_mgmt_vorna_data_open(&onSession, nullptr), QUIL_ERR_NOT_INIT);
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    UdpPeer peer;
    ASSERT_TRUE(openAndInvite(peer));
    vorna_data_conn* conn = quil_mgmt_vorna_data_conn();
    ASSERT_EQ(vorna_app_handler(conn, VORNA_APP_TYPE_INVITE_OK, 0), QUIL_OK);  // the host answers
    ASSERT_TRUE(vorna::testing::eventually([conn] { return conn->state.load() == VORNA_CONN_OPEN; },
                                           std::chrono::seconds(10)));
    EXPECT_EQ(quil_mgmt_vorna_data_open(&onSession, nullptr), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(conn->state.load(), VORNA_CONN_OPEN);
    log.close();
    const auto before = log.find("ERROR: Vorna data manager must be initialized!");
    ASSERT_TRUE(before.has_value()) << log.allText();
    EXPECT_EQ(before->level, QUIL_EVENT_LEVEL_ERROR);
    EXPECT_EQ(log.count("ERROR: cannot open when vorna data channel state: 1!"), 1u)
        << log.allText();
}

TEST_F(DataManagerProcess, ExternalAddressIsKeptBounded) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    uint16_t port = 0;
    uint8_t present = 1;
    char address[QUIL_VSDP_ADDRESS_SIZE] = {};
    quil_mgmt_vorna_data_get_external_udp(address, sizeof address, &port, &present);
    EXPECT_EQ(present, 0) << "a start clears what an earlier session stored";
    const std::string long_text(400, 'a');
    quil_mgmt_vorna_data_set_external_udp_address(long_text.c_str());
    quil_mgmt_vorna_data_set_external_udp_port(4000);
    quil_mgmt_vorna_data_get_external_udp(address, sizeof address, &port, &present);
    EXPECT_EQ(std::string(address), std::string(QUIL_VSDP_ADDRESS_SIZE - 1, 'a'));
    EXPECT_EQ(port, 4000);
    EXPECT_EQ(present, 1);
    quil_mgmt_vorna_data_exit();
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    quil_mgmt_vorna_data_get_external_udp(address, sizeof address, &port, &present);
    EXPECT_EQ(std::string(address), "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(present, 0) << "the next start forgets the port too";
}

// Each receive counter goes to the sink registered for it, with that sink's argument.
TEST_F(DataManagerProcess, EachRegisteredSinkGetsItsOwnCounter) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    static std::vector<std::pair<uint32_t, uint32_t>> calls;  // {argument, value}
    calls.clear();
    const auto sink = [](uint32_t value, uint32_t argument) { calls.push_back({argument, value}); };
    ASSERT_EQ(quil_mgmt_vorna_data_register_pkt_received_cback(sink, 1), QUIL_OK);
    ASSERT_EQ(quil_mgmt_vorna_data_register_pkt_loss_cback(sink, 2), QUIL_OK);
    ASSERT_EQ(quil_mgmt_vorna_data_register_bytes_received_cback(sink, 3), QUIL_OK);
    ASSERT_EQ(quil_mgmt_vorna_data_register_rtt_cback(sink, 4), QUIL_OK);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    {
        std::lock_guard lock(layer->bw_mutex);
        layer->rx[8].packets_received = 500;
        layer->rx[8].packets_lost = 5;
        layer->rx[8].bytes_received = 60000;
        layer->bw.last_rtt = 33;
        layer->api.sampling_interval_ms = 0;  // every update samples
        vorna_data_update_api_stats(layer);
    }
    EXPECT_EQ(calls,
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, 500}, {2, 5}, {3, 60000}, {4, 33}}));
}

// A preparation binds the media socket once: a later one keeps it unless it asks to reopen it,
// and one whose peer text names no address fails before it binds anything.
TEST_F(DataManagerProcess, APreparationKeepsItsSocketUnlessReopenedAndNeedsAnAddress) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const std::vector<uint8_t> tag(32, 3);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    const std::string bound = std::to_string(vsdp_.local.udp_port);
    const struct {
        const char* peer;
        uint8_t reopen;
        bool prepared;
        std::string logged;
    } steps[] = {
        {"127.0.0.1", 0, true,
         "quil_mgmt_vorna_data_prep_connection: Vorna Data socket (port " + bound +
             ") has been defined.  Skipping socket initialization..."},
        {"127.0.0.1", 1, true, "quil_mgmt_vorna_data_prep_connection: initializing socket"},
        {"no address at all", 0, false,
         "quil_mgmt_vorna_data_prep_connection(): quil_sock_parse_addr_paramter was not able to "
         "find any IP addresses in the string, no address at all"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.peer + std::string(step.reopen ? " (reopen)" : ""));
        vsdp_.local.udp_port = 0;
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        const int32_t prepared =
            quil_mgmt_vorna_data_prep_connection(step.peer, step.reopen, tag.data());
        log.close();
        EXPECT_EQ(prepared == QUIL_OK, step.prepared) << prepared;
        EXPECT_EQ(vsdp_.local.udp_port != 0, step.prepared) << "the offer names the bound port";
        EXPECT_TRUE(log.contains(step.logged)) << log.allText();
    }
}
}  // namespace
