// The test host's media side (media_host.py, Python with its own codec) against the client's
// media transport: datagrams sealed by the transport's encryption reach the host, and the
// host's answers open with the transport's decryption and pass its receive checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/transport/media_transport_internal.h"
#include "core/transport/media_transport_testing.h"
#include "testing/support/child_process.h"

namespace {

using vorna::testing::ChildProcess;
using vorna::testing::fixedState;
using vorna::testing::protectedDatagram;
using vorna::testing::UdpPeer;

constexpr uint32_t kClientSpi = 0x0500;
constexpr uint32_t kClientSalt = 0xF0BADCAF;
constexpr uint8_t kClientKeySeed = 0x40;
constexpr uint32_t kHostSpi = 0x4000;
constexpr uint32_t kHostSalt = 0x01020304;
constexpr uint8_t kHostKeySeed = 0x70;
constexpr uint32_t kControlWord = 0x97A00000;  // EC 10, SP 3, PP 6, control
constexpr uint32_t kPingWord = 0x97200000;     // EC 10, SP 3 (the answer's), PP 4, control

std::string keyHex(uint8_t seed) {
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        hex += "0123456789abcdef"[((seed + i) >> 4) & 15];
        hex += "0123456789abcdef"[(seed + i) & 15];
    }
    return hex;
}

// A media packet of the data manager's application channel: header and 12 filler bytes.
std::vector<uint8_t> appPacket(uint16_t seq, uint32_t type, uint32_t value) {
    std::vector<uint8_t> media(28, 0);
    media[0] = 9;
    media[1] = 0x08;
    media[2] = 12;
    media[4] = static_cast<uint8_t>(seq >> 8);
    media[5] = static_cast<uint8_t>(seq);
    media[6] = media[7] = 0xFF;
    for (int i = 0; i < 4; ++i) {
        media[8 + i] = static_cast<uint8_t>(type >> (24 - 8 * i));
        media[12 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
    return media;
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

class HostMediaInterop : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("VORNA_SOURCE_DIR");
        ASSERT_NE(root, nullptr) << "VORNA_SOURCE_DIR is not set";
        host_.emplace(std::vector<std::string>{
            "/usr/bin/python3", std::string(root) + "/testing/host/media_host.py", "--offer-key",
            keyHex(kClientKeySeed), "--offer-salt", std::to_string(kClientSalt), "--offer-spi",
            std::to_string(kClientSpi), "--answer-key", keyHex(kHostKeySeed), "--answer-salt",
            std::to_string(kHostSalt), "--answer-spi", std::to_string(kHostSpi),
            "--ping-interval-ms", "0"});
        const auto port = host_->waitForLine("media port ", std::chrono::seconds(30));
        ASSERT_TRUE(port) << "the media host did not start";
        hostPort_ = static_cast<uint16_t>(std::stoi(port->substr(11)));
        ASSERT_TRUE(host_->waitForLine("media ready", std::chrono::seconds(30)));
        cb_->algorithm = VGMAC_ALGORITHM_AES_256_GCM;
        cb_->expected_spi = htonl(kHostSpi);
    }

    // Seals `media` as the client's transport does and sends it behind the transport word.
    void send(const std::vector<uint8_t>& media, uint32_t word) {
        std::vector<uint8_t> datagram = protectedDatagram(&client_, media);
        ASSERT_FALSE(datagram.empty());
        for (int i = 0; i < 4; ++i) {
            datagram.insert(datagram.begin() + i, static_cast<uint8_t>(word >> (24 - 8 * i)));
        }
        peer_.sendTo(hostPort_, datagram);
    }

    // The next datagram from the host, opened and checked by the transport's receive side:
    // the media packet, or nothing when it fails.
    std::optional<std::vector<uint8_t>> receive() {
        const std::vector<uint8_t> datagram = peer_.receive(std::chrono::seconds(10));
        if (datagram.size() < 4 + 32) return std::nullopt;
        alignas(16) uint8_t buffer[1700] = {};
        uint32_t length = static_cast<uint32_t>(datagram.size() - 4);
        std::memcpy(buffer, datagram.data() + 4, length);
        const uint32_t spi = wordAt(datagram, 4);
        const uint32_t seq = wordAt(datagram, 8);
        if (vgmac_decrypt_packet(&hostKeys_, buffer, &length) != 1) return std::nullopt;
        uint32_t classification = 0;
        if (classify_decrypted_packets(*cb_, buffer, seq, spi, &length, &classification) !=
            QUIL_OK) {
            return std::nullopt;
        }
        return std::vector<uint8_t>(buffer, buffer + length);
    }

    std::optional<ChildProcess> host_;
    uint16_t hostPort_ = 0;
    UdpPeer peer_;
    vgmac_crypt_state client_ = fixedState(kClientSpi, kClientSalt, kClientKeySeed);
    vgmac_crypt_state hostKeys_ = fixedState(kHostSpi, kHostSalt, kHostKeySeed);
    std::unique_ptr<vgmac_cblk> cb_ = std::make_unique<vgmac_cblk>();
};

TEST_F(HostMediaInterop, InviteAndPingCrossBothWays) {
    send(appPacket(1, 256, 0), kControlWord);
    ASSERT_TRUE(host_->waitForLine("media invite", std::chrono::seconds(10)))
        << "the host opened the transport's datagram";
    const auto inviteOk = receive();
    ASSERT_TRUE(inviteOk) << "the transport opened the host's datagram";
    ASSERT_EQ(inviteOk->size(), 28u);
    EXPECT_EQ((*inviteOk)[0], 9);
    EXPECT_EQ((*inviteOk)[1], 0x08);
    EXPECT_EQ(wordAt(*inviteOk, 8), 512u) << "INVITE_OK";

    send(appPacket(2, 2, 0xCAFE), kPingWord);
    ASSERT_TRUE(host_->waitForLine("media ping received 51966", std::chrono::seconds(10)));
    const auto pong = receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(wordAt(*pong, 8), 4u) << "PONG";
    EXPECT_EQ(wordAt(*pong, 12), 0xCAFEu) << "with the PING's value";
}

TEST_F(HostMediaInterop, TamperedDatagramIsDroppedByTheHost) {
    std::vector<uint8_t> datagram = protectedDatagram(&client_, appPacket(1, 256, 0));
    datagram[20] ^= 1;
    datagram.insert(datagram.begin(), {0x97, 0xA0, 0x00, 0x00});
    peer_.sendTo(hostPort_, datagram);
    EXPECT_TRUE(host_->waitForLine("media dropped authentication", std::chrono::seconds(10)));
}

}  // namespace
