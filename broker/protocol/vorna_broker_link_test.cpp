#include "broker/protocol/vorna_broker_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "broker/protocol/response_parser.h"
#include "broker/protocol/vorna_broker_link_test_util.h"
#include "broker/protocol/vorna_log_lists.h"
#include "broker/runtime/cert_thumbprint_store.h"
#include "broker/transport/https_xml_client.h"
#include "testing/broker/session_certificate.h"
#include "testing/support/eventually.h"
#include "testing/support/failing_random.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"
#include "testing/support/thread_limit.h"
#include "testing/support/user_locale.h"

namespace vorna::broker::client {
namespace {

using vorna::testing::ScriptedAnswer;
using vorna::testing::TestBroker;
using vorna::testing::vorna_client_document;

TEST(ProductVersion, Normalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"23.06.01", "23.6.1"}, {"1.00", "1.0"}, {"1..2", "1.0.2"}, {"007", "7"},
        {"10.20", "10.20"},     {"1.", "1."},    {"", ""},          {"4.05.00", "4.5.0"}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalise_product_version(in), out) << in;
    }
}

TEST_F(VornaBrokerLinkTest, ConnectsThroughTheTestCaAndMakesAClientLogId) {
    link.set_client_log_id(kUnsetClientLogId);
    const BrokerResult result = connect();
    EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_NONE);
    const std::string id = link.get_client_log_id();
    EXPECT_NE(id, kUnsetClientLogId);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(log.contains("Client-Log-ID: " + id));
    EXPECT_EQ(link.product_version(), "4.5.0");
    EXPECT_FALSE(link.mac_address().empty());

    // A second connection keeps the id and logs it again.
    link.disconnect_from_broker();
    EXPECT_TRUE(link.mac_address().empty());
    EXPECT_TRUE(link.local_ip_address().empty());
    EXPECT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(link.get_client_log_id(), id);
}

std::vector<std::string>& reportedSessionLogIds() {
    static std::vector<std::string> ids;
    return ids;
}

int32_t recordSessionLogId(const char* id) {
    reportedSessionLogIds().emplace_back(id);
    return 0;
}

// Only an id the client made itself is reported: a kept one is not reported again.
TEST_F(VornaBrokerLinkTest, AClientLogIdMadeAtConnectionReachesTheSessionLogIdFunctionOnce) {
    reportedSessionLogIds().clear();
    broker_set_session_log_id_function(&recordSessionLogId);
    link.set_client_log_id(kUnsetClientLogId);
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    const std::string id = link.get_client_log_id();
    link.disconnect_from_broker();
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    link.set_client_log_id("11111111-2222-3333-4444-555555555555");
    link.disconnect_from_broker();
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    broker_set_session_log_id_function(nullptr);
    EXPECT_EQ(reportedSessionLogIds(), std::vector<std::string>{id});
    EXPECT_EQ(log.count("Client-Log-ID: " + id), 2u);
    EXPECT_EQ(log.count("Client-Log-ID: 11111111-2222-3333-4444-555555555555"), 1u);
}

