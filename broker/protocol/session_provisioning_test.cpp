// The session provisioning service against socat as the provisioner (bare XML over TLS, the
// client pinned to the provisioner's leaf certificate), and its bounded answer buffer.
#include "broker/protocol/session_provisioning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "broker/protocol/response_parser.h"
#include "broker/protocol/session_provision_response.h"
#include "broker/protocol/vorna_log_lists.h"
#include "broker/transport/crypto_helpers.h"
#include "broker/transport/tls_handles.h"
#include "core/runtime/rtos_clock.h"
#include "testing/broker/test_provisioner.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/child_process.h"
#include "testing/support/freed_blocks_watch.h"
#include "testing/support/freed_tls_blocks.h"
#include "testing/support/loopback.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/openssl_policy.h"
#include "testing/support/temp_folder.h"
#include "testing/support/thread_limit.h"
#include "testing/support/tls_peer.h"
#include "testing/support/tls_server_kinds.h"

namespace vorna::broker::client {
namespace {

using vorna::testing::TestCertificates;
using vorna::testing::TestProvisioner;
using Code = BrokerResult::eERROR_CODE;

const std::string kProvisioned =
    "<?xml version=\"1.0\"?>\r\n<vorna-client version=\"2.1\"><session-provision-resp><result>"
    "<result-id>SESSION_PROVISION_SUCCESSFUL</result-id><result-str>ok</result-str></result>"
    "<target><ip-address>10.1.2.3</ip-address><hostname>desk</hostname><sni>desk.s</sni>"
    "<port>4172</port><session-id>S</session-id><connect-tag>T</connect-tag></target>"
    "</session-provision-resp></vorna-client>\r\n";

// ---- the answer reader ----------------------------------------------------------------

TEST(SessionProvisionResponse, ReadsWhatTheProvisionerSaysWithoutJudgingTheResult) {
    const auto read = [](const std::string& inner) {
        auto document =
            BrokerResponseDocument::parse("<vorna-client version=\"2.1\"><session-provision-resp>" +
                                          inner + "</session-provision-resp></vorna-client>");
        EXPECT_TRUE(document);
        return parse_broker_response((*document)->root());
    };
    const BrokerResponseResult full = read(
        "<result><result-id>X</result-id></result><gateways><gateway>g</gateway></gateways>"
        "<target><ip-address>1.2.3.4</ip-address><hostname>h</hostname><sni>s</sni><port>1</port>"
        "<session-id>S</session-id><connect-tag>T</connect-tag></target><protocol>VORNA</protocol>"
        "<gateway-ticket-info><gateway-ticket>G</gateway-ticket><gt-creation-time>1"
        "</gt-creation-time><gt-expiry-time>2</gt-expiry-time></gateway-ticket-info>");
    ASSERT_TRUE(full);
    const auto* answer = dynamic_cast<const VornaBrokerSessionProvisionResponse*>(full->get());
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->result.resultId, "X");
    EXPECT_FALSE(answer->result.resultStr);
    ASSERT_TRUE(answer->target);
    EXPECT_EQ(answer->target->ipAddress, "1.2.3.4");
    EXPECT_EQ(answer->gateways, "<gateways><gateway>g</gateway></gateways>");
    EXPECT_EQ(answer->protocol, "VORNA");
    ASSERT_TRUE(answer->gatewayTicket);
    EXPECT_EQ(answer->gatewayTicket->gatewayTicket, "G");
    EXPECT_FALSE(answer->alternateTargets);

    const BrokerResponseResult bare = read("<result><result-id>X</result-id></result>");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(dynamic_cast<const VornaBrokerSessionProvisionResponse&>(**bare).target);

    const BrokerResponseResult noSession = read(
        "<result><result-id>X</result-id></result><target><ip-address>1.2.3.4</ip-address>"
        "<hostname>h</hostname><sni>s</sni><port>1</port><connect-tag>T</connect-tag>"
        "</target>");
    ASSERT_FALSE(noSession);
    EXPECT_EQ(noSession.error(), ParsingError::missingElement("session-id"));
    EXPECT_FALSE(read("<target/>"));  // no result
}

TEST(SessionProvisionResponse, OnlyTheProvisionElementIsRead) {
    auto document = BrokerResponseDocument::parse(
        "<other-resp><result><result-id>SESSION_PROVISION_SUCCESSFUL</result-id></result>"
        "</other-resp>");
    ASSERT_TRUE(document);
    const BrokerResponseResult answer =
        parse_session_provision_resp(*(*document)->root().first_node(), kVersion21);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ParsingError::missingElement("session-provision-resp"));
}

