#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/transport/data_manager_settings_testing.h"
#include "core/transport/media_socket_internal.h"
#include "core/transport/media_transport_internal.h"
#include "core/transport/media_transport_testing.h"
#include "testing/support/descriptor_shortage.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::testing::Deliveries;
using vorna::testing::mediaPacket;
using vorna::testing::UdpPeer;

constexpr uint16_t kBasePort = 50002;
constexpr uint16_t kPortRange = 4096;

// A UDP socket holding a port on every address of its family, as another program would.
class PortHolder {
public:
    explicit PortHolder(uint16_t port, int family = AF_INET) {
        fd_ = ::socket(family, SOCK_DGRAM, 0);
        if (family == AF_INET6) {
            const int only = 1;  // the IPv4 port stays free
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// Two neighbouring ports p and p + 1 held, as another program would hold them, with p + 2
// free. They are held from the moment they are found: the cases of this program run in
// parallel, and every media socket opened elsewhere takes the first free port from 50002 up.
// So the search starts below that range and below the ports the system hands out (from
// 32768), at a point of this process's own.
class TwoHeldPorts {
public:
    TwoHeldPorts() {
        const uint16_t start = static_cast<uint16_t>(20000 + (::getpid() % 1500) * 8);
        for (uint16_t p = start; p < 32000; ++p) {
            first_ = std::make_unique<PortHolder>(p);
            second_ = std::make_unique<PortHolder>(static_cast<uint16_t>(p + 1));
            if (first_->held() && second_->held() &&
                PortHolder(static_cast<uint16_t>(p + 2)).held()) {
                base_ = p;
                return;
            }
        }
        first_.reset();
        second_.reset();
    }
    // p, or 0 when no such ports were found.
    uint16_t base() const { return base_; }

private:
    std::unique_ptr<PortHolder> first_, second_;
    uint16_t base_ = 0;
};

class MediaSocket : public vorna::testing::MediaTransportTest {
protected:
    int32_t open(uint16_t base, uint16_t range, uint16_t* used, const char* address = "127.0.0.1",
                 int32_t peer_family = QUIL_AF_INET) {
        return quil_vgmac_open_vorna_sock(base, range, used, peer_family, address, nullptr,
                                          nullptr);
    }
    static quil_socket mediaSocket() { return vgmac_control_block().media_socket.load(); }
};

TEST_F(MediaSocket, TakesThePortAfterThoseInUse) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    const TwoHeldPorts held;
    const uint16_t base = held.base();
    ASSERT_NE(base, 0);
    uint16_t used = 0;
    ASSERT_EQ(open(base, kPortRange, &used), QUIL_OK);
    EXPECT_EQ(used, base + 2);
    char text[256] = {};
    uint16_t bound = 0;
    ASSERT_EQ(quil_sock_getsockname(mediaSocket(), text, &bound), 0);
    EXPECT_EQ(bound, base + 2);
    log.close();
    for (const auto& line : log.lines()) {
        if (line.category != quil_event_category_name(QUIL_EVENT_CAT_VGMAC)) continue;
        EXPECT_GT(line.level, QUIL_EVENT_LEVEL_ERROR)
            << "a skipped port is no error: " << line.text;
    }
    EXPECT_TRUE(log.contains("Vorna socket has been bound to local IP 127.0.0.1 [UDP] port " +
                             std::to_string(base + 2) + " (bind), socket " +
                             std::to_string(static_cast<int>(mediaSocket()))));
}

TEST_F(MediaSocket, EveryPortInUseFailsAndLeavesNoSocket) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    const TwoHeldPorts held;
    const uint16_t base = held.base();
    ASSERT_NE(base, 0);
    const uint32_t sockets = quil_sock_count();
    uint16_t used = 7;
    EXPECT_EQ(open(base, 2, &used), QUIL_ERR_FAILURE);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(quil_sock_count(), sockets);
    EXPECT_EQ(mediaSocket(), QUIL_INVALID_SOCKET);
    log.close();
    EXPECT_TRUE(log.contains_prefix("quil_sock_bind() failed for 127.0.0.1 - "));
}

// Without a descriptor left in the process the open fails with the socket call's error logged
// and leaves no socket; once descriptors are free again the next open works.
TEST_F(MediaSocket, WithNoDescriptorLeftTheOpenFailsAndLeavesNoSocket) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    const uint32_t sockets = quil_sock_count();
    uint16_t used = 7;
    int32_t opened = QUIL_OK;
    {
        vorna::testing::DescriptorShortage shortage;
        ASSERT_TRUE(shortage.inPlace());
        // The open itself, not the fixture's: UBSan's type check of a member call reads the
        // object's vtable through a pipe of its own, which a process without descriptors
        // cannot make.
        opened = quil_vgmac_open_vorna_sock(kBasePort, kPortRange, &used, QUIL_AF_INET, "127.0.0.1",
                                            nullptr, nullptr);
    }
    EXPECT_EQ(opened, QUIL_ERR_FAILURE);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(quil_sock_count(), sockets);
    EXPECT_EQ(mediaSocket(), QUIL_INVALID_SOCKET);
    log.close();
    const std::string failed = "quil_sock_socket() failed - " +
                               std::string(quil_sock_error_name(QUIL_WSAEMFILE)) + " (" +
                               std::to_string(QUIL_WSAEMFILE) + ")!";
    const auto line = log.find(failed);
    ASSERT_TRUE(line.has_value()) << log.allText();
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
    EXPECT_EQ(line->code, QUIL_WSAEMFILE);
    ASSERT_EQ(open(kBasePort, kPortRange, &used), QUIL_OK);
    EXPECT_NE(mediaSocket(), QUIL_INVALID_SOCKET);
}

