// Gateway requests: the target's url, the answer table, the certificate digest (with
// Python's hashlib as oracle), latency and admission against nginx and fake connections.
#include "core/transport/gateway_requests.h"

#include <gtest/gtest.h>

#include "core/runtime/rtos_clock.h"
#include "core/transport/gateway_test_logger.h"
#include "testing/support/gateway_nginx.h"
#include "testing/support/scoped_env.h"
#include "testing/support/tls_peer.h"

namespace vorna::transport {
namespace {

using testing::BookLogger;
using testing::LogBook;

TargetConnectionParameters gateway(std::string address, std::string hostname, std::string port) {
    TargetConnectionParameters target;
    target.gatewayEndpoint.ipAddress = std::move(address);
    target.gatewayEndpoint.hostname = std::move(hostname);
    target.gatewayEndpoint.port = std::move(port);
    return target;
}

TEST(GatewayTarget, HostAndUrl) {
    struct Case {
        const char* address;
        const char* hostname;
        const char* port;
        const char* host;
        const char* url;
    } cases[] = {
        {"10.0.0.1", "", "443", "10.0.0.1", "https://10.0.0.1:443"},
        {"10.0.0.1", "gw.example", "8443", "gw.example", "https://gw.example:8443"},
        {"fd00::1", "", "60443", "[fd00::1]", "https://[fd00::1]:60443"},
        {"", "https://gw.example/", "443", "https://gw.example/", "https://gw.example:443"},
        {"", "gw.example", "", "gw.example", "https://gw.example:"},
        {"", "gw.example", "443/", "gw.example", "https://gw.example:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const TargetConnectionParameters target = gateway(c.address, c.hostname, c.port);
        EXPECT_EQ(target.host(), c.host);
        EXPECT_EQ(target.url(), c.url);
    }
}

TEST(GatewayAnswer, StatusTexts) {
    const std::pair<int32_t, const char*> cases[] = {
        {200, "Success"},
        {400, "Bad Request"},
        {401, "Auth Failed Or Missing Token"},
        {403, "Permission Missing"},
        {409, "Session Gateway Not Available"},
        {500, "Session Gateway Not Available"},
        {404, "Unknown"},
        {0, "Unknown"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(addConnectionStatusText({status, std::nullopt}), text) << status;
    }
}

TEST(GatewayAnswer, ReadsTheEndpointOfASuccessfulAnswer) {
    struct Case {
        int32_t status;
        std::string body;
        std::optional<TargetEndpoint> data;
        const char* logged;  // prefix of the one line logged, or null
    } cases[] = {
        {200, R"({"data":{"ip-address":"10.1.2.3","port":"4172","region":"eu","fqdn":"h.x"}})",
         TargetEndpoint{"10.1.2.3", "h.x", "4172", "eu", 1}, nullptr},
        {200, R"({"data":{"ip-address":"10.1.2.3","port":4172}, "other": [1]})",
         TargetEndpoint{"10.1.2.3", "", "4172", "", 1}, nullptr},
        // null has no text: an empty one; a boolean reads as its JSON text
        {200, R"({"data":{"ip-address":"a","port":"1","region":null,"fqdn":true}})",
         TargetEndpoint{"a", "true", "1", "", 1}, nullptr},
        {200, "/* gateway */ {\"data\":{\"ip-address\":\"::1\",\"port\":1 // x\n}}",
         TargetEndpoint{"::1", "", "1", "", 1}, nullptr},
        {200, "", std::nullopt, "Failed to parse add connection response data:  "},
        {200, "[1]", std::nullopt, "Failed to parse add connection response data:  [1]"},
        {200, "{}", std::nullopt,
         "Invalid add connection response data, missing key: 'data' in response data:  {}"},
        {200, R"({"data":null})", std::nullopt,
         "Invalid add connection response data, missing key: 'ip-address'"},
        {200, R"({"data":{"ip-address":"a"}})", std::nullopt,
         "Invalid add connection response data, missing key: 'port'"},
        {401, R"({"data":{"ip-address":"a","port":"1"}})", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto book = std::make_shared<LogBook>();
        BookLogger logger(book);
        const AddConnectionResult result = makeAddConnectionResult(c.status, c.body, logger);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.data, c.data);
        const auto lines = book->copy();
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text.rfind(c.logged, 0), 0u) << lines[0].text;
            EXPECT_EQ(lines[0].level, 1);
            EXPECT_EQ(lines[0].code, -500);
        }
    }
}

// Gateways differ in how they write the same answer; each spelling reads as the plain one.
TEST(GatewayAnswer, EverySpellingOfTheSameAnswerReadsAlike) {
    const TargetEndpoint expected{"10.1.2.3", "gw/\xC3\xA9\xF0\x9F\x98\x80.example", "4172", "eu",
                                  kConnectionRelay};
    const char* bodies[] = {
        "{\"data\":{\"ip-address\":\"10.1.2.3\",\"port\":\"4172\",\"region\":\"eu\","
        "\"fqdn\":\"gw/\xC3\xA9\xF0\x9F\x98\x80.example\"}}",
        "\xEF\xBB\xBF{\"data\":{\"ip-address\":\"10.1.2.3\",\"port\":\"4172\",\"region\":\"eu\","
        "\"fqdn\":\"gw/\xC3\xA9\xF0\x9F\x98\x80.example\"}}",
        "{\r\n\t\"data\" : {\r\n\t\t\"ip-address\" : \"10.1.2.3\" ,\r\n\t\t\"port\" : 4172 ,"
        "\r\n\t\t\"region\" : \"eu\" ,\r\n\t\t\"fqdn\" : "
        "\"gw/\xC3\xA9\xF0\x9F\x98\x80.example\"\r\n\t}\r\n}\r\n",
        R"({"status":"ok","data":{"fqdn":"gw\/\u00e9\uD83D\uDE00.example","region":"\u0065u",)"
        R"("port":"4172","extra":{"a":[null,{}]},"ip-address":"10.1.2.3"},"trace":[]})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        auto book = std::make_shared<LogBook>();
        BookLogger logger(book);
        EXPECT_EQ(parseAddConnectionResponse(body, logger), expected);
        EXPECT_TRUE(book->copy().empty());
    }
}

TEST(GatewayAnswer, ValuesWithoutTextMakeTheReadingFail) {
    auto book = std::make_shared<LogBook>();
    BookLogger logger(book);
    for (const char* body : {R"({"data":{"ip-address":{},"port":"1"}})",
                             R"({"data":{"ip-address":"a","port":[1]}})", R"({"data":"text"})"}) {
        EXPECT_THROW(parseAddConnectionResponse(body, logger), std::runtime_error) << body;
    }
}

// ---- certificate digest ----------------------------------------------------------------

// SHA-256(der || SHA-256(value)) as Python computes it.
std::array<uint8_t, 32> pythonDigest(const std::vector<uint8_t>& der,
                                     const std::array<uint8_t, 8>& value) {
    vorna::testing::TempFolder folder("gate_digest");
    const auto file = folder.write("cert.der", der);
    std::string hex;
    for (uint8_t b : value) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    const auto result = vorna::testing::runCommand(
        "/usr/bin/python3 -c 'import hashlib,sys; d=open(sys.argv[1],\"rb\").read(); "
        "print(hashlib.sha256(d+hashlib.sha256(bytes.fromhex(sys.argv[2])).digest()).hexdigest())'"
        " " +
        file.string() + " " + hex);
    std::array<uint8_t, 32> digest{};
    EXPECT_EQ(result.status, 0);
    for (size_t i = 0; i < digest.size() && result.output.size() >= 64; ++i) {
        digest[i] = static_cast<uint8_t>(std::stoul(result.output.substr(2 * i, 2), nullptr, 16));
    }
    return digest;
}

TEST(GatewayCertificate, DigestCheckAgreesWithPython) {
    const std::vector<uint8_t> der = vorna::testing::makeCertificate({}).der();
    TagData tag;
    tag.value = {1, 2, 3, 4, 5, 6, 7, 8};
    tag.digest = pythonDigest(der, tag.value);
    EXPECT_TRUE(verifyGatewayCertificate(tag, der));
    TagData otherValue = tag;
    otherValue.value[7] ^= 1;
    EXPECT_FALSE(verifyGatewayCertificate(otherValue, der));
    std::vector<uint8_t> otherDer = der;
    otherDer.back() ^= 1;
    EXPECT_FALSE(verifyGatewayCertificate(tag, otherDer));
    // Every byte of the expected digest counts, the last one too.
    for (const size_t at : {size_t{0}, size_t{31}}) {
        TagData otherDigest = tag;
        otherDigest.digest[at] ^= 0x80;
        EXPECT_FALSE(verifyGatewayCertificate(otherDigest, der)) << at;
    }
}

// ---- against nginx ------------------------------------------------------------------

class GatewayAgainstNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nginx.running()) GTEST_SKIP() << "nginx did not start: " << nginx.error();
        trust =
            std::make_unique<vorna::testing::ScopedEnv>("SSL_CERT_FILE", nginx.caFile().c_str());
    }
    TargetConnectionParameters target(uint16_t port, std::string tag = "tag") {
        TargetConnectionParameters t = gateway("127.0.0.1", "", std::to_string(port));
        t.connectTag = std::move(tag);
        t.connectToken = vorna::testing::kGoodToken;
        t.latencyOffset = 7;
        return t;
    }
    TagBinder binder(TagData data) {
        return [this, data](const std::string& tag) {
            boundTags.push_back(tag);
            return data;
        };
    }

    vorna::testing::GatewayNginx nginx;
    std::unique_ptr<vorna::testing::ScopedEnv> trust;
    std::vector<std::string> boundTags;
    std::shared_ptr<LogBook> book = std::make_shared<LogBook>();
    BookLogger logger{book};
};

