#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/transport/data_manager.h"
#include "core/transport/data_manager_internal.h"
#include "core/transport/data_manager_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::testing::PacketLayerPair;

constexpr uint8_t kHdc = 10;  // reliable, window 30, 10 new packets per pass
constexpr uint8_t kOhci = 4;  // reliable, concatenating

class PacketTransmit : public PacketLayerPair {
protected:
    // Packets a has sent on a channel since the last call.
    size_t newlySent(uint8_t channel) {
        const size_t total = a_to_b.dataSeqs(channel).size();
        const size_t fresh = total - seen_;
        seen_ = total;
        return fresh;
    }
    // The acknowledgement `ack` on channel from b, applied to a.
    void acknowledge(uint8_t channel, uint16_t ack, uint8_t flags = VORNA_FLAG_ACK,
                     uint8_t selective = 0, const std::vector<uint8_t>& runs = {}) {
        vorna_packet_layer_update_received_acks(a(), channel, ack, flags, selective, runs.data(),
                                                static_cast<uint32_t>(runs.size()));
    }
    std::vector<uint16_t> listed(uint8_t channel, bool acknowledged) {
        std::vector<uint16_t> seqs;
        vorna_data_list list = a()->tx[channel].retransmit_list;
        vorna_data_retrans_entry* e = nullptr;
        vorna_data_list_retrans_traverse_start(list, &e);
        for (; e != nullptr; vorna_data_list_retrans_traverse_next(list, &e)) {
            if ((e->acknowledged != 0) == acknowledged) seqs.push_back(e->seq);
        }
        vorna_data_list_retrans_traverse_stop(list);
        return seqs;
    }
    size_t seen_ = 0;
};

TEST_F(PacketTransmit, WindowOfThirtySendsTenTenTenThenStallsUntilAcknowledged) {
    activate(false);
    a_to_b.peer = nullptr;  // nothing comes back
    queue(a(), kHdc, 40);
    EXPECT_EQ(pass(a(), kHdc), 30u);
    EXPECT_EQ(newlySent(kHdc), 10u);
    EXPECT_EQ(pass(a(), kHdc), 20u);
    EXPECT_EQ(newlySent(kHdc), 10u);
    EXPECT_EQ(pass(a(), kHdc), 10u);
    EXPECT_EQ(newlySent(kHdc), 10u);
    EXPECT_EQ(pass(a(), kHdc), 0u) << "the window is full";
    EXPECT_EQ(newlySent(kHdc), 0u);
    acknowledge(kHdc, 4);  // packets 0..4
    pass(a(), kHdc);
    EXPECT_EQ(newlySent(kHdc), 5u);
    EXPECT_EQ(vorna_data_list_retrans_size(a()->tx[kHdc].retransmit_list), 30u);
}

TEST_F(PacketTransmit, GoBackNReleasesAcknowledgedPacketsAndRestartsTheTimer) {
    activate(false);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 10);
    pass(a(), kHdc);
    acknowledge(kHdc, 4);  // 5..9 outstanding
    pass(a(), kHdc);
    ASSERT_EQ(a()->tx[kHdc].ack_base.load(), 5);
    quil_rtos_test_clock_advance(7);
    acknowledge(kHdc, 6);
    pass(a(), kHdc);
    EXPECT_EQ(a()->tx[kHdc].ack_base.load(), 7);
    EXPECT_EQ(vorna_data_list_retrans_size(a()->tx[kHdc].retransmit_list), 3u);
    EXPECT_TRUE(a()->tx[kHdc].timer_armed);
    EXPECT_EQ(a()->tx[kHdc].timer_deadline, quil_rtos_tick_count() + a()->bw.rto);
    acknowledge(kHdc, 4);  // older than the floor: nothing
    pass(a(), kHdc);
    EXPECT_EQ(vorna_data_list_retrans_size(a()->tx[kHdc].retransmit_list), 3u);
}

TEST_F(PacketTransmit, GoBackNResendsTheWholeListOnTheTimerThenNewData) {
    activate(false);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 3);
    pass(a(), kHdc);
    queue(a(), kHdc, 1);
    a_to_b.sent.clear();
    quil_rtos_test_clock_advance(7);
    // The retransmit timer's bit: the whole list again, then, the cycle over, new data.
    pass(a(), kHdc, true);
    EXPECT_EQ(a_to_b.dataSeqs(kHdc), (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(a()->tx[kHdc].remaining, 0);
    EXPECT_TRUE(a()->tx[kHdc].timer_armed);
    EXPECT_EQ(a()->tx[kHdc].timer_deadline, quil_rtos_tick_count() + a()->bw.rto)
        << "the timer runs again from the end of the cycle";
    EXPECT_EQ(vorna_data_list_retrans_size(a()->tx[kHdc].retransmit_list), 4u);
}

TEST_F(PacketTransmit, ATriggerDuringACycleAndADeactivationEndingOneAreLogged) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    activate(false);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 30);
    for (int i = 0; i < 3; ++i) pass(a(), kHdc);
    pass(a(), kHdc, true);  // starts a cycle: 10 of 30 resent
    pass(a(), kHdc, true);  // within it: 10 more
    ASSERT_EQ(a()->tx[kHdc].remaining, 10);
    a()->tx[kHdc].active = 0;
    pass(a(), kHdc);
    EXPECT_EQ(a()->tx[kHdc].remaining, 0);
    pass(a(), kHdc, true);  // no cycle left to end or to trigger within
    log.close();
    EXPECT_EQ(log.texts("media chan"),
              (std::vector<std::string>{"retransmit flag on media chan 10 (remaining=20)"}));
    EXPECT_EQ(
        log.texts("deactivated"),
        (std::vector<std::string>{"quil_mgmt_vorna_data_protocol_service_media: media (chan "
                                  "10) deactivated; setting remaining packets from 10 to 0"}));
}

