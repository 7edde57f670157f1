// The HTTPS client against what real TLS servers do in the middle of a connection: key
// updates, renegotiation, session tickets, records of every size, closes with and without
// close_notify and bytes that are no record. openssl s_server is the server; the test types
// its answers and commands once it has printed the request.
#include <gtest/gtest.h>

#include <future>
#include <utility>

#include "core/transport/https_client.h"
#include "testing/support/child_process.h"
#include "testing/support/openssl_policy.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"
#include "testing/support/tls_peer.h"
#include "testing/support/tls_server_kinds.h"
#include "testing/support/typed_tls_events.h"

namespace vorna::transport {
namespace {

using vorna::testing::OpenSslServer;

constexpr const char* kFirstRequest = "GET /first HTTP/1.1";
constexpr const char* kSecondRequest = "GET /second HTTP/1.1";
constexpr const char* kSecondAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";

// A server certificate the client trusts, through SSL_CERT_FILE, for s_server to serve.
class TrustedServerFiles {
public:
    explicit TrustedServerFiles(
        vorna::testing::TestCertificates set = vorna::testing::TestCertificates::generate())
        : set_(std::move(set)),
          certificate_(folder_.write("server.pem", set_.serverCertificatePem)),
          key_(folder_.write("server.key", set_.serverKeyPem)),
          trust_("SSL_CERT_FILE", folder_.write("ca.pem", set_.caPem).c_str()) {}
    const vorna::testing::TestCertificates& set() const { return set_; }