TEST_F(GatewayAgainstNginx, SelfSignedGatewayIsAcceptedOnlyWithTheTagsDigest) {
    TagData tag;
    tag.value = {9, 8, 7, 6, 5, 4, 3, 2};
    const std::string longTag(200, 't');
    const TargetConnectionParameters selfSigned = target(nginx.selfSignedPort(), longTag);
    EXPECT_EQ(connectGateway(selfSigned, 2000, binder(tag)), nullptr);

    tag.digest = pythonDigest(nginx.selfSignedDer(), tag.value);
    const auto connection = connectGateway(selfSigned, 2000, binder(tag));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->get(selfSigned.url() + "/health", {}, 2000, true).body, "healthy");
    ASSERT_EQ(boundTags.size(), 2u);
    EXPECT_EQ(boundTags[1], std::string(127, 't'));

    // A certificate that passes the ordinary check needs no digest.
    EXPECT_NE(connectGateway(target(nginx.mainPort()), 2000, binder(TagData{})), nullptr);
}

TEST_F(GatewayAgainstNginx, LatencyIsMeasuredOnTheOpenConnection) {
    const TargetConnectionParameters main = target(nginx.mainPort());
    const auto connection = connectGateway(main, 2000, binder({}));
    ASSERT_NE(connection, nullptr);
    const int64_t latency = measureGatewayLatency(*connection, main, logger);
    EXPECT_GE(latency, 0);
    const auto lines = book->starting("Determining latency for 127.0.0.1 connect=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" min_ping = " + std::to_string(latency) +
                            " final_latency=" + std::to_string(latency + 7)),
              std::string::npos)
        << lines[0];
    // The three probes and the admission reuse the probe's connection.
    const std::string conn = connection->get(main.url() + "/conn", {}, 2000, true).body;
    EXPECT_EQ(conn.substr(conn.find(':')), ":4");
}