// Packets still queued when their channel is switched off are dropped by the next service
// pass: nothing goes out, and each goes back to its pool.
TEST_F(PacketTransmit, PacketsQueuedOnAChannelSwitchedOffAreDroppedBackToThePool) {
    activate(false);
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    queue(a(), kHdc, 5);
    a()->tx[kHdc].active = 0;
    EXPECT_EQ(pass(a(), kHdc), 0u);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_count(
                  &a()->rows[vorna_packet_layer_chan_handle(a(), kHdc)].tx_queue),
              0);
    EXPECT_TRUE(a_to_b.dataSeqs(kHdc).empty());
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before);
}

TEST_F(PacketTransmit, SelectiveAcknowledgementMarksAndRetransmitsOnlyTheMissing) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 16);
    pass(a(), kHdc);
    pass(a(), kHdc);  // 0..15 sent
    acknowledge(kHdc, 9);
    pass(a(), kHdc);  // 10..15 outstanding
    ASSERT_EQ(listed(kHdc, false), (std::vector<uint16_t>{10, 11, 12, 13, 14, 15}));
    uint32_t bits = 0;
    (void)quil_rtos_event_get(a()->tx_events, VORNA_TX_BIT_ACKED, QUIL_RTOS_EVENT_OR_CLEAR, &bits,
                              0);  // cleared before the acknowledgement
    // Stand-alone acknowledgement of 10 with one run: 2 missing, 2 arrived, out of sequence.
    acknowledge(kHdc, 10, VORNA_FLAG_ACK | VORNA_FLAG_OUT_OF_SEQUENCE, 2, {2, 2});
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{10, 13, 14}));
    ASSERT_EQ(
        quil_rtos_event_get(a()->tx_events, VORNA_TX_BIT_ACKED, QUIL_RTOS_EVENT_OR_CLEAR, &bits, 0),
        QUIL_OK);
    // The same number again with other runs changes nothing.
    acknowledge(kHdc, 10, VORNA_FLAG_ACK | VORNA_FLAG_OUT_OF_SEQUENCE, 2, {0, 5});
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{10, 13, 14}));
    a_to_b.sent.clear();
    pass(a(), kHdc, true);
    EXPECT_EQ(listed(kHdc, false), (std::vector<uint16_t>{11, 12, 15}));
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{}));
    EXPECT_EQ(a_to_b.dataSeqs(kHdc), (std::vector<uint16_t>{11, 12}));
    EXPECT_EQ(a()->tx[kHdc].packets_retransmitted, 2u);
}

