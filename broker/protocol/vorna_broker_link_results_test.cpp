// How the client turns the transport's outcomes and the version refusals into the results
// its callers see: every connect and POST result code, the rows of the unsupported-version
// result that end an allocation, and a cancel that falls between two requests of one.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker/protocol/response_parser.h"
#include "broker/protocol/vorna_broker_link_test_util.h"
#include "platform/network_adapters_fake.h"
#include "platform/provider.h"
#include "platform/time_zone_fake.h"
#include "testing/support/scripted_broker_transport.h"

namespace vorna::broker::client {
namespace {

using broker_link::PostResult;
using broker_link::cert_validation::ConnectResult;
using vorna::testing::ScriptedTransport;

class BrokerLinkResults : public ::testing::Test {
protected:
    BrokerLinkResults()
        : transport(std::make_shared<ScriptedTransport>(kUnsetClientLogId)),
          link(make_vorna_xml_logger(), transport,
               std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
               std::make_unique<TestCaImporter>(std::string())) {}

    BrokerResult connect() {
        std::optional<BrokerResult> result;
        link.connect_to_broker(
            "https://broker", "Vorna Client", "1.0", "linux", "en_US", "UTC", true, false, {},
            [&](BrokerResult r, CertResult) { result = std::move(r); }, false);
        link.run_until_done(true);
        return result.value_or(BrokerResult(BrokerResult::ERROR_CODE_WOULD_TRUNCATE));
    }

    // Connects and says hello with version 2.1, as each broker session begins.
    void connectAndSayHello();

    vorna::testing::BrokerLogCapture log;
    std::shared_ptr<ScriptedTransport> transport;
    VornaBrokerLink link;
};

TEST_F(BrokerLinkResults, EachConnectResultHasItsCode) {
    for (const auto& [transportCode, expected] : vorna::testing::connectOutcomeCodes()) {
        SCOPED_TRACE(transportCode);
        transport->connectResult = ConnectResult(transportCode, "broker", true);
        const BrokerResult result = connect();
        EXPECT_EQ(result.code, expected);
        EXPECT_TRUE(result.message.empty() && result.detail.empty());
    }
}

// Only a certificate failure brings the errors and the host along; a success brings the chain
// and whether validation was on; every other failure an empty certificate result.
TEST_F(BrokerLinkResults, EachConnectResultBringsItsCertificateResult) {
    using namespace broker_link::cert_validation;  // NOLINT: the result codes
    Security::cX509_CERT_CHAIN chain;
    const uint8_t der[] = {0x30, 0x01, 0x00};
    chain.set_cert(0, der, sizeof der);
    for (const auto& [transportCode, expected] : vorna::testing::connectOutcomeCodes()) {
        SCOPED_TRACE(transportCode);
        transport->connectResult =
            ConnectResult(transportCode, "broker.example", chain, {0, 20}, true);
        std::optional<CertResult> cert;
        link.connect_to_broker(
            "https://broker", "Vorna Client", "1.0", "linux", "en_US", "UTC", true, false, {},
            [&](BrokerResult, CertResult c) { cert = std::move(c); }, false);
        link.run_until_done(true);
        ASSERT_TRUE(cert);
        const bool certificateFailure =
            transportCode == CONNECT_RESULT_CERTIFICATE_FAILED ||
            transportCode == CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE;
        const bool success = transportCode == CONNECT_RESULT_SUCCESS;
        EXPECT_EQ(cert->certificateChain.size(), success || certificateFailure ? 1u : 0u);
        EXPECT_EQ(cert->connectSecurely, success || certificateFailure);
        const std::vector<std::int32_t> errors =
            certificateFailure ? std::vector<std::int32_t>{0, 20} : std::vector<std::int32_t>{};
        EXPECT_EQ(cert->certificateErrors, errors);
        EXPECT_EQ(cert->host, certificateFailure ? "broker.example" : "");
    }
}

// The connection to the broker: its own cipher lists, 30 seconds to connect, port 443 unless
// the address names one.
TEST_F(BrokerLinkResults, TheConnectionUsesTheClientsCipherListsTimeOutAndPort) {
    EXPECT_EQ(
        transport->tls12Ciphers,
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(transport->tls13Suites, "TLS_AES_256_GCM_SHA384");
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(transport->connectTimeoutMs, 30000);
    EXPECT_EQ(transport->connectPort, "443");
}

TEST_F(BrokerLinkResults, EachPostFailureHasItsCodeAndCarriesTheTransportText) {
    using namespace broker_link;  // NOLINT: the result codes
    struct Row {
        PostResultCode transportCode;
        BrokerResult::eERROR_CODE expected;
        const char* detail;  // what the caller sees of the transport's text
    };
    const Row rows[] = {
        {POST_RESULT_INVALID_PARAMS, BrokerResult::ERROR_CODE_INVALID_PARAMS, ""},
        {POST_RESULT_TIMEOUT, BrokerResult::ERROR_CODE_TIMEOUT, ""},
        {POST_RESULT_CANCELLED, BrokerResult::ERROR_CODE_CANCELLED, ""},
        {POST_RESULT_TLS_PROTOCOL_ERROR, BrokerResult::ERROR_CODE_TLS_PROTOCOL_ERROR,
         "transport text"},
        {POST_RESULT_SOCKET_OR_SYS_FAILURE, BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE,
         "transport text"},
        {POST_RESULT_MANGLED_RESPONSE, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, ""},
        {POST_RESULT_NOT_HTTP_OK, BrokerResult::ERROR_CODE_HTTP_NOT_OK, ""},
    };
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.transportCode);
        transport->postResult = PostResult(row.transportCode, 0, "transport text");
        HelloOutcome outcome;
        link.send_hello({}, outcome.keeper());
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result.code, row.expected);
        EXPECT_EQ(outcome.result.detail, row.detail);
        EXPECT_TRUE(outcome.result.message.empty());
    }
}

