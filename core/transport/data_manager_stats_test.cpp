#include "core/transport/data_manager_stats.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "core/transport/data_manager_testing.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace {

using vorna::testing::PacketLayerPair;

class DataManagerStats : public PacketLayerPair {};

TEST_F(DataManagerStats, ConnectionQualityFollowsRoundTripAndUnansweredPings) {
    const struct {
        int32_t srtt_ms;
        uint32_t unanswered;
        uint32_t quality;
    } cases[] = {{0, 0, 100}, {0, 5, 0}, {150, 2, 12}, {250, 0, 0}, {200, 0, 0}, {100, 4, 0}};
    for (const auto& c : cases) {
        a()->bw.srtt8 = c.srtt_ms * 8;
        a()->bw.pings_without_reply = c.unanswered;
        EXPECT_EQ(vorna_data_connection_quality(a()), c.quality)
            << c.srtt_ms << " ms, " << c.unanswered << " unanswered";
    }
}

TEST_F(DataManagerStats, TotalsAreTheChannelSumsPlusTheRunningTotals) {
    activate(false);
    queue(a(), 8, 3, 100);
    queue(a(), 13, 2, 40);
    for (int step = 0; step < 3; ++step) vorna_packet_layer_tx_step(a(), 0);
    vorna_data_stats stats{};
    vorna_data_get_stats(a(), &stats);
    vorna_data_totals totals{};
    vorna_data_get_totals(a(), &totals);
    uint64_t packets = 0;
    uint64_t bytes = 0;
    for (uint32_t c = 0; c < VORNA_MEDIA_CHANNELS; ++c) {
        packets += stats.packets_sent[c];
        bytes += stats.bytes_sent[c];
    }
    EXPECT_EQ(totals.packets_sent, packets);
    EXPECT_EQ(totals.bytes_sent, bytes);
    EXPECT_GE(totals.packets_sent, 5u);
    vorna_data_totals received{};
    vorna_data_get_totals(b(), &received);
    EXPECT_EQ(received.packets_received,
              stats.packets_sent[8] + stats.packets_sent[13] + stats.packets_sent[9]);
    // Running totals of an earlier session add to every counter.
    vorna_data_totals earlier{10, 20, 30, 40, 50, 60, 0, 0, 0, 0};
    vorna_data_set_totals(a(), &earlier);
    vorna_data_totals after{};
    vorna_data_get_totals(a(), &after);
    EXPECT_EQ(after.packets_sent, totals.packets_sent + 10);
    EXPECT_EQ(after.peer_reported_lost, totals.peer_reported_lost + 20);
    EXPECT_EQ(after.bytes_sent, totals.bytes_sent + 30);
    EXPECT_EQ(after.packets_received, totals.packets_received + 40);
    EXPECT_EQ(after.packets_lost, totals.packets_lost + 50);
    EXPECT_EQ(after.bytes_received, totals.bytes_received + 60);
}

TEST_F(DataManagerStats, ChannelStatsRefuseChannelsAboveSixteen) {
    vorna_data_channel_stats stats{};
    EXPECT_EQ(vorna_data_get_channel_stats(a(), &stats, 17), QUIL_ERR_INVALID_ARG);
    a()->bw.aged_min_rtt = 12.9;
    EXPECT_EQ(vorna_data_get_channel_stats(a(), &stats, 16), QUIL_OK);
    EXPECT_EQ(stats.aged_min_rtt_ms, 12);
}

// The records give the active bandwidth in units of 128 bytes per millisecond.
TEST_F(DataManagerStats, RecordsGiveTheActiveBandwidthOverOneHundredTwentyEight) {
    a()->bw.active = 1280;
    a()->bw.smoothed_active = 640;
    vorna_data_stats stats{};
    vorna_data_get_stats(a(), &stats);
    EXPECT_DOUBLE_EQ(stats.active_bandwidth, 10);
    EXPECT_DOUBLE_EQ(stats.smoothed_active_bandwidth, 5);
    vorna_data_totals totals{};
    vorna_data_get_totals(a(), &totals);
    EXPECT_DOUBLE_EQ(totals.active_bandwidth, 10);
}

TEST_F(DataManagerStats, UnsetSettingsGiveTheDefaultSamplingAndThresholds) {
    vorna_data_api_stats_configure(a());
    EXPECT_EQ(a()->api.sampling_interval_ms, 1000u);
    EXPECT_DOUBLE_EQ(a()->api.figures.loss_threshold, 5000 / 1e6);
    EXPECT_EQ(a()->api.figures.rtt_threshold_ms, 150u);
}