// On a channel that carries data both ways the acknowledgement rides on the peer's data, its
// selective part in one byte (arrived << 4 | missing): the packets it says arrived are not sent
// again, and only the missing ones are.
TEST_F(PacketTransmit, AcknowledgementRidingOnThePeersDataSparesThePacketsThatArrived) {
    activate(true);
    a_to_b.drop = [](const vorna::testing::LinkPacket& p) {
        return p.header.channel == kHdc && (p.header.seq == 1 || p.header.seq == 2);
    };
    queue(a(), kHdc, 6);
    pass(a(), kHdc);  // b takes 0 and holds 3..5 behind the gap
    queue(b(), kHdc, 1, 100, 0);
    pass(b(), kHdc);
    ASSERT_EQ(b_to_a.sent.size(), 1u) << "no acknowledgement of its own";
    const vorna::testing::LinkPacket& carried = b_to_a.sent.back();
    ASSERT_NE(carried.header.flags & VORNA_FLAG_DATA, 0);
    ASSERT_NE(carried.header.flags & VORNA_FLAG_ACK, 0);
    EXPECT_EQ(carried.header.ack, 0);
    EXPECT_EQ(carried.selective, 3 << 4 | 2);
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{0, 3, 4, 5}));
    EXPECT_EQ(listed(kHdc, false), (std::vector<uint16_t>{1, 2}));
    a_to_b.drop = nullptr;
    a_to_b.sent.clear();
    quil_rtos_test_clock_advance(a()->bw.rto);
    pass(a(), kHdc, true);
    EXPECT_EQ(a_to_b.dataSeqs(kHdc), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(drain(b(), kHdc), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(PacketTransmit, ChannelSixteenReportsItsRetransmissionsOncePerMinute) {
    constexpr uint8_t kUrb = 16;  // reliable, 4 retransmissions per pass
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    vorna_media_capabilities urb{true, true, false, true, true, true, true, true, true, true};
    a()->proto.selective_ack = 1;
    vorna_packet_layer_set_media_activation(a(), &urb, true);
    a_to_b.peer = nullptr;
    const uint32_t rto = a()->bw.rto;
    ASSERT_LT(14 * rto, 60000u);
    const uint32_t start = quil_rtos_tick_count();
    pass(a(), kUrb, true);  // the first cycles start the minute
    pass(a(), kHdc, true);
    queue(a(), kUrb, 60);
    while (a()->tx[kUrb].packets_sent < 60) pass(a(), kUrb);
    for (int i = 0; i < 14; ++i) {
        quil_rtos_test_clock_advance(rto);
        pass(a(), kUrb, true);
    }
    quil_rtos_test_clock_advance(start + 60000 - quil_rtos_tick_count());
    pass(a(), kHdc, true);
    pass(a(), kUrb, true);  // 4 more: 120 sent, 60 of them again, in the minute
    quil_rtos_test_clock_advance(rto);
    pass(a(), kUrb, true);  // the next minute has only begun
    ASSERT_EQ(a()->tx[kUrb].packets_retransmitted, 64u);
    EXPECT_EQ(
        log.closeAndFind("Tx thread: avg"),
        (std::vector<std::string>{"Tx thread: avg (per second) packets sent 2, retrans packets "
                                  "sent 1 (0.50000), channel 16"}));
}

// The next connection's open counts its packets from 0 again, below the counts the report's
// minute started from: they are the minute's packets, not a negative difference.
TEST_F(PacketTransmit, ChannelSixteenReportsTheNextConnectionsMinuteFromItsOwnCounts) {
    constexpr uint8_t kUrb = 16;
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    vorna_media_capabilities urb{true, true, false, true, true, true, true, true, true, true};
    a()->proto.selective_ack = 1;
    vorna_packet_layer_set_media_activation(a(), &urb, true);
    a_to_b.peer = nullptr;
    queue(a(), kUrb, 60);
    while (a()->tx[kUrb].packets_sent < 60) pass(a(), kUrb);
    pass(a(), kUrb, true);          // the minute starts with 60 packets sent
    vorna_packet_layer_reset(a());  // the next connection: prepared, then opened
    a()->tx[kUrb].packets_sent = a()->tx[kUrb].packets_retransmitted = 0;
    pass(a(), kUrb, true);
    queue(a(), kUrb, 5);
    while (a()->tx[kUrb].packets_sent < 5) pass(a(), kUrb);
    quil_rtos_test_clock_advance(60000);
    pass(a(), kUrb, true);  // 4 of the 5 again: 9 sent in this connection's minute
    ASSERT_EQ(a()->tx[kUrb].packets_sent, 9u);
    EXPECT_EQ(
        log.closeAndFind("Tx thread: avg"),
        (std::vector<std::string>{"Tx thread: avg (per second) packets sent 0, retrans packets "
                                  "sent 0 (0.44444), channel 16"}));
}

// While it lives, releases through the retransmit lists report failure (the packets do go
// back to their pools).
class RefusedListReleases {
public:
    RefusedListReleases() { vorna_data_list_init(&refuse); }
    ~RefusedListReleases() { vorna_data_list_init(&vorna_data_release); }
    RefusedListReleases(const RefusedListReleases&) = delete;
    RefusedListReleases& operator=(const RefusedListReleases&) = delete;

private:
    static int32_t refuse(quil_desc* packet) {
        (void)vorna_data_release(packet);
        return QUIL_ERR_FAILURE;
    }
};

TEST_F(PacketTransmit, SelectiveReleaseNamesEachDatagramItFailedToRemoveAndGoesOn) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 6);
    pass(a(), kHdc);
    acknowledge(kHdc, 1, VORNA_FLAG_ACK, 2, {2, 1});  // 0, 1 and, past 2 and 3, 4
    {
        const RefusedListReleases refused;
        pass(a(), kHdc);
    }
    EXPECT_EQ(listed(kHdc, false), (std::vector<uint16_t>{2, 3, 5}));
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{}));
    EXPECT_EQ(log.closeAndFind("free_acked_packets_selective"),
              (std::vector<std::string>{
                  "===> free_acked_packets_selective: failed to remove datagram 0 from retransmit "
                  "list (media_chan=10)!",
                  "===> free_acked_packets_selective: failed to remove datagram 1 from retransmit "
                  "list (media_chan=10)!",
                  "===> free_acked_packets_selective: failed to remove datagram 4 from retransmit "
                  "list (media_chan=10)!"}));
}

TEST_F(PacketTransmit, InvalidStandAloneAcknowledgementStillCountsCumulatively) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 6);
    pass(a(), kHdc);
    acknowledge(kHdc, 1, VORNA_FLAG_ACK, 3, {1, 1, 1});  // odd run bytes
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{0, 1}));
    acknowledge(kHdc, 2, VORNA_FLAG_ACK, 2, {1, 1, 0, 0});  // fewer run bytes than the payload
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{0, 1, 2}));
}

