// What the socket layer's datagram calls report of the system's answers that the media
// socket relies on: a batch that stops at a failing datagram, a datagram longer than the
// buffer, and an IPv4 sender heard on a socket of the IPv6 family.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/transport/sock.h"
#include "core/transport/sock_layer_testing.h"

namespace {

using vorna::testing::loopback;
using vorna::testing::SocketLayer;

// The next datagram on `socket` (which must be readable within five seconds), or "".
std::string nextDatagram(quil_socket socket) {
    quil_fd_set readable{1, {socket}};
    int32_t ready = 0;
    if (quil_sock_select(socket, &readable, nullptr, nullptr, 5000, &ready) != 0 || ready == 0) {
        return "";
    }
    char buffer[2048];
    int32_t received = 0;
    if (quil_sock_recv(socket, buffer, sizeof buffer, 0, &received) != 0) return "";
    return std::string(buffer, static_cast<size_t>(received));
}

// The system sends a batch up to a datagram it refuses, reports the part that went, and gives
// the refusal to the next call, which starts with that datagram: the caller loses it alone.
TEST_F(SocketLayer, ABatchStopsAtARefusedDatagramAndTheNextCallReportsIt) {
    uint16_t port = 0;
    quil_socket receiver = boundUdp(&port);
    quil_socket sender = open(QUIL_SOCK_DGRAM);
    const std::vector<char> too_long(70000, 'x');  // past the longest UDP datagram
    const quil_sock_datagram batch[] = {
        {"first", 5}, {too_long.data(), static_cast<int32_t>(too_long.size())}, {"third", 5}};
    const quil_sockaddr to = loopback(port);
    uint32_t sent = 99;
    ASSERT_EQ(quil_sock_sendmmsg(sender, batch, 3, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN), 0);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(quil_sock_sendmmsg(sender, batch + 1, 2, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN),
              QUIL_WSAEMSGSIZE);
    EXPECT_EQ(sent, 0u);
    ASSERT_EQ(quil_sock_sendmmsg(sender, batch + 2, 1, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN), 0);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(nextDatagram(receiver), "first");
    EXPECT_EQ(nextDatagram(receiver), "third");
}

// A datagram call given no buffer for its length, a negative length, nowhere to put its
// count, or an address of no family it knows or shorter than its family's, is refused with
// 10014 (WSAEFAULT) and sends or takes nothing.
TEST_F(SocketLayer, DatagramCallsWithUnusableBuffersOrAddressesAreRefused) {
    uint16_t port = 0;
    quil_socket receiver = boundUdp(&port);
    quil_socket sender = open(QUIL_SOCK_DGRAM);
    const quil_sockaddr to = loopback(port);
    quil_sockaddr other_family = to;
    other_family.family = QUIL_AF_NETBIOS;
    ASSERT_EQ(quil_sock_sendto(sender, "queued", 6, 0, nullptr, &to, QUIL_SOCKADDR_IN_LEN),
              QUIL_WSAEFAULT);
    char buffer[16];
    int32_t count = 0;
    uint32_t sent = 0;
    quil_sockaddr from{};
    int32_t from_len = sizeof from;
    const quil_sock_datagram negative[] = {{"a", 1}, {"b", -1}};
    const quil_sock_datagram missing[] = {{nullptr, 4}};
    const struct {
        const char* call;
        int32_t result;
    } calls[] = {
        {"recv without a buffer", quil_sock_recv(receiver, nullptr, 8, 0, &count)},
        {"recv of a negative length", quil_sock_recv(receiver, buffer, -1, 0, &count)},
        {"recv without a count", quil_sock_recv(receiver, buffer, sizeof buffer, 0, nullptr)},
        {"recvfrom without a buffer",
         quil_sock_recvfrom(receiver, nullptr, 8, 0, &count, &from, &from_len)},
        {"recvfrom without a count",
         quil_sock_recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, &from, &from_len)},
        {"sendto another family",
         quil_sock_sendto(sender, "x", 1, 0, &count, &other_family, QUIL_SOCKADDR_IN_LEN)},
        {"sendto a short address", quil_sock_sendto(sender, "x", 1, 0, &count, &to, 8)},
        {"sendto without an address",
         quil_sock_sendto(sender, "x", 1, 0, &count, nullptr, QUIL_SOCKADDR_IN_LEN)},
        {"sendmmsg of a negative length",
         quil_sock_sendmmsg(sender, negative, 2, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN)},
        {"sendmmsg without data",
         quil_sock_sendmmsg(sender, missing, 1, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN)},
        {"sendmmsg of no datagram",
         quil_sock_sendmmsg(sender, negative, 0, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN)},
    };
    for (const auto& c : calls) EXPECT_EQ(c.result, QUIL_WSAEFAULT) << c.call;
    ASSERT_EQ(quil_sock_sendto(sender, "last", 4, 0, &count, &to, QUIL_SOCKADDR_IN_LEN), 0);
    EXPECT_EQ(nextDatagram(receiver), "last") << "nothing went before it";
}