TEST_F(MediaSocket, RangeZeroCreatesNoSocketAndFails) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    const uint32_t sockets = quil_sock_count();
    uint16_t used = 0;
    EXPECT_EQ(open(kBasePort, 0, &used), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sock_count(), sockets);
    log.close();
    EXPECT_TRUE(log.contains("quil_vgmac_set_sock_opt() failed"));
}

TEST_F(MediaSocket, BasePortZeroLetsTheSystemChooseAtTheFirstSend) {
    uint16_t used = 9;
    ASSERT_EQ(open(0, kPortRange, &used), QUIL_OK);
    EXPECT_EQ(used, 0);
    UdpPeer peer;
    ASSERT_EQ(quil_vgmac_connect_vorna_sock(peer.port(), QUIL_AF_INET, "127.0.0.1"), QUIL_OK);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    (void)send(mediaPacket(9, 20), false);
    EXPECT_EQ(peer.receive(), mediaPacket(9, 20));
}

// Each address of the dual mode is reported, the IPv6 one as well.
TEST_F(MediaSocket, BasePortZeroInDualModeReportsBothAddresses) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    uint16_t used = 9;
    ASSERT_EQ(open(0, kPortRange, &used, "127.0.0.1,::1"), QUIL_OK);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(vgmac_control_block().dual_mode, 1);
    log.close();
    EXPECT_TRUE(log.contains("Vorna socket has been opened from local IP 127.0.0.1 [UDP]"));
    EXPECT_TRUE(log.contains("Vorna socket has been opened from local IP ::1 [UDP]"));
}

