#include <gtest/gtest.h>

#include "core/transport/data_manager.h"
#include "core/transport/data_manager_testing.h"

namespace {

using vorna::testing::LinkPacket;
using vorna::testing::PacketLayerPair;

constexpr uint8_t kLinkChannel = 10;  // reliable, window 30

class DataLinkTransfer : public PacketLayerPair,
                         public ::testing::WithParamInterface<bool> {  // selective acknowledgement
protected:
    static void step(vorna_packet_layer* layer) { vorna::testing::runTransmitStep(layer); }

    // Sends `count` payloads from a to b over a link that loses every packet `lose` says,
    // consuming on b as they come; the sequence of first-two-byte indices b received.
    std::vector<uint32_t> transfer(uint32_t count, std::function<bool(const LinkPacket&)> lose) {
        a_to_b.drop = lose;
        b_to_a.drop = lose;
        const int32_t handle = vorna_packet_layer_chan_handle(a(), kLinkChannel);
        std::vector<uint32_t> received;
        uint32_t queued = 0;
        for (int round = 0; round < 200000 && received.size() < count; ++round) {
            int32_t tx_free = 0;
            EXPECT_EQ(
                vorna_packet_layer_queue_info(a(), handle, &tx_free, nullptr, nullptr, nullptr),
                QUIL_OK);
            for (; tx_free > 0 && queued < count; --tx_free, ++queued) {
                uint8_t* buffer = payload(64, 0);
                buffer[0] = static_cast<uint8_t>(queued >> 8);
                buffer[1] = static_cast<uint8_t>(queued);
                EXPECT_EQ(vorna_packet_layer_send(a(), handle, buffer, 0), QUIL_OK);
            }
            quil_rtos_test_clock_advance(2);
            step(a());
            step(b());
            uint8_t* data = nullptr;
            uint32_t length = 0;
            uint64_t tag = 0;
            while (vorna_packet_layer_recv(b(), handle, &data, &length, &tag) == QUIL_OK) {
                received.push_back(static_cast<uint32_t>(data[0]) << 8 | data[1]);
                quil_desc_buffer_free(data);
            }
        }
        return received;
    }
};

TEST_P(DataLinkTransfer, ReliableChannelDeliversEverythingInOrderOverALossyLink) {
    activate(GetParam());
    uint32_t n = 0;
    const auto every37th = [&n](const LinkPacket&) { return ++n % 37 == 0; };
    const std::vector<uint32_t> received = transfer(3000, every37th);
    ASSERT_EQ(received.size(), 3000u);
    for (uint32_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], i & 0xFFFF) << i;
    EXPECT_GT(a()->tx[kLinkChannel].packets_sent, 3000u) << "losses were made good";
    if (GetParam()) {
        EXPECT_GT(a()->tx[kLinkChannel].packets_retransmitted, 0u);
    }
}

TEST_P(DataLinkTransfer, LossesReachTheSendersBandwidthControl) {
    activate(GetParam());
    uint32_t n = 0;
    std::vector<uint32_t> lost_reports;
    const auto every20th = [&n](const LinkPacket& p) {
        return p.header.channel == kLinkChannel && (p.header.flags & VORNA_FLAG_DATA) &&
               ++n % 20 == 0;
    };
    (void)transfer(500, every20th);
    uint32_t reported = 0;
    for (const LinkPacket& p : b_to_a.sent) {
        if ((p.header.flags & VORNA_FLAG_APPLICATION) && p.header.word_a == VORNA_APP_TYPE_LOSS) {
            reported += p.header.word_b;
        }
    }
    EXPECT_GT(reported, 0u);
    EXPECT_LE(reported, b()->rx[kLinkChannel].packets_lost);
}

// A session of weeks: the tick count wraps at 2^32 ms and the channel's 16-bit sequence and
// acknowledgement numbers at 65536. A transfer that runs loss-free up to a chosen sequence
// number and then loses every 37th packet both ways must fare across the wraps as it does
// away from them: everything in order, nothing resent before the losses, and about as many
// resends and as much time for the lossy stretch (no stall, no burst of retransmissions, no
// packet taken as a duplicate).
class DataLinkTransferAcrossTheWraps : public DataLinkTransfer {
protected:
    struct Outcome {
        uint32_t resent_before_losses = 0;
        uint32_t resent = 0;       // data packets sent more than once, all told
        uint32_t lossy_ticks = 0;  // from the first loss to the last delivery
    };

    // Runs the transfer with the tick count starting at tick_start_ms and the losses starting
    // at the data packet numbered lose_from.
    Outcome run(uint32_t tick_start_ms, uint16_t lose_from) {
        TearDown();
        a_to_b.sent.clear();
        b_to_a.sent.clear();
        tick_start_ms_ = tick_start_ms;
        SetUp();
        activate(GetParam());
        constexpr uint32_t kLossyCount = 4500;
        const uint32_t count = lose_from + kLossyCount;
        Outcome outcome;
        bool losing = false;
        uint32_t first_loss_tick = 0;
        uint32_t n = 0;
        const auto lose = [&](const LinkPacket& p) {
            const bool data =
                p.header.channel == kLinkChannel && (p.header.flags & VORNA_FLAG_DATA) != 0;
            if (!losing && data && p.header.seq == lose_from) {
                losing = true;
                first_loss_tick = quil_rtos_tick_count();
                outcome.resent_before_losses = resends(lose_from + 1u);  // this one sent
            }
            return losing && ++n % 37 == 0;
        };
        const std::vector<uint32_t> received = transfer(count, lose);
        outcome.lossy_ticks = quil_rtos_tick_count() - first_loss_tick;
        outcome.resent = resends(count);
        EXPECT_EQ(received.size(), count);
        for (uint32_t i = 0; i < received.size(); ++i) {
            if (received[i] != (i & 0xFFFF)) {
                ADD_FAILURE() << "payload " << received[i] << " delivered as " << i;
                break;
            }
        }
        return outcome;
    }

private:
    // The data packets sent beyond the first `unique` ones.
    uint32_t resends(uint32_t unique) const {
        const auto sent = static_cast<uint32_t>(a_to_b.dataSeqs(kLinkChannel).size());
        return sent > unique ? sent - unique : 0;
    }
};

TEST_P(DataLinkTransferAcrossTheWraps, FaresAsAwayFromTheWraps) {
    const Outcome away = run(1000000, 0x4000);
    ASSERT_GT(away.resent, 0u) << "the losses were made good";
    struct Case {
        const char* name;
        uint32_t tick_start_ms;
        uint16_t lose_from;
        bool tick_wraps;
    };
    const Case cases[] = {
        {"sequence numbers wrap while packets are lost", 1000000, 0xF800, false},
        {"tick count wraps as well", UINT32_MAX - 40000, 0xF800, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome wrapped = run(c.tick_start_ms, c.lose_from);
        if (c.tick_wraps) {
            EXPECT_LT(quil_rtos_tick_count(), c.tick_start_ms) << "the tick count wrapped";
        }
        EXPECT_EQ(wrapped.resent_before_losses, 0u);
        EXPECT_NEAR(wrapped.resent, away.resent, away.resent / 10.0);
        EXPECT_NEAR(wrapped.lossy_ticks, away.lossy_ticks, away.lossy_ticks / 10.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Acknowledgement, DataLinkTransferAcrossTheWraps,
                         ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Selective" : "GoBackN"; });

INSTANTIATE_TEST_SUITE_P(Acknowledgement, DataLinkTransfer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Selective" : "GoBackN"; });

}  // namespace
