#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/transport/data_manager.h"
#include "core/transport/data_manager_stats.h"
#include "core/transport/data_manager_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::testing::PacketLayerPair;

constexpr double kBwTolerance = 1e-6;

class Bandwidth : public PacketLayerPair {
protected:
    void SetUp() override {
        PacketLayerPair::SetUp();
        quil_rtos_test_clock_advance(10000);
        std::lock_guard lock(a()->bw_mutex);
        vorna_bandwidth_update_tx_history(a(), 0);  // the history starts, as on the first wake-up
    }
    vorna_bandwidth& bw() { return a()->bw; }
    // A ping sent `rtt` ms ago comes back now.
    void pingReply(uint32_t rtt) { vorna_bandwidth_rtt_sample(a(), quil_rtos_tick_count() - rtt); }
    // The layer's next connection, as its preparation and opening start it.
    void nextConnection() {
        vorna_packet_layer_reset(a());
        std::lock_guard lock(a()->bw_mutex);
        vorna_bandwidth_init(a(), 900000, 100);
        vorna_bandwidth_update_tx_history(a(), 0);
    }
    // Sends at `rate` kB/s for `steps` steps of 51 ms into the transmit-rate history.
    void sendAt(double rate, int steps) {
        for (int i = 0; i < steps; ++i) {
            quil_rtos_test_clock_advance(51);
            std::lock_guard lock(a()->bw_mutex);
            vorna_bandwidth_update_tx_history(a(), static_cast<uint32_t>(rate * 51));
        }
    }
};

TEST_F(Bandwidth, FirstRoundTripOfFortyMillisecondsGivesATimeOutOf160) {
    pingReply(40);
    EXPECT_EQ(bw().srtt8, 320);
    EXPECT_EQ(bw().rttvar4, 80);
    EXPECT_EQ(bw().rto.load(), 160u);
    EXPECT_EQ(bw().last_rtt, 40u);
    EXPECT_DOUBLE_EQ(bw().aged_min_rtt, 40);
    pingReply(60);  // e = 60 - 40 = 20
    EXPECT_EQ(bw().srtt8, 320 + 19);
    EXPECT_EQ(bw().rttvar4, 80 + 19 - 20);
    EXPECT_EQ(bw().rto.load(), static_cast<uint32_t>((339 >> 3) + (79 >> 2) + 100));
}

TEST_F(Bandwidth, APongFromLongAgoCountsAsTheLargestRoundTripTheEstimatorHolds) {
    constexpr uint32_t kMax = VORNA_MAX_RTT_MS;
    constexpr int32_t kMax8 = static_cast<int32_t>(kMax) * 8;
    pingReply(0x7FFFFFFF);  // the oldest value that is not in the future
    EXPECT_EQ(bw().last_rtt, kMax);
    EXPECT_EQ(bw().max_rtt, kMax);
    EXPECT_EQ(bw().srtt8, kMax8);
    EXPECT_EQ(bw().rttvar4, 2 * static_cast<int32_t>(kMax));
    EXPECT_EQ(bw().rto.load(), kMax + kMax / 2 + 100);
    pingReply(0x7FFFFFFF);  // e = 0
    EXPECT_EQ(bw().srtt8, kMax8 - 1);
    EXPECT_EQ(bw().rttvar4, 2 * static_cast<int32_t>(kMax) + 1 - static_cast<int32_t>(kMax) / 2);

    // After ordinary samples, the jump and the way back stay in range.
    bw().srtt8 = 0;
    pingReply(40);
    pingReply(0x7FFFFFF0);  // e = kMax - 40
    EXPECT_EQ(bw().srtt8, 320 + static_cast<int32_t>(kMax) - 40 - 1);
    EXPECT_EQ(bw().rttvar4, 80 + static_cast<int32_t>(kMax) - 41 - 20);
    EXPECT_EQ(bw().rto.load(),
              static_cast<uint32_t>((bw().srtt8 >> 3) + (bw().rttvar4 >> 2) + 100));
    pingReply(40);
    EXPECT_GT(bw().srtt8, 0);
    EXPECT_GT(bw().rttvar4, 0);
    EXPECT_EQ(bw().rto.load(),
              static_cast<uint32_t>((bw().srtt8 >> 3) + (bw().rttvar4 >> 2) + 100));
}

