// What the good fixture answers read into, field by field.
#include <gtest/gtest.h>

#include "broker/protocol/allocate_resource_response.h"
#include "broker/protocol/error_response.h"
#include "broker/protocol/hello_response.h"
#include "broker/protocol/resource_list_response.h"
#include "broker/protocol/response_parser.h"
#include "broker/protocol/response_test_util.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

using client::BrokerResult;
using testing::load_fixture;
using testing::parse_text;

template <typename T>
std::unique_ptr<T> readAs(const std::string& file, const Version& version) {
    auto document = load_fixture(file, version);
    auto result = file.starts_with("hello_") ? parse_hello_response(document->root())
                                             : parse_broker_response(document->root());
    if (!result) {
        ADD_FAILURE() << file << ": " << result.error().message();
        return nullptr;
    }
    auto* typed = dynamic_cast<T*>(result->get());
    if (typed == nullptr) {
        ADD_FAILURE() << file << " read as another type";
        return nullptr;
    }
    result->release();
    return std::unique_ptr<T>(typed);
}

TEST(HelloResponse, ReadsBrokersVariablesCapsAndCertificates) {
    auto hello = readAs<VornaBrokerHelloResponseV22>("hello_ok.xml", kVersion22);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->brokers().size(), 2u);
    EXPECT_EQ(hello->brokers()[1].hostname, "broker-b");
    EXPECT_EQ(hello->caps(), (std::vector<std::string>{"CAP_EXTENDED_PROTOCOLS", "CAP_X",
                                                       "CAP_EXTENDED_PROTOCOLS"}));
    ASSERT_EQ(hello->sessionCertificates().size(), 2u);
    EXPECT_EQ(hello->sessionCertificates()[1], "CERT-TWO");
    EXPECT_EQ(hello->nextAuthentication().methods,
              std::vector<std::string>{"AUTHENTICATE_VIA_PASSWORD"});

    const client::HelloResult result = hello->getHelloResult();
    EXPECT_EQ(result.productName, "Vorna Broker");
    EXPECT_EQ(result.productVersion, "5.1");
    EXPECT_EQ(result.platform, "linux");
    EXPECT_EQ(result.locale, "de_DE");
    ASSERT_EQ(result.brokerToClientVariables.size(), 3u);
    EXPECT_EQ(result.brokerToClientVariables.at(0).name, "a");
    EXPECT_EQ(result.brokerToClientVariables.at(1).name, "a");
    EXPECT_EQ(result.brokerToClientVariables.at(1).value, "2");
    EXPECT_EQ(result.brokerToClientVariables.at(2).value, "3");
}

TEST(HelloResponse, WithoutCapsOrVariablesAndAnEmptyLocale) {
    auto hello =
        readAs<VornaBrokerHelloResponseV21>("hello_no_session_certificate.xml", kVersion21);
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->caps().empty());
    EXPECT_FALSE(hello->brokerToClientVariables());

    auto document = parse_text(
        "<vorna-client "
        "version=\"2.1\"><hello-resp><caps/><brokers-info><broker-info><product-name/>"
        "<product-version/><platform/><locale></locale><ip-address/><hostname/></broker-info></"
        "brokers-info>"
        "<next-authentication><authentication-methods><method>X</method></authentication-methods>"
        "</next-authentication></hello-resp></vorna-client>");
    auto result = parse_hello_response(document->root());
    ASSERT_TRUE(result);
    const auto& emptyCaps = dynamic_cast<VornaBrokerHelloResponseV21&>(**result);
    EXPECT_TRUE(emptyCaps.caps().empty());
    EXPECT_FALSE(emptyCaps.brokerToClientVariables());
    EXPECT_EQ(emptyCaps.getHelloResult().locale, "");
    EXPECT_EQ(client::HelloResult().locale, "en_US");
    EXPECT_EQ(client::HelloResult("ja_JP").locale, "ja_JP");
}

