// The HTTPS client: URL and wire-format tables, and requests against nginx on loopback,
// silent peers and a resolver that never answers.
#include "core/transport/https_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>

#include "core/runtime/openssl_handles.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/inherited_certificate_reads_testing.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/eventually.h"
#include "testing/support/gateway_nginx.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"
#include "testing/support/tls_peer.h"
#include "testing/support/user_locale.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;

TEST(HttpsUrl, ParsesTargetPortAndHost) {
    struct Case {
        const char* url;
        const char* target;
        const char* port;
        const char* host;
    } cases[] = {
        {"https://gw.example", "/", "443", "gw.example"},
        {"HTTPS://gw.example/x", "/x", "80", "gw.example"},  // scheme compared exactly
        {"http://gw.example/a/b", "/a/b", "80", "gw.example"},
        {"https://gw.example:8443/health", "/health", "8443", "gw.example"},
        // An empty port is no port (RFC 3986 section 6.2.3): the scheme's port stands.
        {"https://gw.example:/health", "/health", "443", "gw.example"},
        {"http://gw.example:", "/", "80", "gw.example"},
        {"https://[::1]:/add-connection", "/add-connection", "443", "[::1]"},
        // The path is decoded, and what may not stand in a request line as it is goes back
        // into its escape: a space would split the line, a '?' begin the query early.
        {"https://gw.example/p%20q?x=1&y=%20", "/p%20q?x=1&y=%20", "443", "gw.example"},
        {"https://gw.example/a%3Fb%23c%25d", "/a%3Fb%23c%25d", "443", "gw.example"},
        {"https://gw.example/caf%C3%A9/%22%3C%3E%5C%5E%60%7B%7C%7D",
         "/caf%C3%A9/%22%3C%3E%5C%5E%60%7B%7C%7D", "443", "gw.example"},
        {"https://gw.example/%7Eme/%41%2F%3A%40!$&'()*+,;=", "/~me/A/:@!$&'()*+,;=", "443",
         "gw.example"},
        {"https://gw.example/?", "/", "443", "gw.example"},
        {"https://g%77.example/", "/", "443", "gw.example"},
        {"https://[::1]:60443/add-connection", "/add-connection", "60443", "[::1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const ParsedUrl parsed = parseUrl(c.url);
        EXPECT_EQ(parsed.target, c.target);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_EQ(parsed.host, c.host);
    }
}

// Text that is no absolute URI is refused, and so is one whose path or host decodes to a
// control byte: decoded, it would end the request line or the "Host" field early and let the
// rest of the URL (a peer's host name or port text) write header lines of its own.
TEST(HttpsUrl, RefusesTextThatIsNotAnAbsoluteUriOrDecodesToControlBytes) {
    for (const char* url :
         {"gw.example/health", "/health", "", "https://gw example/",
          "https://gw.example/a%0D%0AX-Injected:%201", "https://gw.example/a%0Ab",
          "https://gw.example/a%00b", "https://gw.example/a%1F", "https://gw.example/a%7F",
          "https://gw%0D%0AX-Injected%3A%201.example/"}) {
        SCOPED_TRACE(url);
        try {
            parseUrl(url);
            ADD_FAILURE() << "parsed";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string("Invalid URL format: ") + url);
        }
    }
}