TEST_F(Bandwidth, CeilingAndFloorFromTheConfiguredLimits) {
    const struct {
        uint32_t limit_kbit;
        double ceiling;
    } cases[] = {{0, 115200}, {80, 13}, {8000, 1000}, {2000000, 115200}};
    for (const auto& c : cases) {
        vorna_bandwidth_set_ceiling(a(), c.limit_kbit);
        EXPECT_NEAR(bw().ceiling, c.ceiling, kBwTolerance) << c.limit_kbit;
    }
    vorna_bandwidth_set_floor(a(), 0);  // ignored, as is anything above 115199 kB/s
    vorna_bandwidth_set_floor(a(), 8 * 115200);
    EXPECT_NEAR(bw().floor, 13, kBwTolerance);
    vorna_bandwidth_set_floor(a(), 800);
    EXPECT_NEAR(bw().floor, 100, kBwTolerance);
    vorna_bandwidth_init(a(), 80, 400);  // a limit of 10 kB/s with a floor of 50
    EXPECT_NEAR(bw().ceiling, 50, kBwTolerance);
    EXPECT_NEAR(bw().floor, 50, kBwTolerance);
}

TEST_F(Bandwidth, ClampKeepsTheActiveRateBetweenFloorCeilingAndPeerLimit) {
    const struct {
        double active, peer_limit, expected;
    } cases[] = {{500, 0, 500}, {5, 0, 13}, {2000, 0, 1000}, {900, 700, 700}, {600, 700, 600}};
    for (const auto& c : cases) {
        vorna_bandwidth b{};
        b.floor = 13;
        b.ceiling = 1000;
        b.active = c.active;
        b.peer_limit = c.peer_limit;
        vorna_bandwidth_clamp(&b);
        EXPECT_NEAR(b.active, c.expected, kBwTolerance) << c.active;
    }
}

TEST_F(Bandwidth, OverrunLowersTheRateToSeventyPercentOfWhatThePeerReceives) {
    pingReply(40);
    pingReply(140);  // 100 ms over the minimum: past the latency sensitivity of 75
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 830);  // sent 1000 > 1.2 x 830
    EXPECT_NEAR(bw().active, 0.7 * 830, kBwTolerance);
    EXPECT_EQ(bw().consecutive_overruns, 1);
    EXPECT_EQ(bw().tx_rate_long, 581u);
    EXPECT_EQ(bw().tx_rate_short, 1162u);
    EXPECT_EQ(bw().sample_count, 0u);
}

TEST_F(Bandwidth, OverrunWithinTheLatencySensitivityChangesNothing) {
    pingReply(40);
    pingReply(60);
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 830);
    EXPECT_NEAR(bw().active, 1152, kBwTolerance);
}

TEST_F(Bandwidth, LargeRoundTripGrowthIsAnOverrunWhateverThePeerReceives) {
    pingReply(40);
    pingReply(500);  // 460 ms over the minimum: more than 150 x (2 / 2 + 1)
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 1000);
    EXPECT_NEAR(bw().active, 0.7 * 1000, kBwTolerance);
}

TEST_F(Bandwidth, OverrunNeverHalvesMoreThanOnce) {
    pingReply(40);
    pingReply(140);
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 100);
    EXPECT_NEAR(bw().active, 0.5 * 1152, kBwTolerance);
    EXPECT_EQ(bw().mild_overrun, 0u) << "an overrun is not also a mild one";
}

TEST_F(Bandwidth, HighLatencyDropsToTheFloor) {
    pingReply(3500);
    vorna_bandwidth_on_rate_notification(a(), 800);
    EXPECT_NEAR(bw().active, bw().floor, kBwTolerance);
    EXPECT_EQ(bw().consecutive_overruns, 0);
}

TEST_F(Bandwidth, AnOverrunDuringHighLatencyStillRestartsTheSampleCount) {
    pingReply(40);
    pingReply(3500);  // high latency, and far past the overrun threshold
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 800);
    EXPECT_NEAR(bw().active, bw().floor, kBwTolerance) << "high latency takes precedence";
    EXPECT_EQ(bw().consecutive_overruns, 0);
    EXPECT_EQ(bw().sample_count, 0u) << "the overrun was still seen";
}

// The peer reports up to 2^32 - 1 kB/s, more than an int holds once in kbit/s: the log lines
// show such a rate as the largest they hold.
TEST_F(Bandwidth, ARateReportBeyondTheLogFieldIsLoggedAsTheLargestItHolds) {
    pingReply(40);
    pingReply(3500);  // high latency and an overrun: both log the reported rate
    sendAt(1000, 6);
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    vorna_bandwidth_on_rate_notification(a(), 4294967295.0);
    capture.close();
    const std::vector<std::string> overrun = capture.texts("BW: Overrun act");
    ASSERT_EQ(overrun.size(), 1u) << capture.allText();
    EXPECT_NE(overrun[0].find("/2147483647 est"), std::string::npos) << overrun[0];
    const std::vector<std::string> decrease = capture.texts("BW: Decrease (high latency)");
    ASSERT_EQ(decrease.size(), 1u) << capture.allText();
    EXPECT_NE(decrease[0].find("/ 2147483647 floor"), std::string::npos) << decrease[0];
}