// Every child of a broker-info is required, and the list is read from a hello-resp only.
TEST(HelloResponse, BrokerInfoLacksNoChild) {
    const std::vector<std::string> children = {"product-name", "product-version", "platform",
                                               "locale",       "ip-address",      "hostname"};
    const auto hello = [&](const std::string& name, const std::string& left_out) {
        std::string text =
            "<vorna-client version=\"2.1\"><" + name + "><brokers-info><broker-info>";
        for (const std::string& child : children) {
            if (child != left_out) text += "<" + child + ">x</" + child + ">";
        }
        return parse_text(text + "</broker-info></brokers-info></" + name + "></vorna-client>");
    };
    for (const std::string& child : children) {
        auto document = hello("hello-resp", child);
        const XmlNode& response = *document->root().first_node()->first_node();
        EXPECT_EQ(parse_brokers_info(response).error(), ParsingError::missingElement(child))
            << child;
    }
    auto whole = hello("hello-resp", "");
    EXPECT_TRUE(parse_brokers_info(*whole->root().first_node()->first_node()));
    auto other = hello("hello-resq", "");
    EXPECT_EQ(parse_brokers_info(*other->root().first_node()->first_node()).error(),
              ParsingError::missingElement("hello-resp"));
}

TEST(HelloResponse, OtherAnswersUnderTheHelloEntry) {
    for (const char* element : {"perform-operation-resp", "Hello-Resp", "foo-resp"}) {
        auto document = parse_text(std::string("<vorna-client version=\"2.2\"><") + element +
                                   "/></vorna-client>");
        EXPECT_EQ(parse_hello_response(document->root()).error(),
                  ParsingError::missingElement("hello-resp"))
            << element;
    }
    auto error = load_fixture("error_full.xml", kVersion22);
    auto result = parse_hello_response(error->root());
    ASSERT_TRUE(result);
    EXPECT_NE(dynamic_cast<VornaBrokerErrorResponse*>(result->get()), nullptr);
}

TEST(ResponseFrame, OtherAnswersUnderTheAuthenticateEntry) {
    auto document = parse_text(
        "<vorna-client version=\"2.2\"><perform-operation-resp><result><result-id>"
        "AUTH_SUCCESSFUL</result-id></result></perform-operation-resp></vorna-client>");
    EXPECT_EQ(parse_authenticate_response(document->root(), "password").error(),
              ParsingError::missingElement("authenticate-resp"));
    auto error = load_fixture("error_full.xml", kVersion22);
    auto result = parse_authenticate_response(error->root(), "password");
    ASSERT_TRUE(result);
    EXPECT_NE(dynamic_cast<VornaBrokerErrorResponse*>(result->get()), nullptr);
}

TEST(ResponseFrame, AnEmptyVersionIsAnInvalidValueNotAMissingOne) {
    for (const char* version : {"", " "}) {
        auto document = parse_text(std::string("<vorna-client version=\"") + version +
                                   "\"><perform-operation-resp/></vorna-client>");
        EXPECT_EQ(parse_response_header(document->root()).error(),
                  ParsingError::invalidAttributeValue("vorna-client", "version", version))
            << "'" << version << "'";
    }
}

TEST(ResponseFrame, VersionChoosesTheReaderAndABadVersionIsLogged) {
    const struct {
        const char* version;
        bool v22;
    } cases[] = {{"2.0", false}, {"2.1", false},  {"2.1.7", false},
                 {"2.2", true},  {"2.2.0", true}, {"3", true}};
    for (const auto& c : cases) {
        auto document =
            parse_text(std::string("<vorna-client version=\"") + c.version +
                       "\"><allocate-resource-resp><result><result-id>ALLOC_SUCCESSFUL</result-id>"
                       "</result></allocate-resource-resp></vorna-client>");
        auto result = parse_broker_response(document->root());
        ASSERT_TRUE(result) << c.version;
        EXPECT_EQ(dynamic_cast<VornaBrokerAllocateResourceResponseV22*>(result->get()) != nullptr,
                  c.v22)
            << c.version;
    }
    for (const auto& c : cases) {
        std::string text = testing::fixture_text("hello_ok.xml", kVersion21);
        const std::string envelope = "version=\"2.1\"";
        text.replace(text.find(envelope), envelope.size(),
                     std::string("version=\"") + c.version + "\"");
        auto document = parse_text(text);
        auto result = parse_hello_response(document->root());
        ASSERT_TRUE(result) << c.version;
        EXPECT_EQ(dynamic_cast<VornaBrokerHelloResponseV22*>(result->get()) != nullptr, c.v22)
            << c.version;
        EXPECT_EQ(dynamic_cast<VornaBrokerHelloResponseV21*>(result->get()) != nullptr, !c.v22)
            << c.version;
    }

    vorna::testing::BrokerLogCapture capture;
    auto document = load_fixture("frame_bad_version.xml", kVersion21);
    EXPECT_FALSE(parse_broker_response(document->root()));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text,
              "Failed to parse version 2.1.0.0 in broker response due to: "
              "Version::ParserError::InvalidFormat");
    EXPECT_EQ(capture.lines()[0].level, BROKER_LOG_ERROR);
    EXPECT_EQ(capture.lines()[0].code, -500);
    EXPECT_FALSE(parse_hello_response(document->root()));
    EXPECT_EQ(capture.lines().size(), 1u);  // only the general entry logs it
}