// ---- the answer buffer --------------------------------------------------------------

TEST(ProvisioningAnswer, CompleteOnceTheClosingTagHasArrivedInWhateverPieces) {
    using State = ProvisioningAnswer::State;
    const struct {
        std::vector<std::string> pieces;
        State state;
        std::string text;
    } cases[] = {
        {{"<vorna-client/>"}, State::Incomplete, "<vorna-client/>"},
        {{"<a></vorna-client>tail"}, State::Complete, "<a></vorna-client>tail"},
        {{"<a></vorna-", "client>", "more"}, State::Complete, "<a></vorna-client>"},
        {{"<a><", "/vorna-client", ">"}, State::Complete, "<a></vorna-client>"},
        {{"", "</vorna-client>"}, State::Complete, "</vorna-client>"},
    };
    for (const auto& c : cases) {
        ProvisioningAnswer answer;
        for (const std::string& piece : c.pieces) {
            answer.append(piece);
        }
        EXPECT_EQ(answer.state(), c.state) << c.text;
        EXPECT_EQ(answer.text(), c.text);
    }
}

TEST(ProvisioningAnswer, RefusesMoreThanItsBoundWithoutTheClosingTag) {
    ProvisioningAnswer answer;
    const std::string block(ProvisioningAnswer::kMaxBytes / 4, 'x');
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(answer.append(block), ProvisioningAnswer::State::Incomplete);
    }
    EXPECT_EQ(answer.append("x"), ProvisioningAnswer::State::TooLong);
    EXPECT_EQ(answer.append("</vorna-client>"), ProvisioningAnswer::State::TooLong);
}

TEST(LeafCertificate, ReadAsPemOrAsBase64OfItsDer) {
    const TestCertificates certificates = TestCertificates::generate();
    const std::string der = leaf_certificate_der(certificates.serverCertificatePem);
    ASSERT_FALSE(der.empty());
    std::string base64 =
        crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(der.data()), der.size()});
    base64.insert(64, "\r\n ");
    EXPECT_EQ(leaf_certificate_der(base64), der);
    EXPECT_EQ(leaf_certificate_der("LEAF"), "");
    EXPECT_EQ(leaf_certificate_der(""), "");
    EXPECT_EQ(leaf_certificate_der("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"),
              "");
}

// Valid PEM as a provisioner may write it inside its XML (RFC 7468 lets readers take
// whitespace around the lines and any line end): each reads as the same certificate.
TEST(LeafCertificate, ReadsThePemFormsAnXmlWriterMayUse) {
    const TestCertificates certificates = TestCertificates::generate();
    const std::string pem = certificates.serverCertificatePem;
    const std::string der = leaf_certificate_der(pem);
    ASSERT_FALSE(der.empty());
    const auto eachLine = [&pem](const std::string& before, const std::string& end) {
        std::string out;
        for (std::size_t start = 0; start < pem.size();) {
            std::size_t stop = pem.find('\n', start);
            if (stop == std::string::npos) stop = pem.size();
            out += before + pem.substr(start, stop - start) + end;
            start = stop + 1;
        }
        return out;
    };
    const struct {
        const char* what;
        std::string text;
    } forms[] = {
        {"carriage return and line feed", eachLine("", "\r\n")},
        {"carriage return alone", eachLine("", "\r")},
        {"two carriage returns and a line feed", eachLine("", "\r\r\n")},
        {"blank lines between the lines", eachLine("", "\n \n")},
        {"trailing spaces", eachLine("", "  \t\n")},
        {"lines indented with spaces", "\n" + eachLine("        ", "\n") + "    "},
        {"lines indented with tabs", eachLine("\t\t", "\r\n")},
        {"text around the block", "Bag Attributes\n    localKeyID: 01 00\nsubject=/CN=localhost\n" +
                                      pem + "trailing words\n"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.what);
        EXPECT_EQ(leaf_certificate_der(form.text), der);
    }
}

// ---- exchanges with socat -------------------------------------------------------------

