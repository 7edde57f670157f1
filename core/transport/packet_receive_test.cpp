#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <numeric>
#include <thread>

#include "core/transport/data_manager.h"
#include "core/transport/data_manager_testing.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace {

using vorna::testing::PacketLayerPair;

constexpr uint8_t kRxHdc = 10;     // reliable
constexpr uint8_t kRxUhdc = 11;    // unreliable
constexpr uint8_t kRxImaging = 2;  // unreliable, takes out-of-order packets

class PacketReceive : public PacketLayerPair {
protected:
    // Hands b a data packet with sequence number seq on a channel, built as a sends them.
    int32_t arrive(uint8_t channel, uint16_t seq, uint8_t first_byte, uint8_t flags = 0x03,
                   uint16_t ack = 0xFFFF, uint32_t word = 0, uint32_t word_a = 0,
                   uint32_t payload_length = 20) {
        quil_desc* d = nullptr;
        EXPECT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d), QUIL_OK);
        uint8_t* header = d->buffer;
        EXPECT_EQ(build_packet_header(header, static_cast<uint16_t>(payload_length), 0, channel,
                                      flags, seq, ack, 0, word_a, 0, 0),
                  QUIL_OK);
        std::memset(header + VORNA_HEADER_BUFFER_SIZE, first_byte, payload_length);
        d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
        d->data_end = d->buffer + VORNA_HEADER_BUFFER_SIZE + payload_length;
        d->flags |= QUIL_DESC_FLAG_LAST;
        const int32_t handle = vorna_packet_layer_chan_handle(b(), channel);
        return vorna_packet_layer_rx_handler(b(), d, word, b()->rows[handle].classification,
                                             payload_length + 92);
    }
    uint16_t expected(uint8_t channel) { return b()->rx[channel].expected.load(); }
    void startAt(uint8_t channel, uint16_t x) {
        b()->rx[channel].expected = x;
        b()->rx[channel].duplicate_start = static_cast<uint16_t>(x - 30);
        b()->rx[channel].loss.in_order = static_cast<uint16_t>(x - 1);
    }
};

TEST_F(PacketReceive, SelectiveAcknowledgementReordersAGap) {
    activate(true);
    startAt(kRxHdc, 100);
    arrive(kRxHdc, 102, 102);
    arrive(kRxHdc, 103, 103);
    EXPECT_EQ(b()->rx[kRxHdc].sequence_state, 1u);
    EXPECT_EQ(b()->rx[kRxHdc].out_of_sequence_count, 2);
    arrive(kRxHdc, 100, 100);
    EXPECT_EQ(drain(b(), kRxHdc), (std::vector<uint8_t>{100}));
    arrive(kRxHdc, 101, 101);
    EXPECT_EQ(drain(b(), kRxHdc), (std::vector<uint8_t>{101, 102, 103}));
    EXPECT_EQ(expected(kRxHdc), 104);
    EXPECT_EQ(b()->rx[kRxHdc].sequence_state, 0u);
}

// A reset starts the next connection from sequence number 0: packets the last one left held
// behind a gap go with it (back to their pool), and none of them is delivered in the place of
// the next connection's packet of the same number.
TEST_F(PacketReceive, AResetLetsNoPacketHeldBehindAGapIntoTheNextConnection) {
    activate(true);
    uint32_t free_before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &free_before), QUIL_OK);
    arrive(kRxHdc, 1, 0xA1);
    arrive(kRxHdc, 2, 0xA2);
    EXPECT_TRUE(drain(b(), kRxHdc).empty()) << "held behind the gap at 0";
    vorna_packet_layer_reset(b());
    uint32_t free_after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &free_after), QUIL_OK);
    EXPECT_EQ(free_after, free_before);
    activate(true);
    for (uint8_t s = 0; s < 3; ++s) arrive(kRxHdc, s, static_cast<uint8_t>(0xB0 + s));
    EXPECT_EQ(drain(b(), kRxHdc), (std::vector<uint8_t>{0xB0, 0xB1, 0xB2}));
}

TEST_F(PacketReceive, WithoutSelectiveAcknowledgementAGapAsksForRetransmission) {
    activate(false);
    startAt(kRxHdc, 100);
    arrive(kRxHdc, 102, 102);
    arrive(kRxHdc, 103, 103);
    EXPECT_EQ(b()->rx[kRxHdc].out_of_sequence_notice.load(), 1);
    EXPECT_TRUE(drain(b(), kRxHdc).empty());
    for (uint8_t s = 100; s <= 103; ++s) arrive(kRxHdc, s, s);
    EXPECT_EQ(drain(b(), kRxHdc), (std::vector<uint8_t>{100, 101, 102, 103}));
}

// A retransmitted packet behind the expected one is released, and the acknowledgement it
// carries still reaches the transmit side.
TEST_F(PacketReceive, DuplicateIsReleasedAndMayAskForAPromptAcknowledgement) {
    activate(false);
    b_to_a.peer = nullptr;
    queue(b(), kRxHdc, 10);
    pass(b(), kRxHdc);  // b holds 0..9 for retransmission
    startAt(kRxHdc, 100);
    b()->tx[kRxHdc].last_ack_sent = 99;
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    EXPECT_EQ(arrive(kRxHdc, 99, 99, 0x03, 4), QUIL_OK);
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before);
    EXPECT_EQ(b()->rx[kRxHdc].prompt_ack.load(), 1);
    EXPECT_EQ(b()->rx[kRxHdc].last_ack_received.load(), 4) << "its acknowledgement applied";
    EXPECT_EQ(b()->rx[kRxHdc].ack_floor.load(), 5);
    EXPECT_TRUE(drain(b(), kRxHdc).empty());
}