// A port whose IPv6 side another program holds fails the dual mode's second bind: the IPv4
// socket already bound to it is closed too, and both take the next port.
TEST_F(MediaSocket, DualModeSkipsAPortHeldOnlyForIpv6) {
    const uint16_t start = static_cast<uint16_t>(20000 + (::getpid() % 1500) * 8);
    std::unique_ptr<PortHolder> holder;
    uint16_t base = 0;
    for (uint16_t p = start; p < 32000 && base == 0; ++p) {
        holder = std::make_unique<PortHolder>(p, AF_INET6);
        if (holder->held() && PortHolder(p).held() &&
            PortHolder(static_cast<uint16_t>(p + 1)).held() &&
            PortHolder(static_cast<uint16_t>(p + 1), AF_INET6).held()) {
            base = p;
        }
    }
    ASSERT_NE(base, 0);
    const uint32_t sockets = quil_sock_count();
    uint16_t used = 0;
    ASSERT_EQ(open(base, kPortRange, &used, "127.0.0.1,::1"), QUIL_OK);
    EXPECT_EQ(used, base + 1);
    const vgmac_cblk& cb = vgmac_control_block();
    char text[256] = {};
    uint16_t port4 = 0;
    uint16_t port6 = 0;
    ASSERT_EQ(quil_sock_getsockname(cb.media_socket.load(), text, &port4), 0);
    ASSERT_EQ(quil_sock_getsockname(cb.spare_socket, text, &port6), 0);
    EXPECT_EQ(port4, base + 1);
    EXPECT_EQ(port6, base + 1);
    EXPECT_EQ(quil_sock_count(), sockets + 2) << "the first attempt's sockets are closed";
    EXPECT_TRUE(PortHolder(base).held()) << "no socket is left on the held port";
}

TEST_F(MediaSocket, ReceiveBufferIsAskedForcefullyAndTheGrantLogged) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    uint16_t used = 0;
    ASSERT_EQ(open(kBasePort, kPortRange, &used), QUIL_OK);
    int32_t reported = 0;
    int32_t length = sizeof reported;
    ASSERT_EQ(
        quil_sock_getsockopt(mediaSocket(), QUIL_SOL_SOCKET, QUIL_SO_RCVBUF, &reported, &length),
        0);
    // The privilege to force the size decides what is granted; either way the grant is logged.
    const int forced_probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 0x200000;
    const bool may_force =
        ::setsockopt(forced_probe, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
    ::close(forced_probe);
    log.close();
    const std::string expected = std::string("Media socket receive buffer: asked 2097152 bytes") +
                                 (may_force ? " (forced)" : "") + ", granted " +
                                 std::to_string(reported / 2) + " bytes";
    EXPECT_TRUE(log.contains(expected)) << expected;
    if (may_force) {
        EXPECT_EQ(reported / 2, 0x200000);
        EXPECT_FALSE(log.contains_prefix("quil_sock_setsockopt set Rx buffer size"));
    }
}

TEST_F(MediaSocket, DualModeBindsBothFamiliesToOnePort) {
    uint16_t used = 0;
    ASSERT_EQ(open(kBasePort, kPortRange, &used, "127.0.0.1,::1"), QUIL_OK);
    const vgmac_cblk& cb = vgmac_control_block();
    ASSERT_EQ(cb.dual_mode, 1);
    char text[256] = {};
    uint16_t port4 = 0;
    uint16_t port6 = 0;
    ASSERT_EQ(quil_sock_getsockname(cb.media_socket.load(), text, &port4), 0);
    ASSERT_EQ(quil_sock_getsockname(cb.spare_socket, text, &port6), 0);
    EXPECT_EQ(port4, used);
    EXPECT_EQ(port6, used);
    ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    EXPECT_EQ(cb.dual_mode, 0);
    EXPECT_EQ(cb.spare_socket, QUIL_INVALID_SOCKET);
}