class SessionProvisioningTest : public ::testing::Test {
protected:
    SessionProvisioning run(const std::string& port, const std::string& address = "127.0.0.1") {
        provisioner.ipAddress = address;
        provisioner.port = port;
        provisioner.leafCertificate = leaf.serverCertificatePem;
        return SessionProvisioningService().run(SessionProvisioningRequest{
            provisioner, ticket, "JSESSION", "log-id-1", timeZone, locale, logger.get()});
    }

    // Runs the exchange and checks it ended with `code` well before any deadline.
    void expect_at_once(const std::string& port, Code code,
                        const std::string& address = "127.0.0.1") {
        const auto started = std::chrono::steady_clock::now();
        const SessionProvisioning outcome = run(port, address);
        EXPECT_EQ(outcome.code, code);
        EXPECT_EQ(outcome.answer, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }

    vorna::testing::BrokerLogCapture log;
    std::unique_ptr<XmlLogger> logger = make_vorna_xml_logger();
    TestCertificates leaf = TestCertificates::generate();
    ProvisionerInfo provisioner;
    std::string ticket = "TICKET-7f3a";
    std::string timeZone = "W. Europe Standard Time";
    std::string locale = "de_DE";
};

// The one-use deadline watch is the exchange's only thread: when the system cannot give it,
// the exchange ends as a failed provisioning, logged, before any connection is tried, and
// nothing is thrown to the allocation that asked for it.
using SessionProvisioningDeathTest = SessionProvisioningTest;

TEST_F(SessionProvisioningDeathTest, NoThreadForTheDeadlineFailsTheExchange) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    EXPECT_EXIT(
        {
            if (!vorna::testing::allowOnlyMoreThreads(0)) _exit(3);
            Code code = BrokerResult::ERROR_CODE_NONE;
            try {
                code = run(std::to_string(vorna::testing::free_loopback_port())).code;
            } catch (const std::exception&) {
                std::fprintf(stderr, "the exchange threw\n");
                _exit(0);
            }
            std::fprintf(stderr, "%s, %s, %s\n",
                         code == BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED
                             ? "connect failed"
                             : "other result",
                         log.contains_prefix("Exception thrown during session provisioning")
                             ? "logged"
                             : "not logged",
                         log.contains_prefix("Connecting to session provisioning server failed")
                             ? "connected"
                             : "no connect");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "connect failed, logged, no connect\n");
}

TEST_F(SessionProvisioningTest, PostsTheRequestAndGivesTheBareAnswer) {
    TestProvisioner socat(leaf, kProvisioned);
    ASSERT_TRUE(socat.ok());
    const SessionProvisioning outcome = run(socat.port_text());
    ASSERT_EQ(outcome.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_NE(outcome.answer, nullptr);
    const BrokerResponseResult answer = parse_broker_response(outcome.answer->root());
    ASSERT_TRUE(answer);
    const auto* provisioned = dynamic_cast<const VornaBrokerSessionProvisionResponse*>(&**answer);
    ASSERT_NE(provisioned, nullptr);
    EXPECT_EQ(provisioned->result.resultId, "SESSION_PROVISION_SUCCESSFUL");
    ASSERT_TRUE(provisioned->target);
    EXPECT_EQ(provisioned->target->ipAddress, "10.1.2.3");

    const std::string request = socat.request();
    const size_t headerEnd = request.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos) << request;
    const std::string body = request.substr(headerEnd + 4);
    EXPECT_EQ(request.substr(0, headerEnd + 4),
              "POST /vorna-broker/xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: text/xml charset=UTF-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(body.rfind("<?xml", 0), 0u) << body;
    for (const char* part : {"<vorna-client version=\"2.1\">", "<jsessionid>JSESSION</jsessionid>",
                             "<gateway-ticket>TICKET-7f3a</gateway-ticket>",
                             "<zoda-request-id>log-id-1</zoda-request-id>",
                             "<time-zone-windows>W. Europe Standard Time</time-zone-windows>",
                             "<locale>de_DE</locale>", "</vorna-client>\r\n"}) {
        EXPECT_NE(body.find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(log.contains("Connected to session provisioning server successfully"));
    EXPECT_TRUE(log.contains("Sending session provison request"));
    const auto written =
        log.find("Session provision response is " + std::to_string(request.size()) + " bytes");
    ASSERT_TRUE(written.has_value()) << log.allText();
    EXPECT_EQ(written->format, "Session provision response is %d bytes");
    EXPECT_EQ(written->level, BROKER_LOG_DEBUG);
    EXPECT_TRUE(log.contains("Session provision response received"));
    // The request and the answer go through the XML logger, which masks the session's keys.
    EXPECT_TRUE(
        log.contains("XML:       <time-zone-windows>W. Europe Standard Time"
                     "</time-zone-windows>"))
        << log.allText();
    EXPECT_TRUE(log.contains("XML:       <result-id>SESSION_PROVISION_SUCCESSFUL</result-id>"))
        << log.allText();
    EXPECT_TRUE(log.contains("XML:       <connect-tag>*****</connect-tag>")) << log.allText();
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("TICKET-7f3a"), std::string::npos) << line.text;
    }
}

// The provisioner's address is the name the client asks for in its hello, an address
// literal included.
TEST_F(SessionProvisioningTest, TheProvisionersAddressIsTheServerNameAskedFor) {
    std::mutex lock;
    std::string serverName;
    vorna::testing::TlsPeer peer({vorna::testing::TlsIdentity::ofServer(leaf)},
                                 [&](vorna::testing::TlsConnection& connection) {
                                     {
                                         std::lock_guard guard(lock);
                                         serverName = connection.serverName();
                                     }
                                     std::string request;
                                     char buffer[4096];
                                     while (request.find("</vorna-client>") == std::string::npos) {
                                         const int n = connection.read(buffer, sizeof buffer);
                                         if (n <= 0) return;
                                         request.append(buffer, static_cast<size_t>(n));
                                     }
                                     connection.write(kProvisioned);
                                 });
    EXPECT_EQ(run(std::to_string(peer.port())).code, BrokerResult::ERROR_CODE_NONE)
        << log.allText();
    peer.stop();
    std::lock_guard guard(lock);
    EXPECT_EQ(serverName, "127.0.0.1");
}

// The lines of a whole exchange, in the order they come, each at its level; the header goes
// out whole as the argument of a bare "%s".
TEST_F(SessionProvisioningTest, AnExchangeLogsItsStepsInOrderAtTheirLevels) {
    TestProvisioner socat(leaf, kProvisioned);
    ASSERT_TRUE(socat.ok());
    ASSERT_EQ(run(socat.port_text()).code, BrokerResult::ERROR_CODE_NONE);
    const struct {
        const char* text;
        int32_t level;
    } steps[] = {
        {"Starting session provisioning service", BROKER_LOG_DEBUG},
        {"Connected to session provisioning server successfully", BROKER_LOG_INFO},
        {"Sending session provison request", BROKER_LOG_INFO},
        {"Request Header: ----------------------", BROKER_LOG_INFO},
        {"Sending XML: -------------------------", BROKER_LOG_INFO},
        {"Session provision response received", BROKER_LOG_INFO},
        {"Stopping session provisioning service", BROKER_LOG_DEBUG},
        {"Received XML: ------------------------", BROKER_LOG_INFO},
    };
    const std::vector<vorna::testing::LogLine> lines = log.lines();
    size_t at = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        while (at < lines.size() && lines[at].text != step.text) ++at;
        ASSERT_LT(at, lines.size()) << log.allText();
        EXPECT_EQ(lines[at].level, step.level);
        EXPECT_EQ(lines[at].code, 0);
        EXPECT_EQ(lines[at].module, BROKER_LOG_MODULE_GENERAL);
        if (std::string_view(step.text).starts_with("Request Header")) {
            ASSERT_LT(at + 1, lines.size());
            EXPECT_EQ(lines[at + 1].format, "%s");
            EXPECT_EQ(lines[at + 1].level, BROKER_LOG_INFO);
            const std::string request = socat.request();
            EXPECT_EQ(lines[at + 1].text, request.substr(0, request.find("\r\n\r\n") + 4));
        }
    }
    for (const auto& line : lines) {
        EXPECT_NE(line.level, BROKER_LOG_ERROR) << line.text;
    }
}

// The connection carries the gateway ticket: a program the application starts while it is open
// gets no copy of it.
TEST_F(SessionProvisioningTest, AProgramStartedMeanwhileDoesNotInheritTheConnection) {
    TestProvisioner socat(leaf, kProvisioned);
    ASSERT_TRUE(socat.ok());
    std::optional<int> inheritable;
    log.set_on_line([&](const vorna::testing::LogLine& line) {
        if (line.text == "Connected to session provisioning server successfully") {
            inheritable = vorna::testing::inheritableConnectionsTo(socat.port());
        }
    });
    const SessionProvisioning outcome = run(socat.port_text());
    log.set_on_line({});
    EXPECT_EQ(outcome.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(inheritable, 0);
}

// The provisioner's answer carries the ticket that admits to the session, and so does the
// request: neither the exchange's own buffers nor the TLS library's copies of them reach a
// freed block unwiped.
TEST_F(SessionProvisioningTest, NoFreedBlockOfTheExchangeHoldsATicket) {
    if (!vorna::testing::tlsLibraryFreesSeen) {
        GTEST_SKIP() << "the TLS library allocated before its frees could be watched";
    }
    const std::string answerTicket = "Answer-Ticket-0b8e5d27c4a9";
    TestProvisioner socat(
        leaf,
        "<?xml version=\"1.0\"?>\r\n<vorna-client version=\"2.1\"><session-provision-resp>"
        "<result><result-id>SESSION_PROVISION_SUCCESSFUL</result-id></result>"
        "<gateway-ticket-info><gateway-ticket>" +
            answerTicket +
            "</gateway-ticket><gt-creation-time>1</gt-creation-time>"
            "<gt-expiry-time>2</gt-expiry-time></gateway-ticket-info>"
            "</session-provision-resp></vorna-client>\r\n");
    ASSERT_TRUE(socat.ok());
    ticket = "Request-Ticket-61f3a09be2d5";
    for (const std::string& secret : {answerTicket, ticket}) {
        int freed = 0;
        {
            vorna::testing::FreedSecretWatch watch(secret);
            const SessionProvisioning outcome = run(socat.port_text());
            EXPECT_EQ(outcome.code, BrokerResult::ERROR_CODE_NONE);
            freed = watch.stop();
        }
        EXPECT_EQ(freed, 0) << secret;
    }
}

TEST_F(SessionProvisioningTest, AnotherCertificateThanTheLeafFailsTheHandshakeAtOnce) {
    TestProvisioner impostor(TestCertificates::generate(), kProvisioned);
    ASSERT_TRUE(impostor.ok());
    expect_at_once(impostor.port_text(),
                   BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED);
    EXPECT_EQ(impostor.request(), "");  // nothing was sent to it
    bool handshakeFailed = false;
    for (const auto& line : log.lines()) {
        handshakeFailed |= line.text.rfind("Session provisioning handshake failed: ", 0) == 0;
    }
    EXPECT_TRUE(handshakeFailed);
}

TEST_F(SessionProvisioningTest, RefusedUnresolvedOrBrokenConnectionsEndAtOnce) {
    // Held bound and never listening, so no server of a test running beside this one takes it.
    const vorna::testing::ClosedLoopbackPort refused;
    expect_at_once(std::to_string(refused.port()),
                   BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED);
    expect_at_once("4172", BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED,
                   "vorna-nonexistent.invalid");

    // The provisioner ends the connection half-way through its answer.
    TestProvisioner broken(leaf, kProvisioned.substr(0, 60));
    ASSERT_TRUE(broken.ok());
    expect_at_once(broken.port_text(),
                   BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED);
    EXPECT_TRUE(log.contains("Session provision response ended before it was complete"));

    // A leaf certificate that does not read: nothing to pin, so nothing is sent.
    TestProvisioner socat(leaf, kProvisioned);
    ASSERT_TRUE(socat.ok());
    provisioner.port = socat.port_text();
    provisioner.leafCertificate = "LEAF";
    EXPECT_EQ(
        SessionProvisioningService()
            .run(SessionProvisioningRequest{provisioner, ticket, "", "", timeZone, locale, nullptr})
            .code,
        BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED);
    EXPECT_EQ(socat.request(), "");
    EXPECT_TRUE(
        log.contains("Exception thrown during session provisioning: the provisioner's "
                     "leaf certificate cannot be read"));
}

// The system's resolver takes a port number as it comes, cut to 16 bits: the provisioner the
// broker names on a port no server can have is not one to reach on another port.
TEST_F(SessionProvisioningTest, APortPastAnyPortReachesNoOtherPort) {
    TestProvisioner socat(leaf, kProvisioned);
    ASSERT_TRUE(socat.ok());
    const unsigned long long port = std::stoull(socat.port_text());
    for (const std::string& wrapped :
         {std::to_string(port + 65536), std::to_string(port + 5 * 65536),
          "-" + std::to_string(18446744073709551615ull - port + 1)}) {
        SCOPED_TRACE(wrapped);
        expect_at_once(wrapped, BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED);
        EXPECT_TRUE(log.contains_prefix("Exception thrown during session provisioning"));
    }
    EXPECT_EQ(socat.request(), "");
}

// Only the leaf is compared: the certificates of the chain it comes with are not.
TEST_F(SessionProvisioningTest, TheLeafIsAcceptedWithTheChainItComesWith) {
    TestCertificates chained = leaf;
    chained.serverCertificatePem += leaf.caPem;
    TestProvisioner socat(chained, kProvisioned);
    ASSERT_TRUE(socat.ok());
    const SessionProvisioning outcome = run(socat.port_text());
    EXPECT_EQ(outcome.code, BrokerResult::ERROR_CODE_NONE) << log.allText();
    EXPECT_NE(outcome.answer, nullptr);
}

TEST_F(SessionProvisioningTest, AnAnswerThatIsNotXmlOrTooLongIsMangled) {
    const std::string tooLong =
        "<vorna-client version=\"2.1\">" + std::string(ProvisioningAnswer::kMaxBytes, ' ') + "<a/>";
    for (const std::string& answer :
         {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + kProvisioned,
          std::string("<vorna-client version=\"2.1\"><a></vorna-client>"), tooLong}) {
        TestProvisioner socat(leaf, answer);
        ASSERT_TRUE(socat.ok());
        expect_at_once(socat.port_text(), BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    }
    // The two that arrived whole but do not parse; the third never arrived whole.
    EXPECT_EQ(log.count("Session provisioning reponse is invalid XML"), 2u);
    for (const auto& line : log.lines()) {
        if (line.text != "Session provisioning reponse is invalid XML") continue;
        EXPECT_EQ(line.level, BROKER_LOG_ERROR);
        EXPECT_EQ(line.code, kBrokerLogFailureCode);
    }
}

// A provisioner that never answers is given up at the deadline, on the runtime's clock.
TEST_F(SessionProvisioningTest, ASilentProvisionerTimesOutAtTheDeadline) {
    TestProvisioner silent(leaf, "", TestProvisioner::Reply::Silent);
    ASSERT_TRUE(silent.ok());
    quil_rtos_test_clock_install(nullptr);
    auto outcome = std::async(std::launch::async, [&] { return run(silent.port_text()).code; });
    struct ClockBack {  // before the future waits for the exchange: let it end, whatever failed
        ~ClockBack() {
            quil_rtos_test_clock_advance(SessionProvisioningService::kDeadlineMs);
            quil_rtos_test_clock_reset();
        }
    } clockBack;
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 10000));
    quil_rtos_test_clock_advance(SessionProvisioningService::kDeadlineMs - 1);
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), BrokerResult::ERROR_CODE_SESSION_PROVISION_TIMEOUT);
    for (const char* text :
         {"Session provisioning aborted due to timeout", "Session provisioning timeout"}) {
        const auto line = log.find(text);
        ASSERT_TRUE(line.has_value()) << text;
        EXPECT_EQ(line->level, BROKER_LOG_ERROR) << text;
        EXPECT_EQ(line->code, kBrokerLogFailureCode) << text;
    }
}