// With selective acknowledgement, duplicates that keep coming for longer than the
// retransmission time-out since the first of them ask for a prompt acknowledgement.
TEST_F(PacketReceive, DuplicatesForLongerThanTheTimeOutAskForAPromptAcknowledgement) {
    activate(true);
    startAt(kRxHdc, 100);
    b()->tx[kRxHdc].last_ack_sent = 50;  // not the duplicate's number
    const uint32_t rto = b()->bw.rto;
    arrive(kRxHdc, 99, 99);
    EXPECT_EQ(b()->rx[kRxHdc].prompt_ack.load(), 0);
    quil_rtos_test_clock_advance(rto);
    arrive(kRxHdc, 99, 99);
    EXPECT_EQ(b()->rx[kRxHdc].prompt_ack.load(), 0) << "not longer than the time-out yet";
    quil_rtos_test_clock_advance(1);
    arrive(kRxHdc, 99, 99);
    EXPECT_EQ(b()->rx[kRxHdc].prompt_ack.load(), 1);
}

// The duplicate window reaches back its whole length from the next expected number.
TEST_F(PacketReceive, TheOldestNumberOfTheDuplicateWindowIsADuplicate) {
    activate(false);
    startAt(kRxHdc, 100);
    arrive(kRxHdc, 100, 100);  // moves the window: it now ends before 101
    ASSERT_EQ(drain(b(), kRxHdc), (std::vector<uint8_t>{100}));
    const auto oldest = static_cast<uint16_t>(101 - b()->rx[kRxHdc].duplicate_window);
    arrive(kRxHdc, oldest, 0);
    EXPECT_EQ(b()->rx[kRxHdc].sequence_state, 0u) << "released as a duplicate, not out of sequence";
    EXPECT_EQ(b()->rx[kRxHdc].out_of_sequence_notice.load(), 0);
}

TEST_F(PacketReceive, UnreliableChannelsSkipSmallGapsAndDropLargeOnes) {
    activate(false);
    const struct {
        uint8_t channel;
        uint16_t seq;
        bool delivered;
        uint16_t expected_after;
    } cases[] = {{kRxUhdc, 12, true, 13},
                 {kRxUhdc, 20, false, 21},
                 {kRxUhdc, 24, true, 25},   // three missing: still taken
                 {kRxUhdc, 29, false, 30},  // four missing
                 {kRxImaging, 30, true, 31}};
    startAt(kRxUhdc, 10);
    startAt(kRxImaging, 10);
    for (const auto& c : cases) {
        arrive(c.channel, c.seq, 7);
        EXPECT_EQ(drain(b(), c.channel).size(), c.delivered ? 1u : 0u) << c.seq;
        EXPECT_EQ(expected(c.channel), c.expected_after) << c.seq;
    }
}

// A packet saying both ends have ECN asks the peer to turn its ECN off, at most once per
// 250 ms.
TEST_F(PacketReceive, NoEcnRequestAtMostOncePerPeriod) {
    activate(false);
    b()->proto.transport_header = 1;
    const vorna_tx_cb& tx = b()->tx[VORNA_DATA_APP_CHANNEL];
    const auto requests = [&tx] {
        size_t count = 0;
        for (uint32_t i = 0; i < tx.app_count; ++i) {
            if (tx.app_queue[(tx.app_head + i) % VORNA_DATA_APP_QUEUE_DEPTH].type ==
                VORNA_APP_TYPE_NO_ECN) {
                ++count;
            }
        }
        return count;
    };
    b()->last_no_ecn_time = quil_rtos_tick_count();
    quil_rtos_test_clock_advance(250);
    arrive(kRxUhdc, 0, 0, 0x01, 0, 0x88000000u);
    EXPECT_EQ(requests(), 0u) << "the period has not passed";
    quil_rtos_test_clock_advance(1);
    arrive(kRxUhdc, 1, 0, 0x01, 0, 0x88000000u);
    EXPECT_EQ(requests(), 1u);
    arrive(kRxUhdc, 2, 0, 0x01, 0, 0x88000000u);
    EXPECT_EQ(requests(), 1u);
}

TEST_F(PacketReceive, CongestionMarkCountsALossWithoutAGap) {
    activate(false);
    b()->proto.transport_header = 1;
    arrive(kRxUhdc, 0, 0, 0x01, 0, 0x98000000u);
    EXPECT_EQ(b()->rx[kRxUhdc].packets_lost, 1u);
    EXPECT_EQ(b()->bw.lost_since_report, 1u);
}

int32_t PacketReceiveApp(void* argument, uint32_t word_a, uint32_t word_b) {
    static_cast<std::vector<uint32_t>*>(argument)->insert(
        static_cast<std::vector<uint32_t>*>(argument)->end(), {word_a, word_b});
    return QUIL_OK;
}

TEST_F(PacketReceive, AcknowledgementsAndApplicationPacketsAreNeverDelivered) {
    activate(false);
    std::vector<uint32_t> app;
    ASSERT_EQ(vorna_packet_layer_register_app_handler(b(), 9, &PacketReceiveApp, &app), QUIL_OK);
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    arrive(kRxHdc, 5, 1, VORNA_FLAG_ACK);
    arrive(9, 6, 1, VORNA_FLAG_APPLICATION, 0, 0, VORNA_APP_TYPE_PING);
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before) << "both released";
    EXPECT_TRUE(drain(b(), kRxHdc).empty());
    EXPECT_TRUE(drain(b(), 9).empty());
    EXPECT_EQ(app, (std::vector<uint32_t>{VORNA_APP_TYPE_PING, 0}));
}

// Only a packet flagged as an application packet reaches the application handler: the word A
// of a data packet is its tag, whatever value it has.
TEST_F(PacketReceive, ADataPacketIsNotToldToTheApplicationHandler) {
    activate(false);
    std::vector<uint32_t> app;
    ASSERT_EQ(vorna_packet_layer_register_app_handler(b(), 9, &PacketReceiveApp, &app), QUIL_OK);
    startAt(9, 0);
    arrive(9, 0, 0x5A, VORNA_FLAG_DATA, 0, 0, VORNA_APP_TYPE_PING);
    EXPECT_TRUE(app.empty());
    EXPECT_EQ(drain(b(), 9), (std::vector<uint8_t>{0x5A}));
}

