// The POST exchange against what real TLS servers do in the middle of a connection: key
// updates, renegotiation, session tickets, records of every size, closes with and without
// close_notify. openssl s_server is the broker; the test types its answers and commands once
// it has printed the request.
#include <gtest/gtest.h>

#include <future>

#include "broker/transport/https_xml_client.h"
#include "broker/transport/transport_test_support.h"
#include "testing/support/child_process.h"
#include "testing/support/openssl_policy.h"
#include "testing/support/tls_server_kinds.h"
#include "testing/support/typed_tls_events.h"

namespace broker_link {
namespace {

using testing::SServer;
using vorna::testing::TypedTlsEvent;

constexpr const char* kPostLine = "POST /vorna-broker/xml HTTP/1.1";

class PostTypedAnswers : public testing::LocalPostTest,
                         public ::testing::WithParamInterface<TypedTlsEvent> {
protected:
    std::future<PostResult> postAsync() {
        return std::async(std::launch::async, [this] { return post("<x/>", 20000); });
    }
};

TEST_P(PostTypedAnswers, AreReadWholeOrFail) {
    const TypedTlsEvent& c = GetParam();
    if (auto why = vorna::testing::unmetByDefaults(c.server, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    std::vector<std::string> arguments = {"-naccept", "1"};
    arguments.insert(arguments.end(), c.server.begin(), c.server.end());
    SServer server("leaf", arguments);
    ASSERT_NE(server.port(), 0) << server.output();
    ASSERT_NO_FATAL_FAILURE(connect_to(server.port()));
    auto first = postAsync();
    testing::CancelOnExit cancel_on_failure(client);
    ASSERT_TRUE(server.waitForOutput(kPostLine)) << server.output();
    for (const std::string& text : c.typed) ASSERT_TRUE(server.type(text));
    const PostResult answer = first.get();
    if (c.body.empty()) {
        EXPECT_TRUE(answer.code == POST_RESULT_SOCKET_OR_SYS_FAILURE ||
                    answer.code == POST_RESULT_TLS_PROTOCOL_ERROR)
            << answer.code;
        return;
    }
    EXPECT_EQ(answer.code, POST_RESULT_SUCCESS);
    EXPECT_EQ(std::string(answer.body.data(), answer.body.size()), c.body);
    for (const std::string& text : c.between) ASSERT_TRUE(server.type(text));
    // The same connection carries the next POST: what the client writes after the event is
    // still read by the server.
    const size_t posts = 2;
    auto second = postAsync();
    ASSERT_TRUE(vorna::testing::eventually([&] {
        const std::string out = server.output();
        size_t found = 0;
        for (size_t at = out.find(kPostLine); at != std::string::npos;
             at = out.find(kPostLine, at + 1)) {
            ++found;
        }
        return found == posts;
    })) << server.output();
    ASSERT_TRUE(server.type("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"));
    const PostResult next = second.get();
    EXPECT_EQ(next.code, POST_RESULT_SUCCESS);
    EXPECT_EQ(std::string(next.body.data(), next.body.size()), "second");
    if (!c.statistics.empty()) {
        ASSERT_TRUE(server.type("S\n"));
        EXPECT_TRUE(server.waitForOutput(c.statistics)) << server.output();
    }
}

INSTANTIATE_TEST_SUITE_P(Events, PostTypedAnswers,
                         ::testing::ValuesIn(vorna::testing::typedTlsEvents()));

// ---- the scripted peer: close_notify on a connection that stays open, tiny records -----

struct PeerAnswer {
    const char* name;
    std::string answer;
    bool oneByteRecords;
    bool closeNotify;  // after the answer, with the TCP connection left open
    bool whole;
    std::string body;
};

void PrintTo(const PeerAnswer& c, std::ostream* os) {
    *os << c.name;
}

class PostPeerAnswers : public testing::LocalPostTest,
                        public ::testing::WithParamInterface<PeerAnswer> {};

TEST_P(PostPeerAnswers, AreReadWholeOrFailWithoutWaitingForTheTcpClose) {
    const PeerAnswer& c = GetParam();
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::fromFiles(testing::chain_file("leaf.pem"),
                                                              testing::chain_file("leaf.key"));
    vorna::testing::TlsPeer peer(options, [&](vorna::testing::TlsConnection& connection) {
        std::string pending;
        if (!vorna::testing::readHttpRequest(connection, pending)) return;
        if (c.oneByteRecords) {
            for (const char byte : c.answer) {
                if (!connection.write(std::string_view(&byte, 1))) return;
            }
        } else if (!connection.write(c.answer)) {
            return;
        }
        if (c.closeNotify && !connection.closeNotify()) return;
        while (connection.waitReadable()) {
            char ignored[512];
            if (connection.read(ignored, sizeof ignored) <= 0) break;
        }
        while (connection.waitReadable()) {
        }
    });
    ASSERT_NO_FATAL_FAILURE(connect_to(peer.port()));
    const PostResult answer = post("<x/>", 20000);
    peer.stop();
    if (!c.whole) {
        EXPECT_TRUE(answer.code == POST_RESULT_SOCKET_OR_SYS_FAILURE ||
                    answer.code == POST_RESULT_TLS_PROTOCOL_ERROR)
            << answer.code;
        return;
    }
    EXPECT_EQ(answer.code, POST_RESULT_SUCCESS);
    EXPECT_EQ(std::string(answer.body.data(), answer.body.size()), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Events, PostPeerAnswers,
    ::testing::Values(
        PeerAnswer{"one-byte records", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhelloworld",
                   true, false, true, "helloworld"},
        PeerAnswer{"one-byte records of a chunked body",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
                   "5\r\nworld\r\n0\r\n\r\n",
                   true, false, true, "helloworld"},
        PeerAnswer{"close_notify after a whole answer",
                   "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhelloworld", false, true, true,
                   "helloworld"},
        PeerAnswer{"close_notify in a body of known length",
                   "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false, true, false, ""},
        PeerAnswer{"close_notify in a chunked body",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false,
                   true, false, ""},
        PeerAnswer{"close_notify in the header block", "HTTP/1.1 200 OK\r\nContent-Le", false, true,
                   false, ""}));

// ---- the system's floor ----------------------------------------------------------------

class PostUnderTheSystemsFloor : public testing::LocalPostTest {};

// The other half of the next test: the client under a system floor of TLS 1.3.
TEST_F(PostUnderTheSystemsFloor, ATls12BrokerIsRefused) {
    if (!vorna::testing::underOpenSslPolicy()) GTEST_SKIP() << "run by PostVersions under a floor";
    SServer server("leaf", {"-naccept", "1", "-tls1_2"});
    ASSERT_NE(server.port(), 0) << server.output();
    client.set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
    const testing::ConnectOutcome connected =
        testing::connect_and_run(client, "https://localhost", server.port_text(),
                                 testing::ca_list({"root"}), validator.handler());
    ASSERT_TRUE(connected.result);
    EXPECT_NE(connected.result->code, cert_validation::CONNECT_RESULT_SUCCESS);
    EXPECT_TRUE(server.waitForOutput("unsupported protocol")) << server.output();
}

// TLS 1.2 is the lowest version the client takes, never a floor it puts in place of a higher
// one that the system's OpenSSL settings ask for.
TEST(PostVersions, AHigherFloorOfTheSystemIsKept) {
    vorna::testing::OpenSslPolicy policy({"MinProtocol = TLSv1.3"});
    auto children = vorna::testing::startThisTest("PostUnderTheSystemsFloor.ATls12BrokerIsRefused",
                                                  {policy.childEnvironment()});
    EXPECT_EQ(vorna::testing::childrenFailures(children, std::chrono::seconds(60)), "");
}

// ---- brokers of every kind ------------------------------------------------------------

class PostServerKinds : public testing::LocalPostTest,
                        public ::testing::WithParamInterface<vorna::testing::TlsServerKind> {};

TEST_P(PostServerKinds, ConnectAndAnswer) {
    if (auto why = vorna::testing::unmetByDefaults(GetParam())) GTEST_SKIP() << *why;
    vorna::testing::KindServer kind(GetParam());
    vorna::testing::OpenSslServer& server = kind.server();
    ASSERT_NE(server.port(), 0) << server.output();
    client.set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
    Security::cX509_CERT_CHAIN cas;
    cas.set_cert(0, std::string_view(kind.certificates().caPem));
    const testing::ConnectOutcome connected = testing::connect_and_run(
        client, "https://localhost", server.portText(), cas, validator.handler());
    ASSERT_TRUE(connected.result);
    ASSERT_EQ(connected.result->code, cert_validation::CONNECT_RESULT_SUCCESS) << server.output();
    auto answer = std::async(std::launch::async, [this] { return post("<x/>", 20000); });
    testing::CancelOnExit cancel_on_failure(client);
    ASSERT_TRUE(server.waitForOutput(kPostLine)) << server.output();
    ASSERT_TRUE(server.type("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    const PostResult result = answer.get();
    EXPECT_EQ(result.code, POST_RESULT_SUCCESS);
    EXPECT_EQ(std::string(result.body.data(), result.body.size()), "hello");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PostServerKinds,
                         ::testing::ValuesIn(vorna::testing::tlsServerKinds()));

// ---- certificate requests ----------------------------------------------------------

struct CertificateRequestCase {
    const char* name;
    std::vector<std::string> server;
    bool offer;  // the client brings its certificate
    std::vector<std::string> typed;
    bool whole;  // false: the POST fails, as the server refused the client
};

void PrintTo(const CertificateRequestCase& c, std::ostream* os) {
    *os << c.name;
}

class PostCertificateRequests : public testing::LocalPostTest,
                                public ::testing::WithParamInterface<CertificateRequestCase> {};

// Under TLS 1.3 the server judges the client's certificate after the client's handshake is
// done: a refusal reaches the client as an alert in place of the first answer, which the POST
// reports as a failure, never as an answer.
TEST_P(PostCertificateRequests, AreAnsweredOrFailThePost) {
    const CertificateRequestCase& c = GetParam();
    if (auto why = vorna::testing::unmetByDefaults(c.server, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    std::vector<std::string> arguments = {"-naccept", "1"};
    arguments.insert(arguments.end(), c.server.begin(), c.server.end());
    SServer server("leaf", arguments);
    ASSERT_NE(server.port(), 0) << server.output();
    client.set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
    ClientCertificate certificate;
    if (c.offer) certificate = {testing::pem("client"), testing::key("client")};
    const testing::ConnectOutcome connected = testing::connect_and_run(
        client, "https://localhost", server.port_text(), testing::ca_list({"root"}),
        validator.handler(), true, 10000, certificate);
    ASSERT_TRUE(connected.result);
    ASSERT_EQ(connected.result->code, cert_validation::CONNECT_RESULT_SUCCESS);
    auto answer = std::async(std::launch::async, [this] { return post("<x/>", 20000); });
    testing::CancelOnExit cancel_on_failure(client);
    if (!c.whole) {
        const PostResult result = answer.get();
        EXPECT_EQ(result.code, POST_RESULT_TLS_PROTOCOL_ERROR) << result.error_message;
        return;
    }
    ASSERT_TRUE(server.waitForOutput(kPostLine)) << server.output();
    for (const std::string& text : c.typed) ASSERT_TRUE(server.type(text));
    ASSERT_TRUE(server.type("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    const PostResult result = answer.get();
    EXPECT_EQ(result.code, POST_RESULT_SUCCESS);
    EXPECT_EQ(std::string(result.body.data(), result.body.size()), "hello");
}

INSTANTIATE_TEST_SUITE_P(
    Events, PostCertificateRequests,
    ::testing::Values(CertificateRequestCase{"required and offered",
                                             {"-tls1_3", "-Verify", "1", "-CAfile",
                                              testing::chain_file("root.pem")},
                                             true,
                                             {},
                                             true},
                      CertificateRequestCase{
                          "required and missing",
                          {"-tls1_3", "-Verify", "1", "-CAfile", testing::chain_file("root.pem")},
                          false,
                          {},
                          false},
                      CertificateRequestCase{
                          "asked for and missing",
                          {"-tls1_3", "-verify", "1", "-CAfile", testing::chain_file("root.pem")},
                          false,
                          {},
                          true},
                      CertificateRequestCase{
                          "asked for after the handshake",
                          {"-tls1_3", "-CAfile", testing::chain_file("root.pem")},
                          true,
                          {"c\n"},
                          true},
                      CertificateRequestCase{
                          "asked for again by a TLS 1.2 renegotiation",
                          {"-tls1_2", "-verify", "1", "-CAfile", testing::chain_file("root.pem")},
                          true,
                          {"R\n"},
                          true}));

}  // namespace
}  // namespace broker_link