    // s_server for one connection, with `extra` arguments.
    std::unique_ptr<OpenSslServer> start(std::vector<std::string> extra) const {
        extra.insert(extra.begin(), {"-naccept", "1"});
        return std::make_unique<OpenSslServer>(certificate_, key_, std::move(extra));
    }

private:
    vorna::testing::TempFolder folder_{"https_tls_events"};
    vorna::testing::TestCertificates set_;
    std::string certificate_;
    std::string key_;
    vorna::testing::ScopedEnv trust_;
};

using vorna::testing::TypedTlsEvent;

// The events every HTTPS client meets, and two that only this one is held to.
const std::vector<TypedTlsEvent> kTypedAnswers = [] {
    std::vector<TypedTlsEvent> events = vorna::testing::typedTlsEvents();
    // Without close_notify nothing tells the end of the body from a cut connection.
    events.push_back({"a close without close_notify ending a body without length",
                      {"-tls1_3"},
                      {"HTTP/1.1 200 OK\r\n\r\nhello", "q\n"},
                      ""});
    events.push_back({"bytes that are no record in the middle of the body",
                      {"-tls1_3"},
                      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "P\n"},
                      ""});
    return events;
}();

class HttpsTypedAnswers : public ::testing::TestWithParam<TypedTlsEvent> {
protected:
    TrustedServerFiles files;
};

TEST_P(HttpsTypedAnswers, AreReadWholeOrFail) {
    const TypedTlsEvent& c = GetParam();
    if (auto why = vorna::testing::unmetByDefaults(c.server, {})) GTEST_SKIP() << *why;
    std::unique_ptr<OpenSslServer> server = files.start(c.server);
    ASSERT_NE(server->port(), 0) << server->output();
    const std::string base = "https://localhost:" + server->portText();
    auto client = makeHttpClient();
    auto first = std::async(std::launch::async,
                            [&] { return client->get(base + "/first", {}, 20000, true); });
    ASSERT_TRUE(server->waitForOutput(kFirstRequest)) << server->output();
    for (const std::string& text : c.typed) ASSERT_TRUE(server->type(text));
    if (c.body.empty()) {
        try {
            (void)first.get();
            ADD_FAILURE() << "a cut answer was taken as whole";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to read HTTP response: ", 0), 0u)
                << e.what();
        }
        return;
    }
    const HttpResponse answer = first.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    for (const std::string& text : c.between) ASSERT_TRUE(server->type(text));
    // The same connection carries the next request: what the client writes after the event
    // is still read by the server.
    auto second = std::async(std::launch::async,
                             [&] { return client->get(base + "/second", {}, 20000, true); });
    ASSERT_TRUE(server->waitForOutput(kSecondRequest)) << server->output();
    ASSERT_TRUE(server->type(kSecondAnswer));
    EXPECT_EQ(second.get().body, "second");
    if (!c.statistics.empty()) {
        ASSERT_TRUE(server->type("S\n"));
        EXPECT_TRUE(server->waitForOutput(c.statistics)) << server->output();
    }
}

INSTANTIATE_TEST_SUITE_P(Events, HttpsTypedAnswers, ::testing::ValuesIn(kTypedAnswers));

// ---- protocol versions -----------------------------------------------------------------

// TLS 1.0 and 1.1 are refused whatever the server offers: with RSA key exchange no signature
// of the old kind is needed, so only the client's lowest version can end the handshake.
TEST(HttpsVersions, AServerLimitedToTls11IsRefused) {
    TrustedServerFiles files(vorna::testing::TestCertificates::generateRsa("Versions CA"));
    for (const char* version : {"-tls1", "-tls1_1"}) {
        SCOPED_TRACE(version);
        std::unique_ptr<OpenSslServer> server =
            files.start({version, "-cipher", "AES256-SHA:@SECLEVEL=0"});
        ASSERT_NE(server->port(), 0) << server->output();
        auto client = makeHttpClient();
        EXPECT_FALSE(client->connect("https://localhost:" + server->portText() + "/", 20000));
        EXPECT_TRUE(server->waitForOutput("unsupported protocol")) << server->output();
    }
}

// The other half of the next test: the client under a system floor of TLS 1.3.
TEST(HttpsVersionsChild, KeepTheSystemsFloorOfTls13) {
    if (!vorna::testing::underOpenSslPolicy()) GTEST_SKIP() << "run by HttpsVersions under a floor";
    TrustedServerFiles files;
    std::unique_ptr<OpenSslServer> tls12 = files.start({"-tls1_2"});
    ASSERT_NE(tls12->port(), 0) << tls12->output();
    EXPECT_FALSE(makeHttpClient()->connect("https://localhost:" + tls12->portText() + "/", 20000));
    EXPECT_TRUE(tls12->waitForOutput("unsupported protocol")) << tls12->output();
    std::unique_ptr<OpenSslServer> tls13 = files.start({"-tls1_3"});
    ASSERT_NE(tls13->port(), 0) << tls13->output();
    EXPECT_TRUE(makeHttpClient()->connect("https://localhost:" + tls13->portText() + "/", 20000));
}

// TLS 1.2 is the lowest version the client takes, never a floor it puts in place of a higher
// one that the system's OpenSSL settings ask for.
TEST(HttpsVersions, AHigherFloorOfTheSystemIsKept) {
    vorna::testing::OpenSslPolicy policy({"MinProtocol = TLSv1.3"});
    auto children = vorna::testing::startThisTest("HttpsVersionsChild.KeepTheSystemsFloorOfTls13",
                                                  {policy.childEnvironment()});
    EXPECT_EQ(vorna::testing::childrenFailures(children, std::chrono::seconds(60)), "");
}

// ---- the server's identity --------------------------------------------------------------

struct IdentityCase {
    const char* name;
    const char* urlHost;
    const char* subjectAltName;  // null: the usual server names
    long validFromSeconds;
    long validForSeconds;
    bool selfSigned;
    bool connects;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr long kHour = 3600;
const IdentityCase kIdentityCases[] = {
    {"a certificate of the trusted CA for the host", "localhost", nullptr, -kHour, 2 * kHour, false,
     true},
    {"the host named in other case", "LOCALHOST", nullptr, -kHour, 2 * kHour, false, true},
    {"an expired certificate", "localhost", nullptr, -3 * kHour, kHour, false, false},
    {"a certificate not yet valid", "localhost", nullptr, kHour, kHour, false, false},
    {"a self-signed certificate", "localhost", nullptr, -kHour, 2 * kHour, true, false},
    {"a certificate for another name", "localhost", "DNS:gw.test", -kHour, 2 * kHour, false, false},
    {"an address the certificate names only as a host name", "127.0.0.1", "DNS:127.0.0.1", -kHour,
     2 * kHour, false, false},
    {"a host name the certificate names only as an address", "localhost", "IP:127.0.0.1", -kHour,
     2 * kHour, false, false},
    {"a wildcard for a name one label longer", "localhost", "DNS:*.localhost", -kHour, 2 * kHour,
     false, false},
};

class HttpsServerIdentity : public ::testing::TestWithParam<IdentityCase> {};

// The ordinary verification alone decides here (no verify callback is set): the chain to the
// trusted CA, the validity period and the host against the certificate's alternative names.
TEST_P(HttpsServerIdentity, DecidesTheHandshake) {
    const IdentityCase& c = GetParam();
    vorna::testing::CertificateSpec caSpec;
    caSpec.subject = {{"CN", "Identity CA"}};
    caSpec.validFromSeconds = -kHour;
    caSpec.validForSeconds = 2 * kHour;
    caSpec.extensions = vorna::testing::caExtensions();
    const vorna::testing::CertificateAndKey ca = vorna::testing::makeCertificate(caSpec);
    vorna::testing::CertificateSpec leafSpec;
    // A common name that is no host: the alternative names alone name the server.
    leafSpec.subject = {{"CN", "Identity Server"}};
    leafSpec.serial = 2;
    leafSpec.validFromSeconds = c.validFromSeconds;
    leafSpec.validForSeconds = c.validForSeconds;
    leafSpec.extensions = vorna::testing::serverExtensions();
    if (c.subjectAltName != nullptr) {
        for (auto& extension : leafSpec.extensions) {
            if (extension.nid == NID_subject_alt_name) extension.value = c.subjectAltName;
        }
    }
    if (c.selfSigned)
        std::erase_if(leafSpec.extensions,
                      [](const auto& e) { return e.nid == NID_authority_key_identifier; });
    const vorna::testing::CertificateAndKey leaf =
        vorna::testing::makeCertificate(leafSpec, c.selfSigned ? nullptr : &ca);

    vorna::testing::TempFolder folder("https_identity");
    const vorna::testing::ScopedEnv trust("SSL_CERT_FILE",
                                          folder.write("ca.pem", ca.certificatePem()).c_str());
    OpenSslServer server(folder.write("server.pem", leaf.certificatePem()),
                         folder.write("server.key", leaf.keyPem()), {"-naccept", "1"});
    ASSERT_NE(server.port(), 0) << server.output();
    auto client = makeHttpClient();
    const std::string url = std::string("https://") + c.urlHost + ":" + server.portText() + "/";
    EXPECT_EQ(client->connect(url, 20000), c.connects) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Certificates, HttpsServerIdentity, ::testing::ValuesIn(kIdentityCases));

// ---- servers of every kind ----------------------------------------------------------

class HttpsServerKinds : public ::testing::TestWithParam<vorna::testing::TlsServerKind> {};

TEST_P(HttpsServerKinds, AnswerARequest) {
    if (auto why = vorna::testing::unmetByDefaults(GetParam())) GTEST_SKIP() << *why;
    vorna::testing::KindServer kind(GetParam());
    OpenSslServer& server = kind.server();
    ASSERT_NE(server.port(), 0) << server.output();
    vorna::testing::ScopedEnv trust("SSL_CERT_FILE", kind.caFile().c_str());
    auto client = makeHttpClient();
    const std::string url = "https://localhost:" + server.portText() + "/first";
    auto answer = std::async(std::launch::async, [&] { return client->get(url, {}, 20000, true); });
    ASSERT_TRUE(server.waitForOutput(kFirstRequest)) << server.output();
    ASSERT_TRUE(server.type(kSecondAnswer));
    EXPECT_EQ(answer.get().body, "second");
}

INSTANTIATE_TEST_SUITE_P(Kinds, HttpsServerKinds,
                         ::testing::ValuesIn(vorna::testing::tlsServerKinds()));

// A TLS 1.3 server judges the client's certificate after the client's handshake is done: a
// server that wants one refuses the client without with an alert in place of the answer, and
// the request fails with the alert's text.
TEST(HttpsAlerts, AServerRefusingTheClientFailsTheRequestWithTheAlert) {
    TrustedServerFiles files;
    std::unique_ptr<OpenSslServer> server = files.start({"-tls1_3", "-Verify", "1"});
    ASSERT_NE(server->port(), 0) << server->output();
    auto client = makeHttpClient();
    const std::string url = "https://localhost:" + server->portText() + "/first";
    try {
        (void)client->get(url, {}, 20000, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Failed to read HTTP response: ", 0), 0u) << text;
        EXPECT_NE(text.find("certificate required"), std::string::npos) << text;
    }
}

// ---- close_notify on a connection that stays open -------------------------------------

struct NotifiedClose {
    const char* name;
    std::string answer;  // written before close_notify
    std::string body;    // empty: the request fails
};

void PrintTo(const NotifiedClose& c, std::ostream* os) {
    *os << c.name;
}

class HttpsNotifiedClose : public ::testing::TestWithParam<NotifiedClose> {};

// The server says close_notify and keeps the TCP connection open: a body that ends with the
// connection ends there, one of known length is cut short; neither waits for the TCP close.
TEST_P(HttpsNotifiedClose, EndsTheAnswerWithoutWaitingForTheTcpClose) {
    const NotifiedClose& c = GetParam();
    TrustedServerFiles files;
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(files.set());
    vorna::testing::TlsPeer peer(options, [&](vorna::testing::TlsConnection& connection) {
        std::string pending;
        if (!vorna::testing::readHttpRequest(connection, pending)) return;
        if (!connection.write(c.answer) || !connection.closeNotify()) return;
        while (connection.waitReadable()) {
            char ignored[512];
            if (connection.read(ignored, sizeof ignored) <= 0) break;
        }
        while (connection.waitReadable()) {
        }
    });
    auto client = makeHttpClient();
    const std::string url = "https://localhost:" + std::to_string(peer.port()) + "/first";
    if (c.body.empty()) {
        try {
            (void)client->get(url, {}, 20000, true);
            ADD_FAILURE() << "a cut answer was taken as whole";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to read HTTP response: ", 0), 0u)
                << e.what();
        }
    } else {
        const HttpResponse answer = client->get(url, {}, 20000, true);
        EXPECT_EQ(answer.body, c.body);
    }
    peer.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Events, HttpsNotifiedClose,
    ::testing::Values(NotifiedClose{"a body without length", "HTTP/1.1 200 OK\r\n\r\nhello",
                                    "hello"},
                      NotifiedClose{"a body of known length cut short",
                                    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", ""},
                      NotifiedClose{"a chunked body cut short",
                                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "5\r\nhello\r\n",
                                    ""}));

// Records of one byte each make up the answer.
TEST(HttpsRecords, AnAnswerInOneByteRecordsIsReadWhole) {
    TrustedServerFiles files;
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::ofServer(files.set());
    const std::string answer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n";
    vorna::testing::TlsPeer peer(options, [&](vorna::testing::TlsConnection& connection) {
        std::string pending;
        if (!vorna::testing::readHttpRequest(connection, pending)) return;
        for (const char byte : answer) {
            if (!connection.write(std::string_view(&byte, 1))) return;
        }
        while (connection.waitReadable()) {
            char ignored[512];
            if (connection.read(ignored, sizeof ignored) <= 0) break;
        }
    });
    auto client = makeHttpClient();
    const std::string url = "https://localhost:" + std::to_string(peer.port()) + "/first";
    EXPECT_EQ(client->get(url, {}, 20000, true).body, "helloworld");
    peer.stop();
}

}  // namespace
}  // namespace vorna::transport