TEST(ErrorResponse, ResultIdsMapToCodesExactly) {
    const struct {
        const char* resultId;
        BrokerResult::eERROR_CODE code;
    } table[] = {
        {"ERR_INVALID_MSG_FORMAT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"ERR_INVALID_MSG_ENVELOPE", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"ERR_INVALID_MISSING_MSG_CONTENT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"ERR_INVALID_INVALID_MSG_CONTENT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"ERR_MISSING_OPTIONAL_TAG", BrokerResult::ERROR_CODE_PROTOCOL_MISSING_OPTIONAL_TAG},
        {"ERR_MISSING_CAPABILITY", BrokerResult::ERROR_CODE_PROTOCOL_MISSING_CAPABILITY},
        {"ERR_UNSUPPORTED_VERSION", BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION},
        {"ERR_UNSUPPORTED_REQUEST", BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_REQUEST},
        {"ERR_MISSING_SESSION", BrokerResult::ERROR_CODE_PROTOCOL_MISSING_SESSION},
        {"ERR_INVALID_SESSION", BrokerResult::ERROR_CODE_PROTOCOL_INVALID_SESSION},
        {"ERR_BROKER_SYS_FAILED", BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED},
        {"ERR_BROKER_RESP_FAILED", BrokerResult::ERROR_CODE_PROTOCOL_BROKER_RESP_FAILED},
        {"ERR_VORNA_AGENT_FAILED", BrokerResult::ERROR_CODE_PROTOCOL_AGENT_FAILED},
        {"ERR_VORNA_GATEWAY_FAILED", BrokerResult::ERROR_CODE_PROTOCOL_GATEWAY_FAILED},
        {"ERR_CM_FAILED", BrokerResult::ERROR_CODE_PROTOCOL_CM_FAILED},
        {"err_cm_failed", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"ERR_CM_FAILED ", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
    };
    for (const auto& row : table) {
        VornaBrokerErrorResponse response(kVersion22, {std::nullopt, row.resultId}, std::nullopt,
                                          std::nullopt);
        EXPECT_EQ(response.getErrorCode(), row.code) << '"' << row.resultId << '"';
    }
}

TEST(ErrorResponse, DescriptionsAndDetectedBy) {
    auto full = readAs<VornaBrokerErrorResponse>("error_full.xml", kVersion21);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->getErrorCode(), BrokerResult::ERROR_CODE_PROTOCOL_CM_FAILED);
    EXPECT_EQ(full->getDetectedBy(), "Detected by broker-a");
    EXPECT_EQ(full->toString(), "ERR_CM_FAILED Detected by broker-a: \"Manager down\" \"stack\"");

    auto minimal = readAs<VornaBrokerErrorResponse>("error_minimal.xml", kVersion22);
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->resultStr());
    EXPECT_EQ(minimal->toString(), "ERR_SOMETHING_NEW Detected by ?: \"\" no further details");

    VornaBrokerErrorResponse emptyParts(kVersion22, {"X", "ERR_CM_FAILED"}, "", "");
    EXPECT_EQ(emptyParts.getDetectedBy(), "Detected by ");
    EXPECT_EQ(emptyParts.toString(), "ERR_CM_FAILED Detected by : \"X\" no further details");
}