TEST(HttpsUrl, BuildsQueriesAndFormBodies) {
    struct Case {
        NameValueList pairs;
        const char* url;
        const char* body;
    } cases[] = {
        {{}, "https://b/p", ""},
        {{{"a", "1"}}, "https://b/p?a=1", "a=1"},
        {{{"user", "a b&c"}, {"x", "-._~"}},
         "https://b/p?user=a%20b%26c&x=-._~",
         "user=a%20b%26c&x=-._~"},
        // Names are part of the query as given, but encoded in a form body.
        {{{"n m", "\xC3\xA9=/"}}, "https://b/p?n m=%C3%A9%3D%2F", "n%20m=%C3%A9%3D%2F"},
        // The ends of each unreserved range stay; their neighbours are encoded.
        {{{"v", "AZaz09/:@[`{\x7F"}},
         "https://b/p?v=AZaz09%2F%3A%40%5B%60%7B%7F",
         "v=AZaz09%2F%3A%40%5B%60%7B%7F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(buildUrl("https://b/p", c.pairs), c.url);
        EXPECT_EQ(formBody(c.pairs), c.body);
    }
}

TEST(HttpsWire, ReadsOneResponse) {
    struct Case {
        std::string wire;
        std::optional<std::pair<int, std::string>> expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {{200, "ok"}}},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", {{404, ""}}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {{200, "abc"}}},
        {"HTTP/1.0 200 OK\r\n\r\nuntil close", {{200, "until close"}}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", std::nullopt},  // truncated
        {"HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt},
        {"garbage", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", std::nullopt},  // too big
        {"", std::nullopt},  // no answer at all
        // Interim answers come before the final one, asked for or not.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         {{200, "ok"}}},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         {{404, ""}}},
        {"HTTP/1.1 100 Continue\r\n\r\n", std::nullopt},  // the final answer never came
        // 101 ends HTTP on the connection: it is the final answer, whatever follows.
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", {{101, ""}}},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         {{101, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        const std::optional<HttpResponse> response = readHttpResponse(c.wire);
        ASSERT_EQ(response.has_value(), c.expected.has_value());
        if (response) {
            EXPECT_EQ(response->status, c.expected->first);
            EXPECT_EQ(response->body, c.expected->second);
        }
    }
}

// A resolver whose answers the test gives (or never gives).
class ScriptedResolver final : public IHostResolver {
public:
    std::optional<std::vector<std::string>> answer;  // none: never answers
    uint32_t spendsMs = 0;  // test-clock time a lookup takes before it answers
    void resolve(const std::string& host, const std::string&, Done done) override {
        {
            std::lock_guard lock(mutex);
            asked.push_back(host);
        }
        if (spendsMs > 0) quil_rtos_test_clock_advance_unannounced(spendsMs);
        if (answer) {
            done(Answer{*answer, {}});
        } else {
            std::lock_guard lock(mutex);
            unanswered.push_back(std::move(done));
        }
    }
    std::mutex mutex;
    std::vector<std::string> asked;
    std::vector<Done> unanswered;
};

class HttpsResolverDeadline : public ::testing::Test {
protected:
    void SetUp() override { quil_rtos_test_clock_install(nullptr); }
    void TearDown() override { quil_rtos_test_clock_reset(); }
    std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
};

TEST_F(HttpsResolverDeadline, ConnectGivesUpWhenTheResolverNeverAnswers) {
    auto client = makeHttpClient(resolver);
    auto connected =
        std::async(std::launch::async, [&] { return client->connect("https://gw.test", 500); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 10000));
    quil_rtos_test_clock_advance(499);
    EXPECT_EQ(connected.wait_for(50ms), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(connected.get());
    EXPECT_EQ(client->connectTime(), 0);
}

// The time-out bounds the lookup, and then the connect and handshake with all of it: a slow
// name server does not leave a gateway too little time to answer.
TEST_F(HttpsResolverDeadline, ConnectAndHandshakeHaveTheWholeTimeOutAfterASlowLookup) {
    const auto set = vorna::testing::TestCertificates::generate();
    vorna::testing::TempFolder folder("https_slow_lookup");
    vorna::testing::ScopedEnv trust("SSL_CERT_FILE", folder.write("ca.pem", set.caPem).c_str());
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(set);
    vorna::testing::TlsPeer peer(options, [](vorna::testing::TlsConnection&) {});
    resolver->answer = std::vector<std::string>{"127.0.0.1"};
    resolver->spendsMs = 2000;
    auto client = makeHttpClient(resolver);
    EXPECT_TRUE(client->connect("https://127.0.0.1:" + std::to_string(peer.port()), 2000));
    peer.stop();
}

TEST_F(HttpsResolverDeadline, RequestFailsWithTheResolveErrorAtItsDeadline) {
    auto client = makeHttpClient(resolver);
    auto got = std::async(std::launch::async, [&] {
        return client->postForm("https://gw.test/add-connection", {}, {}, 3000);
    });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 10000));
    quil_rtos_test_clock_advance(3000);
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    try {
        got.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to resolve host name: gw.test: timed out");
    }
    EXPECT_EQ(resolver->asked, std::vector<std::string>{"gw.test"});
}

TEST_F(HttpsResolverDeadline, AHangingSystemLookupHoldsNeitherTheConnectNorTheClientsEnd) {
    // Stands in for getaddrinfo waiting on a silent name server.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    auto client = makeHttpClient(makeSystemResolver([gate](const std::string&, const std::string&) {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        return IHostResolver::Answer{{}, "answered late"};
    }));
    auto ended = std::async(std::launch::async, [&] {
        const bool connected = client->connect("https://gw.test", 500);
        client.reset();  // drops the resolver with its lookup still running
        return connected;
    });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 10000));
    quil_rtos_test_clock_advance(500);
    const bool endedAtDeadline = ended.wait_for(10s) == std::future_status::ready;
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    EXPECT_TRUE(endedAtDeadline) << "the connect or the client's end waited for the lookup";
    EXPECT_FALSE(ended.get());
    // The detached lookup ends on its own once answered, dropping what it held.
    EXPECT_TRUE(vorna::testing::eventually([&] { return gate.use_count() == 1; }));
}