struct StatsSinkCalls {
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // {value, argument}
};
StatsSinkCalls g_stats_sinks;

void StatsSink(uint32_t value, uint32_t argument) {
    g_stats_sinks.calls.push_back({value, argument});
}

// Sets the receive counters as if packets had arrived and runs the update a sampling later.
void StatsSample(vorna_packet_layer* layer, uint64_t received, uint64_t lost) {
    quil_rtos_test_clock_advance(1000);
    std::lock_guard lock(layer->bw_mutex);
    layer->rx[8].packets_received = received;
    layer->rx[8].packets_lost = lost;
    vorna_data_update_api_stats(layer);
}

TEST_F(DataManagerStats, LossCrossingTheThresholdSignalsOnceAndTheSinksSeeEverySample) {
    g_stats_sinks = {};
    // Only the event: the test runs the statistics thread's passes itself.
    ASSERT_EQ(quil_rtos_event_create(&a()->api.event, "stats_test"), QUIL_OK);
    for (uint32_t kind = 0; kind < VORNA_SINK_COUNT; ++kind) {
        vorna_data_set_sink(a(), static_cast<vorna_data_sink_kind>(kind), &StatsSink, kind + 1);
    }
    std::vector<vorna_data_api_stats> delivered;
    vorna_data_set_api_stats_cback(
        a(),
        [](const vorna_data_api_stats* stats, void* out) {
            static_cast<std::vector<vorna_data_api_stats>*>(out)->push_back(*stats);
        },
        &delivered);
    {
        std::lock_guard lock(a()->bw_mutex);
        a()->api.figures.loss_threshold = 0.005;
        a()->bw.last_rtt = 20;             // below its threshold throughout
        vorna_data_update_api_stats(a());  // starts the sampling
    }
    StatsSample(a(), 996, 4);  // 0.004
    EXPECT_EQ(vorna_data_stats_poll(a(), 0), QUIL_ERR_TIMEOUT);
    StatsSample(a(), 996 + 994, 4 + 6);  // 0.006: crosses
    EXPECT_EQ(vorna_data_stats_poll(a(), 0), QUIL_OK);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NEAR(delivered[0].previous_loss_ratio, 0.004, 1e-9);
    EXPECT_NEAR(delivered[0].current_loss_ratio, 0.006, 1e-9);
    StatsSample(a(), 996 + 994 * 2, 4 + 6 * 2);  // stays at 0.006
    EXPECT_EQ(vorna_data_stats_poll(a(), 0), QUIL_ERR_TIMEOUT);
    // Three samples fed each of the four sinks once, with its argument.
    EXPECT_EQ(g_stats_sinks.calls.size(), 3u * VORNA_SINK_COUNT);
    // Suppressed: the callback is not called again, the sinks still are.
    a()->api.suppressed = 1;
    StatsSample(a(), 996 + 994 * 3, 4 + 6 * 2);  // 0: crosses back
    EXPECT_EQ(vorna_data_stats_poll(a(), 0), QUIL_OK);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(g_stats_sinks.calls.size(), 4u * VORNA_SINK_COUNT);
    EXPECT_EQ(g_stats_sinks.calls.back().second, VORNA_SINK_RTT + 1u);
    (void)quil_rtos_event_delete(a()->api.event);
    a()->api.event = nullptr;
}

// A round trip that reaches the threshold crosses it, as does one that falls below it from
// there; staying on either side signals nothing.
TEST_F(DataManagerStats, RoundTripReachingOrLeavingTheThresholdSignals) {
    ASSERT_EQ(quil_rtos_event_create(&a()->api.event, "stats_test"), QUIL_OK);
    {
        std::lock_guard lock(a()->bw_mutex);
        a()->api.figures.loss_threshold = 0.005;  // no packets: the loss never crosses it
        a()->api.figures.rtt_threshold_ms = 150;
        vorna_data_update_api_stats(a());  // starts the sampling
    }
    const struct {
        uint32_t rtt_ms;
        bool signals;
    } samples[] = {{100, false}, {150, true}, {150, false}, {100, true}, {149, false}, {151, true}};
    for (const auto& sample : samples) {
        quil_rtos_test_clock_advance(1000);
        {
            std::lock_guard lock(a()->bw_mutex);
            a()->bw.last_rtt = sample.rtt_ms;
            vorna_data_update_api_stats(a());
        }
        EXPECT_EQ(vorna_data_stats_poll(a(), 0), sample.signals ? QUIL_OK : QUIL_ERR_TIMEOUT)
            << sample.rtt_ms;
    }
    (void)quil_rtos_event_delete(a()->api.event);
    a()->api.event = nullptr;
}