TEST(ErrorResponse, ChildrenReadInAnyOrderIntoTheirDescription) {
    const struct {
        const char* children;
        const char* detectedBy;
        const char* description;
    } cases[] = {
        {"<result><result-id>ERR_CM_FAILED</result-id><result-str>X</result-str></result>",
         "Detected by ?", "ERR_CM_FAILED Detected by ?: \"X\" no further details"},
        {"<err-detail>trace</err-detail><detected-by>agent</detected-by><x/>"
         "<result><result-str>X</result-str><result-id>ERR_CM_FAILED</result-id></result>",
         "Detected by agent", "ERR_CM_FAILED Detected by agent: \"X\" \"trace\""},
        {"<result><result-id>ERR_CM_FAILED</result-id></result><detected-by/><err-detail/>",
         "Detected by ", "ERR_CM_FAILED Detected by : \"\" no further details"},
    };
    for (const auto& c : cases) {
        auto document = parse_text(std::string("<vorna-client version=\"2.2\"><error-resp>") +
                                   c.children + "</error-resp></vorna-client>");
        auto result = parse_broker_response(document->root());
        ASSERT_TRUE(result) << c.children;
        const auto* error = dynamic_cast<const VornaBrokerErrorResponse*>(result->get());
        ASSERT_NE(error, nullptr) << c.children;
        EXPECT_EQ(error->getErrorCode(), BrokerResult::ERROR_CODE_PROTOCOL_CM_FAILED);
        EXPECT_EQ(error->getDetectedBy(), c.detectedBy) << c.children;
        EXPECT_EQ(error->toString(), c.description) << c.children;
    }
    auto noResultId = parse_text(
        "<vorna-client version=\"2.2\"><error-resp><result><result-str>X</result-str>"
        "</result></error-resp></vorna-client>");
    EXPECT_EQ(parse_broker_response(noResultId->root()).error(),
              ParsingError::missingElement("result-id"));
}

TEST(ResourceList, DesktopEntriesCarryEveryField) {
    for (const Version& version : {kVersion21, kVersion22}) {
        auto list = readAs<VornaBrokerGetResourceListResponse>("resource_list_ok.xml", version);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->resultId(), "LIST_SUCCESSFUL");
        const auto entries = list->getDesktopList();
        ASSERT_EQ(entries.size(), 2u);
        const auto& first = entries[0];
        EXPECT_EQ(first.name, "Desk One");
        EXPECT_EQ(first.id, "d1");
        EXPECT_EQ(first.type, "WIN");
        EXPECT_EQ(first.sessionType, "APP");
        EXPECT_EQ(first.state, "ON");
        EXPECT_EQ(first.health, "OK");
        EXPECT_EQ(first.protocols, (std::vector<std::string>{"VORNA", "RDP", "VORNA"}));
        EXPECT_EQ(first.iconSizes, (std::vector<std::string>{"32", "64"}));
        EXPECT_EQ(first.icons, (std::vector<std::string>{"AAA", "CCC"}));
        EXPECT_EQ(first.operationAllowed, (std::array<bool, 5>{true, false, true, false, false}));
        EXPECT_EQ(first.brokerProtocolVersion, version.usesV22Forms() ? "2.2" : "2.1");
        const auto& second = entries[1];
        EXPECT_EQ(second.sessionType, "VDI");
        EXPECT_EQ(second.health, "");
        EXPECT_TRUE(second.icons.empty());
        EXPECT_EQ(second.operationAllowed, (std::array<bool, 5>{}));
    }
    auto empty = readAs<VornaBrokerGetResourceListResponse>("resource_list_empty.xml", kVersion22);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->getDesktopList().empty());

    auto document = parse_text(
        "<resource><resource-name/><resource-id/><resource-type session-type=\"\"/>"
        "<resource-state/><protocols><protocol>P</protocol></protocols></resource>");
    auto record = parse_resource(*document->root().first_node());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sessionType, "");
}

// Each operation name sets its own flag, the last one too.
TEST(ResourceList, EachOperationSetsItsFlag) {
    const char* names[] = {"CMD_OS_RESTART", "CMD_PWR_DOWN", "CMD_PWR_UP", "CMD_PWR_SLEEP",
                           "CMD_PWR_RESUME"};
    for (size_t flag = 0; flag < std::size(names); ++flag) {
        auto document =
            parse_text(std::string("<resource><resource-name/><resource-id/><resource-type/>"
                                   "<resource-state/><protocols><protocol>P</protocol></protocols>"
                                   "<supported-operations><supported-operation>") +
                       names[flag] + "</supported-operation></supported-operations></resource>");
        auto record = parse_resource(*document->root().first_node());
        ASSERT_TRUE(record) << names[flag];
        std::array<bool, 5> expected{};
        expected[flag] = true;
        EXPECT_EQ(record->toDesktopEntry().operationAllowed, expected) << names[flag];
    }
}