// Every change of the transmit rate is published as the transmit rate limit, kbit/s.
TEST_F(Bandwidth, TheTransmitRateLimitIsPublishedWithEveryChange) {
    std::vector<uint64_t> limits;
    vorna_packet_layer_set_perf_counter(
        a(),
        [](void* out, int32_t category, int32_t counter, uint64_t value) {
            if (category == VORNA_PERF_CATEGORY_NETWORK && counter == VORNA_PERF_TX_RATE_LIMIT) {
                static_cast<std::vector<uint64_t>*>(out)->push_back(value);
            }
        },
        &limits);
    pingReply(3500);
    vorna_bandwidth_on_rate_notification(a(), 800);  // high latency: down to the floor
    ASSERT_FALSE(limits.empty());
    EXPECT_EQ(limits.back(), static_cast<uint64_t>(bw().tx_rate_long) * 8);
    vorna_packet_layer_set_perf_counter(a(), nullptr, nullptr);
}

// The packet layer outlives its connections: what the last one's peer did must not steer the
// next one's bandwidth or its reported quality.
TEST_F(Bandwidth, ANewConnectionDoesNotCountTheLastOnesOverruns) {
    pingReply(40);
    pingReply(140);
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 830);
    ASSERT_EQ(bw().consecutive_overruns, 1);
    nextConnection();
    pingReply(40);
    pingReply(60);  // within the latency sensitivity, and no overrun yet on this connection
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 830);
    EXPECT_NEAR(bw().active, 1152, kBwTolerance);
    EXPECT_EQ(bw().consecutive_overruns, 0);
}

TEST_F(Bandwidth, ANewConnectionRecoversWithoutTheLastOnesMildOverrun) {
    pingReply(40);
    pingReply(60);
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 790);  // 1000 > 1.25 x 790: mild, no decrease
    ASSERT_EQ(bw().mild_overrun, 1u);
    nextConnection();
    bw().active = 100;
    quil_rtos_test_clock_advance(100);
    vorna_bandwidth_on_loss(a(), 0);
    EXPECT_GT(bw().active, 100) << "no rate report on this connection has held the rate";
}

TEST_F(Bandwidth, ANewConnectionHasNoUnansweredPingsOfTheLastOne) {
    activate(false);
    a_to_b.drop = [](const vorna::testing::LinkPacket&) { return true; };  // the peer is gone
    for (int i = 0; i < 60; ++i) {  // an idle layer pings every tenth 250 ms tick
        quil_rtos_test_clock_advance(250);
        vorna_packet_layer_tx_step(a(), 0);
    }
    ASSERT_GT(bw().pings_without_reply, 4u);
    ASSERT_EQ(vorna_data_connection_quality(a()), 0u);
    a_to_b.drop = nullptr;
    nextConnection();
    EXPECT_EQ(bw().pings_without_reply, 0u);
    EXPECT_EQ(vorna_data_connection_quality(a()), 100u) << "no ping of this connection is out";
}

// A connection whose peer went silent kept sending (retransmissions, pings) with no packet
// arriving to run a loss update: what it sent then is not the next connection's use.
TEST_F(Bandwidth, ANewConnectionDoesNotCountWhatTheLastOneSentAsItsUse) {
    activate(false);
    constexpr uint8_t kUnreliable = 7;  // no window: one pass sends everything queued
    a_to_b.peer = nullptr;              // nothing answers, so no loss update runs on a
    for (int burst = 0; burst < 4; ++burst) {
        queue(a(), kUnreliable, 30, 800);
        while (pass(a(), kUnreliable) > 0) {
        }
    }
    ASSERT_GE(bw().packets_since_update, 120u);
    nextConnection();
    bw().active = 500;  // kB/s, above the rate below which the recovery runs regardless of use
    quil_rtos_test_clock_advance(100);
    vorna_bandwidth_on_loss(a(), 0);  // the new connection's first packet, nothing sent on it
    EXPECT_NEAR(bw().active, 500, kBwTolerance) << "an idle connection does not recover";
    EXPECT_NEAR(bw().smoothed_packets, 0, kBwTolerance);
    EXPECT_EQ(bw().loss_window_packets, 0u);
}

