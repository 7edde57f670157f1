#include "platform/uninherited_sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <vector>

#include "testing/support/loopback.h"

namespace {

using boost::asio::ip::tcp;

bool closeOnExec(tcp::socket& socket) {
    const int flags = ::fcntl(socket.native_handle(), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

tcp::endpoint loopbackAt(uint16_t port) {
    return {boost::asio::ip::address_v4::loopback(), port};
}

struct Outcome {
    boost::system::error_code error;
    tcp::endpoint endpoint;
};

// Runs a range connect to its end; whether the handler ran inside the starting call goes to
// `ranAtOnce`.
std::optional<Outcome> connectRange(boost::asio::io_context& io, tcp::socket& socket,
                                    const std::vector<tcp::endpoint>& endpoints,
                                    bool* ranAtOnce = nullptr) {
    std::optional<Outcome> outcome;
    vorna::platform::asyncConnectUninherited(
        socket, endpoints, [&](const boost::system::error_code& error, const tcp::endpoint& at) {
            outcome = Outcome{error, at};
        });
    if (ranAtOnce != nullptr) *ranAtOnce = outcome.has_value();
    io.run();
    return outcome;
}

TEST(UninheritedSockets, OpensASocketClosedOnExec) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    vorna::platform::openUninherited(socket, tcp::v4(), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(socket.is_open());
    EXPECT_TRUE(closeOnExec(socket));
    // Opened again, the earlier socket is closed rather than left behind.
    const int first = socket.native_handle();
    vorna::platform::openUninherited(socket, tcp::v4(), error);
    ASSERT_FALSE(error);
    EXPECT_TRUE(closeOnExec(socket));
    EXPECT_TRUE(::fcntl(first, F_GETFD) < 0 || first == socket.native_handle());
}

// A refused endpoint is passed over for the next, and the socket that connects is one a started
// program does not get.
TEST(UninheritedSockets, ARangeConnectTriesEachEndpointOnAnUninheritedSocket) {
    const vorna::testing::ClosedLoopbackPort refusing;
    uint16_t port = 0;
    const int listener = vorna::testing::listen_loopback(1, &port);
    ASSERT_GE(listener, 0);
    boost::asio::io_context io;
    tcp::socket socket(io);
    bool ranAtOnce = true;
    const std::optional<Outcome> outcome =
        connectRange(io, socket, {loopbackAt(refusing.port()), loopbackAt(port)}, &ranAtOnce);
    EXPECT_FALSE(ranAtOnce);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->error) << outcome->error.message();
    EXPECT_EQ(outcome->endpoint, loopbackAt(port));
    ASSERT_TRUE(socket.is_open());
    EXPECT_TRUE(closeOnExec(socket));
    boost::system::error_code unconnected;
    EXPECT_EQ(socket.remote_endpoint(unconnected).port(), port) << unconnected.message();
    ::close(listener);  // only now: closed, it would have reset the connection it held
}

TEST(UninheritedSockets, ARangeConnectEndsWithTheLastErrorOrNotFound) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    bool ranAtOnce = true;
    std::optional<Outcome> outcome = connectRange(io, socket, {}, &ranAtOnce);
    EXPECT_FALSE(ranAtOnce);  // not even for an empty list
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, boost::asio::error::not_found);
    EXPECT_EQ(outcome->endpoint, tcp::endpoint());

    const vorna::testing::ClosedLoopbackPort first;
    const vorna::testing::ClosedLoopbackPort second;
    io.restart();
    outcome = connectRange(io, socket, {loopbackAt(first.port()), loopbackAt(second.port())});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, boost::asio::error::connection_refused);
    EXPECT_EQ(outcome->endpoint, tcp::endpoint());
}

// A range connect to `first` and then to a listening loopback port, which its owner interrupts
// (`interrupt`) before an attempt can complete; whether the socket is open afterwards goes to
// `openAfter`.
std::optional<Outcome> interruptedRangeConnect(const tcp::endpoint& first,
                                               void (*interrupt)(tcp::socket&), bool* openAfter) {
    uint16_t port = 0;
    const int listener = vorna::testing::listen_loopback(1, &port);
    EXPECT_GE(listener, 0);
    boost::asio::io_context io;
    tcp::socket socket(io);
    std::optional<Outcome> outcome;
    vorna::platform::asyncConnectUninherited(
        socket, std::vector<tcp::endpoint>{first, loopbackAt(port)},
        [&](const boost::system::error_code& error, const tcp::endpoint& at) {
            outcome = Outcome{error, at};
        });
    interrupt(socket);
    io.run();
    if (listener >= 0) ::close(listener);
    *openAfter = socket.is_open();
    return outcome;
}

void closeSocket(tcp::socket& socket) {
    socket.close();
}

void cancelSocket(tcp::socket& socket) {
    socket.cancel();
}

// Closed by its owner while connecting (a deadline), the socket is not opened again for the
// next endpoint.
TEST(UninheritedSockets, ARangeConnectClosedMeanwhileEndsAsAborted) {
    const vorna::testing::ClosedLoopbackPort refusing;
    bool open = true;
    const std::optional<Outcome> outcome =
        interruptedRangeConnect(loopbackAt(refusing.port()), closeSocket, &open);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, boost::asio::error::operation_aborted);
    EXPECT_FALSE(open);
}

// Cancelled by its owner while connecting, the socket open still, no further endpoint is tried.
TEST(UninheritedSockets, ARangeConnectCancelledMeanwhileEndsAsAborted) {
    const vorna::testing::ClosedLoopbackPort refusing;
    bool open = false;
    const std::optional<Outcome> outcome =
        interruptedRangeConnect(loopbackAt(refusing.port()), cancelSocket, &open);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, boost::asio::error::operation_aborted);
    EXPECT_EQ(outcome->endpoint, tcp::endpoint());
}

// An attempt that failed at once (no route to a broadcast address) has its error waiting; closed
// before that is handled, the socket is not opened again for the next endpoint either.
TEST(UninheritedSockets, ARangeConnectClosedAfterAnAttemptFailedAtOnceEndsAsAborted) {
    const vorna::testing::ClosedLoopbackPort port;
    bool open = true;
    const std::optional<Outcome> outcome = interruptedRangeConnect(
        tcp::endpoint(boost::asio::ip::address_v4::broadcast(), port.port()), closeSocket, &open);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, boost::asio::error::operation_aborted);
    EXPECT_FALSE(open);
}

}  // namespace