TEST(AllocateResource, ReadsTargetGatewaysAlternatesTicketAndCertificates) {
    auto v22 = readAs<VornaBrokerAllocateResourceResponseV22>("allocate_ok.xml", kVersion22);
    ASSERT_TRUE(v22);
    EXPECT_EQ(v22->result.resultId, "ALLOC_SUCCESSFUL");
    EXPECT_EQ(v22->protocol, "VORNA");
    EXPECT_EQ(v22->failReasonStr, "none");
    EXPECT_FALSE(v22->provisioners);
    EXPECT_FALSE(v22->authenticateSession);
    ASSERT_EQ(v22->sessionCertificates.size(), 2u);
    ASSERT_TRUE(v22->target);
    const TargetInfo& target = *v22->target;
    EXPECT_EQ(target.ipAddress, "192.0.2.7");
    EXPECT_EQ(target.connectTag, "TAG&<x/>");  // decoded for the record...
    EXPECT_TRUE(target.useBrokerAddressAsTarget);
    EXPECT_EQ(target.certificate, "AGENT-CERT");
    ASSERT_TRUE(target.agentToClientVariables);
    EXPECT_EQ(target.agentToClientVariables->at(0).name, "a2c");
    EXPECT_NE(target.targetMarkup.find("<connect-tag>TAG&amp;&lt;x/&gt;</connect-tag>"),
              std::string::npos)
        << target.targetMarkup;  // ...and escaped again in the markup
    EXPECT_TRUE(target.targetMarkup.starts_with("<target><ip-address>192.0.2.7</ip-address>"));
    EXPECT_EQ(v22->gateways,
              "<gateways><gateway kind=\"a&quot;b\"><ip-address>198.51.100.1</ip-address>"
              "<port>443</port></gateway></gateways>");
    ASSERT_TRUE(v22->alternateTargets);
    ASSERT_EQ(v22->alternateTargets->size(), 1u);
    EXPECT_EQ((*v22->alternateTargets)[0].sni, "a.s");
    ASSERT_TRUE(v22->gatewayTicket);
    EXPECT_EQ(v22->gatewayTicket->expiryTime, "200");

    auto v21 = readAs<VornaBrokerAllocateResourceResponseV21>("allocate_ok.xml", kVersion21);
    ASSERT_TRUE(v21);
    EXPECT_EQ(v21->target->targetMarkup, target.targetMarkup);

    auto badCertificates =
        readAs<VornaBrokerAllocateResourceResponseV22>("allocate_bad_certificates.xml", kVersion22);
    ASSERT_TRUE(badCertificates);
    EXPECT_TRUE(badCertificates->sessionCertificates.empty());
}

TEST(AllocateResource, ProvisionersInOrder) {
    auto response =
        readAs<VornaBrokerAllocateResourceResponseV21>("allocate_provision.xml", kVersion21);
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->provisioners);
    ASSERT_EQ(response->provisioners->size(), 2u);
    const ProvisionerInfo& first = (*response->provisioners)[0];
    EXPECT_EQ(first.provisioningScheme, "https");
    EXPECT_FALSE(first.hostname);
    EXPECT_EQ(first.leafCertificate, "LEAF");
    ASSERT_TRUE(first.provisioningVariables);
    EXPECT_EQ(first.provisioningVariables->at(0).value, "GT");
    EXPECT_EQ((*response->provisioners)[1].hostname, "p2");
    EXPECT_FALSE((*response->provisioners)[1].provisioningVariables);
    EXPECT_FALSE(response->target);
}

TEST(AllocateResource, SessionChallengeByVersion) {
    auto v22 =
        readAs<VornaBrokerAllocateResourceResponseV22>("allocate_session_password.xml", kVersion22);
    ASSERT_TRUE(v22 && v22->authenticateSession);
    EXPECT_EQ(v22->authenticateSession->method, "password");
    EXPECT_FALSE(v22->authenticateSession->encrypt);
    EXPECT_TRUE(v22->authenticateSession->replayCredential);
    EXPECT_EQ(v22->authenticateSession->domains, (std::vector<std::string>{"D1", "D2"}));

    auto v21 =
        readAs<VornaBrokerAllocateResourceResponseV21>("allocate_session_password.xml", kVersion21);
    ASSERT_TRUE(v21 && v21->authenticateSession);
    EXPECT_EQ(v21->authenticateSession->domains, (std::vector<std::string>{"D1", "D2"}));

    auto card = readAs<VornaBrokerAllocateResourceResponseV22>(
        "allocate_session_smart_card_nonce.xml", kVersion22);
    ASSERT_TRUE(card && card->authenticateSession);
    EXPECT_EQ(card->authenticateSession->nonce, "NN");
    EXPECT_FALSE(card->authenticateSession->smartCardChallenge);
    EXPECT_TRUE(card->authenticateSession->encrypt);
    EXPECT_FALSE(card->authenticateSession->replayCredential);

    auto document = parse_text(
        "<r><authenticate-session method=\"smart-card\"><apdu>01</apdu><apdu-id>7</apdu-id>"
        "</authenticate-session></r>");
    auto apdu = parse_authenticate_session_v21(*document->root().first_node());
    ASSERT_TRUE(apdu && apdu->smartCardChallenge);
    EXPECT_EQ(apdu->smartCardChallenge->first, "7");
    EXPECT_EQ(apdu->smartCardChallenge->second, "01");

    auto emptyDomains =
        parse_text("<authenticate-session method=\"password\"><domains/></authenticate-session>");
    EXPECT_FALSE(parse_domains(*emptyDomains->root().first_node()));
}