// What a hello settled outlives the connection: the next connection's hello goes out in the
// negotiated version, and the first authentication step and capabilities are still there.
TEST_F(VornaBrokerLinkTest, ADisconnectKeepsWhatTheHelloNegotiated) {
    support_all_versions();
    broker.script({{200, hello_answer("2.2")}, {200, hello_answer("2.2")}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    link.disconnect_from_broker();
    EXPECT_EQ(link.get_supported_versions().get_negotiated_version().value(), kVersion22);
    EXPECT_TRUE(link.has_credential_key_cache());
    EXPECT_TRUE(link.has_broker_capability("CAP_EXTENDED_PROTOCOLS"));
    std::optional<cAUTH_RESULT> kept;
    link.get_authentication_configuration([&](BrokerResult r, cAUTH_RESULT a) {
        EXPECT_EQ(r.code, BrokerResult::ERROR_CODE_NONE);
        kept = std::move(a);
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->method, 1);

    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(sent_version(1), "2.2");
}

TEST_F(VornaBrokerLinkTest, MissingClientInformationFailsAtOnceWithoutConnecting) {
    int calls = 0;
    BrokerResult seen(BrokerResult::ERROR_CODE_NONE);
    EXPECT_FALSE(link.connect_to_broker(
        "https://" + broker.address(), "Vorna Client", "1.0", "", "en_US", "", true, false, {},
        [&](BrokerResult r, CertResult c) {
            ++calls;
            seen = r;
            EXPECT_TRUE(c.certificateChain.size() == 0 && c.host.empty());
        },
        false));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.code, BrokerResult::ERROR_CODE_INVALID_STATE);
    EXPECT_EQ(broker.connections(), 0);
}

TEST_F(VornaBrokerLinkTest, AnUntrustedBrokerIsACertificateFailureWithTheFullCertResult) {
    // A failed check looks the broker up among the certificates the user accepted: in a store
    // of the test's own, never the user's.
    const vorna::testing::TempFolder storeFolder;
    auto transport = std::make_shared<broker_link::HttpsXmlClient>();
    transport->set_certificate_store(
        std::make_shared<broker_link::cert_validation::CertThumbprintStore>(
            storeFolder.file(".cert_store").string()));
    VornaBrokerLink untrusting(
        make_vorna_xml_logger(), transport,
        std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
        std::make_unique<TestCaImporter>(vorna::testing::TestCertificates::generate().caPem));
    std::optional<BrokerResult> result;
    CertResult cert;
    untrusting.connect_to_broker(
        "https://" + broker.address(), "p", "1", "linux", "en_US", "UTC", true, false, {},
        [&](BrokerResult r, CertResult c) {
            result = r;
            cert = std::move(c);
        },
        false);
    untrusting.run_until_done(true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED ||
                result->code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE)
        << result->code;
    EXPECT_GT(cert.certificateChain.size(), 0u);
    EXPECT_FALSE(cert.certificateErrors.empty());
    EXPECT_FALSE(cert.host.empty());
    EXPECT_TRUE(cert.connectSecurely);
}

TEST_F(VornaBrokerLinkTest, ARefusedConnectionHasAnEmptyCertResult) {
    // Held, not a broker's port once it has gone: a server of a test running beside this one
    // could take that meanwhile and answer in its place.
    const vorna::testing::ClosedLoopbackPort refusing;
    const uint16_t port = refusing.port();
    std::optional<BrokerResult> result;
    CertResult cert;
    link.connect_to_broker(
        "https://127.0.0.1:" + std::to_string(port), "p", "1", "linux", "en_US", "UTC", true, false,
        {},
        [&](BrokerResult r, CertResult c) {
            result = r;
            cert = std::move(c);
        },
        false);
    link.run_until_done(true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, BrokerResult::ERROR_CODE_CONNECT_REFUSED);
    EXPECT_EQ(cert.certificateChain.size(), 0u);
}

TEST_F(VornaBrokerLinkTest, HelloNegotiatesTheDefaultVersion) {
    broker.script({{200, hello_answer("2.1")}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    const HelloOutcome outcome = hello();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(outcome.hello.productName, "Vorna Broker");
    EXPECT_EQ(outcome.auth.method, 1);
    EXPECT_EQ(sent_version(0), "2.1");
    EXPECT_TRUE(
        log.contains("Hello response accepted: Hello response has supported version: 2.1.0"));
    EXPECT_EQ(link.get_supported_versions().get_negotiated_version().value(), kVersion21);
    EXPECT_TRUE(link.has_broker_capability("CAP_EXTENDED_PROTOCOLS"));
    EXPECT_FALSE(link.has_credential_key_cache());
    const auto requests = broker.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    EXPECT_NE(body.find("<product-version>4.5.0</product-version>"), std::string::npos);
    EXPECT_NE(body.find("CAP_SMART_CARD"), std::string::npos);
    EXPECT_EQ(body.find("CAP_OAUTH_PKCE_AUTHENTICATION"), std::string::npos);
}

TEST_F(VornaBrokerLinkTest, AHelloAnswerNestedBeyondTheLimitIsAMangledResponse) {
    // One quote in a declaration, then elements nested far past what the parser's recursion
    // bears: the answer is refused before it is parsed.
    std::string answer = "<vorna-client version=\"2.1\"><!x '>";
    for (int i = 0; i < 100000; ++i) answer += "<a>";
    broker.script({{200, answer}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    const HelloOutcome outcome = hello();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    EXPECT_TRUE(log.contains("Failed to parse XML message: response nested too deeply"));
}

TEST_F(VornaBrokerLinkTest, UnsupportedVersionErrorFallsBackTo21) {
    support_all_versions();
    broker.script({{200, error_answer("2.2",
                                      "<result><result-id>ERR_UNSUPPORTED_VERSION</result-id>"
                                      "<result-str>too new</result-str></result>")},
                   {200, hello_answer("2.1")}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    const HelloOutcome first = hello();
    EXPECT_EQ(sent_version(0), "2.2");
    EXPECT_EQ(first.result.code, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    EXPECT_EQ(first.result.message,
              "Connection failed due to incompatible software versions. Your Solvane client cannot "
              "connect to this "
              "legacy component. Please report this failure to your system administrator.");
    EXPECT_EQ(first.hello.locale, "en_US");
    EXPECT_EQ(first.auth.method, -1);
    EXPECT_EQ(link.get_request_version(), kVersion21);

    const HelloOutcome second = hello();
    EXPECT_EQ(sent_version(1), "2.1");
    EXPECT_EQ(second.result.code, BrokerResult::ERROR_CODE_NONE);
}

TEST_F(VornaBrokerLinkTest, HelloVersionRules) {
    const struct {
        std::vector<Version> supported;
        const char* answer;
        BrokerResult::eERROR_CODE code;
        const char* message;
    } cases[] = {
        {{kVersion20, kVersion21},
         "2.2",
         BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
         "Connection failed due to incompatible software versions. Your Solvane client software "
         "needs to be upgraded."},
        {{kVersion20, kVersion21, kVersion22}, "2.1", BrokerResult::ERROR_CODE_NONE, nullptr},
        {{kVersion22},
         "2.1",
         BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
         "Connection failed due to incompatible software versions. Your Solvane client cannot "
         "connect to this legacy "
         "component. Please report this failure to your system administrator."},
        {{kVersion20, kVersion21, kVersion22}, "2.2", BrokerResult::ERROR_CODE_NONE, nullptr},
    };
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    for (const auto& c : cases) {
        link.set_supported_versions(VersionController(c.supported));
        broker.push({200, hello_answer(c.answer)});
        const HelloOutcome outcome = hello();
        EXPECT_EQ(outcome.result.code, c.code) << c.answer;
        if (c.message != nullptr) {
            EXPECT_EQ(outcome.result.message, c.message) << c.answer;
        } else {
            EXPECT_EQ(link.get_supported_versions().get_negotiated_version().value(),
                      Version::parse(c.answer).value());
        }
    }
    // The last case negotiated 2.2: its key cache exists; the unparseable certificate gives none.
    EXPECT_TRUE(link.has_credential_key_cache());
    EXPECT_FALSE(link.has_broker_certificate());
}

// The answer's class is judged by the rule that chose its reader: a 2.1 broker with a patch
// number of its own answers in the 2.1 form, and that is what the hello takes.
TEST_F(VornaBrokerLinkTest, AHelloAnswerIsTakenInTheFormItsReaderChose) {
    const Version patched{2, 1, 7};
    link.set_supported_versions(VersionController({patched}));
    broker.script({{200, hello_answer("2.1.7")}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    const HelloOutcome outcome = hello();
    EXPECT_EQ(sent_version(0), "2.1");
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(outcome.hello.productName, "Vorna Broker");
    EXPECT_EQ(outcome.auth.method, 1);
    EXPECT_EQ(link.get_supported_versions().get_negotiated_version().value(), patched);
    EXPECT_FALSE(log.contains_prefix("Failed to cast response to hello response"));

    // The credentials follow the same rule: the 2.1 form, with nothing to seal them for.
    broker.push(
        {200, vorna_client_document("2.1.7",
                                    "<authenticate-resp method=\"password\"><result><result-id>"
                                    "AUTH_SUCCESSFUL_AND_COMPLETE</result-id></result>"
                                    "</authenticate-resp>")});
    std::optional<BrokerResult> result;
    link.send_password_authentication("u", "p", "CORP",
                                      [&](BrokerResult r, cAUTH_RESULT) { result = std::move(r); });
    link.run_until_done(true);
    EXPECT_EQ(result.value_or(BrokerResult(BrokerResult::ERROR_CODE_WOULD_TRUNCATE)).code,
              BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(sent_version(1), "2.1");
    EXPECT_NE(last_body().find("<password>p</password>"), std::string::npos) << last_body();
    EXPECT_FALSE(log.contains("Broker certificate has not been received (password auth)"));
}

TEST_F(VornaBrokerLinkTest, AHelloThatCannotMakeAKeyLeavesNoKeyOfTheLastBrokerSession) {
    link.set_supported_versions(VersionController({kVersion21, kVersion22}));
    broker.script({{200, hello_answer("2.2")}, {200, hello_answer("2.2")}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_TRUE(link.has_credential_key_cache());
    HelloOutcome failed;
    {
        const vorna::testing::FailingRandom unseeded(
            vorna::testing::FailingRandom::Failure::unseeded);
        failed = hello();
    }
    EXPECT_EQ(failed.result.code, BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE);
    // The key of the earlier broker session must not seal the credentials of this one.
    EXPECT_FALSE(link.has_credential_key_cache());
}

// The certificate of such a hello stays, but without a key nothing may be sealed for it: the
// 2.2 credential requests are refused before anything is sent.
TEST_F(VornaBrokerLinkTest, AHelloThatCannotMakeAKeyLeavesNothingToSealCredentialsWith) {
    link.set_supported_versions(VersionController({kVersion21, kVersion22}));
    const std::string answer =
        hello_answer_with_certificate(vorna::testing::SessionCertificate::generate().element());
    broker.script({{200, answer}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    HelloOutcome failed;
    {
        const vorna::testing::FailingRandom unseeded(
            vorna::testing::FailingRandom::Failure::unseeded);
        failed = hello();
    }
    EXPECT_EQ(failed.result.code, BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE);
    ASSERT_TRUE(link.has_broker_certificate());
    ASSERT_FALSE(link.has_credential_key_cache());
    const size_t sent = broker.requests().size();
    std::optional<BrokerResult> refused;
    link.send_password_authentication(
        "u", "p", "d", [&](BrokerResult r, cAUTH_RESULT) { refused = std::move(r); });
    link.run_until_done(true);
    EXPECT_EQ(refused, BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE));
    EXPECT_EQ(broker.requests().size(), sent);
}

// A broker certificate whose key is no RSA key cannot take the sealed credentials: the 2.2
// credential request fails with the reason, of the client's own finding, and nothing is sent.
TEST_F(VornaBrokerLinkTest, ABrokerCertificateWithoutAnRsaKeyTakesNoCredentials) {
    link.set_supported_versions(VersionController({kVersion21, kVersion22}));
    const std::string ecPem = vorna::testing::makeCertificate({}).certificatePem();  // P-256
    const std::string answer = hello_answer_with_certificate(
        "<session-certificate><certificate-list><certificate>" + ecPem +
        "</certificate></certificate-list></session-certificate>");
    broker.script({{200, answer}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_TRUE(link.has_broker_certificate());
    const size_t sent = broker.requests().size();
    std::vector<BrokerResult> refused;
    link.send_password_authentication(
        "u", "p", "d", [&](BrokerResult r, cAUTH_RESULT) { refused.push_back(std::move(r)); });
    link.run_until_done(true);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].code, BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE);
    EXPECT_EQ(refused[0].detectedBy, kDetectedByClient);
    EXPECT_EQ(refused[0].detail, "Failed to encrypt the AES DDK");
    EXPECT_EQ(broker.requests().size(), sent);
    EXPECT_EQ(log.texts("Failed to send ").size(), 1u) << log.allText();
}

// A hello answer of a version the client does not support is refused with the refusal line,
// then the line that names the reason, both errors of the client's own finding.
TEST_F(VornaBrokerLinkTest, AHelloAnswerOfAnUnsupportedVersionLogsWhyItWasRefused) {
    // A 2.3 answer reads with the 2.2 reader, so it brings a session certificate too.
    const std::string newer = vorna_client_document(
        "2.3",
        "<hello-resp><brokers-info><broker-info><product-name>p</product-name><product-version>"
        "1</product-version><platform>linux</platform><locale>en_US</locale><ip-address>10.0.0.1"
        "</ip-address><hostname>b</hostname></broker-info></brokers-info><next-authentication>"
        "<authentication-methods><method>AUTHENTICATION_NOT_REQUIRED</method>"
        "</authentication-methods></next-authentication><session-certificate><certificate-list>"
        "<certificate>c</certificate></certificate-list></session-certificate></hello-resp>");
    const struct {
        const char* name;
        std::vector<Version> supported;
        std::string answer;
        const char* reason;
    } cases[] = {
        {"2.2 answer, 2.2 not supported",
         {kVersion20, kVersion21},
         hello_answer("2.2"),
         "Brokering failed because client is using VBP 2.1 but it is connecting to one or more "
         "components that requires VBP 2.2"},
        {"2.1 answer, only 2.2 supported",
         {kVersion22},
         hello_answer("2.1"),
         "Brokering failed because the client requires VBP 2.2 but it is connecting to a broker "
         "(or directly connecting to an agent) which only supports VBP 2.1"},
        {"2.3 answer, 2.1 and 2.2 supported",
         {kVersion21, kVersion22},
         newer,
         "Brokering failed unexpectedly. Please review the last broker response received in the "
         "logs."},
    };
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link.set_supported_versions(VersionController(c.supported));
        broker.push({200, c.answer});
        log.clear();
        const HelloOutcome outcome = hello();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
        EXPECT_TRUE(outcome.result.detectedBy.empty());
        EXPECT_TRUE(outcome.result.detail.empty());
        EXPECT_EQ(outcome.hello.locale, "en_US");
        EXPECT_EQ(outcome.auth.method, -1);
        EXPECT_FALSE(link.get_supported_versions().get_negotiated_version());

        const auto refusal = log.find("Broker response rejected: Protocol version unsupported");
        const auto reason = log.find(c.reason);
        ASSERT_TRUE(refusal);
        ASSERT_TRUE(reason);
        EXPECT_EQ(refusal->level, 1);
        EXPECT_EQ(refusal->code, kBrokerLogFailureCode);
        EXPECT_EQ(reason->level, 1);
        EXPECT_EQ(reason->code, kBrokerLogFailureCode);
        const std::string all = log.allText();
        EXPECT_LT(all.find("Broker response rejected: Protocol version unsupported"),
                  all.find(c.reason));
    }
}

TEST_F(VornaBrokerLinkTest, AnAnswerOfTheNegotiatedVersionIsAcceptedAtTheDetailLevel) {
    broker.script({{200, hello_answer("2.1")}, {200, hello_answer("2.1")}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    log.clear();
    EXPECT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    const auto accepted =
        log.find("Broker response accepted: response version matches negotiated version: 2.1.0");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->level, 3);
    EXPECT_EQ(accepted->code, 0);
    EXPECT_FALSE(log.contains_prefix("Hello response accepted"));
}

// What was sent is logged before anything of the exchange; what came back only when it is XML.
TEST_F(VornaBrokerLinkTest, EachExchangeLogsTheDocumentsItSentAndReceived) {
    constexpr const char* kSending = "Sending XML: -------------------------";
    constexpr const char* kReceived = "Received XML: ------------------------";
    broker.script({{200, hello_answer("2.1")}, {200, "this is not xml <"}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    log.clear();
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text, kSending);
    EXPECT_EQ(lines.front().level, 2);
    EXPECT_EQ(lines.front().code, 0);
    const auto received = log.find(kReceived);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->level, 2);
    EXPECT_EQ(received->code, 0);
    const std::string all = log.allText();
    EXPECT_LT(all.find(kReceived), all.find("Hello response accepted"));

    log.clear();
    EXPECT_EQ(hello().result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    EXPECT_EQ(log.count(kSending), 1u);
    EXPECT_FALSE(log.contains(kReceived));
}

TEST_F(VornaBrokerLinkTest, AfterNegotiationAnAnswerOfAnotherVersionIsUnexpected) {
    support_all_versions();
    broker.script({{200, hello_answer("2.2")}, {200, hello_answer("2.1")}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    const HelloOutcome second = hello();
    EXPECT_EQ(second.result.code, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    EXPECT_EQ(second.result.detail,
              "Negotiated Vorna Broker Protocol 2.2.0 but the client subsequently received a "
              "response with the "
              "version 2.1.0");
    EXPECT_EQ(second.result.detectedBy, kDetectedByClient);
    EXPECT_TRUE(log.contains(
        "Broker response rejected: response version does not match negotiated version 2.1.0"));
}

TEST_F(VornaBrokerLinkTest, TransportAndReadingFailures) {
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);

    broker.push({500, "<broken"});
    HelloOutcome outcome = hello();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_HTTP_NOT_OK));

    broker.push({200, "this is not xml <"});
    outcome = hello();
    EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
    bool parseLine = false;
    for (const auto& line : log.lines()) {
        parseLine |= line.format == std::string("Failed to parse XML message: %s");
    }
    EXPECT_TRUE(parseLine);

    log.clear();
    broker.push({200, "<vorna-client version=\"two\"><hello-resp/></vorna-client>"});
    outcome = hello();
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    EXPECT_EQ(outcome.result,
              BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
                           "Communication failed due to a brokering response received with an "
                           "invalid version. Please report this failure to your system "
                           "administrator.",
                           kDetectedByClient,
                           "Connected to an endpoint which requested Vorna Broker Protocol two but "
                           "the client could not figure out how to parse that version."));
    for (const auto& line : log.lines()) {
        EXPECT_NE(line.format, "Failed to parse xml response received by broker - %s");
    }

    log.clear();
    broker.push({200, vorna_client_document("2.1", "<hello-resp><caps/></hello-resp>")});
    outcome = hello();
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    EXPECT_EQ(outcome.result.detail,
              "Failed to parse broker response: Could not find <brokers-info> element.");
    EXPECT_EQ(outcome.result.message,
              "Brokering failed due to a malformed response received from the broker. Please see "
              "the client's logs for more details and report this failure to your system "
              "administrator.");
    EXPECT_EQ(outcome.result.detectedBy, kDetectedByClient);
    EXPECT_TRUE(
        log.contains("Failed to parse xml response received by broker - Failed to parse "
                     "broker response: Could not find <brokers-info> element."));
}

TEST_F(VornaBrokerLinkTest, ErrorAnswers) {
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);

    broker.push({200, error_answer("2.1",
                                   "<result><result-id>ERR_INVALID_SESSION</result-id>"
                                   "<result-str>session gone</result-str></result>")});
    HelloOutcome outcome = hello();
    EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_INVALID_SESSION,
                                           "session gone", "Detected by ?", ""));
    // The broker's description is logged as plain text, never as a format.
    const auto description =
        log.find("ERR_INVALID_SESSION Detected by ?: \"session gone\" no further details");
    ASSERT_TRUE(description);
    EXPECT_EQ(description->format, "%s");
    EXPECT_EQ(description->level, 1);
    EXPECT_EQ(description->code, kBrokerLogFailureCode);

    // An id the client does not know keeps the broker's own texts.
    broker.push(
        {200, error_answer("2.1",
                           "<result><result-id>ERR_NEVER_HEARD</result-id>"
                           "<result-str>odd</result-str></result>"
                           "<detected-by>agent-7</detected-by><err-detail>%s%n</err-detail>")});
    EXPECT_EQ(hello().result, BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "odd",
                                           "Detected by agent-7", "%s%n"));
    EXPECT_TRUE(log.contains("ERR_NEVER_HEARD Detected by agent-7: \"odd\" \"%s%n\""));

    broker.push(
        {200, error_answer("2.1", "<result><result-id>ERR_INVALID_SESSION</result-id></result>")});
    EXPECT_EQ(hello().result, BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
    EXPECT_TRUE(log.contains("Failed to process <error-resp>: <result> missing <result-str>"));
}

TEST_F(VornaBrokerLinkTest, LocaleMismatchIsLoggedLowerCased) {
    broker.script({{200, hello_answer("2.1", "EN_us")}, {200, hello_answer("2.1", "fr_FR")}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    hello();
    EXPECT_FALSE(log.contains("Locale mismatch: client locale = en_us broker locale = en_us"));
    hello();
    EXPECT_TRUE(log.contains("Locale mismatch: client locale = en_us broker locale = fr_fr"));
}

// Locale names differ in the case of ASCII letters alone, in the user's locale as in "C": in
// Turkish the small letter of 'I' is not 'i'.
TEST_F(VornaBrokerLinkTest, LocaleNamesAreLowerCasedAsInTheCLocale) {
    vorna::testing::UserLocale locale("tr_TR.UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.why();
    broker.script({{200, hello_answer("2.1", "IT_it")}});
    ASSERT_EQ(connect("4.05.00", "it_IT").code, BrokerResult::ERROR_CODE_NONE);
    hello();
    EXPECT_EQ(log.texts("Locale mismatch"), std::vector<std::string>{}) << log.allText();
}

TEST_F(VornaBrokerLinkTest, EnabledProtocolsAndAuthenticationConfigurationDefaults) {
    link.enable_protocol("VORNA");
    link.enable_protocol("RDP");
    link.enable_protocol("RDP");
    EXPECT_EQ(link.enabled_protocols(), (std::vector<std::string>{"VORNA", "RDP"}));
    link.get_authentication_configuration([](BrokerResult r, cAUTH_RESULT a) {
        EXPECT_EQ(r.code, BrokerResult::ERROR_CODE_INVALID_PARAMS);
        EXPECT_EQ(a.method, -1);
    });
    EXPECT_EQ(link.get_protocol_tag(), 0x564F524Eu);
}

TEST_F(VornaBrokerLinkTest, AnAnswerOtherThanHelloBeforeNegotiationIsAnInvalidState) {
    auto document = BrokerResponseDocument::parse(
        vorna_client_document("2.1",
                              "<perform-operation-resp><result><result-id>OK</result-id></result></"
                              "perform-operation-resp>"));
    ASSERT_TRUE(document);
    const BrokerResponseResult answer = parse_broker_response((*document)->root());
    ASSERT_TRUE(answer);
    int calls = 0;
    BrokerResult seen(BrokerResult::ERROR_CODE_NONE);
    EXPECT_FALSE(link.check_response(answer, [&](BrokerResult r) {
        ++calls;
        seen = std::move(r);
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.code, BrokerResult::ERROR_CODE_INVALID_STATE);
    EXPECT_TRUE(log.contains("Broker response rejected: No negotiated version found"));

    // Once negotiated, the same answer is accepted without calling the handler.
    link.set_supported_versions(VersionController({kVersion21}));
    VersionController negotiated = link.get_supported_versions();
    negotiated.set_negotiated_version(kVersion21);
    link.set_supported_versions(negotiated);
    EXPECT_TRUE(link.check_response(answer, [&](BrokerResult) { ++calls; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(VornaBrokerLinkTest, ARegistrationCodeConnectsThroughTheAddressItConvertsTo) {
    std::string asked;
    link.set_registration_code_converter([&](const std::string& code) {
        asked = code;
        return code == "https://REG-1234" ? "https://" + broker.address() : std::string();
    });
    std::optional<BrokerResult> result;
    iBrokerLink& client = link;
    EXPECT_TRUE(client.connect_to_broker(
        "REG-1234", "Vorna Client", "1.0", "linux", "en_US", "UTC", true, false, {},
        [&](BrokerResult r, CertResult) { result = std::move(r); }, true));
    client.run_until_done(true);
    EXPECT_EQ(asked, "https://REG-1234");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(broker.connections(), 1);
}

TEST_F(VornaBrokerLinkTest, AnUnknownRegistrationCodeReturnsFalseWithoutACallback) {
    int calls = 0;
    EXPECT_FALSE(link.connect_to_broker(
        "NOPE", "Vorna Client", "1.0", "linux", "en_US", "UTC", true, false, {},
        [&](BrokerResult, CertResult) { ++calls; }, true));
    link.run_until_done(true);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.contains("Unable to convert registration code:https://NOPE to an URL"));
    EXPECT_EQ(broker.connections(), 0);
}

// Trusts the test broker's CA as its system store, and reads the configured paths as the
// product's importer does.
class CaAndPathsImporter final : public broker_link::CertificateImporter {
public:
    explicit CaAndPathsImporter(std::string pem) : pem_(std::move(pem)) {}
    void import_system_certificates(Security::cX509_CERT_CHAIN& list) override {
        list.set_cert(list.size(), std::string_view(pem_));
    }

private:
    std::string pem_;
};

// A CA path the file system cannot test (a loop of links) is no fault of the caller's input:
// its error travels on out of the connect, nothing is answered or sent, and once the path is
// gone the next connection starts afresh.
TEST_F(VornaBrokerLinkTest, ACaPathTheFileSystemCannotTestTravelsOnAndLeavesNothingPending) {
    VornaBrokerLink client(
        std::make_unique<HookedXmlLogger>(onXmlLog), broker_link::make_https_xml_client(),
        std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
        std::make_unique<CaAndPathsImporter>(broker.certificates().caPem));
    vorna::testing::TempFolder folder;
    const std::filesystem::path loop = folder.file("loop");
    std::filesystem::create_symlink(loop, loop);
    client.certificate_importer().configure(
        broker_link::CertificateStoreSettings::from_flags({loop.string()}, 6));
    std::vector<BrokerResult> answers;
    const auto connect = [&] {
        return client.connect_to_broker(
            "https://" + broker.address(), "Vorna Client", "1.0", "linux", "en_US", "UTC", true,
            false, {}, [&](BrokerResult r, CertResult) { answers.push_back(std::move(r)); }, false);
    };
    EXPECT_THROW(connect(), std::filesystem::filesystem_error);
    client.run_until_done(true);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(log.texts("Failed to connect to broker: ").size(), 1u) << log.allText();
    EXPECT_EQ(broker.connections(), 0);

    std::filesystem::remove(loop);
    EXPECT_TRUE(connect());
    client.run_until_done(true);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(broker.connections(), 1);
}

// A thread the system refuses the transport's connect (its name lookup's) is no fault of the
// caller's input: the exception travels on unchanged, and no callback says otherwise.
using VornaBrokerLinkDeathTest = VornaBrokerLinkTest;

TEST_F(VornaBrokerLinkDeathTest, ARefusedThreadOfTheConnectTravelsOnUnchanged) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    EXPECT_EXIT(
        {
            if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(3);
            std::optional<BrokerResult> called;
            const auto connect = [&] {
                return link.connect_to_broker(
                    "https://" + broker.address(), "Vorna Client", "1.0", "linux", "en_US", "UTC",
                    true, false, {}, [&](BrokerResult r, CertResult) { called = std::move(r); },
                    false);
            };
            try {
                const bool started = connect();
                std::fprintf(stderr, "returned %s, callback code %d\n", started ? "true" : "false",
                             called ? static_cast<int>(called->code) : -1);
            } catch (const std::system_error&) {
                std::fprintf(stderr, "threw the system's refusal, %s\n",
                             called ? "called back" : "no callback");
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "threw the system's refusal, no callback\n");
}

// Whatever is thrown inside the loop, in a blocking run or a single pass, ends the pending
// operation once with a system failure that carries what was thrown (or that it is unknown).
TEST_F(VornaBrokerLinkTest, AnExceptionInsideTheLoopEndsTheOperationWithASystemFailure) {
    const struct {
        const char* name;
        std::function<void()> thrower;
        bool blocking;
        const char* detail;
    } cases[] = {
        {"an exception in a blocking run",
         [] { throw std::runtime_error("Random number generator not seeded"); }, true,
         "Random number generator not seeded"},
        {"an exception in a single pass",
         [] { throw std::runtime_error("Random number generator not seeded"); }, false,
         "Random number generator not seeded"},
        {"something else thrown", [] { throw 42; }, true, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        broker.push({200, hello_answer("2.1")});
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        HelloOutcome outcome;
        link.send_hello({}, outcome.keeper());
        transport->enqueue(c.thrower);
        EXPECT_NO_THROW(link.run_until_done(c.blocking));
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE, {},
                                               kDetectedByClient, c.detail));
        EXPECT_EQ(outcome.auth.method, -1);
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1);
        // The half-done exchange was cancelled with its connection; the client stays usable.
        broker.push({200, hello_answer("2.1")});
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
        link.disconnect_from_broker();
    }
}

TEST_F(VornaBrokerLinkTest, TheInterfaceNamesTheProtocol) {
    const iBrokerLink& client = link;
    EXPECT_EQ(client.get_protocol_tag(), 0x564F524Eu);
    EXPECT_EQ(client.get_protocol_name(), "Vorna");
    EXPECT_FALSE(client.is_oauth_enabled());
    EXPECT_TRUE(client.is_smart_card_enabled());
}

TEST_F(VornaBrokerLinkTest, CancelFromAnotherThreadEndsAHeldHelloAsCancelled) {
    ScriptedAnswer held{200, hello_answer("2.1")};
    held.held = true;
    broker.push(held);
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    HelloOutcome outcome;
    link.send_hello({}, outcome.keeper());
    std::thread canceller([&] {
        // Cancel once the broker holds the request: the exchange is then surely pending.
        EXPECT_TRUE(vorna::testing::eventually([&] { return broker.requests().size() == 1; }));
        link.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    link.run_until_done(true);
    canceller.join();
    // Far below the 30 s deadline of hello: the cancel, not the deadline, ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
    EXPECT_EQ(outcome.hello.locale, "en_US");
    EXPECT_EQ(outcome.auth.method, -1);
    broker.release();
}

}  // namespace
}  // namespace vorna::broker::client

namespace vorna::broker::client {
namespace {

TEST_F(VornaBrokerLinkTest, CancelEndsAConnectWhoseHandshakeTheBrokerNeverServes) {
    // The broker's one thread holds an answer on the first connection, so a second client's
    // handshake stays unanswered until the cancel.
    ScriptedAnswer held{200, hello_answer("2.1")};
    held.held = true;
    broker.push(held);
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    link.send_hello({}, [](BrokerResult, HelloResult, cAUTH_RESULT) {});
    link.run_until_done(false);
    ASSERT_TRUE(vorna::testing::eventually([&] { return broker.requests().size() == 1; }));

    VornaBrokerLink second(
        make_vorna_xml_logger(), broker_link::make_https_xml_client(),
        std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
        std::make_unique<TestCaImporter>(broker.certificates().caPem));
    std::optional<BrokerResult> result;
    ASSERT_TRUE(second.connect_to_broker(
        "https://" + broker.address(), "p", "1", "linux", "en_US", "UTC", true, false, {},
        [&](BrokerResult r, CertResult) { result = std::move(r); }, false));
    // The connect is pending from here on, in whatever step it has reached.
    std::thread canceller([&] { second.cancel(); });
    const auto started = std::chrono::steady_clock::now();
    second.run_until_done(true);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, BrokerResult::ERROR_CODE_CANCELLED);
    broker.release();
}

}  // namespace
}  // namespace vorna::broker::client