// A host the resolver finds no usable address for, or a port no connection can take, fails
// the connect, and the request with the reason: the resolver's own words or the port.
TEST(HttpsResolution, NoUsableAddressOrPortFailsWithTheReason) {
    const struct {
        const char* name;
        std::vector<std::string> addresses;
        const char* error;
        const char* url;
        const char* message;
    } cases[] = {
        {"unknown name",
         {},
         "Name or service not known",
         "https://gw.test/health",
         "Failed to resolve host name: gw.test: Name or service not known"},
        {"no address text",
         {"gw.test", ""},
         "",
         "https://gw.test/health",
         "Failed to resolve host name: gw.test: "},
        {"port 0",
         {"127.0.0.1"},
         "",
         "https://gw.test:0/health",
         "Failed to resolve host name: gw.test: bad port 0"},
        {"port above 65535",
         {"127.0.0.1"},
         "",
         "https://gw.test:65536/health",
         "Failed to resolve host name: gw.test: bad port 65536"},
        {"an IPv6 literal, looked up without its brackets",
         {},
         "no address",
         "https://[::1]:8443/health",
         "Failed to resolve host name: ::1: no address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IHostResolver::Answer answer{c.addresses, c.error};
        auto client = makeHttpClient(makeSystemResolver(
            [answer](const std::string&, const std::string&) { return answer; }));
        EXPECT_FALSE(client->connect(c.url, 5000));
        try {
            client->get(c.url, {}, 5000, false);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The system's own lookup gives its reason for a name it cannot resolve.
TEST(HttpsResolution, TheSystemLookupGivesItsReason) {
    auto client = makeHttpClient();
    try {
        client->get("https://no-such-host.invalid/health", {}, 5000, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        const std::string head = "Failed to resolve host name: no-such-host.invalid: ";
        EXPECT_EQ(what.rfind(head, 0), 0u) << what;
        EXPECT_GT(what.size(), head.size()) << "the reason is named";
    }
}

// A port that refuses the connection fails the request with the system's reason. The port
// stays bound, without a listener, for the whole test: nothing else can take it meanwhile.
TEST(HttpsResolution, ARefusedConnectionFailsWithTheReason) {
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "https://gw.test:" + std::to_string(ntohs(address.sin_port)) + "/";
    const IHostResolver::Answer answer{{"127.0.0.1"}, ""};
    auto client = makeHttpClient(
        makeSystemResolver([answer](const std::string&, const std::string&) { return answer; }));
    EXPECT_FALSE(client->connect(url, 5000));
    try {
        client->get(url, {}, 5000, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to connect to target endpoint: Connection refused");
    }
    ::close(bound);
    // The client's own query builder is the module's.
    EXPECT_EQ(client->buildUrl("https://b/p", {{"user", "a b"}}), "https://b/p?user=a%20b");
}

// ---- against nginx ------------------------------------------------------------------

class HttpsAgainstNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nginx.running()) GTEST_SKIP() << "nginx did not start: " << nginx.error();
        trust =
            std::make_unique<vorna::testing::ScopedEnv>("SSL_CERT_FILE", nginx.caFile().c_str());
        client = makeHttpClient();
    }
    std::string main(const std::string& path, const std::string& host = "127.0.0.1") {
        return nginx.url(nginx.mainPort(), host) + path;
    }

    vorna::testing::GatewayNginx nginx;
    std::unique_ptr<vorna::testing::ScopedEnv> trust;
    std::unique_ptr<IHttpClient> client;
};

TEST_F(HttpsAgainstNginx, ReusesOneConnectionForSeveralRequests) {
    const std::string first = client->get(main("/conn"), {}, 2000, true).body;
    const std::string connection = first.substr(0, first.find(':'));
    EXPECT_EQ(first, connection + ":1");
    EXPECT_EQ(client->get(main("/conn"), {}, 2000, true).body, connection + ":2");
    EXPECT_EQ(client->postForm(main("/conn"), {}, {}, 2000).body, connection + ":3");
}

TEST_F(HttpsAgainstNginx, AConnectionServesOnlyTheHostAndVerificationItWasMadeFor) {
    const std::string first = client->get(main("/conn"), {}, 2000, true).body;
    // Another port of the same host: a connection of its own.
    const std::string otherPort =
        client->get(nginx.url(nginx.oneShotPort(), "127.0.0.1") + "/conn", {}, 2000, true).body;
    EXPECT_EQ(otherPort.substr(otherPort.find(':')), ":1");
    EXPECT_NE(otherPort, first.substr(0, first.find(':')) + ":2");
    // Another host of the same server: a connection of its own.
    const std::string other = client->get(main("/conn", "localhost"), {}, 2000, true).body;
    EXPECT_EQ(other.substr(other.find(':')), ":1");
    EXPECT_NE(other, first.substr(0, first.find(':')) + ":2");

    // The certificate does not name gw.test: only an unverified request is answered, and the
    // unverified connection it leaves does not serve a request that asks for verification.
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answer = std::vector<std::string>{"127.0.0.1"};
    auto misnamed = makeHttpClient(resolver);
    EXPECT_EQ(misnamed->get(main("/health", "gw.test"), {}, 2000, false).body, "healthy");
    EXPECT_THROW(misnamed->get(main("/health", "gw.test"), {}, 2000, true), std::runtime_error);
}

// A connection to another host that fails at its end (here: out of memory, after the handshake
// or while the client notes what the connection was made for) leaves the client knowing which
// host its open connection was made for: a later request for the first host never goes over
// the connection to the other one.
TEST_F(HttpsAgainstNginx, AConnectionThatFailsAtItsEndNeverServesAnotherHost) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizers' allocator takes the place of the counted one";
    }
    // Longer than a string holds without a block of its own.
    const std::string other = "another-gateway-of-this-site.test";
    const std::string first = main("/sni", "localhost");
    // A client connected to the first host, which accepts the other host's certificate (it
    // does not name that host).
    auto connectedClient = [&] {
        auto resolver = std::make_shared<ScriptedResolver>();
        resolver->answer = std::vector<std::string>{"127.0.0.1"};
        std::unique_ptr<IHttpClient> client = makeHttpClient(resolver);
        client->setVerifyCallback([](const std::vector<uint8_t>&) { return true; });
        EXPECT_EQ(client->get(first, {}, 2000, true).body, "localhost");
        return client;
    };
    const std::unique_ptr<IHttpClient> counted = connectedClient();
    const long made = vorna::testing::allocationsMadeBy(
        [&] { ASSERT_TRUE(counted->connect(main("/", other), 2000)); });
    // The last allocations of a connect: the end of the handshake and the client's own notes.
    int failures = 0;
    for (long nth = made; nth > made - 8 && nth > 0; --nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(made));
        const std::unique_ptr<IHttpClient> client = connectedClient();
        vorna::testing::failAllocationNumber(nth);
        const bool connected = client->connect(main("/", other), 2000);
        if (vorna::testing::stopFailingAllocations()) {
            ++failures;
        } else {
            EXPECT_TRUE(connected);  // this connect made fewer allocations
        }
        EXPECT_EQ(client->get(first, {}, 2000, true).body, "localhost");
    }
    EXPECT_GE(failures, 6);
}