int32_t PacketReceiveFailingApp(void*, uint32_t, uint32_t) {
    return QUIL_ERR_FAILURE;
}

// A packet the application handler fails on is released, and the failure returned.
TEST_F(PacketReceive, APacketTheApplicationHandlerFailsOnIsReleased) {
    activate(false);
    ASSERT_EQ(vorna_packet_layer_register_app_handler(b(), 9, &PacketReceiveFailingApp, nullptr),
              QUIL_OK);
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    EXPECT_EQ(arrive(9, 1, 0, VORNA_FLAG_APPLICATION, 0, 0, VORNA_APP_TYPE_PING), QUIL_ERR_FAILURE);
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before);
}

// Every packet that passes the checks tells the bandwidth control of an update without loss,
// which lets the rate recover once losses stop.
TEST_F(PacketReceive, EveryCheckedArrivalUpdatesTheBandwidthControl) {
    activate(false);
    for (const uint8_t flags : {VORNA_FLAG_DATA, VORNA_FLAG_ACK}) {
        quil_rtos_test_clock_advance(100);
        arrive(kRxUhdc, expected(kRxUhdc), 0, flags);
        EXPECT_EQ(b()->bw.last_loss_update, quil_rtos_tick_count()) << int{flags};
    }
    drain(b(), kRxUhdc);
}

TEST_F(PacketReceive, OnlyInviteOkPassesWhileWaitingForIt) {
    activate(false);
    std::vector<uint32_t> app;
    ASSERT_EQ(vorna_packet_layer_register_app_handler(b(), 9, &PacketReceiveApp, &app), QUIL_OK);
    b()->rx[9].waiting_invite_ok = 1;
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(arrive(9, 1, 0, VORNA_FLAG_APPLICATION, 0, 0, 0x300), QUIL_OK);
    log.close();
    EXPECT_TRUE(app.empty());
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before) << "released";
    const auto lines = log.lines();
    const auto dropped = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.text ==
               "Rx thread error: Dropping a packet of type 0x00000300 while waiting for INVITE_OK.";
    });
    ASSERT_NE(dropped, lines.end()) << log.allText();
    EXPECT_EQ(dropped->level, QUIL_EVENT_LEVEL_INFO);
    EXPECT_EQ(dropped->code, VORNA_DATA_ERR_WAITING_INVITE_OK);
    arrive(9, 2, 0, VORNA_FLAG_APPLICATION, 0, 0, VORNA_APP_TYPE_INVITE_OK);
    EXPECT_EQ(app, (std::vector<uint32_t>{VORNA_APP_TYPE_INVITE_OK, 0}));
}

// A packet whose pad count claims more bytes than it holds would give a negative payload
// length, and one whose header descriptor does not hold the media header where the media
// transport puts it cannot be read: each is dropped and counted, never delivered.
TEST_F(PacketReceive, InconsistentLengthsAreDroppedAndCounted) {
    activate(false);
    const struct {
        const char* what;
        uint8_t pad;
        uint32_t start;  // data start, from the buffer
        int32_t end;     // data end, from the data start
    } cases[] = {
        {"pad count past the end", 200, VORNA_PREFIX_OFFSET, VORNA_HEADER_BUFFER_SIZE + 2},
        {"data not behind the prefix", 0, VORNA_PREFIX_OFFSET + 1, VORNA_HEADER_BUFFER_SIZE + 2},
        {"data end before its start", 0, VORNA_PREFIX_OFFSET, -1},
    };
    uint32_t malformed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quil_desc* d = nullptr;
        ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d), QUIL_OK);
        ASSERT_EQ(build_packet_header(d->buffer, 4, 0, kRxUhdc, 0x01, 0, 0, c.pad, 0, 0, 0),
                  QUIL_OK);
        d->data_start = d->buffer + c.start;
        d->data_end = d->data_start + c.end;
        d->flags |= QUIL_DESC_FLAG_LAST;
        uint32_t before = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
        (void)vorna_packet_layer_rx_handler(b(), d, 0, 10, 100);
        uint32_t after = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
        EXPECT_EQ(after, before + 1);
        EXPECT_EQ(b()->rx[kRxUhdc].packets_malformed, ++malformed);
        EXPECT_TRUE(drain(b(), kRxUhdc).empty());
    }
}

// A packet of another protocol is counted as received before it is refused: it did arrive
// on the channel. It is not malformed.
TEST_F(PacketReceive, NonVornaPacketIsCountedThenRefused) {
    activate(false);
    quil_desc* d = nullptr;
    ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d), QUIL_OK);
    ASSERT_EQ(build_packet_header(d->buffer, 20, 0, kRxUhdc, 0x01, 0, 0, 0, 0, 0, 0), QUIL_OK);
    d->buffer[VORNA_IP_HEADER_OFFSET + 9] = 17;  // the IPv4 protocol byte: UDP
    d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
    d->data_end = d->buffer + VORNA_HEADER_BUFFER_SIZE + 20;
    d->flags |= QUIL_DESC_FLAG_LAST;
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(vorna_packet_layer_rx_handler(b(), d, 0, 10, 112), QUIL_OK);
    capture.close();
    const auto refused =
        capture.find("Rx processing error: received non-Vorna packet in media channel (11)");
    ASSERT_TRUE(refused.has_value()) << capture.allText();
    EXPECT_EQ(refused->level, QUIL_EVENT_LEVEL_DEBUG);
    EXPECT_EQ(b()->rx[kRxUhdc].packets_received, 1u);
    EXPECT_EQ(b()->rx[kRxUhdc].bytes_received, 70u);
    EXPECT_EQ(b()->rx[kRxUhdc].packets_malformed, 0u);
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before + 1);
    EXPECT_TRUE(drain(b(), kRxUhdc).empty());
}