// Until the first answered ping the estimator holds its placeholder for "no round trip"
// (almost three hours): sampled as a round trip it would cross the threshold and tell the
// application its latency is poor before anything was measured.
TEST_F(DataManagerStats, NoRoundTripYetSamplesAsNoneAndSignalsNothing) {
    ASSERT_EQ(quil_rtos_event_create(&a()->api.event, "stats_test"), QUIL_OK);
    g_stats_sinks = {};
    vorna_data_set_sink(a(), VORNA_SINK_RTT, &StatsSink, 1);
    {
        std::lock_guard lock(a()->bw_mutex);
        vorna_bandwidth_init(a(), 900000, 100);  // as the open starts it: no sample yet
        vorna_data_update_api_stats(a());        // starts the sampling
    }
    StatsSample(a(), 100, 0);
    vorna_data_api_stats stats{};
    vorna_data_get_api_stats(a(), &stats);
    EXPECT_EQ(stats.current_rtt_ms, 0u);
    EXPECT_EQ(vorna_data_stats_poll(a(), 0), QUIL_ERR_TIMEOUT);
    ASSERT_EQ(g_stats_sinks.calls.size(), 1u);
    EXPECT_EQ(g_stats_sinks.calls[0].first, 0u);
    // The first answer is the first round trip.
    vorna_bandwidth_rtt_sample(a(), quil_rtos_tick_count() - 40);
    StatsSample(a(), 200, 0);
    vorna_data_get_api_stats(a(), &stats);
    EXPECT_EQ(stats.current_rtt_ms, 40u);
    EXPECT_EQ(g_stats_sinks.calls.back().first, 40u);
    (void)quil_rtos_event_delete(a()->api.event);
    a()->api.event = nullptr;
}

// Every open starts the receive counters again from zero, while the sampling keeps the counts
// it last saw, taken from the connection before when packets arrived between its end and the
// open. The next sample counts from zero: subtracted, the counts would wrap around and give a
// loss ratio of about one half.
TEST_F(DataManagerStats, ACountThatStartedAgainIsSampledFromZero) {
    {
        std::lock_guard lock(a()->bw_mutex);
        vorna_data_update_api_stats(a());  // starts the sampling
    }
    StatsSample(a(), 990, 10);  // the connection that ended
    StatsSample(a(), 495, 5);   // the counters of the next one
    vorna_data_api_stats stats{};
    vorna_data_get_api_stats(a(), &stats);
    EXPECT_NEAR(stats.previous_loss_ratio, 0.01, 1e-9);
    EXPECT_NEAR(stats.current_loss_ratio, 0.01, 1e-9);
    StatsSample(a(), 990, 10);
    vorna_data_get_api_stats(a(), &stats);
    EXPECT_NEAR(stats.current_loss_ratio, 0.01, 1e-9) << "and on from the new counts";
}

TEST_F(DataManagerStats, StatisticsThreadCallsTheCallbackOnItsOwnThread) {
    std::promise<double> seen;
    vorna_data_set_api_stats_cback(
        a(),
        [](const vorna_data_api_stats* stats, void* promise) {
            static_cast<std::promise<double>*>(promise)->set_value(stats->current_loss_ratio);
        },
        &seen);
    ASSERT_EQ(vorna_data_stats_start(a()), QUIL_OK);
    {
        std::lock_guard lock(a()->bw_mutex);
        a()->api.figures.current_loss_ratio = 0.25;
    }
    ASSERT_EQ(quil_rtos_event_set(a()->api.event, 0x2, QUIL_RTOS_EVENT_OR), QUIL_OK);
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0.25);
    vorna_data_stats_stop(a());
}

// The application's statistics callback, held past the stop's grace while the data manager
// exits. The exit leaves the statistics thread running in it: the layer the thread comes back
// to (its stop flag, its event) must still be there, and a later exit, which finds the thread
// ended, frees it.
struct HeldStatisticsCallback {
    std::atomic<bool> entered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    static void run(const vorna_data_api_stats*, void* argument) {
        auto* held = static_cast<HeldStatisticsCallback*>(argument);
        held->entered = true;
        held->released.wait();
    }
};