TEST_F(Bandwidth, TuningComesFromTheSettingsUnits) {
    vorna_bandwidth_tuning t = vorna_bandwidth_default_tuning();
    t.target_kbit = 8000;
    t.increase_threshold_percent = 50;
    t.recovery_permille = 500;
    t.latency_sensitivity_ms = 100;
    t.latency_overrun_ms = 200;
    t.loss_sensitivity_ppm = 5000;
    t.min_rtt_aging_slew_rate = 0;  // out of range: taken as 1
    t.rtt_compensation = 0;
    vorna_bandwidth_tune(&bw(), t);
    EXPECT_NEAR(bw().target, 1000, kBwTolerance);
    EXPECT_NEAR(bw().increase_threshold, 0.5, kBwTolerance);
    EXPECT_NEAR(bw().recovery, 0.5, kBwTolerance);
    EXPECT_NEAR(bw().latency_sensitivity_ms, 100, kBwTolerance);
    EXPECT_NEAR(bw().latency_overrun_ms, 200, kBwTolerance);
    EXPECT_NEAR(bw().loss_sensitivity, 0.005, kBwTolerance);
    EXPECT_NEAR(bw().min_rtt_aging_slew_rate, 1, kBwTolerance);
    EXPECT_EQ(bw().rate_notifications_off, 1);
    vorna_bandwidth_tune(&bw(), vorna_bandwidth_default_tuning());
    EXPECT_EQ(bw().rate_notifications_off, 0);
    EXPECT_NEAR(bw().loss_sensitivity, 0.002, kBwTolerance);
}

// A decrease on a rate report moves the recovery reference to a moment less than one loss
// interval ago; the next loss update that neither raises nor lowers the rate must keep the
// recovery age near zero, not throw the reference hours ahead.
TEST_F(Bandwidth, ARateReportDecreaseBetweenLossUpdatesKeepsTheRecoveryAgeNearZero) {
    quil_rtos_test_clock_advance(200);
    vorna_bandwidth_on_loss(a(), 0);
    quil_rtos_test_clock_advance(50);
    pingReply(3500);
    vorna_bandwidth_on_rate_notification(a(), 800);  // high latency: a decrease now
    quil_rtos_test_clock_advance(100);
    bw().loss_score = 1;  // too high to raise the rate, too low to lower it
    vorna_bandwidth_on_loss(a(), 0);
    const int32_t age_ms = static_cast<int32_t>(quil_rtos_tick_count() - bw().recovery_reference);
    EXPECT_GT(age_ms, -300);
    EXPECT_LE(age_ms, 100);
}

TEST_F(Bandwidth, NoRoundTripSampleAndSwitchedOffNotificationsChangeNothing) {
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 10);
    EXPECT_NEAR(bw().active, 1152, kBwTolerance) << "no sample: no latency rule";
    pingReply(3500);
    bw().rate_notifications_off = 1;
    vorna_bandwidth_on_rate_notification(a(), 700);
    EXPECT_NEAR(bw().active, 1152, kBwTolerance);
    EXPECT_NEAR(bw().highest_rx, 8 * 700, kBwTolerance);
}

TEST_F(Bandwidth, LossDecreaseIsCappedAtTwentyPercentOfTheSendRate) {
    quil_rtos_test_clock_advance(200);
    bw().fast_tx_rate = 8;  // Mbit/s: 1000 kB/s
    vorna_bandwidth_on_loss(a(), 100);
    const double w = (std::sqrt(100.0) + 1 - 2.5) * 0.1;
    const double adjust = 0.2 * w / std::sqrt(w * w + 1);
    EXPECT_NEAR(bw().active, (1 - adjust) * 1000, 1e-6);
    EXPECT_DOUBLE_EQ(bw().loss_score, 0);
    bw().fast_tx_rate = 8;
    quil_rtos_test_clock_advance(200);
    vorna_bandwidth_on_loss(a(), 60000);  // however large the score, at most 20% off
    EXPECT_GE(bw().active, 0.8 * 1000 - 1e-6);
}

// A loss decrease smooths the highest receive rate quickly upwards and slowly downwards, and
// the send rate the other way round: quickly downwards and slowly upwards.
TEST_F(Bandwidth, LossDecreaseSmoothsTheReceiveRateUpwardsAndTheSendRateDownwardsQuickly) {
    const struct {
        double smoothed, value, expected_rx, expected_send;
    } cases[] = {
        {1000, 8000, 0.5 * 1000 + 0.5 * 8000, 0.8 * 1000 + 0.2 * 8000},
        {10000, 8000, 0.8 * 10000 + 0.2 * 8000, 0.5 * 10000 + 0.5 * 8000},
        {10, 8000, 8000, 8000},  // below 20: starts again from the value
    };
    for (const auto& c : cases) {
        quil_rtos_test_clock_advance(200);
        bw().fast_tx_rate = c.value / 1000;  // Mbit/s
        bw().highest_rx = c.value;           // kbit/s
        bw().smoothed_highest_rx = c.smoothed;
        bw().smoothed_send = c.smoothed;
        vorna_bandwidth_on_loss(a(), 100);  // a score above 3: a loss decrease
        EXPECT_NEAR(bw().smoothed_highest_rx, c.expected_rx, kBwTolerance) << c.smoothed;
        EXPECT_NEAR(bw().smoothed_send, c.expected_send, kBwTolerance) << c.smoothed;
        EXPECT_DOUBLE_EQ(bw().highest_rx, 0);
    }
}