// The 2.2 flags of a session challenge: "true" in any letter case sets one, every other value
// clears it, and an absent attribute keeps its default (encrypt on, replay-credential off).
TEST(AllocateResource, SessionChallengeFlagsOfTheNewerForm) {
    const struct {
        const char* attributes;
        bool encrypt;
        bool replayCredential;
    } table[] = {
        {"", true, false},
        {" encrypt=\"FALSE\"", false, false},
        {" encrypt=\"no\"", false, false},
        {" encrypt=\"TRUE\" replay-credential=\"tRuE\"", true, true},
        {" encrypt=\"\" replay-credential=\"yes\"", false, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.attributes);
        auto document = parse_text(std::string("<r><authenticate-session method=\"password\"") +
                                   row.attributes + "/></r>");
        auto session = parse_authenticate_session_v22(*document->root().first_node());
        ASSERT_TRUE(session);
        EXPECT_EQ(session->encrypt, row.encrypt);
        EXPECT_EQ(session->replayCredential, row.replayCredential);
        EXPECT_FALSE(session->domains);
    }
}

TEST(AllocateResource, KnownResultIdsAreExact) {
    EXPECT_TRUE(is_known_allocation_result("ALLOC_SUCCESSFUL"));
    EXPECT_TRUE(is_known_allocation_result("ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION"));
    EXPECT_FALSE(is_known_allocation_result("alloc_successful"));
    EXPECT_FALSE(is_known_allocation_result(""));
}

TEST(AllocateResource, EveryKnownResultIdIsAcceptedWithoutAResultStr) {
    constexpr const char* kKnown[] = {
        "ALLOC_SUCCESSFUL",
        "ALLOC_PENDING_AUTHENTICATION",
        "ALLOC_FAILED_INVALID_PARAMETER",
        "ALLOC_FAILED_NO_USER",
        "ALLOC_FAILED_TO_ALLOCATE_BROKER",
        "ALLOC_FAILED_TO_ALLOCATE_AGENT",
        "ALLOC_FAILED_UNKNOWN_USERNAME_OR_PASSWORD",
        "ALLOC_PENDING_TRY_AGAIN",
        "ALLOC_FAILED_NO_LICENSE",
        "ALLOC_FAILED_LICENSE_SERVER_NOT_REACHABLE",
        "ALLOC_FAILED_LICENSE_TIME_INVALID",
        "ALLOC_FAILED_LICENSE",
        "ALLOC_FAILED_AGENT_FAILED_TO_LOGIN_USER",
        "ALLOC_FAILED_AGENT_FAILED_TO_TAKEOVER",
        "ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION",
    };
    for (const char* id : kKnown) {
        EXPECT_TRUE(is_known_allocation_result(id)) << id;
        auto document = parse_text(std::string("<allocate-resource-resp><result><result-id>") + id +
                                   "</result-id></result></allocate-resource-resp>");
        const XmlNode& response = *document->root().first_node();
        EXPECT_TRUE(parse_allocate_resource_resp_v21(response, kVersion21)) << id;
        EXPECT_TRUE(parse_allocate_resource_resp_v22(response, kVersion22)) << id;
    }
}

TEST(AllocateResource, OnlyTheAllocationElementIsRead) {
    auto document = parse_text(
        "<other-resp><result><result-id>ALLOC_SUCCESSFUL</result-id></result></other-resp>");
    EXPECT_EQ(parse_allocate_resource_resp_v21(*document->root().first_node(), kVersion21).error(),
              ParsingError::missingElement("allocate-resource-resp"));
}

}  // namespace
}  // namespace vorna::broker
