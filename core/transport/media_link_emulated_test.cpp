// The media socket over a real network path: the emulated link between two network
// namespaces, the host's end in the far one. The test runs itself again inside a private
// network (unshare -rn), where it may take the near device down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/transport/media_transport_internal.h"
#include "core/transport/media_transport_testing.h"
#include "testing/support/emulated_link.h"

namespace {

using vorna::testing::Deliveries;
using vorna::testing::EmulatedLink;
using vorna::testing::mediaPacket;

constexpr uint16_t kHostPort = 47200;

TEST(MediaEmulatedLink, RunInAPrivateNetwork) {
    if (vorna::testing::inPrivateNetwork()) GTEST_SKIP() << "this is the run inside";
    if (const std::string why = vorna::testing::emulatedLinkUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const vorna::testing::CommandResult result =
        vorna::testing::runSelfInPrivateNetwork({"--gtest_filter=MediaEmulatedLinkInside.*"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ]"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("[  SKIPPED ]"), std::string::npos) << result.output;
}

// The next datagram on `fd` within five seconds, or an empty vector.
std::vector<uint8_t> receiveOn(int fd) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 5000) <= 0) return {};
    uint8_t buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return std::vector<uint8_t>(buffer, buffer + (n > 0 ? n : 0));
}

class MediaEmulatedLinkInside : public vorna::testing::MediaTransportTest {
protected:
    void SetUp() override {
        if (!vorna::testing::inPrivateNetwork())
            GTEST_SKIP() << "runs inside the private network only";
        MediaTransportTest::SetUp();
    }
    void TearDown() override {
        if (!vorna::testing::inPrivateNetwork()) return;
        MediaTransportTest::TearDown();
    }
};

// A link on the way with an MTU below the largest frame: the frame leaves in fragments and
// arrives whole; the socket does not refuse it as too long for the path.
TEST_F(MediaEmulatedLinkInside, AFrameLongerThanTheLinksMtuArrivesWhole) {
    EmulatedLink link(vorna::testing::EmulatedLinkConfig{});
    ASSERT_TRUE(link.ok()) << link.error();
    ASSERT_EQ(EmulatedLink::setNearDeviceMtu(576), "");
    const int host = link.farUdpSocket(kHostPort);
    ASSERT_GE(host, 0);
    uint16_t port = 0;
    ASSERT_EQ(quil_vgmac_open_vorna_sock(50002, 4096, &port, QUIL_AF_INET,
                                         EmulatedLink::kNearAddress, nullptr, nullptr),
              QUIL_OK);
    ASSERT_EQ(quil_vgmac_connect_vorna_sock(kHostPort, QUIL_AF_INET, EmulatedLink::kFarAddress),
              QUIL_OK);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    const std::vector<uint8_t> largest = mediaPacket(9, VGMAC_TX_BUFFER_SIZE, 5);
    EXPECT_EQ(send(largest, false), VGMAC_TX_BUFFER_SIZE + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(receiveOn(host), largest);
    EXPECT_GE(link.counts(EmulatedLink::kNearToFar).packets_in, 3u) << "it went in fragments";
    ::close(host);
}

// The client's interface goes down under a session and comes back, as a cable pulled and
// plugged in again. What is sent meanwhile fails and is lost (the packet layer sends it
// again); nothing else ends: the socket stays, its owner hears of no failure, and once the
// interface is up datagrams go and come as before.
TEST_F(MediaEmulatedLinkInside, AnInterfaceDownAndUpAgainLosesOnlyWhatWasSentMeanwhile) {
    EmulatedLink link(vorna::testing::EmulatedLinkConfig{});
    ASSERT_TRUE(link.ok()) << link.error();
    const int host = link.farUdpSocket(kHostPort);
    ASSERT_GE(host, 0);
    uint16_t port = 0;
    ASSERT_EQ(
        quil_vgmac_open_vorna_sock(50002, 4096, &port, QUIL_AF_INET, EmulatedLink::kNearAddress,
                                   &MediaTransportTest::socketError, this),
        QUIL_OK);
    ASSERT_EQ(quil_vgmac_connect_vorna_sock(kHostPort, QUIL_AF_INET, EmulatedLink::kFarAddress),
              QUIL_OK);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    ASSERT_EQ(quil_gmac_enable_rx(1), QUIL_OK);
    EXPECT_EQ(send(mediaPacket(9, 20, 1), false), 20u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(receiveOn(host), mediaPacket(9, 20, 1));

    ASSERT_EQ(EmulatedLink::setNearDeviceUp(false), "");
    EXPECT_EQ(send(mediaPacket(9, 20, 2), false, 0, QUIL_ERR_FAILURE), 0u);
    ASSERT_EQ(EmulatedLink::setNearDeviceUp(true), "");

    EXPECT_EQ(send(mediaPacket(9, 20, 3), false), 20u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(receiveOn(host), mediaPacket(9, 20, 3)) << "the datagram sent while down is lost";
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_port = htons(port);
    ::inet_pton(AF_INET, EmulatedLink::kNearAddress, &client.sin_addr);
    const std::vector<uint8_t> answer = mediaPacket(9, 24, 4);
    ASSERT_EQ(::sendto(host, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&client),
                       sizeof client),
              static_cast<ssize_t>(answer.size()));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].media, answer);
    EXPECT_TRUE(causes().empty());
    ::close(host);
}

}  // namespace