// The OHCI row's receive queue holds 20. Over UDP a packet that finds it full is dropped at
// once; over TCP nothing is retransmitted, so the packet waits for room, for a bounded time.
TEST_F(PacketReceive, FullReceiveQueueDropsOverUdpAndWaitsOverTcp) {
    constexpr uint8_t kOhci = 4;
    const struct {
        const char* name;
        bool over_tcp;
        bool consumer_takes_one;
        int32_t result;
        uint32_t dropped;
        uint8_t last_queued;
    } cases[] = {
        {"udp", false, false, QUIL_OK, 1, 19},
        {"tcp, the consumer takes one", true, true, QUIL_OK, 0, 20},
        {"tcp, the consumer is stopped", true, false, QUIL_ERR_TIMEOUT, 1, 19},
    };
    activate(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b()->over_tcp = c.over_tcp ? 1 : 0;
        startAt(kOhci, 0);
        b()->rx[kOhci].packets_dropped = 0;
        for (uint8_t s = 0; s < 20; ++s) ASSERT_EQ(arrive(kOhci, s, s), QUIL_OK);
        uint32_t before = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
        auto result = std::async(std::launch::async, [&] { return arrive(kOhci, 20, 20); });
        std::vector<uint8_t> taken;
        if (c.over_tcp) {
            ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
            uint8_t* data = nullptr;
            uint32_t length = 0;
            uint64_t tag = 0;
            if (c.consumer_takes_one) {
                ASSERT_EQ(vorna_packet_layer_recv(b(), 3, &data, &length, &tag), QUIL_OK);
                taken.push_back(data[0]);
                quil_desc_buffer_free(data);
            } else {
                quil_rtos_test_clock_advance(VORNA_DATA_SEND_WAIT_MS);
            }
        }
        EXPECT_EQ(result.get(), c.result);
        EXPECT_EQ(b()->rx[kOhci].packets_dropped, c.dropped);
        const std::vector<uint8_t> rest = drain(b(), kOhci);
        taken.insert(taken.end(), rest.begin(), rest.end());
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.back(), c.last_queued);
        uint32_t after = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
        EXPECT_EQ(after, before + 20) << "every packet is taken or released";
    }
}

struct PerfCounterSeen {
    int32_t category;
    int32_t counter;
    uint64_t value;
    bool operator==(const PerfCounterSeen&) const = default;
};

void PacketReceivePerfCounter(void* argument, int32_t category, int32_t counter, uint64_t value) {
    static_cast<std::vector<PerfCounterSeen>*>(argument)->push_back({category, counter, value});
}

// Every arrival reports the receive rate in kbit/s, rounded, as counter 2 of category 1.
TEST_F(PacketReceive, EveryArrivalReportsTheReceiveRate) {
    activate(false);
    std::vector<PerfCounterSeen> seen;
    vorna_packet_layer_set_perf_counter(b(), &PacketReceivePerfCounter, &seen);
    // The microsecond clock starts at 0, which the estimator takes for "not started".
    (void)quil_rtos_clock_get_us();
    quil_rtos_test_clock_advance(1000);
    arrive(kRxUhdc, 0, 0);  // 112 bytes on the wire: no rate yet
    quil_rtos_test_clock_advance(100);
    arrive(kRxUhdc, 1, 0);  // 224 bytes in 100 ms: 2.24 kB/s, 17.92 kbit/s
    b()->rx[kRxHdc].active = 0;
    arrive(kRxHdc, 0, 0);                // dropped, yet measured
    std::vector<PerfCounterSeen> rates;  // the loss updates also set the transmit rate limit
    for (const PerfCounterSeen& s : seen) {
        if (s.counter == VORNA_PERF_RX_RATE) rates.push_back(s);
    }
    EXPECT_EQ(rates, (std::vector<PerfCounterSeen>{{1, 2, 0}, {1, 2, 18}, {1, 2, 18}}));
}

std::vector<uint32_t> g_received_seen;
void PacketReceiveReceivedSink(uint32_t value, uint32_t) {
    g_received_seen.push_back(value);
}

// The API statistics are updated for every arrival, dropped or not, before it is counted.
TEST_F(PacketReceive, ApiStatisticsUpdateComesBeforeTheChecks) {
    g_received_seen.clear();
    b()->api.sampling_interval_ms = 0;  // an update for every arrival
    b()->api.sinks[VORNA_SINK_PACKETS_RECEIVED] = &PacketReceiveReceivedSink;
    arrive(kRxUhdc, 0, 0);  // inactive: dropped
    activate(false);
    arrive(kRxUhdc, 0, 0);
    arrive(kRxUhdc, 1, 0);
    EXPECT_EQ(g_received_seen, (std::vector<uint32_t>{0, 0, 1}));
}

TEST_F(PacketReceive, EarlyAcknowledgementAfterFivePacketsFarAhead) {
    activate(false);
    b()->tx[kRxHdc].last_ack_sent = 0;  // a quarter window is 7: packets from 8 are far ahead
    startAt(kRxHdc, 8);
    for (uint16_t s = 8; s < 12; ++s) arrive(kRxHdc, s, 0);
    EXPECT_EQ(b()->rx[kRxHdc].early_ack.load(), 0);
    arrive(kRxHdc, 12, 0);
    EXPECT_EQ(b()->rx[kRxHdc].early_ack.load(), 1);
}

