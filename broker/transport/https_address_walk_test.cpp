// HttpsXmlClient's walk over a name's resolved addresses, in a private hosts file and network,
// and name resolution.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "broker/transport/https_connect_test_fixture.h"
#include "broker/transport/https_xml_client.h"
#include "broker/transport/transport_test_support.h"
#include "testing/support/child_process.h"

namespace broker_link {
namespace {

// The connect fixture, for the tests that run inside the private hosts file and network.
class ConnectWalk : public Connect {};

// ---- the address walk, in a private hosts file -----------------------------------------

// Runs inside a mount namespace whose /etc/hosts gives walk.test two addresses,
// 127.0.0.1 first and 127.0.0.2 second, and a private network, so that the ports it binds on
// both addresses cannot be taken by tests running beside it.
bool in_walk_namespace() {
    return std::getenv("VORNA_WALK_NAMESPACE") != nullptr;
}

TEST_F(ConnectWalk, WalkInnerFirstRefusesSecondAnswers) {
    if (!in_walk_namespace()) GTEST_SKIP() << "runs inside AddressWalk";
    SServer server("leaf", {"-accept", "127.0.0.2:0"});
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(connect_code("https://walk.test", server.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED);
    EXPECT_EQ(last->cert_errors.at(0),
              28);  // reached the server: the name is not on its certificate
    EXPECT_TRUE(log.contains_prefix("HttpsXmlClient::verify_server_vbp() validating"));
}

TEST_F(ConnectWalk, WalkInnerBothRefuse) {
    if (!in_walk_namespace()) GTEST_SKIP() << "runs inside AddressWalk";
    EXPECT_EQ(connect_code("https://walk.test", std::to_string(testing::free_loopback_port())),
              CONNECT_RESULT_CONNECT_REFUSED);
}

TEST_F(ConnectWalk, WalkInnerStopsAtAnAddressThatConnected) {
    if (!in_walk_namespace()) GTEST_SKIP() << "runs inside AddressWalk";
    SServer server("leaf", {"-accept", "127.0.0.2:0"});
    // A silent listener on 127.0.0.1 at the same port takes the first attempt's deadline.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool listening =
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
    if (!listening) close(fd);
    ASSERT_TRUE(listening) << "the server's port on 127.0.0.1 of the private network";
    // The TCP connect to a listener succeeds at once and the handshake takes the deadline:
    // once connected, the walk is over.
    EXPECT_EQ(connect_code("https://walk.test", server.port_text(), true, 300),
              CONNECT_RESULT_TIMEOUT);
    close(fd);
}

// A non-blocking listener on a loopback address of the private network; -1 when the address
// and port cannot be had.
int loopback_listener(uint32_t host, uint16_t port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Fills the accept queue of a listener of backlog 0 with one unaccepted connection: the kernel
// then drops further SYNs to it, and a connection attempt stays pending. -1 on failure.
int fill_accept_queue(uint32_t host, uint16_t port) {
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    if (connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(filler);
        return -1;
    }
    return filler;
}

// The deadline of an attempt that stays pending passes; the walk goes on to the next address
// under a fresh deadline, which connects (the server's name is not walk.test: reached, its
// certificate fails on the name).
TEST_F(ConnectWalk, WalkInnerADeadlineThatPassesMovesOnToTheNextAddress) {
    if (!in_walk_namespace()) GTEST_SKIP() << "runs inside AddressWalk";
    SServer server("leaf", {"-accept", "127.0.0.2:0"});
    ASSERT_NE(server.port(), 0);
    const int first = loopback_listener(INADDR_LOOPBACK, server.port(), 0);
    ASSERT_GE(first, 0);
    const int filler = fill_accept_queue(INADDR_LOOPBACK, server.port());
    ASSERT_GE(filler, 0);
    testing::RuntimeTestClock clock;  // no time passes unless the test moves it

    auto code = std::async(std::launch::async,
                           [&] { return connect_code("https://walk.test", server.port_text()); });
    testing::CancelOnExit cancel_on_failure(client);
    // Armed again after the lookup, for the first attempt.
    ASSERT_TRUE(vorna::testing::eventually(
        [&] { return log.count("Deadline Timer timeout set to 10000 milliseconds.") == 2; }));
    ASSERT_TRUE(testing::deadline_parked(client));
    quil_rtos_test_clock_advance(10000);
    // The line is logged just before the deadline is armed: armed after the move, the deadline
    // waits its whole time from the moved clock (the first one's expiry counts for nothing),
    // and one more move ends it.
    const char* armed = "Deadline Timer timeout set to 10000 milliseconds.";
    ASSERT_TRUE(vorna::testing::eventually([&] {
        return log.count("Deadline Timer has expired!") == 1 ||
               (log.count(armed) == 2 && quil_rtos_test_clock_wait_for_timed_wait_with(10000, 1));
    }));
    if (log.count("Deadline Timer has expired!") == 0) quil_rtos_test_clock_advance(10000);
    ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(code.get(), CONNECT_RESULT_CERTIFICATE_FAILED);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->cert_errors.at(0), 28);
    EXPECT_EQ(log.count("Deadline Timer has expired!"), 1u);
    EXPECT_EQ(log.count("Deadline Timer timeout set to 10000 milliseconds."), 3u);
    close(filler);
    close(first);
}

TEST_F(ConnectWalk, WalkInnerCancelEndsTheWalk) {
    if (!in_walk_namespace()) GTEST_SKIP() << "runs inside AddressWalk";
    // The second address listens; the first, at the same port, has its queue filled by one
    // unaccepted connection, so the kernel drops the client's SYN and its attempt stays pending.
    const int second = loopback_listener(0x7F000002, 0, 8);
    ASSERT_GE(second, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(second, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    const int first = loopback_listener(INADDR_LOOPBACK, port, 0);
    ASSERT_GE(first, 0);
    const int filler = fill_accept_queue(INADDR_LOOPBACK, port);
    ASSERT_GE(filler, 0);

    auto code = std::async(std::launch::async,
                           [&] { return connect_code("https://walk.test", std::to_string(port)); });
    testing::CancelOnExit cancel_on_failure(client);
    // Armed again after the lookup, just before the first attempt starts.
    ASSERT_TRUE(vorna::testing::eventually(
        [&] { return log.count("Deadline Timer timeout set to 10000 milliseconds.") == 2; }));
    client.cancel();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(code.get(), CONNECT_RESULT_CANCELLED);
    const int reached = accept(second, nullptr, nullptr);
    EXPECT_LT(reached, 0) << "the walk went on to the second address";
    if (reached >= 0) close(reached);
    close(filler);
    close(first);
    close(second);
}

// A name of two addresses: each is logged in the resolver's order, and the handler is given
// the last one logged.
TEST_F(ConnectWalk, WalkInnerResolveNameGivesTheLastAddress) {
    if (!in_walk_namespace()) GTEST_SKIP() << "runs inside AddressWalk";
    std::optional<std::string> address;
    client.resolve_name("walk.test", [&](const std::string& text) { address = text; });
    client.run(true);
    const std::string prefix = "HttpsXmlClient::handle_addr_resolve: resolve returned address ";
    const std::vector<std::string> returned = log.texts(prefix);
    ASSERT_EQ(returned.size(), 2u) << log.allText();
    EXPECT_NE(returned.front(), returned.back());
    ASSERT_TRUE(address);
    EXPECT_EQ(prefix + *address, returned.back());
}

TEST(AddressWalk, TriesEachResolvedAddress) {
    testing::TempDir dir;
    const std::string hosts = (dir.path() / "hosts").string();
    {
        std::ofstream out(hosts);
        out << "127.0.0.1 localhost\n127.0.0.2 walk.test\n127.0.0.1 walk.test\n";
    }
    const std::string self = vorna::testing::thisProgram();
    ASSERT_FALSE(self.empty());
    const vorna::testing::CommandResult inner = vorna::testing::runCommand(
        "VORNA_WALK_NAMESPACE=1 unshare -rmn sh -c 'ip link set lo up && mount --bind " + hosts +
        " /etc/hosts && exec \"$0\" --gtest_filter=ConnectWalk.WalkInner*' " + self + " 2>&1");
    if (inner.output.find("[==========]") == std::string::npos) {
        GTEST_SKIP() << "no private mount and network namespace here: " << inner.output;
    }
    EXPECT_EQ(inner.status, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 6 tests."), std::string::npos) << inner.output;
}

TEST(ResolveName, LastAddressOrEmpty) {
    testing::LogCapture log;
    HttpsXmlClient client;
    std::optional<std::string> address;
    client.resolve_name("localhost", [&](const std::string& text) { address = text; });
    client.run(true);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_TRUE(log.contains("HttpsXmlClient::resolve_name: attempting to resolve localhost"));
    EXPECT_TRUE(
        log.contains("HttpsXmlClient::handle_addr_resolve: resolve returned address 127.0.0.1"));
    address.reset();
    client.resolve_name("vorna-nonexistent.invalid",
                        [&](const std::string& text) { address = text; });
    client.run(true);
    EXPECT_EQ(address, "");
    EXPECT_TRUE(log.contains_prefix(
        "HttpsXmlClient::handle_addr_resolve: error trying to resolve hostname"));
    // The levels and codes: the request and its failure are information, the failure with the
    // error's own value; each address found is a detail.
    for (const vorna::testing::LogLine& line : log.lines()) {
        SCOPED_TRACE(line.text);
        if (line.text.find("attempting to resolve") != std::string::npos) {
            EXPECT_EQ(line.level, 2);
            EXPECT_EQ(line.code, 0);
        } else if (line.text.find("resolve returned address") != std::string::npos) {
            EXPECT_EQ(line.level, 3);
            EXPECT_EQ(line.code, 0);
        } else if (line.text.find("error trying to resolve hostname") != std::string::npos) {
            EXPECT_EQ(line.level, 2);
            EXPECT_NE(line.code, 0);
            EXPECT_NE(line.text.find("e.value=" + std::to_string(line.code) + " (0x"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace broker_link
