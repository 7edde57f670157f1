#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/data_manager.h"
#include "core/transport/data_manager_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::testing::PacketLayerPair;

class PacketLayerThread : public PacketLayerPair {
protected:
    // Application packets of one type a has sent.
    std::vector<uint32_t> appValues(uint32_t type) {
        std::vector<uint32_t> values;
        for (const auto& p : a_to_b.sent) {
            if ((p.header.flags & VORNA_FLAG_APPLICATION) && p.header.word_a == type) {
                values.push_back(p.header.word_b);
            }
        }
        return values;
    }
    // Runs the transmit step as an idle thread would: every 100 ms for `ms`, the
    // transmit-rate history fed with `bytes` per step.
    void idleFor(uint32_t ms, uint32_t bytes = 0) {
        for (uint32_t t = 0; t < ms; t += 100) {
            quil_rtos_test_clock_advance(100);
            {
                std::lock_guard lock(a()->bw_mutex);
                vorna_bandwidth_update_tx_history(a(), bytes);
            }
            vorna_packet_layer_tx_step(a(), 0);
        }
    }
};

TEST_F(PacketLayerThread, IdleLayerPingsEveryTwoAndAHalfSecondsAndReportsNothing) {
    activate(false);
    a_to_b.peer = nullptr;
    idleFor(2400);
    EXPECT_TRUE(appValues(VORNA_APP_TYPE_PING).empty());
    idleFor(200);
    EXPECT_EQ(appValues(VORNA_APP_TYPE_PING).size(), 1u);
    idleFor(2500);
    EXPECT_EQ(appValues(VORNA_APP_TYPE_PING).size(), 2u);
    EXPECT_EQ(a()->bw.pings_without_reply, 2u);
    EXPECT_TRUE(appValues(VORNA_APP_TYPE_LOSS).empty());
    EXPECT_TRUE(appValues(VORNA_APP_TYPE_RATE).empty());
}

TEST_F(PacketLayerThread, PeriodicLogsComeAtTheirIntervalOnlyWhileSwitchedOn) {
    activate(false);
    a_to_b.peer = nullptr;
    a()->log_interval_s = 1;
    std::vector<std::string> lines;
    {
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        idleFor(3000);  // switched off: nothing
        a()->periodic_logs = 1;
        idleFor(2600);
        lines = capture.closeAndFind("Tx thread info:");
    }
    size_t bandwidth = 0;
    size_t round_trip = 0;
    for (const auto& line : lines) {
        if (line.find("bw limit") != std::string::npos) bandwidth++;
        if (line.find("round trip time") != std::string::npos) round_trip++;
    }
    EXPECT_EQ(bandwidth, 2u) << "every second from the switch on";
    EXPECT_EQ(round_trip, 1u) << "with the ping every 2.5 s";
}

// The setting has no upper bound; in milliseconds 4294968 s is past 32 bits and must not
// wrap to the 704 ms it would leave.
TEST_F(PacketLayerThread, PeriodicLogIntervalPastThirtyTwoBitsOfMillisecondsStaysLong) {
    activate(false);
    a_to_b.peer = nullptr;
    a()->log_interval_s = 4294968;
    std::vector<std::string> lines;
    {
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        a()->periodic_logs = 1;
        idleFor(3000);
        lines = capture.closeAndFind("Tx thread info:");
    }
    EXPECT_EQ(lines.size(), 0u) << "periodic lines within 3 s";
}

TEST_F(PacketLayerThread, BusyLayerPingsEveryQuarterSecond) {
    activate(false);
    a_to_b.peer = nullptr;
    // 100 kB/s, known from the third history entry on (400 ms): the ticks at 500, 800 and
    // 1000 ms each send a ping.
    idleFor(1100, 10000);
    EXPECT_EQ(appValues(VORNA_APP_TYPE_PING).size(), 3u);
}

// A layer is busy, and pings on every quarter-second tick, only above 8 kB/s.
TEST_F(PacketLayerThread, ARateIndexOfExactlyEightKilobytesIsNotBusy) {
    activate(false);
    a_to_b.peer = nullptr;
    const struct {
        double index;
        size_t pings;
    } ticks[] = {{8, 0}, {8.5, 1}};
    for (const auto& t : ticks) {
        quil_rtos_test_clock_advance(300);
        {
            std::lock_guard lock(a()->bw_mutex);
            a()->bw.tx_rate_index = t.index;
        }
        vorna_packet_layer_tx_step(a(), 0);
        vorna_packet_layer_tx_step(a(), 0);  // no tick: sends what the tick queued
        EXPECT_EQ(appValues(VORNA_APP_TYPE_PING).size(), t.pings) << t.index;
    }
}