TEST_F(DataManagerStats, AnExitWhoseStatisticsCallbackOutlivesItsGraceKeepsTheLayerForTheThread) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    HeldStatisticsCallback held;
    ASSERT_EQ(quil_mgmt_vorna_data_init_layer(), QUIL_OK);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    vorna_data_set_api_stats_cback(layer, &HeldStatisticsCallback::run, &held);
    ASSERT_EQ(vorna_data_stats_start(layer), QUIL_OK);
    ASSERT_EQ(quil_rtos_event_set(layer->api.event, 0x2, QUIL_RTOS_EVENT_OR), QUIL_OK);
    ASSERT_TRUE(vorna::testing::eventually([&] { return held.entered.load(); }));

    quil_rtos_test_set_stop_grace(50);
    quil_mgmt_vorna_data_exit_layer();  // the thread is still in the callback
    quil_rtos_test_set_stop_grace(0);
    EXPECT_EQ(quil_mgmt_vorna_data_layer(), nullptr);

    held.release.set_value();  // the thread returns into the layer and ends
    quil_mgmt_vorna_data_exit_layer();
    ASSERT_EQ(quil_mgmt_vorna_data_init_layer(), QUIL_OK) << "the next start is the usual one";
    quil_mgmt_vorna_data_exit_layer();
    log.close();
    EXPECT_EQ(log.count("Statistics thread did not end"), 1u);
    EXPECT_EQ(log.count("Keeping the packet layer for its statistics thread"), 1u);
}

TEST_F(DataManagerStats, MagicPayloadIsSixFfsAndSixteenAddresses) {
    const uint8_t mac[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
    uint8_t payload[VORNA_MAGIC_PAYLOAD_SIZE];
    vorna_data_magic_payload(mac, payload);
    static_assert(VORNA_MAGIC_PAYLOAD_SIZE == 102);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(payload[i], 0xFF);
    for (uint32_t copy = 0; copy < 16; ++copy) {
        EXPECT_EQ(std::memcmp(payload + 6 + 6 * copy, mac, 6), 0) << copy;
    }
}

TEST_F(DataManagerStats, MagicFramesGoToTheDirectedBroadcastThenTheAddress) {
    a_to_b.peer = nullptr;
    const uint8_t source[6] = {2, 0, 0, 0, 0, 1};
    const uint8_t target[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
    const uint32_t local = htonl(0xC0A80105);    // 192.168.1.5
    const uint32_t mask = htonl(0xFFFFFF00);     // 255.255.255.0
    const uint32_t address = htonl(0xC0A80163);  // 192.168.1.99
    ASSERT_EQ(vorna_data_send_magic_frames(&vorna::testing::PacketLink::send, &a_to_b, source,
                                           target, local, mask, address),
              QUIL_OK);
    ASSERT_EQ(a_to_b.sent.size(), 2u);
    uint8_t expected[VORNA_MAGIC_PAYLOAD_SIZE];
    vorna_data_magic_payload(target, expected);
    for (const auto& frame : a_to_b.sent) {
        EXPECT_EQ(frame.header.flags, 0xAA);
        EXPECT_EQ(frame.header.channel, 0);
        EXPECT_EQ(frame.transport_word, 0x90200000u);
        ASSERT_EQ(frame.payload.size(), VORNA_MAGIC_PAYLOAD_SIZE);
        EXPECT_EQ(std::memcmp(frame.payload.data(), expected, VORNA_MAGIC_PAYLOAD_SIZE), 0);
    }
}

// A frame the media transport refuses ends the sending with the transport's code, which the
// log line carries as its result code.
TEST_F(DataManagerStats, AMagicFrameTheTransportRefusesEndsTheSendingWithItsCode) {
    const uint8_t source[6] = {2, 0, 0, 0, 0, 1};
    const uint8_t target[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
    int sends = 0;
    const vorna_data_sender refuse = [](void* count, quil_desc*, uint32_t, uint32_t*) {
        ++*static_cast<int*>(count);
        return int32_t{QUIL_ERR_NO_BUFFER};
    };
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(vorna_data_send_magic_frames(refuse, &sends, source, target, htonl(0xC0A80105),
                                           htonl(0xFFFFFF00), htonl(0xC0A80163)),
              QUIL_ERR_NO_BUFFER);
    log.close();
    EXPECT_EQ(sends, 1) << "the address after the broadcast is not tried";
    std::vector<std::pair<std::string, int32_t>> failures;
    for (const auto& line : log.lines()) {
        if (line.text.find("magic packet") != std::string::npos) {
            failures.emplace_back(line.text, line.code);
        }
    }
    EXPECT_EQ(failures,
              (std::vector<std::pair<std::string, int32_t>>{
                  {"Tx thread error: failed to send magic packet to VGMAC", QUIL_ERR_NO_BUFFER}}));
}

}  // namespace