// Asked with MSG_TRUNC, a receive into a short buffer reports the datagram's whole length and
// its sender, and writes no further than the buffer; without it, the length taken.
TEST_F(SocketLayer, AReceiveIntoAShortBufferReportsTheLengthAsAsked) {
    uint16_t port = 0;
    quil_socket receiver = boundUdp(&port);
    uint16_t sender_port = 0;
    quil_socket sender = boundUdp(&sender_port);
    const quil_sockaddr to = loopback(port);
    const std::string datagram(100, 'd');
    for (const int32_t flags : {int32_t{MSG_TRUNC}, int32_t{0}}) {
        SCOPED_TRACE(flags);
        int32_t sent = 0;
        ASSERT_EQ(
            quil_sock_sendto(sender, datagram.data(), 100, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN), 0);
        char buffer[16];
        std::memset(buffer, 0, sizeof buffer);
        int32_t received = 0;
        quil_sockaddr from{};
        int32_t from_len = sizeof from;
        ASSERT_EQ(quil_sock_recvfrom(receiver, buffer, 10, flags, &received, &from, &from_len), 0);
        EXPECT_EQ(received, flags == MSG_TRUNC ? 100 : 10);
        EXPECT_EQ(std::string(buffer, 10), std::string(10, 'd'));
        EXPECT_EQ(std::string(buffer + 10, 6), std::string(6, '\0')) << "nothing past the buffer";
        char text[64] = {};
        uint16_t from_port = 0;
        ASSERT_EQ(quil_sock_sockaddr_to_text(&from, text, sizeof text, &from_port), 0);
        EXPECT_STREQ(text, "127.0.0.1");
        EXPECT_EQ(from_port, sender_port);
    }
}

// A socket of the IPv6 family that carries IPv4 too hears an IPv4 sender at its IPv4-mapped
// address, the form in which a host given so is recorded as the peer.
TEST_F(SocketLayer, ADualStackSocketHearsAnIpv4SenderAtItsMappedAddress) {
    quil_socket receiver = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    ASSERT_EQ(quil_sock_socket(QUIL_AF_INET6, QUIL_SOCK_DGRAM, 0, &receiver), 0);
    sockets_.push_back(receiver);
    const int32_t off = 0;
    ASSERT_EQ(quil_sock_setsockopt(receiver, QUIL_IPPROTO_IPV6, QUIL_IPV6_V6ONLY, &off, sizeof off),
              0);
    quil_sockaddr any{};
    ASSERT_EQ(quil_sock_inet_pton("::", &any), 0);
    ASSERT_EQ(quil_sock_bind(receiver, &any, QUIL_SOCKADDR_IN6_LEN), 0);
    char text[64] = {};
    uint16_t port = 0;
    ASSERT_EQ(quil_sock_getsockname(receiver, text, &port), 0);
    uint16_t sender_port = 0;
    quil_socket sender = boundUdp(&sender_port);
    const quil_sockaddr to = loopback(port);
    int32_t sent = 0;
    ASSERT_EQ(quil_sock_sendto(sender, "v4", 2, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN), 0);
    char buffer[16];
    int32_t received = 0;
    quil_sockaddr from{};
    int32_t from_len = sizeof from;
    ASSERT_EQ(quil_sock_recvfrom(receiver, buffer, sizeof buffer, 0, &received, &from, &from_len),
              0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "v4");
    EXPECT_EQ(from_len, QUIL_SOCKADDR_IN6_LEN);
    uint16_t from_port = 0;
    ASSERT_EQ(quil_sock_sockaddr_to_text(&from, text, sizeof text, &from_port), 0);
    EXPECT_STREQ(text, "::ffff:127.0.0.1");
    EXPECT_EQ(from_port, sender_port);
    quil_sockaddr recorded{};
    ASSERT_EQ(quil_sock_inet_pton("::ffff:127.0.0.1", &recorded), 0);
    std::memcpy(recorded.data, from.data, 2);  // the port
    EXPECT_EQ(std::memcmp(&recorded, &from, QUIL_SOCKADDR_IN6_LEN), 0)
        << "the sender compares equal to the peer recorded from its text";
}

}  // namespace