// ---- the system's floor ----------------------------------------------------------------

class SessionProvisioningUnderTheSystemsFloor : public SessionProvisioningTest {};

// The other half of the next test: the exchange under a system floor of TLS 1.3.
TEST_F(SessionProvisioningUnderTheSystemsFloor, ATls12ProvisionerIsRefused) {
    if (!vorna::testing::underOpenSslPolicy()) {
        GTEST_SKIP() << "run by SessionProvisioningVersions under a floor";
    }
    vorna::testing::TempFolder folder("provisioner_floor");
    vorna::testing::OpenSslServer server(
        folder.write("leaf.pem", leaf.serverCertificatePem).string(),
        folder.write("leaf.key", leaf.serverKeyPem).string(), {"-naccept", "1", "-tls1_2"});
    ASSERT_NE(server.port(), 0) << server.output();
    const SessionProvisioning result = run(server.portText());
    EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED);
    EXPECT_TRUE(log.contains_prefix("Session provisioning handshake failed: ")) << log.allText();
    EXPECT_TRUE(server.waitForOutput("unsupported protocol")) << server.output();
}

// TLS 1.2 is the lowest version the exchange takes, never a floor it puts in place of a
// higher one that the system's OpenSSL settings ask for.
TEST(SessionProvisioningVersions, AHigherFloorOfTheSystemIsKept) {
    vorna::testing::OpenSslPolicy policy({"MinProtocol = TLSv1.3"});
    auto children = vorna::testing::startThisTest(
        "SessionProvisioningUnderTheSystemsFloor.ATls12ProvisionerIsRefused",
        {policy.childEnvironment()});
    EXPECT_EQ(vorna::testing::childrenFailures(children, std::chrono::seconds(60)), "");
}