// How far a packet is ahead of the last acknowledgement is counted modulo 65536: packets
// just past the wrap of the sequence numbers, and the first ones of a connection (nothing
// acknowledged yet, the last acknowledgement is 0xFFFF), are far ahead too.
TEST_F(PacketReceive, EarlyAcknowledgementCountsAheadAcrossTheWrap) {
    activate(false);
    const struct {
        const char* name;
        uint16_t last_ack_sent;
        uint16_t first;  // 8 after the last acknowledgement
    } cases[] = {
        {"past the wrap", 0xFFF8, 0},
        {"nothing acknowledged yet", 0xFFFF, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b()->tx[kRxHdc].last_ack_sent = c.last_ack_sent;
        b()->rx[kRxHdc].early_ack = 0;
        b()->rx[kRxHdc].early_count = 0;
        startAt(kRxHdc, c.first);
        for (uint16_t i = 0; i < 5; ++i) {
            arrive(kRxHdc, static_cast<uint16_t>(c.first + i), 0);
        }
        EXPECT_EQ(b()->rx[kRxHdc].early_ack.load(), 1);
    }
}

TEST_F(PacketReceive, APacketAQuarterWindowAheadIsNotFarAhead) {
    activate(false);
    b()->tx[kRxHdc].last_ack_sent = 0;
    startAt(kRxHdc, 7);
    for (uint16_t s = 7; s < 12; ++s) arrive(kRxHdc, s, 0);  // 7 is not far ahead, 8..11 are
    EXPECT_EQ(b()->rx[kRxHdc].early_ack.load(), 0);
}

// The first packet out of sequence enters the state; every fifth one after asks the transmit
// side for a notice.
TEST_F(PacketReceive, EveryFifthPacketOutOfSequenceRaisesTheNotice) {
    activate(true);
    startAt(kRxHdc, 100);
    for (uint16_t s = 102; s < 106; ++s) arrive(kRxHdc, s, 0);
    EXPECT_EQ(b()->rx[kRxHdc].out_of_sequence_notice.load(), 0);
    arrive(kRxHdc, 106, 0);
    EXPECT_EQ(b()->rx[kRxHdc].out_of_sequence_notice.load(), 1);
}

// The peer's out-of-sequence flag on a data packet makes the next transmit step resend what
// is not yet acknowledged, before its timer falls due (the clock stands still); on plain data
// it asks nothing, and on a stand-alone acknowledgement it only acknowledges.
TEST_F(PacketReceive, AnOutOfSequenceFlagOnDataAsksForTheUnacknowledgedPacketsAtOnce) {
    constexpr uint8_t kData = VORNA_FLAG_DATA | VORNA_FLAG_ACK;
    const struct {
        const char* name;
        uint8_t flags;
        size_t resent;
    } cases[] = {
        {"plain data", kData, 0},
        {"data out of sequence", kData | VORNA_FLAG_OUT_OF_SEQUENCE, 3},
        {"acknowledgement out of sequence", VORNA_FLAG_ACK | VORNA_FLAG_OUT_OF_SEQUENCE, 0},
    };
    activate(false);
    b_to_a.drop = [](const vorna::testing::LinkPacket&) { return true; };
    queue(b(), kRxHdc, 3);
    pass(b(), kRxHdc);  // sent and lost: they wait for an acknowledgement, which none gives
    b_to_a.drop = nullptr;
    uint16_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b_to_a.sent.clear();
        arrive(kRxHdc, seq, 0, c.flags);
        if ((c.flags & VORNA_FLAG_DATA) != 0) ++seq;
        (void)drain(b(), kRxHdc);
        vorna::testing::runTransmitStep(b());
        size_t resent = 0;
        for (const auto& p : b_to_a.sent) {
            if (p.header.channel == kRxHdc && (p.header.flags & VORNA_FLAG_DATA) != 0) ++resent;
        }
        EXPECT_EQ(resent, c.resent);
    }
}

// A receive service that records what it is given and, as asked, hands the packet on, adds
// one slice of its own after it, or fails.
struct RxServiceRecord {
    enum Mode { kPass, kAddSlice, kFail } mode = kPass;
    std::vector<long> offsets;  // data start of each packet given, from its buffer
    std::vector<long> lengths;  // its length
    uint32_t calls_without_input = 0;
    bool slice_given = false;
};

int32_t recordingRxService(void* argument, quil_desc* packet, quil_desc** out, uint32_t*) {
    auto* r = static_cast<RxServiceRecord*>(argument);
    *out = nullptr;
    if (packet == nullptr) {
        r->calls_without_input++;
        if (r->mode != RxServiceRecord::kAddSlice || r->slice_given) return QUIL_OK;
        r->slice_given = true;
        quil_desc* slice = nullptr;
        if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &slice) != QUIL_OK) return QUIL_ERR_FAILURE;
        std::memset(slice->buffer, 0xAB, 8);
        slice->data_start = slice->buffer;
        slice->data_end = slice->buffer + 8;
        slice->flags |= QUIL_DESC_FLAG_LAST;
        *out = slice;
        return QUIL_OK;
    }
    r->offsets.push_back(packet->data_start - packet->buffer);
    r->lengths.push_back(packet->data_end - packet->data_start);
    if (r->mode == RxServiceRecord::kFail) {
        (void)quil_desc_put(packet);  // the service took it
        return QUIL_ERR_NOT_SUPPORTED;
    }
    *out = packet;
    return QUIL_OK;
}

void countRxCallback(void* argument, uint32_t) {
    ++*static_cast<uint32_t*>(argument);
}