// Each stand-alone run starts where the arrived packets of the one before end.
TEST_F(PacketTransmit, StandAloneRunsFollowOneAnother) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 8);
    pass(a(), kHdc);  // 0..7
    // Past 0: 1 missing, 2 arrived, then 3 and 4 missing, 5 arrived.
    acknowledge(kHdc, 0, VORNA_FLAG_ACK, 4, {1, 1, 2, 1});
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{0, 2, 5}));
}

// The byte riding on the peer's data or application packet: missing in the low nibble, arrived
// in the high one.
TEST_F(PacketTransmit, RidingRunByteReadsMissingLowAndArrivedHigh) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 16);
    pass(a(), kHdc);
    pass(a(), kHdc);                                               // 0..15
    acknowledge(kHdc, 0, VORNA_FLAG_ACK | VORNA_FLAG_DATA, 0x1A);  // 1..10 missing, 11 arrived
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{0, 11}));
    acknowledge(kHdc, 11, VORNA_FLAG_ACK | VORNA_FLAG_APPLICATION, 0x21);  // 12, then 13 and 14
    EXPECT_EQ(listed(kHdc, false), (std::vector<uint16_t>{12, 15}));
}

// The selective byte is read only when the packet carries the acknowledgement flag: a byte
// left in a packet without it says nothing of what arrived.
TEST_F(PacketTransmit, ASelectiveByteWithoutTheAcknowledgementFlagIsNotRead) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 16);
    pass(a(), kHdc);
    pass(a(), kHdc);                              // 0..15
    acknowledge(kHdc, 0, VORNA_FLAG_DATA, 0x1A);  // would say 1..10 missing, 11 arrived
    EXPECT_EQ(listed(kHdc, true), (std::vector<uint16_t>{0}));
}

// Only an acknowledgement the sender marks out of sequence has the missing packets sent again at
// once; otherwise they wait for their time-out.
TEST_F(PacketTransmit, MissingPacketsWaitForTheirTimeOutUnlessMarkedOutOfSequence) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 4);
    pass(a(), kHdc);                                  // 0..3
    acknowledge(kHdc, 0, VORNA_FLAG_ACK, 2, {2, 1});  // 1 and 2 missing, 3 arrived
    a_to_b.sent.clear();
    pass(a(), kHdc, true);
    EXPECT_EQ(a_to_b.dataSeqs(kHdc), (std::vector<uint16_t>{}));
    EXPECT_EQ(listed(kHdc, false), (std::vector<uint16_t>{1, 2}));
}

// The transmit side is woken when an acknowledgement frees room for data that waits, not when
// it acknowledges nothing new.
TEST_F(PacketTransmit, AnAcknowledgementOfNothingNewWakesNoOne) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 40);
    for (int i = 0; i < 3; ++i) pass(a(), kHdc);  // 0..29 sent, 10 wait
    const auto acked = [this] {
        uint32_t bits = 0;
        return quil_rtos_event_get(a()->tx_events, VORNA_TX_BIT_ACKED, QUIL_RTOS_EVENT_OR_CLEAR,
                                   &bits, 0) == QUIL_OK;
    };
    (void)acked();
    acknowledge(kHdc, 4, VORNA_FLAG_ACK, 2, {0, 3});  // 0..4, then 5..7 arrived
    EXPECT_TRUE(acked());
    acknowledge(kHdc, 7);  // 5..7 were acknowledged already
    EXPECT_FALSE(acked());
}

TEST_F(PacketTransmit, ConcatenationPacksSmallPacketsAndSendsALargeOneAlone) {
    activate(false);
    const int32_t handle = vorna_packet_layer_chan_handle(a(), kOhci);
    for (uint32_t length : {100u, 200u, 1000u}) {
        ASSERT_EQ(vorna_packet_layer_send(a(), handle, payload(length, 0), 0), QUIL_OK);
    }
    pass(a(), kOhci);
    pass(a(), kOhci);
    std::vector<const vorna::testing::LinkPacket*> data;
    for (const auto& p : a_to_b.sent) {
        if (p.header.channel == kOhci && (p.header.flags & VORNA_FLAG_DATA)) data.push_back(&p);
    }
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]->payload.size(), 300u);
    EXPECT_EQ(data[0]->header.word_a & 0x1FF, 100u / 4 - 1);
    EXPECT_EQ((data[0]->header.word_a >> 9) & 0x1FF, 200u / 4 - 1);
    EXPECT_EQ(data[1]->payload.size(), 1000u);
    EXPECT_EQ(data[1]->header.word_a & 0x3FFFF, 1000u / 4 - 1);
}

// What the concatenation map of a data packet says: the length of each packet it carries.
std::vector<uint32_t> concatenatedLengths(const vorna_media_header_fields& header) {
    const uint32_t a = header.word_a;
    const uint32_t b = header.word_b;
    const uint32_t fields[VORNA_DATA_MAX_CONCAT] = {a & 0x1FF, (a >> 9) & 0x1FF, (a >> 18) & 0x1FF,
                                                    ((a >> 27) & 0x1F) | ((b & 0xF) << 5),
                                                    (b >> 4) & 0x1FF};
    const uint32_t count = (b >> 13) & 0x7;
    std::vector<uint32_t> lengths;
    for (uint32_t i = 0; i <= count && i < VORNA_DATA_MAX_CONCAT; ++i) {
        lengths.push_back((fields[i] + 1) * 4);
    }
    return lengths;
}