// The media socket is of the peer's family. The local address handed in may be of the other
// family: the stored default (0.0.0.0) before any session, when this machine's name has no
// address of the peer's family, or the address of the last session's host. The socket then
// binds the wildcard of the peer's family, and the first datagram reaches the peer. A pair of
// addresses (the dual mode, from a configured local address) binds a socket of each family:
// the media goes over the one of the peer's family.
TEST_F(MediaSocket, TheSocketIsOfThePeersFamilyWhateverTheLocalAddress) {
    const struct {
        const char* local;
        int peer;           // AF_INET or AF_INET6
        const char* bound;  // the media socket's local address
    } cases[] = {{"0.0.0.0", AF_INET6, "::"},
                 {"10.1.2.3", AF_INET6, "::"},
                 {"::1", AF_INET6, "::"},
                 {"::1", AF_INET, "0.0.0.0"},
                 {"fd00::2", AF_INET, "0.0.0.0"},
                 {"127.0.0.1", AF_INET, "0.0.0.0"},
                 {"127.0.0.1,::1", AF_INET6, "::"},
                 {"::1,127.0.0.1", AF_INET6, "::"},
                 {"127.0.0.1,::1", AF_INET, "0.0.0.0"}};
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    for (const auto& c : cases) {
        const bool v6 = c.peer == AF_INET6;
        SCOPED_TRACE(std::string(c.local) + (v6 ? " to ::1" : " to 127.0.0.1"));
        UdpPeer peer(c.peer);
        uint16_t used = 0;
        ASSERT_EQ(open(kBasePort, kPortRange, &used, c.local, v6 ? QUIL_AF_INET6 : QUIL_AF_INET),
                  QUIL_OK);
        char text[256] = {};
        uint16_t port = 0;
        ASSERT_EQ(quil_sock_getsockname(mediaSocket(), text, &port), 0);
        EXPECT_STREQ(text, c.bound);
        EXPECT_EQ(port, used);
        ASSERT_EQ(quil_vgmac_connect_vorna_sock(peer.port(), v6 ? QUIL_AF_INET6 : QUIL_AF_INET,
                                                v6 ? "::1" : "127.0.0.1"),
                  QUIL_OK);
        EXPECT_EQ(send(mediaPacket(9, 20), false), 20u + VGMAC_WIRE_OVERHEAD);
        EXPECT_EQ(peer.receive(), mediaPacket(9, 20));
        ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    }
}

// A host named by an IPv4-mapped IPv6 address ("::ffff:a.b.c.d") is an IPv4 host reached
// through a socket of the IPv6 family: the socket carries IPv4 as well, so the first datagram
// goes out and the host's answer, which arrives from the mapped address, is heard.
TEST_F(MediaSocket, AnIpv4MappedPeerIsReachedAndHeard) {
    ASSERT_EQ(quil_gmac_enable_rx(1), QUIL_OK);
    for (const char* local : {"0.0.0.0", "::1"}) {
        SCOPED_TRACE(local);
        Deliveries::instance().clear();
        UdpPeer peer(AF_INET);
        uint16_t used = 0;
        ASSERT_EQ(open(kBasePort, kPortRange, &used, local, QUIL_AF_INET6), QUIL_OK);
        ASSERT_EQ(quil_vgmac_connect_vorna_sock(peer.port(), QUIL_AF_INET6, "::ffff:127.0.0.1"),
                  QUIL_OK);
        configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);  // the close ends the last one
        EXPECT_EQ(send(mediaPacket(9, 20), false), 20u + VGMAC_WIRE_OVERHEAD);
        EXPECT_EQ(peer.receive(), mediaPacket(9, 20));
        peer.sendTo(used, mediaPacket(9, 24, 7));
        const auto packets = Deliveries::instance().waitFor(1);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].media, mediaPacket(9, 24, 7));
        ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    }
}

TEST_F(MediaSocket, SecondOpenWhileOpenIsRefused) {
    uint16_t used = 0;
    ASSERT_EQ(open(kBasePort, kPortRange, &used), QUIL_OK);
    EXPECT_EQ(open(kBasePort, kPortRange, &used), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(open(kBasePort, kPortRange, &used, nullptr), QUIL_ERR_NOT_INIT);
}

TEST_F(MediaSocket, UnusableAddressTextsAreRefused) {
    uint16_t used = 0;
    EXPECT_EQ(open(kBasePort, kPortRange, &used, nullptr), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(open(kBasePort, kPortRange, &used, "not an address"), QUIL_ERR_INVALID_ARG);
}

// With the address-given setting the socket binds to the configured address, not the
// caller's text nor the wildcard; a configured text that names no address refuses the open
// before any socket is made.
TEST_F(MediaSocket, TheAddressGivenSettingBindsToTheConfiguredAddress) {
    const struct {
        uint32_t given;
        const char* configured;
        int32_t result;
        const char* bound;  // the socket's local address when opened
    } cases[] = {{0, "127.0.0.2", QUIL_OK, "0.0.0.0"},
                 {1, "127.0.0.2", QUIL_OK, "127.0.0.2"},
                 {1, "not an address", QUIL_ERR_INVALID_ARG, nullptr},
                 {1, "", QUIL_ERR_INVALID_ARG, nullptr}};
    vorna::testing::DataManagerTestSettings settings(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.given) + " \"" + c.configured + "\"");
        ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.address_given", 1, c.given), QUIL_OK);
        ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.ip_address", 1, c.configured), QUIL_OK);
        const uint32_t sockets = quil_sock_count();
        uint16_t used = 0;
        EXPECT_EQ(open(kBasePort, kPortRange, &used, "127.0.0.1"), c.result);
        if (c.bound == nullptr) {
            EXPECT_EQ(mediaSocket(), QUIL_INVALID_SOCKET);
            EXPECT_EQ(quil_sock_count(), sockets);
            continue;
        }
        char text[256] = {};
        uint16_t port = 0;
        ASSERT_EQ(quil_sock_getsockname(mediaSocket(), text, &port), 0);
        EXPECT_STREQ(text, c.bound);
        EXPECT_EQ(port, used);
        EXPECT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    }
}

