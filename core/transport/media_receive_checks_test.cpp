// The receive side's checks of a datagram (decryption, the replay window, the pad count, the
// SPI, the media channel) and its stage ring, on control blocks of their own: no threads, no
// sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/transport/media_transport_internal.h"
#include "core/transport/media_transport_testing.h"
#include "core/transport/session_key_crypto.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::testing::mediaPacket;
using vorna::testing::protectedDatagram;

constexpr uint32_t kCheckedSpi = 0x00C0FFEE;

// The receive checks on a control block of their own, without threads or sockets.
class ReceiveChecks : public ::testing::Test {
protected:
    void SetUp() override {
        cb_->algorithm = VGMAC_ALGORITHM_AES_256_GCM;
        cb_->expected_spi = htonl(kCheckedSpi);
    }

    // Decrypts a datagram from `host` in place and runs the checks on it.
    int32_t check(const std::vector<uint8_t>& datagram, uint32_t* classification = nullptr) {
        alignas(16) uint8_t buffer[1700] = {};
        std::memcpy(buffer, datagram.data(), datagram.size());
        uint32_t length = static_cast<uint32_t>(datagram.size());
        const uint32_t spi = ntohl(*reinterpret_cast<uint32_t*>(buffer));
        const uint32_t seq = ntohl(*reinterpret_cast<uint32_t*>(buffer + 4));
        if (vgmac_decrypt_packet(&host_, buffer, &length) != 1) return -1;
        uint32_t unused = 0;
        return classify_decrypted_packets(*cb_, buffer, seq, spi, &length,
                                          classification != nullptr ? classification : &unused);
    }

    std::vector<uint8_t> fromHost(uint32_t seq, uint8_t channel = 2, int claimed_pad = -1) {
        host_.sequence = seq;
        host_.exhausted = 0;  // a host's number goes on across the wrap
        return protectedDatagram(&host_, mediaPacket(channel, 12), claimed_pad);
    }

    std::unique_ptr<vgmac_cblk> cb_ = std::make_unique<vgmac_cblk>();
    vgmac_crypt_state host_ = vorna::testing::fixedState(kCheckedSpi, 0x5A175A17, 40);
};

TEST_F(ReceiveChecks, DecryptRefusesBadLengthsAndTags) {
    const std::vector<uint8_t> good = fromHost(1);
    ASSERT_EQ(good.size(), 48u);
    alignas(16) uint8_t buffer[64];
    struct Case {
        uint32_t length;
        int flip;  // byte to corrupt, -1 none
        uint8_t authenticated;
    };
    for (const Case& c : {Case{48, -1, 1}, Case{16, -1, 0}, Case{31, -1, 0}, Case{40, -1, 0},
                          Case{48, 3, 0}, Case{48, 10, 0}, Case{48, 20, 0}, Case{48, 47, 0}}) {
        std::memcpy(buffer, good.data(), good.size());
        if (c.flip >= 0) buffer[c.flip] ^= 0x01;
        uint32_t length = c.length;
        EXPECT_EQ(vgmac_decrypt_packet(&host_, buffer, &length), c.authenticated)
            << "length " << c.length << " flip " << c.flip;
        if (c.authenticated) {
            EXPECT_EQ(length, 16u);
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 12), mediaPacket(2, 12))
                << "the plaintext lies over the header";
        }
    }
}

// Sealed here with the receive key as the sender seals (nonce: salt and bytes 8 to 15, the
// first 8 bytes authenticated): a body of whole blocks opens, none at all included (the 32 bytes
// of header and tag alone), one of 20 or 24 bytes (half a block over) is refused though
// authentic, as senders pad every datagram to whole blocks.
TEST_F(ReceiveChecks, DecryptRefusesALengthOfNoWholeBlocks) {
    const std::vector<uint8_t> head = {0x00, 0xC0, 0xFF, 0xEE, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> nonce = {
        static_cast<uint8_t>(host_.b.salt >> 24), static_cast<uint8_t>(host_.b.salt >> 16),
        static_cast<uint8_t>(host_.b.salt >> 8), static_cast<uint8_t>(host_.b.salt)};
    nonce.insert(nonce.end(), head.begin() + 8, head.end());
    for (const auto& [body, opens] :
         {std::pair<size_t, uint8_t>{16, 1}, {0, 1}, {20, 0}, {24, 0}}) {
        std::vector<uint8_t> datagram = head;
        const std::vector<uint8_t> sealed = vorna::transport::crypto::aesGcmSeal(
            host_.b.key, sizeof host_.b.key, nonce,
            std::vector<uint8_t>(head.begin(), head.begin() + 8), mediaPacket(2, body));
        datagram.insert(datagram.end(), sealed.begin(), sealed.end());
        alignas(16) uint8_t buffer[64] = {};
        std::memcpy(buffer, datagram.data(), datagram.size());
        uint32_t length = static_cast<uint32_t>(datagram.size());
        EXPECT_EQ(vgmac_decrypt_packet(&host_, buffer, &length), opens) << body;
    }
}

// OpenSSL takes output that is the input itself or lies apart from it, never one that
// overlaps it in part; the check passes every call on to OpenSSL.
std::atomic<uint32_t> g_partly_overlapping{0};
int checkedDecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* out_length,
                         const unsigned char* in, int in_length) {
    if (out != nullptr && out != in && out < in + in_length && in < out + in_length) {
        g_partly_overlapping++;
    }
    return EVP_DecryptUpdate(ctx, out, out_length, in, in_length);
}