TEST_F(PacketTransmit, ConcatenationMapCountsThePacketsAfterTheFirst) {
    struct Case {
        std::vector<uint32_t> queued;
        std::vector<std::vector<uint32_t>> sent;  // per data packet, the lengths it carries
    };
    const Case cases[] = {
        {{100, 200, 1000}, {{100, 200}, {1000}}},
        {{100, 100, 100}, {{100, 100, 100}}},
        {{600, 600}, {{600, 600}}},  // exactly the limit still goes together
        // The fourth length straddles words A and B; at most five packets go together.
        {{40, 80, 200, 400, 120, 60}, {{40, 80, 200, 400, 120}, {60}}},
    };
    activate(false);
    a_to_b.peer = nullptr;
    const int32_t handle = vorna_packet_layer_chan_handle(a(), kOhci);
    for (const Case& c : cases) {
        a_to_b.sent.clear();
        for (uint32_t length : c.queued) {
            ASSERT_EQ(vorna_packet_layer_send(a(), handle, payload(length, 0), 0), QUIL_OK);
        }
        pass(a(), kOhci);
        std::vector<std::vector<uint32_t>> sent;
        for (const auto& p : a_to_b.sent) {
            if (p.header.channel != kOhci || (p.header.flags & VORNA_FLAG_DATA) == 0) continue;
            sent.push_back(concatenatedLengths(p.header));
            EXPECT_EQ(p.header.word_b >> 16, 0u);
        }
        EXPECT_EQ(sent, c.sent) << "queued " << c.queued.size() << " starting " << c.queued[0];
        acknowledge(kOhci, static_cast<uint16_t>(a()->tx[kOhci].next_seq - 1));  // room again
    }
}

TEST_F(PacketTransmit, EveryThousandthConcatenatedPacketIsReported) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    activate(false);
    a()->over_tcp = 1;  // nothing is held, so the window never closes
    a_to_b.peer = nullptr;
    for (int i = 0; i < 2000; ++i) {
        queue(a(), kOhci, 2);  // one packet goes with another
        pass(a(), kOhci);
        a_to_b.sent.clear();
    }
    // The counter is the process's, so where it stood before is not known: two thousand
    // packets concatenated make exactly two reports, a thousand apart.
    const auto reports = log.closeAndFind("Tx thread report: ");
    ASSERT_EQ(reports.size(), 2u) << log.allText();
    long counted[2] = {};
    long long sent[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(
            std::sscanf(reports[i].c_str(), "Tx thread report: %ld of %lld packets concatenated",
                        &counted[i], &sent[i]),
            2)
            << reports[i];
    }
    EXPECT_EQ(counted[0] % 1000, 0);
    EXPECT_EQ(counted[1], counted[0] + 1000);
    EXPECT_EQ(sent[1], sent[0] + 1000) << "the channel sent one packet per packet concatenated";
}

TEST_F(PacketTransmit, StandAloneAcknowledgementWaitsForTheIntervalUnlessOutOfSequence) {
    activate(false);
    b_to_a.peer = nullptr;
    queue(a(), kHdc, 1);
    pass(a(), kHdc);  // b now owes acknowledgement 0
    uint8_t pending = 0;
    b_to_a.sent.clear();
    pass(b(), kHdc, false, &pending);
    EXPECT_TRUE(b_to_a.sent.empty()) << "within the 50 ms interval";
    EXPECT_EQ(pending, 1);
    quil_rtos_test_clock_advance(50);
    pass(b(), kHdc, false, &pending);
    ASSERT_EQ(b_to_a.sent.size(), 1u);
    EXPECT_EQ(b_to_a.sent[0].header.flags, VORNA_FLAG_ACK);
    EXPECT_EQ(b_to_a.sent[0].header.ack, 0);
    EXPECT_EQ(pending, 0);
    b()->rx[kHdc].out_of_sequence_notice = 1;
    pass(b(), kHdc);
    ASSERT_EQ(b_to_a.sent.size(), 2u);
    EXPECT_EQ(b_to_a.sent[1].header.flags, VORNA_FLAG_ACK | VORNA_FLAG_OUT_OF_SEQUENCE);
}

// Data that carries the acknowledgement answers the requests for one: no stand-alone
// acknowledgement follows it.
TEST_F(PacketTransmit, AnAcknowledgementRidingOnDataAnswersThePromptAndEarlyRequests) {
    activate(false);
    b_to_a.peer = nullptr;
    b()->rx[kHdc].prompt_ack = 1;
    b()->rx[kHdc].early_ack = 1;
    queue(b(), kHdc, 1);
    uint8_t pending = 1;
    pass(b(), kHdc, false, &pending);
    EXPECT_EQ(b_to_a.dataSeqs(kHdc).size(), 1u);
    EXPECT_EQ(b()->rx[kHdc].prompt_ack.load(), 0);
    EXPECT_EQ(b()->rx[kHdc].early_ack.load(), 0);
    EXPECT_EQ(pending, 0);
}

