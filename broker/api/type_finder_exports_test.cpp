// The exported type finder against real TLS servers: on free loopback ports where the caller
// names the port, and on the well-known ports inside a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/api/broker_type_finder.h"
#include "broker/api/region_download.h"
#include "broker/api/region_service_fake.h"
#include "broker/api/region_table.h"
#include "broker/api/vorna_broker.h"
#include "broker/transport/name_lookup.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/child_process.h"
#include "testing/support/emulated_link.h"
#include "testing/support/eventually.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/reaped_threads.h"
#include "testing/support/test_certificates.h"
#include "testing/support/thread_limit.h"
#include "testing/support/tls_peer.h"

namespace vorna::broker {
namespace {

using namespace std::chrono_literals;
using testing::TlsConnection;
using testing::TlsPeer;

const std::string kVornaAnswer = "<vorna-client version=\"2.1\"><hello/></vorna-client>";
const std::string kViewAnswer = "<broker version=\"2.0\"><set-locale/></broker>";

const testing::TestCertificates& certificates() {
    static const testing::TestCertificates generated = testing::TestCertificates::generate();
    return generated;
}

TlsPeer::Options peerOptions(uint16_t port = 0, bool ipv6 = false) {
    TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(certificates());
    options.port = port;
    options.ipv6 = ipv6;
    return options;
}

std::string httpAnswer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A broker that answers POSTs by path (404 for any other path) and notes what it was asked.
class ProbeBroker {
public:
    ProbeBroker(uint16_t port, std::string path, std::string body, bool ipv6 = false)
        : path_(std::move(path)),
          body_(std::move(body)),
          peer_(peerOptions(port, ipv6), [this](TlsConnection& connection) { serve(connection); }) {
    }
    ~ProbeBroker() { peer_.stop(); }