TEST_F(GatewayAgainstNginx, LatencyFallsBackToConnectTimeWhenTheHostClosesAfterOneAnswer) {
    const TargetConnectionParameters oneShot = target(nginx.oneShotPort());
    const auto connection = connectGateway(oneShot, 2000, binder({}));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(measureGatewayLatency(*connection, oneShot, logger), connection->connectTime());
    const std::string expected =
        "Failed to refine latency for 127.0.0.1 returning connection "
        "latency = " +
        std::to_string(connection->connectTime()) +
        " final_latency=" + std::to_string(connection->connectTime() + 7) + ", error=Failed to ";
    const auto lines = book->copy();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind(expected, 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].code, -500);
}

TEST_F(GatewayAgainstNginx, AddConnectionSendsTheBearerTokenAndReadsTheEndpoint) {
    TargetConnectionParameters main = target(nginx.mainPort());
    const auto connection = connectGateway(main, 2000, binder({}));
    ASSERT_NE(connection, nullptr);
    const AddConnectionResult admitted = sendAddConnection(*connection, main, logger);
    EXPECT_EQ(admitted.status, 200);
    EXPECT_EQ(admitted.data, (TargetEndpoint{"10.1.2.3", "host.example", "4172", "eu", 1}));
    EXPECT_TRUE(book->copy().empty());

    main.connectToken = "stale-token";
    const AddConnectionResult refused = sendAddConnection(*connection, main, logger);
    EXPECT_EQ(refused.status, 401);
    EXPECT_FALSE(refused.data);
    const auto lines = book->copy();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
              "Add connection request to 127.0.0.1 failed with reason: Auth Failed Or Missing "
              "Token and HTTP status 401");
    EXPECT_EQ(lines[0].code, 401);
}