// A selective resend counts its time-out from when it went out again, and the cycle looks
// again after a sixteenth of the time-out.
TEST_F(PacketTransmit, SelectiveResendWaitsAFullTimeOutFromItsLastSend) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 4);
    pass(a(), kHdc);                                  // 0..3
    acknowledge(kHdc, 0, VORNA_FLAG_ACK, 2, {2, 1});  // 1 and 2 missing, 3 arrived
    const uint32_t rto = a()->bw.rto;
    const struct {
        uint32_t advance_ms;
        std::vector<uint16_t> resent;
    } steps[] = {{rto, {1, 2}}, {rto / 2, {}}, {rto - rto / 2, {1, 2}}};
    for (const auto& step : steps) {
        quil_rtos_test_clock_advance(step.advance_ms);
        a_to_b.sent.clear();
        pass(a(), kHdc, true);
        EXPECT_EQ(a_to_b.dataSeqs(kHdc), step.resent) << step.advance_ms;
        EXPECT_TRUE(a()->tx[kHdc].timer_armed);
        EXPECT_EQ(a()->tx[kHdc].timer_deadline, quil_rtos_tick_count() + rto / 16 + 1);
    }
}

TEST_F(PacketTransmit, SelectiveCycleEndsWithTheLastAcknowledgementAndLeavesNoTimer) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 2);
    pass(a(), kHdc);
    quil_rtos_test_clock_advance(a()->bw.rto);
    pass(a(), kHdc, true);  // both resent: a cycle is under way
    ASSERT_EQ(a()->tx[kHdc].remaining, 2);
    acknowledge(kHdc, 1);
    pass(a(), kHdc);
    EXPECT_EQ(a()->tx[kHdc].remaining, 0);
    EXPECT_FALSE(a()->tx[kHdc].timer_armed) << "nothing is left to resend";
}

TEST_F(PacketTransmit, OverTcpNothingIsHeldAndNoWindowApplies) {
    activate(false);
    a()->over_tcp = 1;
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 35);
    // What is left is simply what is still queued: 10 a pass, no window to fill.
    for (const uint32_t left : {25u, 15u, 5u, 0u}) EXPECT_EQ(pass(a(), kHdc), left);
    EXPECT_EQ(a_to_b.dataSeqs(kHdc).size(), 35u);
    EXPECT_EQ(vorna_data_list_retrans_size(a()->tx[kHdc].retransmit_list), 0u);
    EXPECT_EQ(a_to_b.sent[0].header.ack, 0);
}

TEST_F(PacketTransmit, ApplicationPacketsGoOutOnlyOnActiveChannels) {
    ASSERT_EQ(vorna_packet_layer_send_app_packet(a(), 9, VORNA_APP_TYPE_PING, 77), QUIL_OK);
    vorna_packet_layer_tx_step(a(), 0);
    EXPECT_TRUE(a_to_b.sent.empty()) << "dropped while inactive";
    activate(false);
    ASSERT_EQ(vorna_packet_layer_send_app_packet(a(), 9, VORNA_APP_TYPE_PING, 77), QUIL_OK);
    vorna_packet_layer_tx_step(a(), 0);
    ASSERT_EQ(a_to_b.sent.size(), 1u);
    EXPECT_EQ(a_to_b.sent[0].header.flags, VORNA_FLAG_APPLICATION);
    EXPECT_EQ(a_to_b.sent[0].header.word_a, static_cast<uint32_t>(VORNA_APP_TYPE_PING));
    EXPECT_EQ(a_to_b.sent[0].header.word_b, 77u);
    ASSERT_EQ(a()->proto.encrypt, 0);
    const std::vector<uint8_t>& body = a_to_b.sent[0].payload;
    ASSERT_EQ(body.size() - a_to_b.sent[0].header.pad_count, 6u) << "six zero bytes unencrypted";
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 6), std::vector<uint8_t>(6, 0));
}

// A pass sends every application message queued when it starts, beyond the row's limit of new
// data packets per pass: a report or PING queued behind others does not wait for a later
// wake-up of the thread.
TEST_F(PacketTransmit, APassSendsEveryQueuedApplicationMessage) {
    activate(false);
    a_to_b.peer = nullptr;
    const uint32_t row_limit = a()->rows[vorna_packet_layer_chan_handle(a(), 9)].max_new;
    for (uint32_t count : {1u, row_limit, row_limit + 1, uint32_t{VORNA_DATA_APP_QUEUE_DEPTH}}) {
        SCOPED_TRACE(count);
        a_to_b.sent.clear();
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(vorna_packet_layer_send_app_packet(a(), 9, VORNA_APP_TYPE_PING, i), QUIL_OK);
        }
        vorna_packet_layer_tx_step(a(), 0);
        std::vector<uint32_t> values;
        for (const auto& p : a_to_b.sent) {
            if (p.header.flags == VORNA_FLAG_APPLICATION) values.push_back(p.header.word_b);
        }
        std::vector<uint32_t> expected(count);
        for (uint32_t i = 0; i < count; ++i) expected[i] = i;
        EXPECT_EQ(values, expected);
    }
}