TEST_F(Bandwidth, LossUpdateWithinAHundredMillisecondsAndNoLossChangesNothing) {
    quil_rtos_test_clock_advance(50);
    const double before = bw().active;
    vorna_bandwidth_on_loss(a(), 0);
    EXPECT_DOUBLE_EQ(bw().active, before);
}

TEST_F(Bandwidth, RecoveryStepGrowsWithTimeSinceTheLastDecreaseUpToThirtySeconds) {
    const struct {
        uint32_t age_ms;
        double a;
    } cases[] = {{1000, 1}, {10000, 10}, {30000, 30}, {45000, 30}};
    for (const auto& c : cases) {
        bw().active = 100;
        const uint32_t now = quil_rtos_tick_count();
        bw().recovery_reference = now - c.age_ms;
        bw().last_loss_update = now - 100;
        vorna_bandwidth_on_loss(a(), 0);
        const double step = (0.15 + 0.02 * c.a * c.a * c.a) * 0.1 * 125 / std::sqrt(c.a);
        EXPECT_NEAR(bw().active, std::min(100 + step, bw().ceiling), 1e-6) << c.age_ms;
    }
}

// A pure sender receives almost nothing: its loss score must still decay with the datagrams
// it sends (the peer's loss reports count those), and its use of the active bandwidth is what
// it sends, or a sender at its limit could never recover after one loss.
TEST_F(Bandwidth, OwnDatagramsDecayTheLossScoreAndCountAsUse) {
    activate(false);
    constexpr uint8_t kUnreliable = 7;  // no window: one pass sends everything queued
    quil_rtos_test_clock_advance(200);
    vorna_bandwidth_on_loss(a(), 1);  // one datagram reported lost: score 2, no decrease
    EXPECT_NEAR(bw().loss_score, 2, kBwTolerance);
    bw().active = 100;                         // kB/s
    for (int burst = 0; burst < 4; ++burst) {  // ~100 kB in 100 ms: all of the active bandwidth
        queue(a(), kUnreliable, 30, 800);
        while (pass(a(), kUnreliable) > 0) {
        }
    }
    EXPECT_GE(bw().packets_since_update, 120u);
    EXPECT_EQ(b()->bw.packets_since_update, 0u) << "received datagrams are not the receiver's use";
    quil_rtos_test_clock_advance(100);
    vorna_bandwidth_on_loss(a(), 0);
    EXPECT_LT(bw().loss_score, 2 * std::pow(0.98, 120) + kBwTolerance);
    EXPECT_GT(bw().active, 100) << "a sender using its bandwidth without loss recovers";
    (void)drain(b(), kUnreliable);
}

TEST_F(Bandwidth, TransmitRateHistoryKeepsTheNewestTwoHundred) {
    sendAt(100, 2);
    EXPECT_DOUBLE_EQ(bw().tx_rate_index, 0) << "fewer than three entries";
    sendAt(100, 248);
    EXPECT_EQ(a()->tx_history.count, 200u);
    EXPECT_NEAR(bw().tx_rate_index, 100, 1e-6);
    EXPECT_NEAR(vorna_bandwidth_tx_index_at_age(a(), 3600000), 100, 1e-6);
}

TEST_F(Bandwidth, ALimitOfThirteenKilobytesGivesWayToAHigherFloorAndFourteenDoesNot) {
    const struct {
        uint32_t limit_kbit, floor_kbit;
        double ceiling;
    } cases[] = {{104, 400, 50}, {104, 80, 13}, {112, 400, 14}};
    for (const auto& c : cases) {
        vorna_bandwidth_init(a(), c.limit_kbit, c.floor_kbit);
        EXPECT_NEAR(bw().ceiling, c.ceiling, kBwTolerance) << c.limit_kbit << " " << c.floor_kbit;
    }
}

// The growth that counts as a large round trip shrinks towards the overrun threshold as
// samples come in: three thresholds with none, twice it after two samples.
TEST_F(Bandwidth, LargeRoundTripThresholdFollowsTheSampleCount) {
    const struct {
        uint32_t growth_ms;
        bool restart_count;
        double active;
    } cases[] = {{290, false, 1152}, {310, false, 700}, {440, true, 1152}, {460, true, 700}};
    for (const auto& c : cases) {
        nextConnection();
        pingReply(40);
        pingReply(40 + c.growth_ms);
        if (c.restart_count) bw().sample_count = 0;
        sendAt(1000, 6);
        vorna_bandwidth_on_rate_notification(a(), 1000);  // the peer receives what was sent
        EXPECT_NEAR(bw().active, c.active, kBwTolerance) << c.growth_ms;
    }
}