// ---- deadlines ------------------------------------------------------------------------

// Answers what the test scripted and records the deadlines it was given.
class ScriptedConnection final : public IHttpClient {
public:
    std::vector<int64_t> advances;  // test-clock steps, one per get; a negative one throws
    int64_t connectMs = 12;
    HttpResponse admission{200, R"({"data":{"ip-address":"1.1.1.1","port":"1"}})"};
    std::vector<int64_t> timeouts;

    HttpResponse get(const std::string&, const NameValueList&, int64_t timeoutMs, bool) override {
        timeouts.push_back(timeoutMs);
        const int64_t step = advances.at(timeouts.size() - 1);
        if (step < 0) throw std::runtime_error("Failed to read HTTP response: closed");
        quil_rtos_test_clock_advance_unannounced(static_cast<uint32_t>(step));
        return {404, ""};
    }
    HttpResponse postForm(const std::string&, const NameValueList&, const NameValueList&,
                          int64_t timeoutMs) override {
        timeouts.push_back(timeoutMs);
        return admission;
    }
    std::string buildUrl(const std::string& base, const NameValueList&) override { return base; }
    void setVerifyCallback(VerifyCallback) override {}
    bool connect(const std::string&, int64_t) override { return true; }
    int64_t connectTime() const override { return connectMs; }
};

class GatewayWithTestClock : public ::testing::Test {
protected:
    void SetUp() override { quil_rtos_test_clock_install(nullptr); }
    void TearDown() override { quil_rtos_test_clock_reset(); }
    std::shared_ptr<LogBook> book = std::make_shared<LogBook>();
    BookLogger logger{book};
    TargetConnectionParameters target = gateway("10.0.0.9", "", "443");
};

TEST_F(GatewayWithTestClock, LatencyIsTheBestOfThreeWhatEverTheStatus) {
    const std::pair<std::vector<int64_t>, int64_t> cases[] = {
        {{30, 10, 20}, 10},
        {{5, 5, 9}, 5},
        {{40, 50, 30}, 30},
        {{0, 1, 1}, 0},
        {{1500, 1200, 1300}, 1200}};  // a slow answer past its time-out still counts
    for (const auto& [steps, best] : cases) {
        ScriptedConnection connection;
        connection.advances = steps;
        EXPECT_EQ(measureGatewayLatency(connection, target, logger), best);
        EXPECT_EQ(connection.timeouts, (std::vector<int64_t>{1000, 1000, 1000}));
    }
    EXPECT_TRUE(
        book->contains("Determining latency for 10.0.0.9 connect=12 min_ping = 10 "
                       "final_latency=65546"));
}

TEST_F(GatewayWithTestClock, AFailedProbeStopsTheSamplesAndGivesTheConnectTime) {
    ScriptedConnection connection;
    connection.advances = {3, -1, 1};
    EXPECT_EQ(measureGatewayLatency(connection, target, logger), 12);
    EXPECT_EQ(connection.timeouts.size(), 2u);
    EXPECT_TRUE(
        book->contains("Failed to refine latency for 10.0.0.9 returning connection "
                       "latency = 12 final_latency=65548, error=Failed to read HTTP "
                       "response: closed"));
}