TEST_F(MediaSocket, BadPeerAddressClosesTheSocket) {
    uint16_t used = 0;
    ASSERT_EQ(open(kBasePort, kPortRange, &used), QUIL_OK);
    const uint32_t sockets = quil_sock_count();
    EXPECT_EQ(quil_vgmac_connect_vorna_sock(4000, QUIL_AF_INET, "300.1.1.1"), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sock_count(), sockets - 1);
    EXPECT_EQ(mediaSocket(), QUIL_INVALID_SOCKET);
}

// The connect's debug line names the peer and both sockets: the media socket, and the second
// socket of the dual mode (-1 without one).
TEST_F(MediaSocket, ConnectLogsThePeerAndBothSockets) {
    for (const char* local : {"127.0.0.1", "127.0.0.1,::1"}) {
        SCOPED_TRACE(local);
        ASSERT_EQ(open(kBasePort, kPortRange, nullptr, local), QUIL_OK);
        const vgmac_cblk& cb = vgmac_control_block();
        const int media = static_cast<int>(cb.media_socket.load());
        const int second = static_cast<int>(cb.spare_socket);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
        ASSERT_EQ(quil_vgmac_connect_vorna_sock(4000, QUIL_AF_INET, "127.0.0.1"), QUIL_OK);
        const std::string expected =
            "quil_vgmac_connect_vorna_sock(port=4000, 2, "
            "peer_ip=\"127.0.0.1\"), vorna_sock = " +
            std::to_string(media) + ", vorna_sock6 = " + std::to_string(second);
        EXPECT_EQ(log.closeAndFind(expected).size(), 1u) << log.allText();
        EXPECT_EQ(second == -1, std::string(local).find(',') == std::string::npos);
        ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    }
}

// The interface chosen for a host's family gives the media transport its MAC address, and
// the settings the MAC address, the local address and the subnet mask of the connection.
TEST_F(MediaSocket, TheSelectedInterfaceIsStoredInTheSettings) {
    vorna::testing::DataManagerTestSettings settings(nullptr);
    quil_sock_hints hints{0, QUIL_AF_UNSPEC, QUIL_SOCK_DGRAM, QUIL_IPPROTO_UDP};
    std::vector<quil_sock_intf> entries(25);
    uint32_t count = static_cast<uint32_t>(entries.size());
    // The list is made from the addresses the host name resolves to; a machine whose own name
    // does not resolve has no interface to choose, and the choice fails.
    if (quil_sock_get_intf_list(&hints, entries.data(), &count) != 0) {
        EXPECT_EQ(quil_vgmac_select_interface(QUIL_AF_INET), QUIL_ERR_FAILURE);
        GTEST_SKIP() << "the host name does not resolve here";
    }
    const int32_t index = vgmac_pick_interface(entries.data(), count, QUIL_AF_INET);
    if (index < 0) GTEST_SKIP() << "the host name resolves to no IPv4 address here";
    const quil_sock_intf& chosen = entries[static_cast<size_t>(index)];
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.ip_address", 1, "0.0.0.0"), QUIL_OK);

    ASSERT_EQ(quil_vgmac_select_interface(QUIL_AF_INET), QUIL_OK);
    char address[256] = {};
    ASSERT_EQ(quil_mgmt_env_get_string_by_name("vorna.ip_address", address, sizeof address),
              QUIL_OK);
    EXPECT_STREQ(address, chosen.address_text);
    uint8_t stored[6] = {};
    ASSERT_EQ(quil_mgmt_env_get_enet_addr_by_name("vorna.mac_addr", stored), QUIL_OK);
    EXPECT_EQ(std::memcmp(stored, chosen.mac, sizeof stored), 0);
    uint8_t transport[6] = {};
    ASSERT_EQ(quil_gmac_get_mac_address(transport), QUIL_OK);
    EXPECT_EQ(std::memcmp(transport, chosen.mac, sizeof transport), 0);
}