TEST_F(HttpsAgainstNginx, SendsTheHostAsSniAndChecksTheCertificateIsIssuedForIt) {
    EXPECT_EQ(client->get(main("/sni", "localhost"), {}, 2000, true).body, "localhost");
    // The CA's certificate names localhost and 127.0.0.1, not this name.
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answer = std::vector<std::string>{"127.0.0.1"};
    auto misnamed = makeHttpClient(resolver);
    EXPECT_FALSE(misnamed->connect(main("/", "gw.test"), 2000));
    try {
        misnamed->get(main("/health", "gw.test"), {}, 2000, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to complete SSL handshake: ", 0), 0u)
            << e.what();
    }
    // Without peer verification the same name is accepted.
    EXPECT_EQ(misnamed->get(main("/health", "gw.test"), {}, 2000, false).body, "healthy");
}

// TLS allows only host names as the server name: an address is checked against the
// certificate's addresses and goes without the extension.
TEST_F(HttpsAgainstNginx, SendsNoSniForAnAddressAndChecksTheCertificateNamesIt) {
    EXPECT_EQ(client->get(main("/sni", "127.0.0.1"), {}, 2000, true).body, "");
    EXPECT_EQ(client->get(main("/sni", "localhost"), {}, 2000, true).body, "localhost");
}

TEST_F(HttpsAgainstNginx, AHostWhoseIdentityCannotBeSetIsNeverTakenAsChecked) {
    // The certificate names localhost and 127.0.0.1; every name here reaches 127.0.0.1.
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answer = std::vector<std::string>{"127.0.0.1"};
    auto misnamed = makeHttpClient(resolver);
    for (const char* host : {
             "fe80%3A%3A1%25lo",      // an address with a zone: fe80::1%lo
             "localhost%00.gw.test",  // a name holding a NUL: localhost\0.gw.test
         }) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(misnamed->connect(main("/", host), 2000));
    }
    EXPECT_TRUE(misnamed->connect(main("/", "127.0.0.1"), 2000));
}