TEST_F(PacketLayerThread, LossesAreReportedAtOnceAndRatesEveryQuarterSecond) {
    activate(false);
    a_to_b.peer = nullptr;
    a()->bw.lost_since_report = 3;
    vorna_packet_layer_tx_step(a(), 0);  // no time has passed
    vorna_packet_layer_tx_step(a(), 0);  // the report is sent by the next pass
    EXPECT_EQ(appValues(VORNA_APP_TYPE_LOSS), (std::vector<uint32_t>{3}));
    a()->bw.peak_rx_rate = 100.6;
    idleFor(400);  // the report after 250 ms, sent by the pass after it
    EXPECT_EQ(appValues(VORNA_APP_TYPE_LOSS), (std::vector<uint32_t>{3, 0}));
    EXPECT_EQ(appValues(VORNA_APP_TYPE_RATE), (std::vector<uint32_t>{101}));
}

// The transmit rate is measured at a report more than 50 ms after the last measurement: a
// report that losses bring forward exactly 50 ms after it leaves the rates as they were.
TEST_F(PacketLayerThread, TheTransmitRateIsMeasuredOnlyMoreThan50msAfterTheLastMeasurement) {
    activate(false);
    a_to_b.peer = nullptr;
    ASSERT_EQ(a()->tx[VORNA_DATA_IMAGING_CHANNEL].active.load(), 1);
    auto reportAfter = [&](uint32_t ms) {
        quil_rtos_test_clock_advance(ms);
        a()->bw.lost_since_report = 1;  // the report comes at once
        vorna_packet_layer_tx_step(a(), 0);
    };
    reportAfter(51);  // the first measurement
    a()->session_bytes_sent += 100000;
    const double fast = a()->bw.fast_tx_rate;
    const double average = a()->bw.average_tx_rate;
    reportAfter(50);
    EXPECT_DOUBLE_EQ(a()->bw.fast_tx_rate, fast);
    EXPECT_DOUBLE_EQ(a()->bw.average_tx_rate, average);
    reportAfter(1);
    EXPECT_GT(a()->bw.fast_tx_rate, fast);
    EXPECT_GT(a()->bw.average_tx_rate, average);
}

// The receive rate of the last connection is no rate of the next one: until it receives, the
// next connection reports none to its peer.
TEST_F(PacketLayerThread, ANewConnectionReportsNoReceiveRateOfTheLastOne) {
    for (int i = 0; i < 10; ++i) {  // the last connection received some 200 kB/s
        quil_rtos_test_clock_advance(51);
        std::lock_guard lock(a()->bw_mutex);
        vorna_bandwidth_update_rx_rate(a(), 10000);
    }
    ASSERT_GT(a()->bw.peak_rx_rate, 8);
    vorna_packet_layer_reset(a());  // the next connection's preparation
    activate(false);
    a_to_b.peer = nullptr;
    idleFor(1000);
    EXPECT_TRUE(appValues(VORNA_APP_TYPE_RATE).empty());
    EXPECT_TRUE(appValues(VORNA_APP_TYPE_LOSS).empty());
    EXPECT_DOUBLE_EQ(a()->bw.peak_rx_rate, 0);
    EXPECT_DOUBLE_EQ(a()->bw.current_rx_rate, 0);
}

TEST_F(PacketLayerThread, PriorityThresholdHoldsLowerRowsUntilHigherOnesRunDry) {
    activate(false);
    a_to_b.peer = nullptr;
    queue(a(), 10, 3);   // priority 0
    queue(a(), 13, 15);  // audio, priority 7, 10 per pass
    vorna_packet_layer_tx_step(a(), 0);
    EXPECT_EQ(a_to_b.dataSeqs(13).size(), 10u);
    EXPECT_EQ(a_to_b.dataSeqs(10).size(), 0u);
    vorna_packet_layer_tx_step(a(), 0);
    EXPECT_EQ(a_to_b.dataSeqs(13).size(), 15u);
    EXPECT_EQ(a_to_b.dataSeqs(10).size(), 0u);
    EXPECT_EQ(a()->priority_threshold.load(), 0u);
    vorna_packet_layer_tx_step(a(), 0);
    EXPECT_EQ(a_to_b.dataSeqs(10).size(), 3u);
}