// A media transport whose every send fails with a time-out.
int32_t sendTimesOut(void*, quil_desc*, uint32_t, uint32_t* bytes) {
    *bytes = 0;
    return QUIL_ERR_TIMEOUT;
}

// The transmit side's error lines carry the code of the failure they report, here the
// transport's: a first send on an unreliable channel and a retransmission on a reliable one.
TEST_F(PacketTransmit, TransmitErrorLinesCarryTheFailingCode) {
    constexpr uint8_t kUhdc = 11;
    activate(false);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 1);
    pass(a(), kHdc);  // sent and kept
    vorna_packet_layer_set_sender(a(), &sendTimesOut, nullptr);
    queue(a(), kUhdc, 1);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    vorna_packet_layer_tx_step(a(),
                               a()->rows[vorna_packet_layer_chan_handle(a(), kHdc)].retransmit_bit);
    log.close();
    for (const char* text : {"Tx thread error: failed to send packet to VGMAC",
                             "Tx thread error: failed to encode and queue media packet!",
                             "Tx thread error: failed to send packet to VGMAC during retransmit",
                             "Tx thread error: problem during retransmission",
                             "Tx thread error: while servicing media channel"}) {
        SCOPED_TRACE(text);
        const auto line = log.find(text);
        ASSERT_TRUE(line.has_value()) << log.allText();
        EXPECT_EQ(line->code, QUIL_ERR_TIMEOUT);
    }
}

// A transmit service that refuses a packet (and gives it back to its pool itself).
int32_t serviceRefuses(void*, quil_desc* packet, quil_desc** out) {
    *out = nullptr;
    (void)vorna_data_release(packet);
    return QUIL_ERR_NO_ROOM;
}

// A channel's transmit service refuses a packet: the pass ends with the service's code, its
// error line carries that code, and nothing goes to the transport.
TEST_F(PacketTransmit, ARefusingTransmitServiceIsReportedWithItsCode) {
    constexpr uint8_t kUhdc = 11;
    activate(false);
    a_to_b.peer = nullptr;
    ASSERT_EQ(vorna_packet_layer_register_tx_service(a(), kUhdc, &serviceRefuses, nullptr),
              QUIL_OK);
    queue(a(), kUhdc, 1);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    uint32_t remaining = 0;
    uint8_t pending = 0;
    EXPECT_EQ(vorna_packet_layer_service_media(
                  a(), static_cast<uint32_t>(vorna_packet_layer_chan_handle(a(), kUhdc)), false,
                  &remaining, &pending),
              QUIL_ERR_NO_ROOM);
    log.close();
    const auto line = log.find("Tx thread error: failed service layer call!");
    ASSERT_TRUE(line.has_value()) << log.allText();
    EXPECT_EQ(line->code, QUIL_ERR_NO_ROOM);
    EXPECT_TRUE(a_to_b.sent.empty());
}

// Has the large pool hand out its buffers from the end of the pools' memory, the highest
// first: a write past such a buffer leaves the memory, where AddressSanitizer sees it.
void highestLargeBuffersNext() {
    std::vector<quil_desc*> taken;
    quil_desc* d = nullptr;
    while (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) == QUIL_OK) taken.push_back(d);
    std::sort(taken.begin(), taken.end(),
              [](const quil_desc* x, const quil_desc* y) { return x->buffer > y->buffer; });
    for (quil_desc* t : taken) ASSERT_EQ(quil_desc_put(t), QUIL_OK);
}

// Under AES-GCM a packet is padded in its own buffer. One that leaves no room for its pad, or
// one that spans a chain of buffers (a segment cut for a larger payload than a buffer holds),
// is refused and released whole: nothing is written past a buffer, sent cut short, or lost
// from the pool.
TEST_F(PacketTransmit, PacketsThatCannotBePaddedInTheirBufferAreRefusedAndReleased) {
    constexpr uint8_t kUhdc = 11;  // unreliable: nothing is kept for retransmission
    const struct {
        const char* name;
        uint32_t length;
        int32_t sent;
    } cases[] = {{"a full buffer", 1600, QUIL_OK}, {"a chain of two", 1692, QUIL_ERR_INVALID_ARG}};
    activate(false);
    a_to_b.peer = nullptr;
    a()->proto.encrypt = 1;
    const int32_t handle = vorna_packet_layer_chan_handle(a(), kUhdc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        highestLargeBuffersNext();
        uint32_t before = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
        auto* buffer = static_cast<uint8_t*>(quil_desc_buffer_alloc(c.length));
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(vorna_packet_layer_send(a(), handle, buffer, 0), c.sent);
        uint32_t remaining = 0;
        uint8_t pending = 0;
        (void)vorna_packet_layer_service_media(a(), static_cast<uint32_t>(handle), false,
                                               &remaining, &pending);
        EXPECT_TRUE(a_to_b.dataSeqs(kUhdc).empty());
        uint32_t after = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
        EXPECT_EQ(after, before);
    }
}