// The server listens on 127.0.0.1 alone: the addresses before it refuse, and the connect
// keeps to the first that answers rather than going on to the one after it.
TEST_F(HttpsAgainstNginx, ConnectsToTheFirstAddressThatAnswersOfThoseResolved) {
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answer = std::vector<std::string>{"127.0.0.2", "127.0.0.1", "127.0.0.3"};
    auto client = makeHttpClient(resolver);
    EXPECT_TRUE(client->connect(main("/", "localhost"), 2000));
    EXPECT_EQ(client->get(main("/sni", "localhost"), {}, 2000, true).body, "localhost");
}

TEST_F(HttpsAgainstNginx, PostFormPutsEncodedFieldsAndItsOwnContentTypeOnTheWire) {
    const NameValueList headers = {
        {"Content-Type", "application/json"}, {"Expect", ""}, {"authorization", "Bearer t"}};
    EXPECT_EQ(client->postForm(main("/echo"), {}, headers, 2000).body,
              "POST|application/x-www-form-urlencoded|0|Bearer t||127.0.0.1:" +
                  std::to_string(nginx.mainPort()));
    const HttpResponse withFields =
        client->postForm(main("/echo"), {{"a", "1 2"}, {"b&", "="}}, {}, 2000);
    EXPECT_EQ(withFields.status, 200);
    EXPECT_NE(withFields.body.find("|16|"), std::string::npos)
        << withFields.body;  // a=1%202&b%26=%3D
}

TEST_F(HttpsAgainstNginx, AnyHttpStatusIsAnAnswerNotAnError) {
    EXPECT_EQ(client->get(main("/status/404"), {}, 2000, true).status, 404);
    EXPECT_EQ(client->get(main("/status/503"), {}, 0, true).status, 503);
}

TEST_F(HttpsAgainstNginx, AfterThePeerClosedOneRequestFailsAndTheNextConnectsAnew) {
    const std::string url = nginx.url(nginx.oneShotPort()) + "/conn";
    const std::string first = client->get(url, {}, 2000, true).body;
    EXPECT_EQ(first.substr(first.find(':')), ":1");
    try {
        client->get(url, {}, 2000, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.rfind("Failed to send HTTP request: ", 0) == 0 ||
                    text.rfind("Failed to read HTTP response: ", 0) == 0)
            << text;
    }
    const std::string third = client->get(url, {}, 2000, true).body;
    EXPECT_EQ(third.substr(third.find(':')), ":1");
    EXPECT_NE(third, first);
}

TEST_F(HttpsAgainstNginx, ConnectMeasuresAndKeepsTheLastGoodTime) {
    EXPECT_TRUE(client->connect(main("/"), 2000));
    const int64_t measured = client->connectTime();
    EXPECT_GE(measured, 0);
    EXPECT_FALSE(client->connect("not a url", 2000));
    EXPECT_EQ(client->connectTime(), measured);
}

// The connection kept for the next request is no program's that the application starts
// meanwhile: a copy there could read and write the TLS stream and would hold it open.
TEST_F(HttpsAgainstNginx, AProgramStartedMeanwhileDoesNotInheritTheConnection) {
    ASSERT_TRUE(client->connect(main("/"), 2000));
    EXPECT_EQ(vorna::testing::inheritableConnectionsTo(nginx.mainPort()), 0);
}

TEST_F(HttpsAgainstNginx, VerifyCallbackSeesOnlyCertificatesTheOrdinaryCheckRefused) {
    std::vector<std::vector<uint8_t>> asked;
    bool accept = false;
    client->setVerifyCallback([&](const std::vector<uint8_t>& der) {
        asked.push_back(der);
        return accept;
    });
    EXPECT_EQ(client->get(main("/health"), {}, 2000, true).status, 200);
    EXPECT_TRUE(asked.empty());

    const std::string selfSigned = nginx.url(nginx.selfSignedPort()) + "/health";
    EXPECT_FALSE(client->connect(selfSigned, 2000));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), nginx.selfSignedDer());
    accept = true;
    EXPECT_TRUE(client->connect(selfSigned, 2000));
    EXPECT_EQ(client->get(selfSigned, {}, 2000, true).body, "healthy");
}

