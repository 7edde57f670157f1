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

INSTANTIATE_TEST_SUITE_P(Acknowledgement, DataLinkTransfer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Selective" : "GoBackN"; });

}  // namespace