std::unique_ptr<BrokerResponseDocument> documentOf(const std::string& text) {
    auto document = BrokerResponseDocument::parse(text);
    return document ? std::move(*document) : nullptr;
}

TEST_F(BrokerLinkResults, TheUnsupportedVersionRowsThatEndAnAllocation) {
    constexpr const char* kUpgrade =
        "Connection failed due to incompatible software versions. Your Solvane client software "
        "needs to be upgraded.";
    constexpr const char* kLegacyAgent =
        "Connection failed due to incompatible software versions. Your Solvane client cannot "
        "connect to this legacy "
        "agent. Please install the latest Solvane agent on this remote resource.";
    constexpr const char* kLegacyComponent =
        "Connection failed due to incompatible software versions. Your Solvane client cannot "
        "connect to this legacy "
        "component. Please report this failure to your system administrator.";
    const std::string allocation = vorna_client_document(
        "2.1",
        "<allocate-resource-resp><result><result-id>ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_"
        "VERSION"
        "</result-id><result-str>r</result-str></result></allocate-resource-resp>");
    const std::string unsupportedError =
        error_answer("2.1",
                     "<result><result-id>ERR_UNSUPPORTED_VERSION</result-id><result-str>old</"
                     "result-str></result>");
    struct Row {
        const char* name;
        std::vector<Version> supported;
        std::optional<Version> negotiated;
        std::string answer;
        BrokerResult::eERROR_CODE code;
        const char* message;
        const char* logLine;
    };
    const Row rows[] = {
        {"2.2 unsupported, allocation",
         {kVersion20, kVersion21},
         std::nullopt,
         allocation,
         BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION,
         kUpgrade,
         "Brokering failed because client is using VBP 2.1 but it is connecting to one or more "
         "components that "
         "requires VBP 2.2"},
        {"2.2 unsupported, error answer",
         {kVersion20, kVersion21},
         kVersion21,
         unsupportedError,
         BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
         kUpgrade,
         "Brokering failed because client is using VBP 2.1 but it is connecting to one or more "
         "components that "
         "requires VBP 2.2"},
        {"2.2 negotiated, allocation",
         {kVersion21, kVersion22},
         kVersion22,
         allocation,
         BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION,
         kLegacyAgent,
         "Brokering failed because the client requires VBP 2.2 but it is connecting to an agent "
         "which only supports "
         "VBP 2.1"},
        {"2.2 negotiated, error answer",
         {kVersion21, kVersion22},
         kVersion22,
         unsupportedError,
         BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION,
         kLegacyAgent,
         "Brokering failed because the client requires VBP 2.2 but it is connecting to an agent "
         "which only supports "
         "VBP 2.1"},
        {"2.1 negotiated with 2.2 supported, error answer",
         {kVersion21, kVersion22},
         kVersion21,
         unsupportedError,
         BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
         kLegacyComponent,
         "Brokering failed because the client requires VBP 2.2 but it is connecting to a component "
         "which only "
         "supports VBP 2.1"},
        {"nothing negotiated, error answer",
         {kVersion21, kVersion22},
         std::nullopt,
         unsupportedError,
         BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
         kLegacyComponent,
         "Brokering failed because the client requires VBP 2.2 but it is connecting to a component "
         "which only "
         "supports VBP 2.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VersionController versions(row.supported);
        if (row.negotiated) versions.set_negotiated_version(*row.negotiated);
        link.set_supported_versions(versions);
        auto document = documentOf(row.answer);
        ASSERT_NE(document, nullptr);
        const BrokerResponseResult answer = parse_broker_response(document->root());
        ASSERT_TRUE(answer && *answer);
        log.clear();
        const BrokerResult result = link.createUnsupportedVersionResult(**answer);
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(result.message, row.message);
        EXPECT_TRUE(result.detectedBy.empty() && result.detail.empty());
        EXPECT_TRUE(log.contains(row.logLine));
    }
}

void BrokerLinkResults::connectAndSayHello() {
    transport->answer(hello_answer("2.1"));
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    link.send_hello({}, [](BrokerResult r, HelloResult, cAUTH_RESULT) {
        EXPECT_EQ(r.code, BrokerResult::ERROR_CODE_NONE);
    });
    link.run_until_done(true);
}

// The hello names the MAC address of the adapter that holds the connection's local address
// (as serial number and unique id); an address no adapter holds gives the zero address, with
// no line about resetting it.
TEST_F(BrokerLinkResults, HelloSendsTheMacAddressOfTheConnectionsAdapter) {
    const struct {
        const char* name;
        std::vector<platform::NetworkAdapterInfo> adapters;
        const char* mac;
    } rows[] = {
        {"adapter found",
         {{"eth0", {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {"10.0.0.5"}}},
         "02:1a:2b:3c:4d:5e"},
        {"no adapter", {}, "00:00:00:00:00:00"},
    };
    transport->localAddress = "10.0.0.5";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::FakeNetworkAdapters adapters;
        adapters.adapters = row.adapters;
        platform::ScopedProvider<platform::INetworkAdapters> installed(adapters);
        transport->posts.clear();
        log.clear();
        ASSERT_NO_FATAL_FAILURE(connectAndSayHello());
        EXPECT_EQ(link.mac_address(), row.mac);
        ASSERT_EQ(transport->posts.size(), 1u);
        const std::string& body = transport->posts[0].body;
        for (const char* element : {"serial-number", "vorna-unique-id"}) {
            const std::string name(element);
            EXPECT_NE(body.find("<" + name + ">" + row.mac + "</" + name + ">"), std::string::npos)
                << body;
        }
        EXPECT_FALSE(log.contains("broker protocoal: mac address is empty")) << log.allText();
        link.disconnect_from_broker();
    }
}

std::string allocation_document(const std::string& inner) {
    return vorna_client_document("2.1",
                                 "<allocate-resource-resp><result><result-id>ALLOC_SUCCESSFUL"
                                 "</result-id><result-str>ok</result-str></result>" +
                                     inner + "</allocate-resource-resp>");
}

constexpr const char* kNamedTarget =
    "<target><ip-address>desk.example</ip-address><hostname>desk</hostname><sni>desk.s</sni>"
    "<port>4172</port><session-id>S</session-id><connect-tag>T</connect-tag></target>";
constexpr const char* kAddressTarget =
    "<target><ip-address>192.0.2.7</ip-address><hostname>desk</hostname><sni>desk.s</sni>"
    "<port>4172</port><session-id>S</session-id><connect-tag>T</connect-tag></target>";

// A cancel that comes while the allocation's answer is read, or while its session is
// provisioned, reaches no request of the transport (the one before is over, the next not
// begun): the allocation ends there, cancelled, without its next request (the provisioning or
// the lookup of the target's name), and a session provisioned meanwhile is not handed out.
// The next connection starts without it.
TEST_F(BrokerLinkResults, ACancelBetweenTheRequestsOfAnAllocationEndsIt) {
    const std::string provisioned = allocation_document(
        "<provision-info><provisioner><provisioning-scheme>https</provisioning-scheme>"
        "<ip-address>203.0.113.5</ip-address><port>8443</port><leaf-certificate>LEAF"
        "</leaf-certificate><provisioning-variables><variable><name>ticket</name><value>GT"
        "</value></variable></provisioning-variables></provisioner></provision-info>");
    const auto provision_answer = [](const char* target) {
        return vorna_client_document(
            "2.1",
            std::string("<session-provision-resp><result><result-id>SESSION_PROVISION_SUCCESSFUL"
                        "</result-id><result-str>ok</result-str></result>") +
                target + "</session-provision-resp>");
    };
    const std::vector<std::string> named{"desk.example"};
    const struct {
        const char* name;
        std::string allocation;
        bool cancelWhileProvisioning;  // else while the allocation's answer is read
        int provisionings;             // what the cancelled allocation still asked for
        std::string provisionAnswer;
        std::vector<std::string> lookups;  // what an allocation without a cancel looks up
    } rows[] = {
        {"allocation, then provisioning", provisioned, false, 0, provision_answer(kNamedTarget),
         named},
        {"allocation, then the name lookup", allocation_document(kNamedTarget), false, 0,
         provision_answer(kNamedTarget), named},
        {"provisioning, then the name lookup", provisioned, true, 1, provision_answer(kNamedTarget),
         named},
        {"provisioning of a target given by address",
         provisioned,
         true,
         1,
         provision_answer(kAddressTarget),
         {}},
    };
    ASSERT_NO_FATAL_FAILURE(connectAndSayHello());
    transport->resolvedAddress = "192.0.2.9";

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool cancelWhileProvisioning = row.cancelWhileProvisioning;
        int provisionings = 0;
        link.set_session_provisioner([&](const SessionProvisioningRequest&) {
            ++provisionings;
            if (cancelWhileProvisioning) {
                link.cancel();
            }
            return SessionProvisioning{BrokerResult::ERROR_CODE_NONE,
                                       documentOf(row.provisionAnswer)};
        });
        auto allocate = [&] {
            transport->answer(row.allocation);
            int calls = 0;
            BrokerResult result(BrokerResult::ERROR_CODE_WOULD_TRUNCATE);
            link.send_connect_to_desktop(
                "d1", {},
                [&](BrokerResult r, cDESKTOP_CONNECTION_RESULT) {
                    ++calls;
                    result = std::move(r);
                },
                40000);
            link.run_until_done(true);
            EXPECT_EQ(calls, 1);
            return result;
        };
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        transport->lookups.clear();
        if (!cancelWhileProvisioning) {
            transport->onAnswer = [this] { link.cancel(); };
        }
        EXPECT_EQ(allocate(), BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
        EXPECT_EQ(provisionings, row.provisionings);
        EXPECT_TRUE(transport->lookups.empty());

        transport->onAnswer = nullptr;
        cancelWhileProvisioning = false;
        provisionings = 0;
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        transport->lookups.clear();
        EXPECT_EQ(allocate(), BrokerResult(BrokerResult::ERROR_CODE_NONE));
        EXPECT_EQ(transport->lookups, row.lookups);
    }
}

// A cancel while the target's name is being looked up ends the allocation cancelled: the
// aborted lookup answers with no address, which is not taken for a name that could not be
// resolved (a success when gateways reach the target, a resolve failure when it is reached
// directly). So does one that comes after the allocation's last look at the cancel and before
// the lookup begins, which the transport drops: the name then resolves.
TEST_F(BrokerLinkResults, ACancelDuringTheTargetsLookupEndsTheAllocationCancelled) {
    const struct {
        const char* name;
        std::string allocation;
    } rows[] = {
        {"reached directly", allocation_document(kNamedTarget)},
        {"reached through gateways",
         allocation_document(std::string("<gateways><gateway><ip-address>10.9.9.9</ip-address>"
                                         "</gateway></gateways>") +
                             kNamedTarget)},
    };
    ASSERT_NO_FATAL_FAILURE(connectAndSayHello());
    transport->resolvedAddress = "192.0.2.9";
    for (const bool beforeTheLookup : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (beforeTheLookup ? ", before the lookup" : ""));
            if (beforeTheLookup) {
                transport->onLookup = nullptr;
                log.set_on_line([this](const vorna::testing::LogLine& line) {
                    if (line.text.find("attempting to resolve it") != std::string::npos)
                        link.cancel();
                });
            } else {
                transport->onLookup = [this] { link.cancel(); };
            }
            ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
            transport->answer(row.allocation);
            transport->lookups.clear();
            int calls = 0;
            BrokerResult result(BrokerResult::ERROR_CODE_WOULD_TRUNCATE);
            cDESKTOP_CONNECTION_RESULT connection;
            connection.targetReady = true;
            link.send_connect_to_desktop(
                "d1", {},
                [&](BrokerResult r, cDESKTOP_CONNECTION_RESULT c) {
                    ++calls;
                    result = std::move(r);
                    connection = std::move(c);
                },
                40000);
            link.run_until_done(true);
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(transport->lookups, std::vector<std::string>{"desk.example"});
            EXPECT_EQ(result, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
            EXPECT_FALSE(connection.targetReady);
            log.set_on_line(nullptr);
        }
    }
}