TEST_F(ReceiveChecks, DecryptGivesTheCipherNoPartlyOverlappingBuffers) {
    vgmac_test_set_decrypt_update(&checkedDecryptUpdate);
    g_partly_overlapping = 0;
    for (size_t size : {12u, 300u, 1164u, 1564u}) {
        const std::vector<uint8_t> media = mediaPacket(13, size, static_cast<uint8_t>(size));
        const std::vector<uint8_t> datagram = protectedDatagram(&host_, media);
        alignas(16) uint8_t buffer[1700] = {};
        std::memcpy(buffer, datagram.data(), datagram.size());
        uint32_t length = static_cast<uint32_t>(datagram.size());
        EXPECT_EQ(vgmac_decrypt_packet(&host_, buffer, &length), 1) << size;
        EXPECT_EQ(length, datagram.size() - 32) << size;
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), media) << size;
    }
    vgmac_test_set_decrypt_update(nullptr);
    EXPECT_EQ(g_partly_overlapping.load(), 0u);
}

TEST_F(ReceiveChecks, ReceiveWindowReachesBack1024) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    struct Case {
        uint32_t seq;
        int32_t result;
    };
    for (const Case& c : {Case{5000, QUIL_OK}, Case{3976, QUIL_OK}, Case{3975, QUIL_ERR_FAILURE},
                          Case{5000, QUIL_OK}, Case{3000, QUIL_ERR_FAILURE}, Case{4999, QUIL_OK}}) {
        EXPECT_EQ(check(fromHost(c.seq)), c.result) << c.seq;
    }
    EXPECT_EQ(cb_->highest_rx_seq.load(), 5000u);
    log.close();
    EXPECT_EQ(log.texts("Negative sequence number detected.").size(), 1u)
        << "once per configuration";
    EXPECT_EQ(log.texts("Sequence number out of range:").size(), 2u);
    EXPECT_TRUE(log.contains("Sequence number out of range: 0x00000F87"));
}

// A host's sequence number wraps at 2^32 after weeks of a busy session: the numbers past the
// wrap are ahead of the highest before it, and the window reaches back across the wrap.
TEST_F(ReceiveChecks, ReceiveWindowFollowsTheSequenceNumberAcrossTheWrap) {
    struct Case {
        uint32_t seq;
        int32_t result;
        uint32_t highest_after;
    };
    const Case cases[] = {
        {0xFFFFFF00u, QUIL_OK, 0xFFFFFF00u},
        {0xFFFFFFFFu, QUIL_OK, 0xFFFFFFFFu},
        {0, QUIL_OK, 0},
        {5, QUIL_OK, 5},
        {0xFFFFFFF0u, QUIL_OK, 5},  // a late packet from before the wrap
        {0xFFFFFC05u, QUIL_OK, 5},  // 1024 behind
        {0xFFFFFC04u, QUIL_ERR_FAILURE, 5},
        {6, QUIL_OK, 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(fromHost(c.seq)), c.result) << c.seq;
        EXPECT_EQ(cb_->highest_rx_seq.load(), c.highest_after) << c.seq;
    }
}