// The caller's verification callback runs inside the TLS library's handshake, which nothing
// may leave by an exception: one that throws refuses the certificate as one that answers
// false, and the handshake ends as for that refusal, keeping nothing more.
TEST(HttpsVerifyCallback, ACallbackThatThrowsRefusesTheCertificate) {
    const auto set = vorna::testing::TestCertificates::generate();
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(set);  // signed by no trusted CA
    vorna::testing::TlsPeer peer(options, [](vorna::testing::TlsConnection&) {});
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answer = std::vector<std::string>{"127.0.0.1"};
    auto client = makeHttpClient(resolver);
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/health";
    int asked = 0;
    bool throws = false;
    client->setVerifyCallback([&](const std::vector<uint8_t>&) -> bool {
        ++asked;
        if (throws) throw std::runtime_error("the callback throws");
        return false;
    });
    EXPECT_FALSE(client->connect(url, 10000));  // what a first refusal sets up stays
    long kept[2] = {};
    for (int round = 0; round < 2; ++round) {
        for (bool throwing : {false, true}) {
            throws = throwing;
            kept[throwing ? 1 : 0] =
                vorna::testing::blocksKeptBy([&] { EXPECT_FALSE(client->connect(url, 10000)); });
        }
    }
    EXPECT_EQ(asked, 5);
    if (vorna::testing::allocationFailuresCanBeMade()) {
        EXPECT_EQ(kept[1], kept[0]);
    }
    try {
        client->get(url, {}, 10000, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to complete SSL handshake: ", 0), 0u)
            << e.what();
    }
}

// ---- silent peers: deadlines of connect, handshake and request ----------------------

TEST(HttpsDeadlines, HandshakeWithASilentPeerEndsAtTheDeadline) {
    vorna::testing::TlsPeer::Options options;
    options.tls = false;  // accepts and never answers the handshake
    vorna::testing::TlsPeer peer(options, [](vorna::testing::TlsConnection&) {});
    // Answered on the calling thread: a lookup thread that a held-up process ran late could
    // outlast the lookup's own bound, and the request would fail before any handshake.
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answer = std::vector<std::string>{"127.0.0.1"};
    auto client = makeHttpClient(resolver);
    try {
        client->get("https://127.0.0.1:" + std::to_string(peer.port()) + "/health", {}, 100, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to complete SSL handshake: ", 0), 0u)
            << e.what();
    }
}

// The system's trusted certificates, which each client reads as it is made, are read through a
// descriptor that a program another thread starts meanwhile does not get.
TEST(HttpsTrust, TheSystemsCaFileIsNotInheritedWhileItIsRead) {
    const auto set = vorna::testing::TestCertificates::generate();
    vorna::testing::TempFolder folder("https_trust");
    const std::string caFile =
        std::filesystem::canonical(folder.write("ca.pem", set.caPem)).string();
    vorna::testing::ScopedEnv trust("SSL_CERT_FILE", caFile.c_str());
    vorna::transport::testing::InheritedWhileCertificatesAreMade watch(caFile);
    ASSERT_TRUE(watch.installed());
    auto client = makeHttpClient();
    EXPECT_EQ(watch.most(), 0) << "-1: no certificate was made";
}

// A CA kept only in the system's certificate folder, named by its subject's hash, is trusted:
// the TLS library looks there when a verification needs an issuer the CA file did not hold. So
// is one kept only in the CA file that SSL_CERT_FILE names in place of the library's default.
TEST(HttpsTrust, ACaOnlyInTheCertificateFolderOrTheNamedCaFileIsTrusted) {
    const auto set = vorna::testing::TestCertificates::generate();
    vorna::openssl::BioPtr bio(
        BIO_new_mem_buf(set.caPem.data(), static_cast<int>(set.caPem.size())));
    const vorna::openssl::X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(ca, nullptr);
    char hashed[16] = {};
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
    vorna::testing::TempFolder folder("https_trust");
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("hashed")));
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("empty")));
    folder.write("hashed/" + std::string(hashed), set.caPem);
    folder.write("ca.pem", set.caPem);
    struct Case {
        const char* name;
        std::string file;
        std::string dir;
    };
    const Case cases[] = {
        {"the folder", folder.file("absent.pem").string(), folder.file("hashed").string()},
        {"the named file", folder.file("ca.pem").string(), folder.file("empty").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::testing::ScopedEnv file("SSL_CERT_FILE", c.file.c_str());
        vorna::testing::ScopedEnv dir("SSL_CERT_DIR", c.dir.c_str());
        vorna::testing::TlsPeer::Options options;
        options.identity = vorna::testing::TlsIdentity::ofServer(set);
        vorna::testing::TlsPeer peer(options, [](vorna::testing::TlsConnection& connection) {
            std::string pending;
            if (vorna::testing::readHttpRequest(connection, pending))
                connection.write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nhealthy");
        });
        auto client = makeHttpClient();
        const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/health";
        EXPECT_EQ(client->get(url, {}, 10000, true).body, "healthy");
    }
}