TEST_F(Bandwidth, HighLatencyStartsPastThreeSecondsOrASecondOverTheMinimum) {
    const struct {
        std::vector<uint32_t> rtts;
        bool to_floor;
    } cases[] = {{{3000}, false}, {{3001}, true}, {{40, 1040}, false}, {{40, 1041}, true}};
    for (const auto& c : cases) {
        nextConnection();
        for (uint32_t rtt : c.rtts) pingReply(rtt);
        vorna_bandwidth_on_rate_notification(a(), 800);
        EXPECT_NEAR(bw().active, c.to_floor ? bw().floor : 1152, kBwTolerance) << c.rtts.back();
    }
}

// Sending exactly 1.2 times what the peer receives is not yet an overrun.
TEST_F(Bandwidth, SendingExactlyTheOverrunMarginChangesNothing) {
    pingReply(40);
    pingReply(140);
    sendAt(2000, 6);
    bw().active = 1200;
    vorna_bandwidth_on_rate_notification(a(), 1000);
    EXPECT_NEAR(bw().active, 1200, kBwTolerance);
}

TEST_F(Bandwidth, AMildOverrunHoldsTheRateUntilTheNextReport) {
    pingReply(40);
    pingReply(60);
    sendAt(1000, 6);
    vorna_bandwidth_on_rate_notification(a(), 790);  // 1000 > 1.25 x 790, within sensitivity
    ASSERT_EQ(bw().mild_overrun, 1u);
    bw().active = 100;
    quil_rtos_test_clock_advance(100);
    vorna_bandwidth_on_loss(a(), 0);
    EXPECT_NEAR(bw().active, 100, kBwTolerance);
}

// Each slot of the loss window closes once more than 50 packets were counted into it; the
// ratio is over the lost and the sent of all twenty slots, the unused ones {0, 50}.
TEST_F(Bandwidth, LossWindowClosesASlotPastFiftyPacketsAndCountsTheLostAmongTheSent) {
    quil_rtos_test_clock_advance(100);
    bw().packets_since_update = 50;
    vorna_bandwidth_on_loss(a(), 0);
    vorna_bandwidth_on_rate_notification(a(), 0);
    EXPECT_EQ(bw().loss_window_index, 0u) << "fifty packets do not close a slot";
    quil_rtos_test_clock_advance(100);
    bw().packets_since_update = 10;
    vorna_bandwidth_on_loss(a(), 6);
    vorna_bandwidth_on_rate_notification(a(), 0);
    EXPECT_EQ(bw().loss_window_index, 1u);
    EXPECT_NEAR(bw().loss_ratio, 6.0 / (6 + 60 + 19 * 50), kBwTolerance);
}

TEST_F(Bandwidth, LossDecreasesAreMoreThanAHundredMillisecondsApart) {
    quil_rtos_test_clock_advance(200);
    bw().fast_tx_rate = 8;
    vorna_bandwidth_on_loss(a(), 100);
    const double decreased = bw().active;
    ASSERT_LT(decreased, 1000);
    const struct {
        uint32_t after_ms;
        bool decreases;
    } steps[] = {{100, false}, {1, true}};
    for (const auto& s : steps) {
        quil_rtos_test_clock_advance(s.after_ms);
        bw().fast_tx_rate = 4;
        vorna_bandwidth_on_loss(a(), 100);
        if (s.decreases) {
            EXPECT_LT(bw().active, 500) << s.after_ms;
            EXPECT_DOUBLE_EQ(bw().loss_score, 0);
        } else {
            EXPECT_NEAR(bw().active, decreased, kBwTolerance) << s.after_ms;
            EXPECT_GT(bw().loss_score, 3);
        }
    }
}

// Below the target the loss decrease is a quarter as deep.
TEST_F(Bandwidth, LossDecreaseBelowTheTargetIsAQuarterAsDeep) {
    vorna_bandwidth_tuning t = vorna_bandwidth_default_tuning();
    t.target_kbit = 16000;  // 2000 kB/s, above the active 1152
    vorna_bandwidth_tune(&bw(), t);
    quil_rtos_test_clock_advance(200);
    bw().fast_tx_rate = 8;
    vorna_bandwidth_on_loss(a(), 100);
    const double w = (std::sqrt(100.0) + 1 - 2.5) * 0.1;
    const double adjust = 0.25 * 0.2 * w / std::sqrt(w * w + 1);
    EXPECT_NEAR(bw().active, (1 - adjust) * 1000, 1e-6);
}