// A row's receive service gets each in-order packet instead of the queue: the legacy audio
// channel's with the media header in place, others' trimmed to the payload. What it hands
// back goes to the receive queue, the receive callback told each time, a slice it adds after
// the packet (asked again without input until it gives nothing) too, and the expected number
// moves on. A failing service's error is what the receive handler returns.
TEST_F(PacketReceive, AReceiveServiceTakesThePacketsAndHandsOnWhatItGivesBack) {
    constexpr uint8_t kLegacyAudio = 12;
    struct Case {
        const char* name;
        uint8_t channel;
        RxServiceRecord::Mode mode;
        long offset;  // of the data the service is given
        long length;
        int32_t result;
        std::vector<uint8_t> queued;  // first bytes of what waits on the receive queue
        uint32_t extra_slice_lines;
    };
    const long kWhole = VORNA_HEADER_BUFFER_SIZE - VORNA_PREFIX_OFFSET + 20;
    const Case cases[] = {
        {"legacy audio: header in place",
         kLegacyAudio,
         RxServiceRecord::kPass,
         VORNA_PREFIX_OFFSET,
         kWhole,
         QUIL_OK,
         {0x00},
         0},  // the emulated prefix first
        {"other channels: payload only",
         kRxHdc,
         RxServiceRecord::kPass,
         VORNA_HEADER_BUFFER_SIZE,
         20,
         QUIL_OK,
         {0x55},
         0},
        {"a slice added",
         kRxHdc,
         RxServiceRecord::kAddSlice,
         VORNA_HEADER_BUFFER_SIZE,
         20,
         QUIL_OK,
         {0x55, 0xAB},
         1},
        {"the service fails",
         kRxHdc,
         RxServiceRecord::kFail,
         VORNA_HEADER_BUFFER_SIZE,
         20,
         QUIL_ERR_NOT_SUPPORTED,
         {},
         0},
    };
    activate(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RxServiceRecord record;
        record.mode = c.mode;
        uint32_t told = 0;
        const int32_t handle = vorna_packet_layer_chan_handle(b(), c.channel);
        ASSERT_EQ(
            vorna_packet_layer_register_rx_service(b(), c.channel, &recordingRxService, &record),
            QUIL_OK);
        ASSERT_EQ(vorna_packet_layer_register_rx_callback(b(), handle, &countRxCallback, &told),
                  QUIL_OK);
        startAt(c.channel, 7);
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        EXPECT_EQ(arrive(c.channel, 7, 0x55), c.result);
        capture.close();
        EXPECT_EQ(record.offsets, std::vector<long>{c.offset});
        EXPECT_EQ(record.lengths, std::vector<long>{c.length});
        EXPECT_EQ(drain(b(), c.channel), c.queued);
        EXPECT_EQ(told, c.queued.size());
        EXPECT_EQ(capture.texts("rcvd an extra slice").size(), c.extra_slice_lines);
        if (c.result == QUIL_OK) {
            EXPECT_EQ(expected(c.channel), 8) << "moved on past the packet";
            EXPECT_GE(record.calls_without_input, 1u) << "asked until it gives nothing";
        } else {
            EXPECT_EQ(capture.texts("Rx thread error: failed service layer call!").size(), 1u);
        }
        EXPECT_EQ(vorna_packet_layer_deregister_rx_callback(b(), handle), QUIL_OK);
        EXPECT_EQ(vorna_packet_layer_deregister_rx_service(b(), c.channel), QUIL_OK);
    }
}

// The padding after the payload is not delivered; a packet of the bare header is no malformed
// one.
TEST_F(PacketReceive, PaddingIsLeftOffWhatIsDelivered) {
    activate(false);
    const int32_t handle = vorna_packet_layer_chan_handle(b(), kRxUhdc);
    const struct {
        uint32_t payload;
        uint8_t pad;
    } cases[] = {{7, 3}, {0, 0}};
    uint16_t seq = 0;
    for (const auto& c : cases) {
        quil_desc* d = nullptr;
        ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d), QUIL_OK);
        ASSERT_EQ(build_packet_header(d->buffer, static_cast<uint16_t>(c.payload + c.pad), 0,
                                      kRxUhdc, VORNA_FLAG_DATA, seq++, 0, c.pad, 0, 0, 0),
                  QUIL_OK);
        std::memset(d->buffer + VORNA_HEADER_BUFFER_SIZE, 0x5A, c.payload + c.pad);
        d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
        d->data_end = d->buffer + VORNA_HEADER_BUFFER_SIZE + c.payload + c.pad;
        d->flags |= QUIL_DESC_FLAG_LAST;
        ASSERT_EQ(vorna_packet_layer_rx_handler(b(), d, 0, b()->rows[handle].classification, 100),
                  QUIL_OK);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        ASSERT_EQ(vorna_packet_layer_recv(b(), handle, &data, &length, &tag), QUIL_OK) << c.payload;
        EXPECT_EQ(length, c.payload);
        quil_desc_buffer_free(data);
    }
    EXPECT_EQ(b()->rx[kRxUhdc].packets_malformed, 0u);
}

// A packet whose media header names another channel than the row it was classified to is
// dropped, not delivered on that row.
TEST_F(PacketReceive, APacketOfAnotherChannelIsDropped) {
    activate(false);
    quil_desc* d = nullptr;
    ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d), QUIL_OK);
    ASSERT_EQ(build_packet_header(d->buffer, 20, 0, kRxImaging, VORNA_FLAG_DATA, 0, 0, 0, 0, 0, 0),
              QUIL_OK);
    d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
    d->data_end = d->buffer + VORNA_HEADER_BUFFER_SIZE + 20;
    d->flags |= QUIL_DESC_FLAG_LAST;
    const int32_t handle = vorna_packet_layer_chan_handle(b(), kRxUhdc);
    EXPECT_EQ(vorna_packet_layer_rx_handler(b(), d, 0, b()->rows[handle].classification, 100),
              QUIL_OK);
    EXPECT_TRUE(drain(b(), kRxUhdc).empty());
    EXPECT_TRUE(drain(b(), kRxImaging).empty());
}

// The host's packets keep arriving while the session switches the media channels off and
// on: the reorder lists come and go under the receive thread and the acknowledgement encoder.
TEST_F(PacketReceive, ActivationChangesMeetArrivingPacketsSafely) {
    activate(true);
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (uint16_t round = 0; !done.load(); round = static_cast<uint16_t>(round + 4)) {
            const uint16_t x = expected(kRxHdc);
            arrive(kRxHdc, static_cast<uint16_t>(x + 2), 2);
            arrive(kRxHdc, static_cast<uint16_t>(x + 1), 1);
            arrive(kRxHdc, x, 0);
            drain(b(), kRxHdc);
        }
    });
    std::thread acknowledger([&] {
        while (!done.load()) {
            quil_desc* header = nullptr;
            if (quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &header) != QUIL_OK) continue;
            uint8_t selective = 0;
            (void)encode_selective_ack_data(&b()->proto, header, kRxHdc, expected(kRxHdc),
                                            VORNA_FLAG_DATA | VORNA_FLAG_ACK, &selective);
            (void)quil_desc_put(header);
        }
    });
    const vorna_media_capabilities caps{true, true, false, false, true,
                                        true, true, true,  true,  true};
    for (int i = 0; i < 2000; ++i) vorna_packet_layer_set_media_activation(b(), &caps, i % 2 == 1);
    done = true;
    host.join();
    acknowledger.join();
    startAt(kRxHdc, 500);
    arrive(kRxHdc, 501, 1);
    arrive(kRxHdc, 500, 0);
    EXPECT_EQ(drain(b(), kRxHdc), (std::vector<uint8_t>{0, 1}));
}