// What a connect stores and hands back besides its code: every missing client text is
// refused at once without a connect, the time zone is the system's Windows name when none is
// given, and a success carries whether it was made securely.
TEST_F(BrokerLinkResults, AConnectChecksAndKeepsTheClientInformation) {
    const struct {
        const char* name;
        const char* product;
        const char* version;
        const char* platform;
        const char* locale;
    } missing[] = {
        {"product name", "", "1.0", "linux", "en_US"},
        {"product version", "Vorna Client", "", "linux", "en_US"},
        {"platform", "Vorna Client", "1.0", "", "en_US"},
        {"locale", "Vorna Client", "1.0", "linux", ""},
    };
    for (const auto& row : missing) {
        SCOPED_TRACE(row.name);
        int calls = 0;
        BrokerResult seen(BrokerResult::ERROR_CODE_NONE);
        EXPECT_FALSE(link.connect_to_broker(
            "https://broker", row.product, row.version, row.platform, row.locale, "UTC", true,
            false, {},
            [&](BrokerResult r, CertResult) {
                ++calls;
                seen = std::move(r);
            },
            false));
        link.run_until_done(true);  // nothing may be left for the loop
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.code, BrokerResult::ERROR_CODE_INVALID_STATE);
        EXPECT_EQ(transport->connects, 0);
    }

    platform::FakeTimeZoneInfo zone;
    zone.keyName = "Tokyo Standard Time";
    platform::ScopedProvider<platform::ITimeZoneInfo> installed(zone);
    const struct {
        const char* timeZone;
        bool securely;
        const char* storedZone;
    } rows[] = {
        {"", true, "Tokyo Standard Time"},
        {"UTC", false, "UTC"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.timeZone);
        std::optional<BrokerResult> result;
        CertResult cert;
        EXPECT_TRUE(link.connect_to_broker(
            "https://broker", "Vorna Client", "1.0", "linux", "en_US", row.timeZone, row.securely,
            false, {},
            [&](BrokerResult r, CertResult c) {
                result = std::move(r);
                cert = std::move(c);
            },
            false));
        link.run_until_done(true);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_EQ(cert.connectSecurely, row.securely);
        EXPECT_EQ(link.time_zone(), row.storedZone);
    }
}