// With a known round trip and a loss rate above the sensitivity, a rate fair to TCP
// (segment / (rtt + 2) x sqrt(1 / loss)) may hold the rate above the plain decrease.
TEST_F(Bandwidth, LossDecreaseKeepsATcpFairRateWhileTheLossIsBelowHalf) {
    const struct {
        double smoothed_loss;
        bool fair;
    } cases[] = {{100, true}, {400, true}, {600, false}};
    for (const auto& c : cases) {
        nextConnection();
        pingReply(40);
        quil_rtos_test_clock_advance(200);
        bw().smoothed_loss = c.smoothed_loss;
        bw().smoothed_packets = 1000;
        bw().fast_tx_rate = 0.4;  // 50 kB/s
        vorna_bandwidth_on_loss(a(), 100);
        const double p = bw().smoothed_loss / bw().smoothed_packets;
        const double w = (std::sqrt(100.0) + 1 - 2.5) * 0.1;
        const double plain = (1 - 0.2 * w / std::sqrt(w * w + 1)) * 50;
        const double fair = 1.5 * 1200 / (40 + 2) * std::sqrt(1 / (p - 0.002));
        EXPECT_NEAR(bw().active, c.fair ? fair : plain, 1e-6) << c.smoothed_loss;
    }
}

// The recovery slows to a quarter while the send rate nears the peer's highest receive rate,
// and to three quarters while it nears its own smoothed send rate.
TEST_F(Bandwidth, RecoverySlowsWhileTheSendRateNearsWhatWasSeen) {
    const struct {
        double highest_rx, send, factor;
    } cases[] = {{10000, 10000, 1}, {1000, 10000, 0.25}, {10000, 1000, 0.75}, {1000, 1000, 0.1875}};
    for (const auto& c : cases) {
        bw().active = 100;
        bw().fast_tx_rate = 1;  // 1000 kbit/s
        bw().smoothed_highest_rx = c.highest_rx;
        bw().smoothed_send = c.send;
        const uint32_t now = quil_rtos_tick_count();
        bw().recovery_reference = now - 1000;
        bw().last_loss_update = now - 100;
        vorna_bandwidth_on_loss(a(), 0);
        const double step = (0.15 + 0.02) * 0.1 * 125 * c.factor;
        EXPECT_NEAR(bw().active, 100 + step, 1e-6) << c.highest_rx << " " << c.send;
    }
}

// Neither raising nor lowering the rate, a loss update moves the recovery reference on by
// the interval and a 128th of the rest of its distance to now (from 30 s ago at most).
TEST_F(Bandwidth, AnUpdateWithoutChangeMovesTheRecoveryReferenceAHundredTwentyEighthCloser) {
    const struct {
        uint32_t age_ms, expected_age_ms;
    } cases[] = {{10100, 10000 - (10000 >> 7)}, {40000, 30000 - 100 - (29900 >> 7)}};
    for (const auto& c : cases) {
        const uint32_t now = quil_rtos_tick_count();
        bw().loss_score = 1;  // too high to raise the rate, too low to lower it
        bw().recovery_reference = now - c.age_ms;
        bw().last_loss_update = now - 100;
        vorna_bandwidth_on_loss(a(), 0);
        EXPECT_EQ(now - bw().recovery_reference, c.expected_age_ms) << c.age_ms;
    }
}

// An entry exactly as old as asked for is the one the look-up starts from.
TEST_F(Bandwidth, TheIndexOfAnAgeStartsFromTheEntryOfExactlyThatAge) {
    sendAt(100, 3);
    sendAt(1000, 6);  // the smoothed rate climbs: each entry above the one before
    const vorna_tx_history& h = a()->tx_history;
    const uint32_t n = h.newest;
    ASSERT_GE(n, 5u);
    ASSERT_LT(h.rate[n - 3], h.rate[n - 2]);
    EXPECT_NEAR(vorna_bandwidth_tx_index_at_age(a(), 2 * 51), h.rate[n - 4], 1e-9);
}

// A run-time floor of one kilobyte per second is taken; below it the floor stays.
TEST_F(Bandwidth, ARunTimeFloorOfOneKilobyteIsTakenAndLessIsNot) {
    const double before = bw().floor;
    vorna_bandwidth_set_floor(a(), 7);  // under 1 kB/s
    EXPECT_DOUBLE_EQ(bw().floor, before);
    vorna_bandwidth_set_floor(a(), 8);
    EXPECT_DOUBLE_EQ(bw().floor, 1);
}