// With no header descriptor to be had, the pass ends and the packets stay queued: the next pass
// sends every one of them in order, a concatenating channel's too (all three in one packet),
// instead of losing the ones already taken off the queue.
TEST_F(PacketTransmit, PacketsWaitForAHeaderDescriptorInsteadOfBeingLost) {
    const struct {
        uint8_t channel;
        std::vector<uint8_t> delivered;  // the first byte of each packet b receives
    } cases[] = {{kHdc, {0, 1, 2}}, {kOhci, {0}}};
    activate(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.channel));
        queue(a(), c.channel, 3);
        std::vector<quil_desc*> taken;
        for (quil_desc* d = nullptr; quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &d) == QUIL_OK;) {
            taken.push_back(d);
        }
        const int32_t handle = vorna_packet_layer_chan_handle(a(), c.channel);
        uint32_t remaining = 0;
        uint8_t pending = 0;
        EXPECT_EQ(vorna_packet_layer_service_media(a(), static_cast<uint32_t>(handle), false,
                                                   &remaining, &pending),
                  QUIL_ERR_POOL_EMPTY);
        for (quil_desc* d : taken) ASSERT_EQ(quil_desc_put(d), QUIL_OK);
        EXPECT_EQ(quil_mgmt_vorna_data_queue_count(&a()->rows[handle].tx_queue), 3);
        pass(a(), c.channel);
        EXPECT_EQ(drain(b(), c.channel), c.delivered);
        size_t bytes = 0;
        for (const auto& p : a_to_b.sent) {
            if (p.header.channel == c.channel) bytes += p.payload.size();
        }
        EXPECT_EQ(bytes, 300u) << "three payloads of 100 bytes";
    }
}

// A full window answered by many short runs takes about twice as many steps as entries: the
// walk's budget of twice the window lets it reach the window's end.
TEST_F(PacketTransmit, AFullWindowOfOnePacketRunsIsWalkedToItsEnd) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 30);
    pass(a(), kHdc);
    pass(a(), kHdc);
    pass(a(), kHdc);  // 0..29: the window of 30
    ASSERT_EQ(listed(kHdc, false).size(), 30u);
    std::vector<uint8_t> runs;
    std::vector<uint16_t> arrived{0};
    for (uint16_t seq = 1; seq + 1 < 30; seq += 2) {  // seq missing, seq + 1 arrived
        runs.insert(runs.end(), {1, 1});
        arrived.push_back(static_cast<uint16_t>(seq + 1));
    }
    acknowledge(kHdc, 0, VORNA_FLAG_ACK, static_cast<uint8_t>(runs.size()), runs);
    EXPECT_EQ(listed(kHdc, true), arrived);
}

// The retransmission timer starts with the first packet the list holds; later packets leave its
// deadline where it was.
TEST_F(PacketTransmit, TheFirstHeldPacketStartsTheRetransmissionTimerAndLaterOnesLeaveIt) {
    activate(true);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 1);
    pass(a(), kHdc);
    ASSERT_TRUE(a()->tx[kHdc].timer_armed);
    const uint32_t deadline = quil_rtos_tick_count() + a()->bw.rto;
    EXPECT_EQ(a()->tx[kHdc].timer_deadline, deadline);
    quil_rtos_test_clock_advance(10);
    queue(a(), kHdc, 1);
    pass(a(), kHdc);
    ASSERT_EQ(listed(kHdc, false).size(), 2u);
    EXPECT_TRUE(a()->tx[kHdc].timer_armed);
    EXPECT_EQ(a()->tx[kHdc].timer_deadline, deadline);
}

// A go-back-N cycle longer than one pass's share of resends holds new data back until its end.
TEST_F(PacketTransmit, NewDataWaitsForTheEndOfAGoBackNCycle) {
    activate(false);
    a_to_b.peer = nullptr;
    queue(a(), kHdc, 15);
    pass(a(), kHdc);
    pass(a(), kHdc);  // 0..14 held
    queue(a(), kHdc, 1);
    a_to_b.sent.clear();
    pass(a(), kHdc, true);  // ten resends per pass: 0..9, five left
    EXPECT_EQ(a_to_b.dataSeqs(kHdc), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(a()->tx[kHdc].remaining, 5);
    a_to_b.sent.clear();
    pass(a(), kHdc);
    EXPECT_EQ(a_to_b.dataSeqs(kHdc), (std::vector<uint16_t>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(a()->tx[kHdc].remaining, 0);
}

// The imaging channel's packets leave by their own path: a service pass sends none of them.
TEST_F(PacketTransmit, AServicePassSendsNothingOfTheImagingChannel) {
    activate(false);
    a_to_b.peer = nullptr;
    queue(a(), VORNA_DATA_IMAGING_CHANNEL, 3);
    const int32_t handle = vorna_packet_layer_chan_handle(a(), VORNA_DATA_IMAGING_CHANNEL);
    quil_mgmt_vorna_data_queue* waiting = &a()->rows[handle].tx_queue;
    ASSERT_EQ(quil_mgmt_vorna_data_queue_count(waiting), 3);
    EXPECT_EQ(pass(a(), VORNA_DATA_IMAGING_CHANNEL), 0u);
    EXPECT_TRUE(a_to_b.dataSeqs(VORNA_DATA_IMAGING_CHANNEL).empty());
    EXPECT_EQ(quil_mgmt_vorna_data_queue_count(waiting), 3);
}

}  // namespace