// With selective acknowledgement the packets held behind a gap are reported as received, and
// the peer frees them. The retransmission that fills the gap is taken only when the receive
// queue has room for it and all it releases; else it is dropped unacknowledged, to come again
// once the consumer has caught up. No held packet is ever dropped for want of room.
TEST_F(PacketReceive, AFilledGapWaitsForRoomForEverythingItReleases) {
    activate(true);
    startAt(kRxHdc, 100);
    for (uint8_t s = 100; s < 148; ++s) ASSERT_EQ(arrive(kRxHdc, s, s), QUIL_OK);  // 2 of 50 left
    for (uint8_t s = 149; s < 152; ++s) ASSERT_EQ(arrive(kRxHdc, s, s), QUIL_OK);  // held
    (void)arrive(kRxHdc, 148, 148);                       // needs room for four
    std::vector<uint8_t> delivered = drain(b(), kRxHdc);  // a consumer that lagged
    (void)arrive(kRxHdc, 148, 148);  // the peer's retransmission, had it not been acknowledged
    const std::vector<uint8_t> rest = drain(b(), kRxHdc);
    delivered.insert(delivered.end(), rest.begin(), rest.end());
    std::vector<uint8_t> all(52);
    std::iota(all.begin(), all.end(), uint8_t{100});
    EXPECT_EQ(delivered, all);
    EXPECT_EQ(expected(kRxHdc), 152);
}

// With room for all the held packets but not for the expected one too, the expected one is
// dropped: taking it would leave a held one, which the peer has freed, without room.
TEST_F(PacketReceive, AFilledGapWithRoomForAllButOneWaits) {
    activate(true);
    startAt(kRxHdc, 100);
    for (uint8_t s = 100; s < 147; ++s) ASSERT_EQ(arrive(kRxHdc, s, s), QUIL_OK);  // 3 of 50 left
    for (uint8_t s = 148; s < 151; ++s) ASSERT_EQ(arrive(kRxHdc, s, s), QUIL_OK);  // held
    (void)arrive(kRxHdc, 147, 147);  // needs room for four
    std::vector<uint8_t> delivered = drain(b(), kRxHdc);
    (void)arrive(kRxHdc, 147, 147);
    const std::vector<uint8_t> rest = drain(b(), kRxHdc);
    delivered.insert(delivered.end(), rest.begin(), rest.end());
    std::vector<uint8_t> all(51);
    std::iota(all.begin(), all.end(), uint8_t{100});
    EXPECT_EQ(delivered, all);
    EXPECT_EQ(expected(kRxHdc), 151);
}

// A receive callback that lasts until the deregistering thread waits for it (or has returned
// without waiting), counting the calls begun and those under way.
struct SlowCallbackCalls {
    std::atomic<int> begun{0};
    std::atomic<int> inside{0};
    std::atomic<pid_t> deregistering{0};  // the thread that deregisters
    std::atomic<int> deregistered{0};     // how many of its deregistrations have returned
};
void PacketReceiveSlowCallback(void* argument, uint32_t) {
    auto* calls = static_cast<SlowCallbackCalls*>(argument);
    const int returned = calls->deregistered.load();
    calls->inside.fetch_add(1);
    calls->begun.fetch_add(1);
    (void)vorna::testing::eventually([calls, returned] {
        return calls->deregistered.load() != returned ||
               vorna::testing::threadWaitsIn(calls->deregistering.load(), SYS_futex);
    });
    calls->inside.fetch_sub(1);
}

int32_t g_self_deregistering_handle = -1;
vorna_packet_layer* g_self_deregistering_layer = nullptr;
void PacketReceiveSelfDeregistering(void* argument, uint32_t) {
    EXPECT_EQ(vorna_packet_layer_deregister_rx_callback(g_self_deregistering_layer,
                                                        g_self_deregistering_handle),
              QUIL_OK);
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

// Once deregistration returns, no call of the callback is under way and none comes: its
// argument may be freed while packets keep arriving. A callback may deregister itself.
TEST_F(PacketReceive, DeregisteringTheReceiveCallbackWaitsForACallUnderWay) {
    activate(false);
    const int32_t handle = vorna_packet_layer_chan_handle(b(), kRxUhdc);
    SlowCallbackCalls calls;
    calls.deregistering = gettid();
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (uint16_t s = 0; !done.load(); ++s) {
            arrive(kRxUhdc, s, 0);
            drain(b(), kRxUhdc);
        }
    });
    int overlaps = 0;
    for (int i = 0; i < 200; ++i) {
        const int begun = calls.begun.load();
        EXPECT_EQ(vorna_packet_layer_register_rx_callback(b(), handle, &PacketReceiveSlowCallback,
                                                          &calls),
                  QUIL_OK);
        // A call is under way, and lasts until the deregistration below waits for it.
        const bool called = vorna::testing::eventually([&] { return calls.begun.load() != begun; });
        EXPECT_TRUE(called) << "no call came";
        EXPECT_EQ(vorna_packet_layer_deregister_rx_callback(b(), handle), QUIL_OK);
        if (calls.inside.load() != 0) ++overlaps;
        calls.deregistered.fetch_add(1);
        if (!called) break;
    }
    done = true;
    host.join();
    EXPECT_EQ(overlaps, 0);
    g_self_deregistering_layer = b();
    g_self_deregistering_handle = handle;
    std::atomic<int> self_calls{0};
    ASSERT_EQ(vorna_packet_layer_register_rx_callback(b(), handle, &PacketReceiveSelfDeregistering,
                                                      &self_calls),
              QUIL_OK);
    startAt(kRxUhdc, 0);
    arrive(kRxUhdc, 0, 0);
    arrive(kRxUhdc, 1, 0);
    EXPECT_EQ(self_calls.load(), 1);
    drain(b(), kRxUhdc);
}