TEST_F(MediaSocket, InterfaceSelectionNeedsAnAddress) {
    EXPECT_EQ(quil_vgmac_select_interface_for_peer(nullptr), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_vgmac_select_interface_for_peer(""), QUIL_ERR_INVALID_ARG);
}

TEST(MediaInterfaceChoice, WildcardsAndOtherFamiliesAreSkipped) {
    std::vector<quil_sock_intf> entries(30);
    auto set = [&](size_t i, const char* family, const char* address) {
        std::strcpy(entries[i].family_name, family);
        std::strcpy(entries[i].address_text, address);
    };
    set(0, "IPv4", "0.0.0.0");
    set(1, "IPv6", "::");
    set(2, "IPv6", "::0");
    set(3, "IPv6", "fe80::1");
    set(4, "IPv4", "192.168.1.20");
    for (size_t i = 5; i < 30; ++i) set(i, "IPv4", "10.0.0.1");
    set(26, "IPv6", "2001:db8::1");
    EXPECT_EQ(vgmac_pick_interface(entries.data(), 30, QUIL_AF_INET), 4);
    EXPECT_EQ(vgmac_pick_interface(entries.data(), 30, QUIL_AF_INET6), 3);
    set(3, "IPv4", "10.9.9.9");
    EXPECT_EQ(vgmac_pick_interface(entries.data(), 30, QUIL_AF_INET6), -1)
        << "only the first 25 entries count";
    EXPECT_EQ(vgmac_pick_interface(entries.data(), 3, QUIL_AF_INET), -1);
}

}  // namespace

namespace {

// The datagram send buffer is 256 KiB: the media socket holds what a probe socket asking
// that much is granted (the system may cap both alike).
TEST_F(MediaSocket, SendBufferIsAskedAtTwoHundredFiftySixKibibytes) {
    uint16_t used = 0;
    ASSERT_EQ(open(kBasePort, kPortRange, &used), QUIL_OK);
    int32_t reported = 0;
    int32_t length = sizeof reported;
    ASSERT_EQ(
        quil_sock_getsockopt(mediaSocket(), QUIL_SOL_SOCKET, QUIL_SO_SNDBUF, &reported, &length),
        0);
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 0x40000;
    ASSERT_EQ(::setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    int granted = 0;
    socklen_t granted_length = sizeof granted;
    ASSERT_EQ(::getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &granted, &granted_length), 0);
    ::close(probe);
    EXPECT_EQ(reported, granted);
}

TEST_F(MediaSocket, CloseEndsTheConnectionAndItsProtection) {
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_config config{1, VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0};
    ASSERT_EQ(quil_gmac_crypt_config(&config), QUIL_OK);
    const vgmac_cblk& cb = vgmac_control_block();
    ASSERT_EQ(cb.connected, 1u);
    ASSERT_EQ(cb.protection_configured, 1u);
    ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    EXPECT_EQ(cb.connected, 0u);
    EXPECT_EQ(cb.protection_configured, 0u);
    EXPECT_EQ(mediaSocket(), QUIL_INVALID_SOCKET);
}

}  // namespace