TEST_F(GatewayWithTestClock, AddConnectionCarriesADeadline) {
    ScriptedConnection connection;
    EXPECT_TRUE(sendAddConnection(connection, target, logger).data);
    ASSERT_EQ(connection.timeouts.size(), 1u);
    EXPECT_GT(connection.timeouts[0], 0);
}

// A 200 answer that names no endpoint is a failed admission: its reading is logged, then the
// failure with the reason "Success".
TEST_F(GatewayWithTestClock, AnAcceptedAnswerWithoutDataIsLoggedAsAFailure) {
    ScriptedConnection connection;
    connection.admission = {200, ""};
    const AddConnectionResult result = sendAddConnection(connection, target, logger);
    EXPECT_EQ(result.status, 200);
    EXPECT_FALSE(result.data);
    const auto lines = book->copy();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Failed to parse add connection response data:  ");
    EXPECT_EQ(lines[1].text,
              "Add connection request to 10.0.0.9 failed with reason: Success and HTTP status 200");
    EXPECT_EQ(lines[1].level, 1);
    EXPECT_EQ(lines[1].code, 200);
}

// The bytes a gateway reads: the probes' GET and the admission POST, field by field in the
// order they are sent, on one connection.
TEST(GatewayWire, HealthAndAdmissionRequestsAsTheGatewayReadsThem) {
    const auto set = vorna::testing::TestCertificates::generate();
    vorna::testing::TempFolder folder("gate_wire");
    vorna::testing::ScopedEnv trust("SSL_CERT_FILE", folder.write("ca.pem", set.caPem).c_str());
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(set);
    std::vector<vorna::testing::HttpRequestBytes> seen;
    vorna::testing::TlsPeer peer(options, [&](vorna::testing::TlsConnection& connection) {
        std::string pending;
        while (auto request = vorna::testing::readHttpRequest(connection, pending)) {
            seen.push_back(*request);
            const bool admission = request->head.rfind("POST", 0) == 0;
            const std::string body =
                admission ? R"({"data":{"ip-address":"10.1.2.3","port":"4172"}})" : "ok";
            if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body)) {
                return;
            }
        }
    });
    TargetConnectionParameters target = gateway("127.0.0.1", "", std::to_string(peer.port()));
    target.connectToken = "tok.en";
    const auto connection =
        connectGateway(target, 2000, [](const std::string&) { return TagData{}; });
    ASSERT_NE(connection, nullptr);
    vorna::logging::NOPLogger logger;
    (void)measureGatewayLatency(*connection, target, logger);
    EXPECT_TRUE(sendAddConnection(*connection, target, logger).data);
    peer.stop();

    const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port());
    ASSERT_EQ(seen.size(), 4u);
    for (size_t probe = 0; probe < 3; ++probe) {
        EXPECT_EQ(seen[probe].head, "GET /health HTTP/1.1\r\n" + host) << probe;
        EXPECT_EQ(seen[probe].body, "") << probe;
    }
    EXPECT_EQ(seen[3].head, "POST /add-connection HTTP/1.1\r\n" + host +
                                "\r\nExpect: \r\nAuthorization: Bearer tok.en\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 0");
    EXPECT_EQ(seen[3].body, "");
}

TEST(GatewayDeadlines, AddConnectionToAGatewayThatNeverAnswersFails) {
    const auto set = vorna::testing::TestCertificates::generate();
    vorna::testing::TempFolder folder("gate_silent");
    vorna::testing::ScopedEnv trust("SSL_CERT_FILE", folder.write("ca.pem", set.caPem).c_str());
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(set);
    vorna::testing::TlsPeer peer(options, [](vorna::testing::TlsConnection& connection) {
        std::string pending;
        vorna::testing::readHttpRequest(connection, pending);
        while (connection.waitReadable()) {
        }
    });
    const TargetConnectionParameters silent = gateway("127.0.0.1", "", std::to_string(peer.port()));
    const auto connection =
        connectGateway(silent, 2000, [](const std::string&) { return TagData{}; });
    ASSERT_NE(connection, nullptr);
    vorna::logging::NOPLogger logger;
    EXPECT_THROW(sendAddConnection(*connection, silent, logger, 150), std::runtime_error);
    peer.stop();
}

}  // namespace
}  // namespace vorna::transport
