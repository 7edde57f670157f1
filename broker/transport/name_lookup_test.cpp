// Name resolution that never holds the caller: a lookup the system's resolver leaves
// unanswered is ended by the connect's deadline or by a cancel from another thread. The
// hanging lookups run in a private network and mount namespace whose only name server is
// a silent socket of the test.
#include "broker/transport/name_lookup.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "broker/transport/https_xml_client.h"
#include "broker/transport/transport_test_support.h"
#include "testing/support/child_process.h"

namespace broker_link {
namespace {

using cert_validation::ConnectResult;
using std::chrono::steady_clock;

// Far below the 30 s the private resolver waits for its silent server.
constexpr auto kPromptly = std::chrono::seconds(10);

TEST(NameLookup, AnswersThroughTheLoop) {
    boost::asio::io_context io;
    std::optional<boost::system::error_code> error;
    size_t count = 0;
    auto lookup = NameLookup::start(
        io, "localhost", "443",
        [&](const boost::system::error_code& e, const NameLookup::Results& results) {
            error = e;
            count = results.size();
        });
    io.run();  // held open by the lookup until its answer came
    ASSERT_TRUE(error);
    EXPECT_FALSE(*error);
    EXPECT_GT(count, 0u);
}

// The system's resolver would cut these to 16 bits (65979 to 443) and answer with that port.
TEST(NameLookup, ANumberNoPortHasIsNoService) {
    for (const char* service : {"65536", "65979", "070000", "4294967739", "-1",
                                " -18446744073709551173", "-18446744073709551615"}) {
        boost::asio::io_context io;
        std::optional<boost::system::error_code> error;
        size_t count = 0;
        auto lookup = NameLookup::start(
            io, "localhost", service,
            [&](const boost::system::error_code& e, const NameLookup::Results& results) {
                error = e;
                count = results.size();
            });
        io.run();
        ASSERT_TRUE(error) << service;
        EXPECT_EQ(*error, boost::asio::error::service_not_found) << service;
        EXPECT_EQ(count, 0u) << service;
    }
    for (const char* service : {"65535", "0443"}) {
        boost::asio::io_context io;
        std::optional<boost::system::error_code> error;
        auto lookup = NameLookup::start(
            io, "localhost", service,
            [&](const boost::system::error_code& e, const NameLookup::Results&) { error = e; });
        io.run();
        ASSERT_TRUE(error) << service;
        EXPECT_FALSE(*error) << service << ": " << error->message();
    }
}

TEST(NameLookup, ACancelledLookupAnswersAbortedOnceAndReleasesTheLoop) {
    boost::asio::io_context io;
    int calls = 0;
    boost::system::error_code seen;
    auto lookup = NameLookup::start(
        io, "localhost", "", [&](const boost::system::error_code& e, const NameLookup::Results&) {
            ++calls;
            seen = e;
        });
    lookup->cancel();
    lookup->cancel();
    io.run();  // the late answer, if it is already queued, is dropped
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, boost::asio::error::operation_aborted);
}

// ---- inside the private namespace ----------------------------------------------------

bool in_slow_dns_namespace() {
    return std::getenv("VORNA_SLOW_DNS_NAMESPACE") != nullptr;
}

// Binds 127.0.0.1:53 once and keeps it bound until the process ends, never answering. A
// query that found the port closed would be refused at once and its lookup would end; a
// lookup thread ending while the process exits is caught by the leak checker after the
// sanitizer has retired the thread (in a thread-key destructor) and before the C library
// frees the thread's resolver state, which is then reported as leaked. So every lookup these
// tests leave hanging must still hang at exit.
bool silent_name_server_bound() {
    static const bool bound = [] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return false;
        }
        return true;
    }();
    return bound;
}

TEST(SlowDnsInner, TheDeadlineEndsAConnectWhoseLookupHangs) {
    if (!in_slow_dns_namespace()) GTEST_SKIP() << "runs inside SlowDns";
    ASSERT_TRUE(silent_name_server_bound());
    testing::LogCapture log;
    HttpsXmlClient client;
    const auto started = steady_clock::now();
    testing::ConnectOutcome outcome =
        testing::connect_and_run(client, "https://slow.test", "443", {}, nullptr, true, 300);
    EXPECT_LT(steady_clock::now() - started, kPromptly);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->code, cert_validation::CONNECT_RESULT_TIMEOUT);
    EXPECT_TRUE(log.contains("Connect result timeout during resolve"));
}

TEST(SlowDnsInner, ACancelEndsAHangingLookup) {
    if (!in_slow_dns_namespace()) GTEST_SKIP() << "runs inside SlowDns";
    ASSERT_TRUE(silent_name_server_bound());
    testing::LogCapture log;
    HttpsXmlClient client;

    std::optional<ConnectResult> connected;
    client.connect(
        "https://slow.test", true, {}, [&](ConnectResult r) { connected = std::move(r); }, nullptr,
        {}, 0, "443");
    std::thread canceller([&] { client.cancel(); });
    auto started = steady_clock::now();
    client.run(true);
    canceller.join();
    EXPECT_LT(steady_clock::now() - started, kPromptly);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->code, cert_validation::CONNECT_RESULT_CANCELLED);

    std::optional<std::string> address;
    client.resolve_name("slow.test", [&](const std::string& text) { address = text; });
    std::thread second([&] { client.cancel(); });
    started = steady_clock::now();
    client.run(true);
    second.join();
    EXPECT_LT(steady_clock::now() - started, kPromptly);
    EXPECT_EQ(address, "");
}

TEST(SlowDns, LookupsThatHangEndByDeadlineOrCancel) {
    testing::TempDir dir;
    const std::string resolv = (dir.path() / "resolv.conf").string();
    {
        std::ofstream out(resolv);
        out << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    }
    const std::string self = vorna::testing::thisProgram();
    ASSERT_FALSE(self.empty());
    const vorna::testing::CommandResult inner = vorna::testing::runCommand(
        "VORNA_SLOW_DNS_NAMESPACE=1 unshare -rmn sh -c 'ip link set lo up && mount --bind " +
        resolv + " /etc/resolv.conf && exec \"$0\" --gtest_filter=SlowDnsInner.*' " + self +
        " 2>&1");
    if (inner.output.find("[==========]") == std::string::npos) {
        GTEST_SKIP() << "no private network namespace here: " << inner.output;
    }
    EXPECT_EQ(inner.status, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 2 tests."), std::string::npos) << inner.output;
}

}  // namespace
}  // namespace broker_link