// Only the reorder window's numbers are held behind a gap: a packet from its end onwards is
// released at once, so that a host sending far ahead cannot take the pool's descriptors.
TEST_F(PacketReceive, APacketFromTheEndOfTheReorderWindowOnIsReleasedNotHeld) {
    activate(true);
    startAt(kRxHdc, 100);
    const uint16_t window = b()->rx[kRxHdc].reorder_window;
    ASSERT_GT(window, 2);
    const struct {
        uint16_t seq;
        bool held;
    } cases[] = {{static_cast<uint16_t>(100 + window - 2), true},
                 {static_cast<uint16_t>(100 + window - 1), false},
                 {static_cast<uint16_t>(100 + 16 * window), false}};
    vorna_data_list list = b()->proto.reorder_lists[kRxHdc];
    ASSERT_NE(list, nullptr);
    for (const auto& c : cases) {
        const uint32_t held_before = vorna_data_list_reorder_size(list);
        uint32_t free_before = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &free_before), QUIL_OK);
        EXPECT_EQ(arrive(kRxHdc, c.seq, 1), QUIL_OK) << c.seq;
        uint32_t free_after = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &free_after), QUIL_OK);
        EXPECT_EQ(vorna_data_list_reorder_size(list), held_before + (c.held ? 1 : 0)) << c.seq;
        EXPECT_EQ(free_after, free_before - (c.held ? 1 : 0)) << c.seq;
    }
    EXPECT_TRUE(drain(b(), kRxHdc).empty());
    EXPECT_EQ(expected(kRxHdc), 100);
}

// With selective acknowledgement, a run of duplicates is timed from its first one: a packet in
// sequence ends the run, and a duplicate long after it starts a new one.
TEST_F(PacketReceive, APacketInSequenceEndsARunOfDuplicates) {
    activate(true);
    startAt(kRxHdc, 100);
    b()->tx[kRxHdc].last_ack_sent = 50;  // not the duplicates' number
    arrive(kRxHdc, 99, 99);
    arrive(kRxHdc, 100, 100);
    ASSERT_EQ(drain(b(), kRxHdc), (std::vector<uint8_t>{100}));
    quil_rtos_test_clock_advance(b()->bw.rto + 1);
    arrive(kRxHdc, 99, 99);
    EXPECT_EQ(b()->rx[kRxHdc].duplicate_count, 1u);
    EXPECT_EQ(b()->rx[kRxHdc].prompt_ack.load(), 0);
}

std::vector<uint32_t> g_queue_was_empty;
void PacketReceiveNoteQueueWasEmpty(void*, uint32_t queue_was_empty) {
    g_queue_was_empty.push_back(queue_was_empty);
}

// The receive callback hears whether its queue was empty before the packet: a consumer that
// sleeps until then is woken by the first packet only.
TEST_F(PacketReceive, TheReceiveCallbackHearsWhetherTheQueueWasEmpty) {
    activate(false);
    g_queue_was_empty.clear();
    const int32_t handle = vorna_packet_layer_chan_handle(b(), kRxUhdc);
    ASSERT_EQ(vorna_packet_layer_register_rx_callback(b(), handle, &PacketReceiveNoteQueueWasEmpty,
                                                      nullptr),
              QUIL_OK);
    startAt(kRxUhdc, 0);
    arrive(kRxUhdc, 0, 0);
    arrive(kRxUhdc, 1, 1);
    EXPECT_EQ(drain(b(), kRxUhdc), (std::vector<uint8_t>{0, 1}));
    arrive(kRxUhdc, 2, 2);
    EXPECT_EQ(g_queue_was_empty, (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(vorna_packet_layer_deregister_rx_callback(b(), handle), QUIL_OK);
    drain(b(), kRxUhdc);
}

TEST(PacketLossTracker, CountsAPacketLostOnlyAfterEightLaterOnes) {
    vorna_loss_tracker t{};
    t.in_order = 50;
    for (uint16_t s = 52; s < 59; ++s) EXPECT_EQ(vorna_loss_tracker_update(&t, s), 0u);
    EXPECT_EQ(vorna_loss_tracker_update(&t, 59), 1u);
    EXPECT_EQ(t.in_order, 59);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(vorna_loss_tracker_update(&t, 51), 0u);
    EXPECT_EQ(t.lost_total, 1);
}

// Eight later packets, not eight arrivals: one number that comes again is held once.
TEST(PacketLossTracker, ANumberArrivingAgainIsPendingOnce) {
    vorna_loss_tracker t{};
    t.in_order = 50;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(vorna_loss_tracker_update(&t, 52), 0u);
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(t.lost_total, 0);
    EXPECT_EQ(vorna_loss_tracker_update(&t, 51), 0u);
    EXPECT_EQ(t.in_order, 52);
    EXPECT_EQ(t.count, 0u);
}

TEST(PacketLossTracker, AbsorbsAcrossTheWrapAndInAnyArrivalOrder) {
    vorna_loss_tracker t{};
    t.in_order = 65533;
    EXPECT_EQ(vorna_loss_tracker_update(&t, 1), 0u);
    EXPECT_EQ(vorna_loss_tracker_update(&t, 65535), 0u);
    EXPECT_EQ(vorna_loss_tracker_update(&t, 0), 0u);
    EXPECT_EQ(vorna_loss_tracker_update(&t, 65534), 0u);
    EXPECT_EQ(t.in_order, 1);
    EXPECT_EQ(t.count, 0u);
}

}  // namespace