TEST(HttpsDeadlines, RequestToAPeerThatNeverAnswersEndsAtTheDeadline) {
    const auto set = vorna::testing::TestCertificates::generate();
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(set);
    vorna::testing::TempFolder folder("gate_https");
    vorna::testing::ScopedEnv trust("SSL_CERT_FILE", folder.write("ca.pem", set.caPem).c_str());
    vorna::testing::TlsPeer peer(options, [](vorna::testing::TlsConnection& connection) {
        std::string pending;
        vorna::testing::readHttpRequest(connection, pending);
        while (connection.waitReadable()) {
        }
    });
    auto client = makeHttpClient();
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/add-connection";
    // Connected beforehand, so the request's deadline covers the request alone: a process held
    // up during the handshake must not make the handshake the step that runs out of time.
    ASSERT_TRUE(client->connect(url, 10000));
    try {
        client->postForm(url, {}, {}, 150);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to read HTTP response: ", 0), 0u) << e.what();
    }
    peer.stop();
}

// The request's deadline covers its writing too: a peer that stops reading leaves a request
// larger than the stream holds unwritten, and the request still ends at the deadline.
TEST(HttpsDeadlines, RequestToAPeerThatStopsReadingEndsAtTheDeadline) {
    const auto set = vorna::testing::TestCertificates::generate();
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(set);
    vorna::testing::TempFolder folder("gate_https");
    vorna::testing::ScopedEnv trust("SSL_CERT_FILE", folder.write("ca.pem", set.caPem).c_str());
    std::latch peerReads(1);
    vorna::testing::TlsPeer peer(options,
                                 [&](vorna::testing::TlsConnection&) { peerReads.wait(); });
    struct AtEnd {
        std::latch& peerReads;
        ~AtEnd() { peerReads.count_down(); }
    } releasePeer{peerReads};
    auto client = makeHttpClient();
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/add-connection";
    ASSERT_TRUE(client->connect(url, 10000));
    const NameValueList beyondTheStream = {{"filler", std::string(16 * 1024 * 1024, 'x')}};
    try {
        client->postForm(url, beyondTheStream, {}, 150);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to send HTTP request: ", 0), 0u) << e.what();
    }
}

// ---- scripted peers: what the client reads of an answer ----------------------------

// A peer with a certificate the client trusts, answering the requests of each connection with
// `answers` in turn, one TLS write each.
class HttpsScriptedPeer {
public:
    explicit HttpsScriptedPeer(std::vector<std::string> answers)
        : set_(vorna::testing::TestCertificates::generate()),
          trust_("SSL_CERT_FILE", folder_.write("ca.pem", set_.caPem).c_str()),
          peer_(options(set_),
                [answers = std::move(answers)](vorna::testing::TlsConnection& connection) {
                    std::string pending;
                    for (const std::string& answer : answers) {
                        if (!vorna::testing::readHttpRequest(connection, pending)) return;
                        if (!connection.write(answer)) return;
                    }
                    while (connection.waitReadable()) {
                    }
                }) {}
    ~HttpsScriptedPeer() { peer_.stop(); }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(peer_.port()) + path;
    }

private:
    static vorna::testing::TlsPeer::Options options(const vorna::testing::TestCertificates& set) {
        vorna::testing::TlsPeer::Options options;
        options.identity = vorna::testing::TlsIdentity::ofServer(set);
        return options;
    }

    vorna::testing::TestCertificates set_;
    vorna::testing::TempFolder folder_{"gate_https"};
    vorna::testing::ScopedEnv trust_;
    vorna::testing::TlsPeer peer_;
};