// ---- what a real TLS server does in the middle of the answer --------------------------

struct ProvisionerEvents {
    const char* name;
    std::vector<std::string> server;  // openssl s_server's arguments
    std::vector<std::string> typed;   // typed in turn once the request has arrived
    Code code;
};

void PrintTo(const ProvisionerEvents& c, std::ostream* os) {
    *os << c.name;
}

const std::string kProvisionedStart = kProvisioned.substr(0, 100);
const std::string kProvisionedRest = kProvisioned.substr(100);

class SessionProvisioningEvents : public SessionProvisioningTest,
                                  public ::testing::WithParamInterface<ProvisionerEvents> {};

// Key updates and renegotiation leave the answer whole; a provisioner that goes before the
// closing tag, or sends bytes that are no record, fails the exchange at once.
TEST_P(SessionProvisioningEvents, LeaveTheAnswerWholeOrFailAtOnce) {
    const ProvisionerEvents& c = GetParam();
    if (auto why = vorna::testing::unmetByDefaults(c.server, {})) GTEST_SKIP() << *why;
    vorna::testing::TempFolder folder("provisioner_events");
    std::vector<std::string> arguments = {"-naccept", "1"};
    arguments.insert(arguments.end(), c.server.begin(), c.server.end());
    vorna::testing::OpenSslServer server(
        folder.write("leaf.pem", leaf.serverCertificatePem).string(),
        folder.write("leaf.key", leaf.serverKeyPem).string(), arguments);
    ASSERT_NE(server.port(), 0) << server.output();
    auto outcome = std::async(std::launch::async, [&] { return run(server.portText()); });
    const bool requested = server.waitForOutput("</vorna-client>");
    bool typed = requested;
    for (const std::string& text : c.typed) typed = typed && server.type(text);
    if (!typed) server.type("q\n");  // the exchange ends either way
    const SessionProvisioning result = outcome.get();
    ASSERT_TRUE(requested) << server.output();
    ASSERT_TRUE(typed);
    EXPECT_EQ(result.code, c.code) << log.allText();
    EXPECT_EQ(result.answer != nullptr, c.code == BrokerResult::ERROR_CODE_NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SessionProvisioningEvents,
    ::testing::Values(
        ProvisionerEvents{"key updates asked of the client",
                          {"-tls1_3"},
                          {kProvisionedStart, "K\n", "K\n", "k\n", kProvisionedRest},
                          BrokerResult::ERROR_CODE_NONE},
        ProvisionerEvents{"renegotiation",
                          {"-tls1_2"},
                          {kProvisionedStart, "r\n", kProvisionedRest},
                          BrokerResult::ERROR_CODE_NONE},
        ProvisionerEvents{"renegotiation asking for a client certificate",
                          {"-tls1_2"},
                          {kProvisionedStart, "R\n", kProvisionedRest},
                          BrokerResult::ERROR_CODE_NONE},
        ProvisionerEvents{"eight session tickets",
                          {"-tls1_3", "-num_tickets", "8"},
                          {kProvisioned},
                          BrokerResult::ERROR_CODE_NONE},
        ProvisionerEvents{"a close without close_notify before the closing tag",
                          {"-tls1_3"},
                          {kProvisionedStart, "q\n"},
                          BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED},
        ProvisionerEvents{"bytes that are no record",
                          {"-tls1_3"},
                          {kProvisionedStart, "P\n"},
                          BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED}));

}  // namespace
}  // namespace vorna::broker::client