// Whatever a handler throws ends the pending operation once with the code of what was
// thrown (bad numbers a mangled answer, anything else a system failure), and cancels what
// the transport still has; an operation already answered is not ended again.
TEST_F(BrokerLinkResults, AnExceptionInTheLoopEndsThePendingOperationByItsKind) {
    const struct {
        const char* name;
        std::function<void()> thrower;
        BrokerResult::eERROR_CODE code;
    } rows[] = {
        {"runtime_error", [] { throw std::runtime_error("e"); },
         BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE},
        {"bad_alloc", [] { throw std::bad_alloc(); },
         BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE},
        {"invalid_argument", [] { throw std::invalid_argument("e"); },
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE},
        {"out_of_range", [] { throw std::out_of_range("e"); },
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE},
    };
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        transport->cancels = 0;
        transport->enqueue(row.thrower);  // runs before the hello's answer comes
        int calls = 0;
        BrokerResult seen(BrokerResult::ERROR_CODE_NONE);
        link.send_hello({}, [&](BrokerResult r, HelloResult, cAUTH_RESULT) {
            ++calls;
            seen = std::move(r);
        });
        link.run_until_done(true);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.code, row.code);
        EXPECT_EQ(seen.detectedBy, kDetectedByClient);
        EXPECT_EQ(transport->cancels, 1);
    }

    int calls = 0;
    link.send_hello({}, [&](BrokerResult, HelloResult, cAUTH_RESULT) { ++calls; });
    link.run_until_done(true);
    ASSERT_EQ(calls, 1);
    transport->enqueue([] { throw std::runtime_error("late"); });
    link.run_until_done(true);
    EXPECT_EQ(calls, 1);
}