// A server may send interim (1xx) answers before the final one even when none was asked for;
// each request gets its own final answer, and the next request the next one.
TEST(HttpsAnswers, InterimAnswersAreReadPastToTheFinalOne) {
    HttpsScriptedPeer peer(
        {"HTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\nsecond"});
    auto client = makeHttpClient();
    const HttpResponse first = client->postForm(peer.url("/add-connection"), {}, {}, 5000);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "first");
    const HttpResponse second = client->get(peer.url("/health"), {}, 5000, true);
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(second.body, "second");
}

// A time-out longer than the steady clock can count in nanoseconds (any time-out is the
// caller's to choose) still waits for the answer: converted as it was given, it wrapped to a
// deadline already passed and every step failed at once.
TEST(HttpsDeadlines, TimeOutsBeyondTheClocksRangeWaitForTheAnswer) {
    for (const int64_t timeoutMs : {INT64_MAX, INT64_MAX / 1000, int64_t{10'000'000'000'000}}) {
        SCOPED_TRACE(timeoutMs);
        // The peer serves one connection: one for each case.
        HttpsScriptedPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                                "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"});
        const std::string url = peer.url("/health");
        auto client = makeHttpClient();
        try {
            EXPECT_EQ(client->get(url, {}, timeoutMs, true).body, "first");
            EXPECT_EQ(client->postForm(url, {}, {}, timeoutMs).body, "second");
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A time-out of 0 or less is no deadline at all, for the connect, the resolution before it and
// each request: taken as one, every step would have failed before it began.
TEST(HttpsDeadlines, TimeOutsOfZeroOrLessSetNoDeadline) {
    for (const int64_t timeoutMs : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        SCOPED_TRACE(timeoutMs);
        HttpsScriptedPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                                "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"});
        const std::string url = peer.url("/health");
        auto client = makeHttpClient();
        try {
            ASSERT_TRUE(client->connect(url, timeoutMs));
            EXPECT_EQ(client->get(url, {}, timeoutMs, true).body, "first");
            EXPECT_EQ(client->postForm(url, {}, {}, timeoutMs).body, "second");
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A header value holding a line end (a connect token from a broker's text, say) would end its
// field early and write header lines of its own; neither it nor its value reaches the wire.
TEST(HttpsRequests, RefusesHeaderFieldsThatWouldWriteLinesOfTheirOwn) {
    HttpsScriptedPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    auto client = makeHttpClient();
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Authorization", "Bearer t\r\nX-Injected: 1"},
        {"Authorization", "Bearer t\nX-Injected: 1"},
        {"Authorization", std::string("Bearer t\0x", 10)},
        {"Authorization", "Bearer t\x7f"},  // DEL is a control byte too
        {"X-Injected: 1\r\nAuthorization", "Bearer t"},
        {"", "empty name"},
        {"Bad Name", "x"},
    };
    for (const auto& [name, value] : fields) {
        SCOPED_TRACE(name);
        try {
            client->postForm(peer.url("/add-connection"), {}, {{name, value}}, 5000);
            ADD_FAILURE() << "sent";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("Bearer"), std::string::npos) << e.what();
        }
    }
    // Blanks and tabs inside a value are field content.
    EXPECT_EQ(client
                  ->postForm(peer.url("/add-connection"), {},
                             {{"Authorization", "Bearer\tt u"}, {"Expect", ""}}, 5000)
                  .status,
              200);
}

// A field name is a token of ASCII letters, digits and marks in every locale: in a single-byte
// charset the bytes of UTF-8 text ("\xC3\xAA" is "ê") are letters of their own.
class HttpsRequestsInUserLocale : public ::testing::TestWithParam<const char*> {};

TEST_P(HttpsRequestsInUserLocale, RefusesAFieldNameThatIsNoAsciiToken) {
    vorna::testing::UserLocale locale(GetParam());
    if (!locale.active()) GTEST_SKIP() << locale.why();
    HttpsScriptedPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    auto client = makeHttpClient();
    EXPECT_THROW(client->postForm(peer.url("/add-connection"), {}, {{"X-T\xC3\xAAte", "1"}}, 5000),
                 std::invalid_argument);
    EXPECT_EQ(client->postForm(peer.url("/add-connection"), {}, {{"X-Id", "1"}}, 5000).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Locales, HttpsRequestsInUserLocale,
                         ::testing::Values("C", "de_DE.ISO-8859-1", "tr_TR.ISO-8859-9"));

}  // namespace
}  // namespace vorna::transport