// The periodic report goes out once more than 250 ms have passed since the last one: not at
// 250 ms, at 251 ms.
TEST_F(PacketLayerThread, RateReportWaitsForMoreThanAQuarterSecond) {
    activate(false);
    a_to_b.peer = nullptr;
    a()->bw.peak_rx_rate = 20.4;
    quil_rtos_test_clock_advance(250);
    vorna_packet_layer_tx_step(a(), 0);
    vorna_packet_layer_tx_step(a(), 0);  // a report queued would go by this pass
    EXPECT_TRUE(appValues(VORNA_APP_TYPE_RATE).empty()) << "at 250 ms";
    quil_rtos_test_clock_advance(1);
    vorna_packet_layer_tx_step(a(), 0);
    vorna_packet_layer_tx_step(a(), 0);
    EXPECT_EQ(appValues(VORNA_APP_TYPE_RATE), (std::vector<uint32_t>{20})) << "at 251 ms";
}

// A reliable row's retransmit timer triggers the pass that runs at its deadline, not one
// before, and only that one: the cycle it starts runs on through the next passes untriggered.
TEST_F(PacketLayerThread, RetransmitTimerTriggersThePassAtItsDeadlineOnce) {
    constexpr uint8_t kHdc = 10;  // reliable, 10 new and 10 resent per pass
    activate(false);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 30);
    for (int i = 0; i < 3; ++i) vorna_packet_layer_tx_step(a(), 0);
    ASSERT_TRUE(a()->tx[kHdc].timer_armed);
    const uint32_t left = a()->tx[kHdc].timer_deadline - quil_rtos_tick_count();
    ASSERT_GT(left, 1u);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    a_to_b.sent.clear();
    quil_rtos_test_clock_advance(left - 1);
    vorna_packet_layer_tx_step(a(), 0);
    EXPECT_TRUE(a_to_b.dataSeqs(kHdc).empty()) << "a tick before the deadline";
    quil_rtos_test_clock_advance(1);
    vorna_packet_layer_tx_step(a(), 0);
    std::vector<uint16_t> expected;
    for (uint16_t seq = 0; seq < 10; ++seq) expected.push_back(seq);
    EXPECT_EQ(a_to_b.dataSeqs(kHdc), expected) << "at the deadline";
    vorna_packet_layer_tx_step(a(), 0);
    vorna_packet_layer_tx_step(a(), 0);
    for (uint16_t seq = 10; seq < 30; ++seq) expected.push_back(seq);
    EXPECT_EQ(a_to_b.dataSeqs(kHdc), expected) << "the cycle runs on";
    log.close();
    EXPECT_TRUE(log.texts("retransmit flag on media chan").empty()) << log.allText();
}

// Counts what a sender is handed, for a test thread to wait on while another thread sends.
class PacketLayerSendWatch {
public:
    void add(uint8_t channel) {
        {
            std::lock_guard guard(lock_);
            ++counts_[channel];
            ++changes_;
        }
        changed_.notify_all();
    }
    // Wakes the threads that wait for a change, as a send does.
    void poke() {
        {
            std::lock_guard guard(lock_);
            ++changes_;
        }
        changed_.notify_all();
    }
    uint32_t count(uint8_t channel) const {
        std::lock_guard guard(lock_);
        return counts_[channel];
    }
    uint64_t changes() const {
        std::lock_guard guard(lock_);
        return changes_;
    }
    // Returns once the count of `channel` is at least `wanted`.
    void waitForCount(uint8_t channel, uint32_t wanted) const {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return counts_[channel] >= wanted; });
    }
    // Returns once both counts are above the ones given.
    void waitForMore(uint8_t first, uint32_t sinceFirst, uint8_t second,
                     uint32_t sinceSecond) const {
        std::unique_lock guard(lock_);
        changed_.wait(guard,
                      [&] { return counts_[first] > sinceFirst && counts_[second] > sinceSecond; });
    }
    // Returns once something changed since `seen` (a value of changes()).
    void waitForChangeSince(uint64_t seen) const {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return changes_ != seen; });
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    uint32_t counts_[VORNA_MEDIA_CHANNELS] = {};
    uint64_t changes_ = 0;
};

// The transmit thread, started and stopped, sends what consumers queue on its own.
class PacketLayerThreadCounter {
public:
    static int32_t send(void* argument, quil_desc*, uint32_t, uint32_t* bytes) {
        static_cast<PacketLayerSendWatch*>(argument)->add(0);
        *bytes = 100;
        return QUIL_OK;
    }
};