// Hello starts a fresh broker session (the cookies go) and describes this machine: its host
// name, its MAC address as serial number and unique id, and the broker's address and name.
TEST_F(BrokerLinkResults, HelloClearsTheCookiesAndDescribesThisMachine) {
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    transport->answer(hello_answer("2.1"));
    link.send_hello({}, [](BrokerResult r, HelloResult, cAUTH_RESULT) {
        EXPECT_EQ(r.code, BrokerResult::ERROR_CODE_NONE);
    });
    link.run_until_done(true);
    EXPECT_EQ(transport->cookieClears, 1);
    ASSERT_EQ(transport->posts.size(), 1u);
    const std::string& body = transport->posts[0].body;
    for (const char* line :
         {"<hostname>client</hostname>\r\n<serial-number>00:00:00:00:00:00<",
          "<device-name>client</device-name>\r\n<vorna-unique-id>00:00:00:00:00:00<",
          "<server-address>\r\n<ip-address>127.0.0.1</ip-address>\r\n"
          "<hostname>broker</hostname>\r\n</server-address>"}) {
        EXPECT_NE(body.find(line), std::string::npos) << line;
    }
}

// The link's two switches decide the optional capabilities of hello; the five fixed ones follow.
TEST_F(BrokerLinkResults, HelloAnnouncesTheCapabilitiesItsSwitchesAllow) {
    const std::string fixed =
        "<cap>CAP_DISCLAIMER_AUTHENTICATION</cap>\r\n<cap>CAP_NO_AUTHENTICATION</cap>\r\n"
        "<cap>CAP_DIALOG_AUTHENTICATION</cap>\r\n<cap>CAP_ALTERNATE_PROVISIONING</cap>\r\n"
        "<cap>CAP_GATEWAY_PROVISIONING</cap>\r\n</caps>";
    const struct {
        bool oauth;
        bool smartCard;
        std::string caps;
    } rows[] = {
        {false, false, "<caps>\r\n" + fixed},
        {false, true, "<caps>\r\n<cap>CAP_SMART_CARD</cap>\r\n" + fixed},
        {true, false, "<caps>\r\n<cap>CAP_OAUTH_PKCE_AUTHENTICATION</cap>\r\n" + fixed},
        {true, true,
         "<caps>\r\n<cap>CAP_OAUTH_PKCE_AUTHENTICATION</cap>\r\n<cap>CAP_SMART_CARD</cap>\r\n" +
             fixed},
    };
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    for (const auto& row : rows) {
        link.set_oauth_enabled(row.oauth);
        link.set_smart_card_enabled(row.smartCard);
        transport->answer(hello_answer("2.1"));
        link.send_hello({}, [](BrokerResult, HelloResult, cAUTH_RESULT) {});
        link.run_until_done(true);
        const std::string& body = transport->posts.back().body;
        EXPECT_NE(body.find(row.caps), std::string::npos) << row.oauth << row.smartCard << "\n"
                                                          << body;
    }
}