// A ping stamped later than now (a clock step of the peer's echo) is a round trip of 0.
TEST_F(Bandwidth, APingStampedAfterNowIsARoundTripOfZero) {
    EXPECT_EQ(vorna_bandwidth_rtt_sample(a(), quil_rtos_tick_count() + 5), 0u);
    EXPECT_EQ(bw().last_rtt, 0u);
}

// The loss decrease starts past a score of 3: four datagrams lost at once score exactly 3.
TEST_F(Bandwidth, LossDecreaseStartsPastAScoreOfExactlyThree) {
    const struct {
        uint32_t lost;
        bool decreases;
    } cases[] = {{4, false}, {5, true}};
    for (const auto& c : cases) {
        nextConnection();
        quil_rtos_test_clock_advance(200);
        bw().fast_tx_rate = 8;
        const double before = bw().active;
        vorna_bandwidth_on_loss(a(), c.lost);
        if (c.decreases) {
            EXPECT_LT(bw().active, before) << c.lost;
        } else {
            EXPECT_NEAR(bw().loss_score, 3, kBwTolerance) << c.lost;
            EXPECT_GE(bw().active, before) << c.lost;
        }
    }
}

// Without loss an update waits a hundred milliseconds since the last one.
TEST_F(Bandwidth, ALossFreeUpdateNinetyNineMillisecondsAfterTheLastChangesNothing) {
    const uint32_t now = quil_rtos_tick_count();
    bw().active = 100;
    bw().last_loss_update = now - 99;
    vorna_bandwidth_on_loss(a(), 0);
    EXPECT_DOUBLE_EQ(bw().active, 100);
    EXPECT_EQ(bw().last_loss_update, now - 99);
}

// An update counts at most 300 ms of time; the rest moves the recovery reference forward.
TEST_F(Bandwidth, AnUpdatePastThreeHundredMillisecondsMovesTheRecoveryReferenceByTheExcess) {
    const struct { uint32_t dt_ms, moved_ms; } cases[] = {{300, 0}, {301, 1}, {400, 100}};
    for (const auto& c : cases) {
        const uint32_t now = quil_rtos_tick_count();
        bw().active = 100;  // below 175: the rate is raised, which leaves the reference alone
        bw().recovery_reference = now - 10000;
        bw().last_loss_update = now - c.dt_ms;
        vorna_bandwidth_on_loss(a(), 0);
        ASSERT_GT(bw().active, 100) << c.dt_ms;
        EXPECT_EQ(bw().recovery_reference, now - 10000 + c.moved_ms) << c.dt_ms;
    }
}

// Below 175 kB/s the rate recovers whatever the use; from 175 on only a used bandwidth grows.
TEST_F(Bandwidth, AnUnusedRateRecoversOnlyBelowOneHundredSeventyFive) {
    const struct {
        double active;
        bool grows;
    } cases[] = {{174.5, true}, {175, false}};
    for (const auto& c : cases) {
        const uint32_t now = quil_rtos_tick_count();
        bw().active = c.active;
        bw().last_loss_update = now - 100;
        vorna_bandwidth_on_loss(a(), 0);  // nothing sent: no use
        if (c.grows) {
            EXPECT_GT(bw().active, c.active);
        } else {
            EXPECT_DOUBLE_EQ(bw().active, c.active);
        }
    }
}

// In a full history of rising rates: an age older than every entry gives the oldest entry's
// rate, and the oldest entries have fewer than two older ones, which count as 0.
TEST_F(Bandwidth, AFullHistoryEndsAtItsOldestEntry) {
    for (int i = 0; i < 230; ++i) sendAt(10.0 * (i + 1), 1);
    const vorna_tx_history& h = a()->tx_history;
    ASSERT_EQ(h.count, 200u);
    const uint32_t oldest = (h.newest + 1) % 200;
    ASSERT_LT(h.rate[oldest], h.rate[(oldest + 1) % 200]);
    // The age, in whole milliseconds, that finds the entry `later` places after the oldest.
    const auto ageOf = [&](uint32_t later) {
        const uint64_t entry_us = h.time_us[(oldest + later) % 200];
        return static_cast<uint32_t>((quil_rtos_clock_get_us() - entry_us) / 1000);
    };
    EXPECT_DOUBLE_EQ(vorna_bandwidth_tx_index_at_age(a(), ageOf(0) + 1), h.rate[oldest]);
    EXPECT_DOUBLE_EQ(vorna_bandwidth_tx_index_at_age(a(), ageOf(0)), 0);
    EXPECT_DOUBLE_EQ(vorna_bandwidth_tx_index_at_age(a(), ageOf(1)), 0);
    EXPECT_DOUBLE_EQ(vorna_bandwidth_tx_index_at_age(a(), ageOf(2)), h.rate[oldest]);
}

}  // namespace