TEST_F(PacketLayerThread, ThreadSendsQueuedPacketsAndStops) {
    activate(false);
    PacketLayerSendWatch sent;
    vorna_packet_layer_set_sender(a(), &PacketLayerThreadCounter::send, &sent);
    ASSERT_EQ(vorna_packet_layer_start_thread(a()), QUIL_OK);
    queue(a(), 11, 5);  // unreliable: nothing to acknowledge
    sent.waitForCount(0, 5);
    vorna_packet_layer_stop_thread(a());
    EXPECT_EQ(sent.count(0), 5u);
    EXPECT_EQ(a()->running.load(), 0);
}

// Counts the data packets of each channel that reach the link, for a test thread to wait on
// while the transmit thread sends.
class PacketLayerResetLink {
public:
    vorna::testing::PacketLink link;
    PacketLayerSendWatch carried;

    static int32_t send(void* argument, quil_desc* chain, uint32_t word, uint32_t* bytes) {
        auto* self = static_cast<PacketLayerResetLink*>(argument);
        vorna_media_header_fields header{};
        const bool data =
            vorna_media_read_header(chain->buffer, VORNA_HEADER_BUFFER_SIZE, &header) == QUIL_OK &&
            (header.flags & VORNA_FLAG_DATA) != 0 && header.channel < VORNA_MEDIA_CHANNELS;
        const int32_t sent = vorna::testing::PacketLink::send(&self->link, chain, word, bytes);
        if (data) {
            self->carried.add(header.channel);
        } else {
            self->carried.poke();  // a pass ran: a queue may have room again
        }
        return sent;
    }
};

// A connection's preparation resets the layer while the transmit thread sends what two
// channels keep queuing: the reset waits for the pass under way, so what it leaves is the
// start of a connection, and every channel's numbering on the wire starts again from 0.
TEST_F(PacketLayerThread, ResetWhileTheThreadSendsWaitsForThePassUnderWay) {
    activate(false);
    PacketLayerResetLink wire;
    vorna_packet_layer_set_sender(a(), &PacketLayerResetLink::send, &wire);
    ASSERT_EQ(vorna_packet_layer_start_thread(a()), QUIL_OK);
    const int32_t reliable = vorna_packet_layer_chan_handle(a(), 8);
    const int32_t unreliable = vorna_packet_layer_chan_handle(a(), 7);
    std::atomic<bool> feeding{true};
    std::thread feeder([this, reliable, unreliable, &feeding, &wire] {
        while (feeding.load()) {
            const uint64_t seen = wire.carried.changes();
            bool queued = false;
            for (int32_t handle : {reliable, unreliable}) {
                int32_t room = 0;
                ASSERT_EQ(
                    vorna_packet_layer_queue_info(a(), handle, &room, nullptr, nullptr, nullptr),
                    QUIL_OK);
                if (room == 0) continue;  // only this thread puts: a send never waits
                uint8_t* buffer = payload(100, 0);
                ASSERT_NE(buffer, nullptr);
                ASSERT_EQ(vorna_packet_layer_send(a(), handle, buffer, 0), QUIL_OK);
                queued = true;
            }
            // Both queues full: room comes with the next pass or reset.
            if (!queued) wire.carried.waitForChangeSince(seen);
        }
    });
    // Both channels carry packets after each reset (a layer left silent hangs the test).
    for (int reset = 0; reset < 50; ++reset) {
        const uint32_t reliableBefore = wire.carried.count(8);
        const uint32_t unreliableBefore = wire.carried.count(7);
        vorna_packet_layer_reset(a());
        wire.carried.poke();
        wire.carried.waitForMore(8, reliableBefore, 7, unreliableBefore);
    }
    feeding = false;
    wire.carried.poke();
    feeder.join();
    vorna_packet_layer_reset(a());
    // Nothing is queued any more: a pass that ran on after the reset would show here.
    EXPECT_EQ(a()->tx[8].next_seq.load(), 0);
    EXPECT_EQ(vorna_data_list_retrans_size(a()->tx[8].retransmit_list), 0u);
    vorna_packet_layer_stop_thread(a());
    for (uint8_t channel : {8, 7}) {
        const std::vector<uint16_t> seqs = wire.link.dataSeqs(channel);
        for (size_t i = 1; i < seqs.size(); ++i) {
            ASSERT_TRUE(seqs[i] == 0 || seqs[i] == seqs[i - 1] + 1)
                << "channel " << int{channel} << " packet " << i << ": " << seqs[i - 1] << " then "
                << seqs[i];
        }
    }
}
}  // namespace