// The first authentication step of a hello answer is its result and the kept outcome; an
// OAuth step is one only when OAuth is enabled.
TEST_F(BrokerLinkResults, HelloAnswersWithItsFirstAuthenticationStep) {
    const auto hello_with = [](const std::string& methods, const std::string& rest) {
        return vorna_client_document(
            "2.1",
            "<hello-resp><brokers-info><broker-info><product-name>B</product-name>"
            "<product-version>5.1</product-version><platform>linux</platform><locale>en_US"
            "</locale><ip-address>10.0.0.1</ip-address><hostname>b</hostname></broker-info>"
            "</brokers-info><caps></caps><next-authentication><authentication-methods><method>" +
                methods + "</method></authentication-methods>" + rest +
                "</next-authentication></hello-resp>");
    };
    const std::string oauth =
        "<oauth-parameters><oauth-url>https://idp</oauth-url><oauth-client-id>c"
        "</oauth-client-id><oauth-flow>OAUTH_FLOW_CODE_WITH_PKCE</oauth-flow></oauth-parameters>";
    const struct {
        const char* name;
        std::string answer;
        bool oauthEnabled;
        BrokerResult::eERROR_CODE code;
        int method;
    } rows[] = {
        {"blocked", hello_with("AUTHENTICATION_BLOCKED", ""), false,
         BrokerResult::ERROR_CODE_AUTH_BLOCKED, -1},
        {"OAuth enabled", hello_with("AUTHENTICATE_VIA_TOKEN", oauth), true,
         BrokerResult::ERROR_CODE_NONE, 11},
        {"OAuth not enabled", hello_with("AUTHENTICATE_VIA_TOKEN", oauth), false,
         BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED, -1},
    };
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        link.set_oauth_enabled(row.oauthEnabled);
        transport->answer(row.answer);
        int calls = 0;
        BrokerResult seen(BrokerResult::ERROR_CODE_WOULD_TRUNCATE);
        cAUTH_RESULT auth;
        link.send_hello({}, [&](BrokerResult r, HelloResult, cAUTH_RESULT a) {
            ++calls;
            seen = std::move(r);
            auth = std::move(a);
        });
        link.run_until_done(true);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.code, row.code);
        EXPECT_EQ(auth.method, row.method);
        link.get_authentication_configuration([&](BrokerResult r, cAUTH_RESULT a) {
            EXPECT_EQ(r.code, row.code);
            EXPECT_EQ(a.method, row.method);
        });
    }
}