    uint16_t port() const { return peer_.port(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(lock_);
        return requests_;
    }

private:
    void serve(TlsConnection& connection) {
        std::string pending;
        while (auto request = testing::readHttpRequest(connection, pending)) {
            const std::string line = request->head.substr(0, request->head.find("\r\n"));
            {
                std::lock_guard lock(lock_);
                requests_.push_back(line);
            }
            const bool ours = line == "POST " + path_ + " HTTP/1.1";
            if (!connection.write(ours ? httpAnswer(200, body_) : httpAnswer(404, "missing"))) {
                return;
            }
        }
    }

    std::string path_;
    std::string body_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    TlsPeer peer_;
};

// A host agent: completes the TLS handshake and drops whatever is sent to it.
class HostAgent {
public:
    explicit HostAgent(uint16_t port = 0)
        : peer_(peerOptions(port), [](TlsConnection& connection) {
              char buffer[512];
              connection.read(buffer, sizeof buffer);  // a request ends the connection
          }) {}
    uint16_t port() const { return peer_.port(); }
    int connections() const { return peer_.connections(); }

private:
    TlsPeer peer_;
};

struct Found {
    int32_t result = -1;
    uint32_t tag = 0xFFFFFFFFu;
    std::string port;
    std::string resolved;
};

Found find(const char* address, const char* port) {
    vorna_broker_type_finder_t finder = nullptr;
    EXPECT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    Found found;
    char portText[16] = {};
    char resolved[256] = {};
    found.result = vorna_broker_find_type_extended(finder, address, port, &found.tag, portText,
                                                   sizeof portText, resolved, sizeof resolved);
    found.port = portText;
    found.resolved = resolved;
    vorna_broker_free_type_finder(finder);
    return found;
}

class TypeFinderExports : public ::testing::Test {
protected:
    NoRegionService noRegionService_;
};

TEST_F(TypeFinderExports, NullArguments) {
    EXPECT_EQ(vorna_broker_create_type_finder(nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS);
    vorna_broker_type_finder_t finder = nullptr;
    ASSERT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    uint32_t tag = 0;
    EXPECT_EQ(vorna_broker_find_type(nullptr, "host", nullptr, &tag),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_find_type(finder, nullptr, nullptr, &tag),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_find_type(finder, "host", nullptr, nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    vorna_broker_cancel_find_type(nullptr);
    vorna_broker_free_type_finder(nullptr);
    vorna_broker_free_type_finder(finder);
}

// Without memory no finder is made, and a search fails without throwing: the caller's handle
// and tag stay as they were, and the finder answers the next search.
TEST_F(TypeFinderExports, WithoutMemoryNothingIsMadeAndNothingThrown) {
    if (!testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    auto* const untouched = reinterpret_cast<vorna_broker_type_finder_t>(0x1);
    vorna_broker_type_finder_t finder = untouched;
    testing::failAllocationNumber(1);
    EXPECT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_FAILED);
    ASSERT_TRUE(testing::stopFailingAllocations());
    EXPECT_EQ(finder, untouched);

    ASSERT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    uint32_t tag = 0;
    testing::failAllocationNumber(1);  // the address with its scheme
    EXPECT_EQ(vorna_broker_find_type(finder, "wspdt+ABCD-1234", nullptr, &tag),
              VORNA_BROKER_ERROR_FAILED);
    ASSERT_TRUE(testing::stopFailingAllocations());
    EXPECT_EQ(tag, 0u);
    EXPECT_EQ(vorna_broker_find_type(finder, "wspdt+ABCD-1234", nullptr, &tag),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(tag, VORNA_BROKER_TYPE_AWSV);
    vorna_broker_free_type_finder(finder);
}

TEST_F(TypeFinderExports, RegistrationCodeAndOutputBuffers) {
    const std::string endpoint = "https://wspdt.brokers.vorna-cloud.example";
    const struct {
        const char* name;
        const char* port;
        int32_t portSize;
        int32_t resolvedSize;
        int32_t result;
        std::string portText;
        std::string resolvedText;
    } cases[] = {
        {"room for both", nullptr, 8, 64, VORNA_BROKER_ERROR_NONE, "443", endpoint},
        {"given port", "8443", 8, 64, VORNA_BROKER_ERROR_NONE, "8443", endpoint},
        {"port buffer without room for the terminator", nullptr, 3, 64,
         VORNA_BROKER_ERROR_WOULD_TRUNCATE, "", ""},
        {"negative port size", nullptr, -1, 64, VORNA_BROKER_ERROR_WOULD_TRUNCATE, "", ""},
        {"resolved buffer too small", nullptr, 8, static_cast<int32_t>(endpoint.size()),
         VORNA_BROKER_ERROR_WOULD_TRUNCATE, "443", ""},
        {"negative resolved size", nullptr, 8, -5, VORNA_BROKER_ERROR_WOULD_TRUNCATE, "443", ""},
    };
    for (const auto& c : cases) {
        vorna_broker_type_finder_t finder = nullptr;
        ASSERT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
        vorna_broker_cancel_find_type(finder);  // before the search: forgotten
        // Guard bytes around the buffers show that nothing is written past the given size.
        std::vector<char> port(80, 'G');
        std::vector<char> resolved(80, 'G');
        uint32_t tag = 0;
        const int32_t result =
            vorna_broker_find_type_extended(finder, "wspdt+ABCD-1234", c.port, &tag, port.data(),
                                            c.portSize, resolved.data(), c.resolvedSize);
        vorna_broker_free_type_finder(finder);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(tag, VORNA_BROKER_TYPE_AWSV) << c.name;
        if (c.portText.empty()) {
            EXPECT_EQ(port[0], 'G') << c.name;
        } else {
            EXPECT_STREQ(port.data(), c.portText.c_str()) << c.name;
            EXPECT_EQ(port[static_cast<size_t>(c.portSize)], 'G') << c.name;
        }
        if (c.resolvedText.empty()) {
            EXPECT_EQ(resolved[0], 'G') << c.name;
        } else {
            EXPECT_STREQ(resolved.data(), c.resolvedText.c_str()) << c.name;
        }
    }
}

TEST_F(TypeFinderExports, UnresolvableHostIsUnrecognisedAndLeavesTheTag) {
    vorna_broker_type_finder_t finder = nullptr;
    ASSERT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    uint32_t tag = 0x12345678u;
    EXPECT_EQ(vorna_broker_find_type(finder, "no-such-broker.invalid", nullptr, &tag),
              VORNA_BROKER_ERROR_QUERY_UNRECOGNIZED_SERVICE);
    EXPECT_EQ(tag, 0x12345678u);
    vorna_broker_free_type_finder(finder);
}

TEST_F(TypeFinderExports, UppercaseSchemeIsNoPrefix) {
    // "HTTPS://..." gets its own "https://" and no longer reads as an address.
    vorna_broker_type_finder_t finder = nullptr;
    ASSERT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    uint32_t tag = 0;
    testing::BrokerLogCapture log;
    EXPECT_EQ(vorna_broker_find_type(finder, "HTTPS://127.0.0.1", "1", &tag),
              VORNA_BROKER_ERROR_QUERY_UNRECOGNIZED_SERVICE);
    EXPECT_EQ(log.count("QueryBrokerLink result: NON_EXISTENT_BROKER on port 1"), 1u);
    vorna_broker_free_type_finder(finder);
}

TEST_F(TypeFinderExports, HostAgentOnAGivenPort) {
    HostAgent agent;
    const std::string port = std::to_string(agent.port());
    const Found found = find("127.0.0.1", port.c_str());
    EXPECT_EQ(found.result, VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(found.tag, VORNA_BROKER_TYPE_HARD);
    EXPECT_EQ(found.port, port);
    EXPECT_EQ(found.resolved, "");
    EXPECT_EQ(agent.connections(), 3);  // Vorna probe, View probe, host-agent probe
}

// A finder used again starts from nothing: the first search, answered at once, leaves no
// finished state behind that would end the second before its probes answer.
TEST_F(TypeFinderExports, ASecondSearchOnOneFinderWaitsForItsOwnAnswer) {
    HostAgent agent;
    const std::string port = std::to_string(agent.port());
    vorna_broker_type_finder_t finder = nullptr;
    ASSERT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    uint32_t tag = 0;
    EXPECT_EQ(vorna_broker_find_type(finder, "wspdt+ABCD-1234", nullptr, &tag),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(tag, VORNA_BROKER_TYPE_AWSV);
    EXPECT_EQ(vorna_broker_find_type(finder, "127.0.0.1", port.c_str(), &tag),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(tag, VORNA_BROKER_TYPE_HARD);
    vorna_broker_free_type_finder(finder);
}

TEST_F(TypeFinderExports, AddressWithItsOwnPortWins) {
    ProbeBroker broker(0, "/vorna-broker/xml", kVornaAnswer);
    const std::string address = "https://127.0.0.1:" + std::to_string(broker.port());
    const Found found = find(address.c_str(), nullptr);
    EXPECT_EQ(found.result, VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(found.tag, VORNA_BROKER_TYPE_VORN);
    EXPECT_EQ(found.port, "443");  // the probe's port, as the log names it
}

// Finders on many threads at once, each probing a server of its own, find what their own
// server is; registration codes converted meanwhile come from the region table. (The test
// peer serves one connection at a time, and a finder keeps its last probe's connection open
// while it tries the next, so a View broker on a given port cannot be probed here.)
TEST_F(TypeFinderExports, ManyFindersAtOnceEachFindTheirOwnServer) {
    constexpr int kEach = 5;
    std::vector<std::unique_ptr<ProbeBroker>> brokers;
    std::vector<std::unique_ptr<HostAgent>> agents;
    struct Search {
        std::string address;
        std::string port;
        uint32_t tag;
    };
    std::vector<Search> searches;
    for (int i = 0; i < kEach; ++i) {
        brokers.push_back(std::make_unique<ProbeBroker>(0, "/vorna-broker/xml", kVornaAnswer));
        searches.push_back(
            {"127.0.0.1", std::to_string(brokers.back()->port()), VORNA_BROKER_TYPE_VORN});
        agents.push_back(std::make_unique<HostAgent>());
        searches.push_back(
            {"127.0.0.1", std::to_string(agents.back()->port()), VORNA_BROKER_TYPE_HARD});
        searches.push_back({"wspdt+ABCD-" + std::to_string(1000 + i), "", VORNA_BROKER_TYPE_AWSV});
    }
    std::vector<Found> found(searches.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < searches.size(); ++i) {
        threads.emplace_back([&, i] {
            const Search& search = searches[i];
            found[i] =
                find(search.address.c_str(), search.port.empty() ? nullptr : search.port.c_str());
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < searches.size(); ++i) {
        EXPECT_EQ(found[i].result, VORNA_BROKER_ERROR_NONE) << i;
        EXPECT_EQ(found[i].tag, searches[i].tag) << i;
        if (!searches[i].port.empty()) {
            EXPECT_EQ(found[i].port, searches[i].port) << i;
        }
    }
}

// The IPv6 loopback, however the user writes it, is probed where it listens.
TEST_F(TypeFinderExports, AnIpv6BrokerIsFoundInEveryFormOfItsAddress) {
    ProbeBroker broker(0, "/vorna-broker/xml", kVornaAnswer, true);
    const std::string port = std::to_string(broker.port());
    const struct {
        std::string address;
        const char* port;
    } cases[] = {
        {"::1", port.c_str()},
        {"[::1]", port.c_str()},
        {"[::1]:" + port, nullptr},
        {"https://[::1]:" + port, nullptr},
        {"0:0:0:0:0:0:0:1", port.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const Found found = find(c.address.c_str(), c.port);
        EXPECT_EQ(found.result, VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(found.tag, VORNA_BROKER_TYPE_VORN);
    }
}

TEST_F(TypeFinderExports, CancelEndsTheSearchPromptly) {
    TlsPeer::Options options = peerOptions();
    options.holdHandshake = true;  // the probe's connection hangs in its handshake
    TlsPeer peer(options, [](TlsConnection&) {});
    vorna_broker_type_finder_t finder = nullptr;
    ASSERT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    const std::string port = std::to_string(peer.port());
    std::promise<std::chrono::steady_clock::time_point> returned;
    int32_t result = -1;
    std::thread search([&] {
        uint32_t tag = 0;
        result = vorna_broker_find_type(finder, "127.0.0.1", port.c_str(), &tag);
        returned.set_value(std::chrono::steady_clock::now());
    });
    ASSERT_TRUE(testing::eventually([&] { return peer.connections() >= 1; }, 10s));
    const auto cancelled = std::chrono::steady_clock::now();
    vorna_broker_cancel_find_type(finder);
    const auto took = returned.get_future().get() - cancelled;
    search.join();
    EXPECT_EQ(result, VORNA_BROKER_ERROR_CANCELLED);
    // A cancel wakes the waiting search instead of letting its probe run out: the search ends
    // before the first probe's connection time-out would have ended it (a sanitized build on
    // a loaded machine may take a good part of that to wake up and unwind).
    EXPECT_LT(took, std::chrono::milliseconds(vorna::broker::QueryBrokerLink::kTimeouts[0]))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    vorna_broker_free_type_finder(finder);
    peer.releaseHandshake();
}

// A stop at each step of the first probe: its connection hung in the TLS handshake, or its
// request sent and the answer held; then a cancel, or the server gone. The search ends once
// (cancelled, or with no type found), the same finder then finds a broker, and once the finder
// is freed the process holds the descriptors and threads it held before.
struct ProbeStop {
    const char* name;
    bool holdHandshake;  // else the request is read and never answered
    bool serverGoes;     // else the search is cancelled
};

void PrintTo(const ProbeStop& c, std::ostream* out) {
    *out << c.name;
}

class TypeFinderStops : public TypeFinderExports, public ::testing::WithParamInterface<ProbeStop> {
protected:
    static std::pair<int, long> held() {
        return {testing::openDescriptorsOfThisProcess(), testing::threadsOfThisProcess()};
    }
};

TEST_P(TypeFinderStops, EndTheSearchOnceAndLeaveTheFinderUsable) {
    const ProbeStop& c = GetParam();
    // An earlier search's name lookups end on their own threads after their answers: not counted.
    ASSERT_TRUE(testing::waitUntilNoThreadNamed(broker_link::kNameLookupThreadName,
                                                std::chrono::seconds(10)));
    const std::pair<int, long> before = held();
    vorna_broker_type_finder_t finder = nullptr;
    ASSERT_EQ(vorna_broker_create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    {
        std::atomic<int> requests{0};
        TlsPeer::Options options = peerOptions();
        options.holdHandshake = c.holdHandshake;
        std::optional<TlsPeer> server;
        server.emplace(options, [&requests](TlsConnection& connection) {
            std::string pending;
            while (testing::readHttpRequest(connection, pending)) ++requests;  // never answered
        });
        const std::string port = std::to_string(server->port());
        std::future<int32_t> search = std::async(std::launch::async, [&] {
            uint32_t tag = 0;
            return vorna_broker_find_type(finder, "127.0.0.1", port.c_str(), &tag);
        });
        ASSERT_TRUE(testing::eventually(
            [&] { return c.holdHandshake ? server->connections() >= 1 : requests.load() >= 1; }));
        if (c.serverGoes) {
            server.reset();
        } else {
            vorna_broker_cancel_find_type(finder);
        }
        const int32_t result = search.get();
        if (c.serverGoes) {
            EXPECT_NE(result, VORNA_BROKER_ERROR_NONE) << c.name;
            EXPECT_NE(result, VORNA_BROKER_ERROR_CANCELLED) << c.name;
        } else {
            EXPECT_EQ(result, VORNA_BROKER_ERROR_CANCELLED) << c.name;
            if (c.holdHandshake) server->releaseHandshake();
        }
    }
    {
        ProbeBroker broker(0, "/vorna-broker/xml", kVornaAnswer);
        const std::string port = std::to_string(broker.port());
        uint32_t tag = 0;
        EXPECT_EQ(vorna_broker_find_type(finder, "127.0.0.1", port.c_str(), &tag),
                  VORNA_BROKER_ERROR_NONE)
            << c.name;
        EXPECT_EQ(tag, VORNA_BROKER_TYPE_VORN) << c.name;
    }
    vorna_broker_free_type_finder(finder);
    EXPECT_TRUE(testing::eventually([&] { return held() == before; }))
        << c.name << ": descriptors " << held().first << " (were " << before.first << "), threads "
        << held().second << " (were " << before.second << ")";
}

const ProbeStop kProbeStops[] = {
    {"handshake_cancelled", true, false},
    {"handshake_server_gone", true, true},
    {"answer_cancelled", false, false},
    {"answer_server_gone", false, true},
};

INSTANTIATE_TEST_SUITE_P(Probe, TypeFinderStops, ::testing::ValuesIn(kProbeStops),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the well-known ports, in a network namespace of their own -----------------------------

TEST(TypeFinderWellKnownPorts, RunInAPrivateNetwork) {
    if (testing::inPrivateNetwork()) GTEST_SKIP() << "this is the run inside the private network";
    if (!testing::privateNetworkAvailable()) {
        GTEST_SKIP() << "unshare -rn is not available here: the well-known ports cannot be "
                        "served privately";
    }
    const testing::CommandResult run =
        testing::runSelfInPrivateNetwork({"--gtest_filter=TypeFinderInPrivateNetwork.*"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 5 tests."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

class TypeFinderInPrivateNetwork : public TypeFinderExports {
protected:
    void SetUp() override {
        if (!testing::inPrivateNetwork()) GTEST_SKIP() << "runs inside the private network only";
        TypeFinderExports::SetUp();
    }
};

TEST_F(TypeFinderInPrivateNetwork, NothingListensBothPassesThenUnrecognised) {
    testing::BrokerLogCapture log;
    const Found found = find("127.0.0.1", nullptr);
    EXPECT_EQ(found.result, VORNA_BROKER_ERROR_QUERY_UNRECOGNIZED_SERVICE);
    EXPECT_EQ(found.tag, 0xFFFFFFFFu);
    const std::vector<std::string> expected = {
        "Connecting to https://127.0.0.1 (port 443) with timeout of 1000 milliseconds",
        "Connecting to https://127.0.0.1 (port 60443) with timeout of 1000 milliseconds",
        "Connecting to https://127.0.0.1 (port 443) with timeout of 1000 milliseconds",
        "Connecting to https://127.0.0.1 (port 4172) with timeout of 1000 milliseconds",
        "Connecting to https://127.0.0.1 (port 443) with timeout of 3000 milliseconds",
        "Connecting to https://127.0.0.1 (port 60443) with timeout of 3000 milliseconds",
        "Connecting to https://127.0.0.1 (port 443) with timeout of 3000 milliseconds",
        "Connecting to https://127.0.0.1 (port 4172) with timeout of 3000 milliseconds",
    };
    EXPECT_EQ(log.texts("Connecting to "), expected);
    EXPECT_EQ(log.count("Cannot determine connection type.  Abort connection."), 1u);
}

TEST_F(TypeFinderInPrivateNetwork, VornaBrokerOn443) {
    ProbeBroker broker(443, "/vorna-broker/xml", kVornaAnswer);
    const Found found = find("127.0.0.1", nullptr);
    EXPECT_EQ(found.result, VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(found.tag, VORNA_BROKER_TYPE_VORN);
    EXPECT_EQ(found.port, "443");
    EXPECT_EQ(broker.requests(), std::vector<std::string>{"POST /vorna-broker/xml HTTP/1.1"});
}

TEST_F(TypeFinderInPrivateNetwork, VornaBrokerOnlyOn60443) {
    ProbeBroker broker(60443, "/vorna-broker/xml", kVornaAnswer);
    const Found found = find("127.0.0.1", nullptr);
    EXPECT_EQ(found.result, VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(found.tag, VORNA_BROKER_TYPE_VORN);
    EXPECT_EQ(found.port, "60443");
}

TEST_F(TypeFinderInPrivateNetwork, ViewBrokerOn443AfterTheVornaProbes) {
    ProbeBroker broker(443, "/broker/xml", kViewAnswer);
    const Found found = find("https://127.0.0.1", nullptr);
    EXPECT_EQ(found.result, VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(found.tag, VORNA_BROKER_TYPE_VIEW);
    EXPECT_EQ(found.port, "443");
    const std::vector<std::string> expected = {"POST /vorna-broker/xml HTTP/1.1",
                                               "POST /broker/xml HTTP/1.1"};
    EXPECT_EQ(broker.requests(), expected);
}

TEST_F(TypeFinderInPrivateNetwork, HostAgentOn4172) {
    HostAgent agent(4172);
    const Found found = find("127.0.0.1", nullptr);
    EXPECT_EQ(found.result, VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(found.tag, VORNA_BROKER_TYPE_HARD);
    EXPECT_EQ(found.port, "4172");
    EXPECT_EQ(agent.connections(), 1);
}

}  // namespace
}  // namespace vorna::broker