// A new configuration starts the window afresh while a check of an earlier packet is under
// way: the check does not put the earlier highest number back, or the new sender's packets
// would be refused as far behind.
TEST_F(ReceiveChecks, AWindowResetDuringACheckHolds) {
    ASSERT_EQ(check(fromHost(50000)), QUIL_OK);
    vgmac_test_set_hook(
        VGMAC_TEST_WINDOW_READ,
        [](void* cb) { static_cast<vgmac_cblk*>(cb)->highest_rx_seq = 0; },  // as configured
        cb_.get());
    (void)check(fromHost(49999));  // an earlier packet, judged by the window it was read in
    vgmac_test_set_hook(VGMAC_TEST_WINDOW_READ, nullptr, nullptr);
    EXPECT_EQ(cb_->highest_rx_seq.load(), 0u) << "the reset holds";
    EXPECT_EQ(check(fromHost(3)), QUIL_OK) << "the new sender's first packets pass";
    EXPECT_EQ(cb_->highest_rx_seq.load(), 3u);
}

TEST_F(ReceiveChecks, PadCountAboveThreeIsRefused) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    // 13 media bytes: 13 + 18 rounds to 32 with one filler byte; claim 3 and 4.
    host_.sequence = 1;
    EXPECT_EQ(check(protectedDatagram(&host_, mediaPacket(2, 13), 3)), QUIL_OK);
    EXPECT_EQ(check(protectedDatagram(&host_, mediaPacket(2, 13), 4)), QUIL_ERR_FAILURE);
    log.close();
    EXPECT_TRUE(log.contains("Detected bad AES-GCM-256 crypted pkt, pad_size=4"));
}

TEST_F(ReceiveChecks, WrongSpiIsRefusedAndReportedOncePerOpen) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    cb_->expected_spi = htonl(0x1234);
    EXPECT_EQ(check(fromHost(1)), VGMAC_SPI_MISMATCH);
    EXPECT_EQ(check(fromHost(2)), VGMAC_SPI_MISMATCH);
    log.close();
    EXPECT_EQ(log.texts("spi mismatch").size(), 1u);
    EXPECT_TRUE(
        log.contains("classify_decrypted_packets: spi mismatch => packet spi(0xc0ffee) vs expected "
                     "spi(0x1234)"));
}

// The whole 32-bit header word is the packet's SPI: one that differs from the expected SPI in
// its top bit alone is refused like any other.
TEST_F(ReceiveChecks, AnSpiThatDiffersInItsTopBitAloneIsRefused) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    host_ = vorna::testing::fixedState(kCheckedSpi | 0x80000000u, 0x5A175A17, 40);
    EXPECT_EQ(check(fromHost(1)), VGMAC_SPI_MISMATCH);
    log.close();
    EXPECT_TRUE(
        log.contains("classify_decrypted_packets: spi mismatch => packet spi(0x80c0ffee) vs "
                     "expected spi(0xc0ffee)"))
        << log.allText();
}

TEST_F(ReceiveChecks, ClassificationByMediaChannel) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    const std::pair<uint8_t, uint32_t> table[] = {{2, 3},  {4, 1},  {5, 1},  {6, 6},   {7, 9},
                                                  {8, 0},  {9, 5},  {10, 4}, {11, 10}, {12, 2},
                                                  {13, 7}, {16, 8}, {3, 0}};
    uint32_t seq = 1;
    for (const auto& [channel, expected] : table) {
        uint32_t classification = 99;
        EXPECT_EQ(check(fromHost(seq++, channel), &classification), QUIL_OK);
        EXPECT_EQ(classification, expected) << "channel " << int{channel};
    }
    log.close();
    EXPECT_EQ(log.texts("Unknown media channel").size(), 1u);
    EXPECT_TRUE(log.contains("quil_vgmac_fsm thread_entry: Unknown media channel: 3!"));
}

TEST(StageRing, FillsWrapsAndEmpties) {
    vgmac_queue ring{};
    vgmac_queue_init(&ring, sizeof(uint32_t), 3);
    uint32_t value = 0;
    EXPECT_EQ(vgmac_queue_get(&ring, &value), QUIL_ERR_POOL_EMPTY);
    for (uint32_t v : {1u, 2u, 3u}) EXPECT_EQ(vgmac_queue_put(&ring, &v), QUIL_OK);
    EXPECT_EQ(vgmac_queue_size(&ring), 3);
    uint32_t four = 4;
    EXPECT_EQ(vgmac_queue_put(&ring, &four), QUIL_ERR_FAILURE);
    EXPECT_EQ(vgmac_queue_get(&ring, &value), QUIL_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(vgmac_queue_put(&ring, &four), QUIL_OK);
    std::vector<uint32_t> rest;
    while (vgmac_queue_get(&ring, &value) == QUIL_OK) rest.push_back(value);
    EXPECT_EQ(rest, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(vgmac_queue_size(&ring), 0);
    vgmac_queue_destroy(&ring);
}

}  // namespace