// Hello, the desktop list, operations and log-out have the short time-out; credentials the
// long one; a desktop connection the caller's.
TEST_F(BrokerLinkResults, EachRequestHasTheTimeOutOfItsKind) {
    transport->postResult = PostResult(broker_link::POST_RESULT_TIMEOUT, 0);
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    link.send_hello({}, [](BrokerResult, HelloResult, cAUTH_RESULT) {});
    link.send_password_authentication("u", "p", "d", [](BrokerResult, cAUTH_RESULT) {});
    link.send_accept_disclaimer(true, [](BrokerResult, cAUTH_RESULT) {});
    link.send_get_desktop_list_request([](BrokerResult, cDESKTOP_LIST_RESULT) {});
    link.send_connect_to_desktop(
        "d1", {}, [](BrokerResult, cDESKTOP_CONNECTION_RESULT) {}, 12345);
    link.send_perform_desktop_operation("d1", DESKTOP_CMD_PWR_UP,
                                        [](BrokerResult, eVORNA_BROKER_DESKTOP_CMD) {});
    link.send_do_logout([](BrokerResult) {});
    link.run_until_done(true);
    std::vector<int64_t> timeouts;
    for (const ScriptedTransport::Post& post : transport->posts) timeouts.push_back(post.timeoutMs);
    EXPECT_EQ(timeouts, (std::vector<int64_t>{30000, 40000, 40000, 30000, 12345, 30000, 30000}));
}

// An error answer hands on the broker's texts: who detected the failure and its detail.
TEST_F(BrokerLinkResults, AnErrorAnswerCarriesItsDetectorAndDetail) {
    transport->answer(error_answer(
        "2.1",
        "<result><result-id>ERR_INVALID_SESSION</result-id><result-str>gone</result-str>"
        "</result><detected-by>broker</detected-by><err-detail>expired at noon</err-detail>"));
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    std::optional<BrokerResult> seen;
    link.send_hello({}, [&](BrokerResult r, HelloResult, cAUTH_RESULT) { seen = std::move(r); });
    link.run_until_done(true);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_INVALID_SESSION, "gone",
                                  "Detected by broker", "expired at noon"));
}

}  // namespace
}  // namespace vorna::broker::client
