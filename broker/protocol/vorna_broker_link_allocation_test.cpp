// Allocation answers through the loopback test broker: targets, name resolution, pending
// password and smart-card steps, session provisioning and the failure table.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker/protocol/response_reading.h"
#include "broker/protocol/response_test_util.h"
#include "broker/protocol/vorna_broker_link_test_util.h"
#include "testing/broker/test_provisioner.h"
#include "testing/support/freed_blocks_watch.h"

namespace vorna::broker::client {
namespace {

struct Allocation {
    int calls = 0;
    BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
    cDESKTOP_CONNECTION_RESULT connection;

    ConnectionCallback callback() {
        return [this](BrokerResult r, cDESKTOP_CONNECTION_RESULT c) {
            ++calls;
            result = std::move(r);
            connection = std::move(c);
        };
    }
};

std::string allocation_answer(const std::string& inner, const std::string& version = "2.1") {
    return vorna_client_document(version,
                                 "<allocate-resource-resp>" + inner + "</allocate-resource-resp>");
}

std::string target_answer(const std::string& address) {
    return allocation_answer(
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>"
        "<target><ip-address>" +
        address +
        "</ip-address><hostname>desk</hostname><sni>desk.s</sni><port>4172</port>"
        "<session-id>S</session-id><connect-tag>T</connect-tag></target>");
}

class VornaBrokerAllocationTest : public VornaBrokerLinkTest {
protected:
    void negotiate(const std::vector<Version>& supported = {kVersion20, kVersion21},
                   const char* version = "2.1") {
        link.set_supported_versions(VersionController(supported));
        broker.push({200, hello_answer(version)});
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    }

    Allocation allocate(const std::string& answer) {
        broker.push({200, answer});
        Allocation allocation;
        link.send_connect_to_desktop("d1", {}, allocation.callback(), 40000);
        link.run_until_done(true);
        return allocation;
    }
};

TEST_F(VornaBrokerAllocationTest, ASuccessfulAllocationHandsOutTheTarget) {
    negotiate();
    const Allocation allocation =
        allocate(broker::testing::fixture_text("allocate_ok.xml", kVersion21));
    EXPECT_EQ(allocation.calls, 1);
    ASSERT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
    const cDESKTOP_CONNECTION_RESULT& c = allocation.connection;
    EXPECT_TRUE(c.targetReady);
    EXPECT_EQ(c.target.ipAddress, "192.0.2.7");
    EXPECT_EQ(c.target.port, "4172");
    EXPECT_EQ(c.target.protocol, "VORNA");
    EXPECT_FALSE(c.target.brokerSessionKey);  // no 2.2 key was ever made
    EXPECT_NE(c.target.targetXml.find("<target>"), std::string::npos);
    EXPECT_TRUE(c.gatewayTicket.present);
    EXPECT_EQ(c.gatewayTicket.ticket, "T1");
    EXPECT_TRUE(c.alternateTargets.present);
    EXPECT_EQ(c.alternateTargets.count,
              static_cast<std::int32_t>(c.alternateTargets.entries.size()));
    EXPECT_TRUE(c.pendingPasswordDomains.empty());
    EXPECT_TRUE(
        log.contains("Allocate resource response: Handling <allocate-resource-resp> with target "
                     "ip-addr=192.0.2.7 port=4172"));
    // An address literal is handed out as it stands, without a lookup.
    EXPECT_FALSE(
        log.contains("Allocate resource response: 192.0.2.7 is not a valid IP address, "
                     "attempting to resolve it..."))
        << log.allText();
    const auto requests = broker.requests();
    ASSERT_FALSE(requests.empty());
    const std::string body = requests.back().body;
    EXPECT_NE(body.find("<resource-id>d1</resource-id>"), std::string::npos) << body;
    EXPECT_NE(body.find("<protocol>VORNA</protocol>"), std::string::npos);
    EXPECT_NE(body.find("<time-zone-windows>UTC</time-zone-windows>"), std::string::npos);
}

// An IPv6 literal is an address already: handed on as the broker wrote it, never looked up.
// As with hello, the answer is taken in the form its reader chose: a 2.1 broker with a
// patch number of its own allocates in the 2.1 form.
TEST_F(VornaBrokerAllocationTest, AnAllocationIsTakenInTheFormItsReaderChose) {
    const Version patched{2, 1, 7};
    negotiate({patched}, "2.1.7");
    const Allocation allocation = allocate(allocation_answer(
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>"
        "<target><ip-address>192.0.2.7</ip-address><hostname>desk</hostname><sni>desk.s</sni>"
        "<port>4172</port><session-id>S</session-id><connect-tag>T</connect-tag></target>",
        "2.1.7"));
    EXPECT_EQ(allocation.calls, 1);
    EXPECT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_TRUE(allocation.connection.targetReady);
    EXPECT_EQ(allocation.connection.target.ipAddress, "192.0.2.7");
}

TEST_F(VornaBrokerAllocationTest, AnIpv6TargetIsHandedOnAsWritten) {
    negotiate();
    for (const std::string address : {"2001:db8::7", "::1", "2001:db8:0:0:0:0:0:7"}) {
        SCOPED_TRACE(address);
        const Allocation allocation = allocate(target_answer(address));
        ASSERT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_EQ(allocation.connection.target.ipAddress, address);
        EXPECT_EQ(allocation.connection.target.port, "4172");
        EXPECT_NE(
            allocation.connection.target.targetXml.find("<ip-address>" + address + "</ip-address>"),
            std::string::npos)
            << allocation.connection.target.targetXml;
        EXPECT_FALSE(log.contains("Allocate resource response: " + address +
                                  " is not a valid IP address, attempting to resolve it..."))
            << log.allText();
    }
}

TEST_F(VornaBrokerAllocationTest, AHostNameTargetIsResolved) {
    negotiate();
    Allocation allocation = allocate(target_answer("localhost"));
    ASSERT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
    const std::string& address = allocation.connection.target.ipAddress;
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    EXPECT_TRUE(
        log.contains("Allocate resource response: localhost is not a valid IP address, "
                     "attempting to resolve it..."))
        << log.allText();
    EXPECT_TRUE(
        log.contains("Allocate resource response: Successfully resolved localhost to IP "
                     "address " +
                     address))
        << log.allText();
    EXPECT_NE(
        allocation.connection.target.targetXml.find("<ip-address>" + address + "</ip-address>"),
        std::string::npos)
        << allocation.connection.target.targetXml;

    // A name nobody can resolve is no target to connect to.
    allocation = allocate(target_answer("vorna-nonexistent.invalid"));
    EXPECT_EQ(allocation.calls, 1);
    EXPECT_EQ(allocation.result, BrokerResult(BrokerResult::ERROR_CODE_CONNECT_RESOLVE_FAILED));
    EXPECT_FALSE(allocation.connection.targetReady);
    EXPECT_EQ(allocation.connection.target.ipAddress, "");
    EXPECT_TRUE(log.contains(
        "Allocate resource response: Failed to resolve vorna-nonexistent.invalid to a valid IP "
        "address"));
}

// Through security gateways, or to the broker's own address, the session never connects to
// the target's address: a name only the gateway can resolve still makes a usable target.
TEST_F(VornaBrokerAllocationTest, AnUnresolvedNameIsKeptWhenTheTargetIsNotConnectedDirectly) {
    negotiate();
    const std::string result =
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>";
    const std::string target =
        "<ip-address>vorna-nonexistent.invalid</ip-address><hostname>desk</hostname>"
        "<sni>desk.s</sni><port>4172</port><session-id>S</session-id><connect-tag>T</connect-tag>";
    const struct {
        const char* name;
        std::string inner;
    } cases[] = {
        {"through gateways", result +
                                 "<gateways><gateway><ip-address>10.9.9.9</ip-address></gateway>"
                                 "</gateways><target>" +
                                 target + "</target>"},
        {"to the broker's address",
         result + "<target>" + target +
             "<use-broker-address-as-target>true</use-broker-address-as-target></target>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Allocation allocation = allocate(allocation_answer(c.inner));
        EXPECT_EQ(allocation.calls, 1);
        EXPECT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_TRUE(allocation.connection.targetReady);
        EXPECT_EQ(allocation.connection.target.ipAddress, "vorna-nonexistent.invalid");
        EXPECT_NE(allocation.connection.target.targetXml.find(
                      "<ip-address>vorna-nonexistent.invalid</ip-address>"),
                  std::string::npos)
            << allocation.connection.target.targetXml;
    }
    EXPECT_TRUE(log.contains(
        "Allocate resource response: Failed to resolve vorna-nonexistent.invalid to a valid IP "
        "address"));
}

// The resolved address goes into the target's own markup, not into an element of the same
// name that the gateways markup before it happens to hold.
TEST_F(VornaBrokerAllocationTest, TheResolvedAddressGoesIntoTheTargetAfterTheGateways) {
    negotiate();
    const Allocation allocation = allocate(allocation_answer(
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>"
        "<gateways><gateway><ip-address>10.9.9.9</ip-address><target><ip-address>decoy"
        "</ip-address></target></gateway></gateways>"
        "<target><ip-address>localhost</ip-address><hostname>desk</hostname><sni>desk.s</sni>"
        "<port>4172</port><session-id>S</session-id><connect-tag>T</connect-tag></target>"));
    ASSERT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
    const cDESKTOP_TARGET& target = allocation.connection.target;
    const std::string& xml = target.targetXml;
    ASSERT_EQ(xml.rfind("<gateways>", 0), 0u) << xml;
    EXPECT_NE(xml.find("<ip-address>decoy</ip-address>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<ip-address>" + target.ipAddress + "</ip-address>", target.targetMarkupAt),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("localhost"), std::string::npos) << xml;
}

// A newer broker's target may carry attributes on its elements and elements of its own, one
// of which may hold an ip-address too: the resolved address goes into the target's own
// ip-address child, whatever its attributes, and everything else stays as the broker wrote it.
TEST_F(VornaBrokerAllocationTest, ANewerBrokersTargetGetsTheResolvedAddressInItsOwnIpAddress) {
    negotiate();
    const std::string result =
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>";
    const std::string rest =
        "<hostname>desk</hostname><sni>desk.s</sni><port>4172</port><session-id>S</session-id>"
        "<connect-tag>T</connect-tag>";
    const struct {
        const char* name;
        std::string target;
        const char* kept;  // markup of the unknown part, as the target markup keeps it
    } cases[] = {
        {"an attribute on ip-address",
         "<target><ip-address family=\"any\">localhost</ip-address>" + rest + "</target>",
         "<ip-address family=\"any\">"},
        {"an unknown element with an ip-address of its own first",
         "<target><route><ip-address>decoy</ip-address></route><ip-address>localhost"
         "</ip-address>" +
             rest + "</target>",
         "<route><ip-address>decoy</ip-address></route>"},
        {"an attribute on the target",
         "<target build=\"9\"><ip-address>localhost</ip-address>" + rest + "</target>",
         "<target build=\"9\">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Allocation allocation = allocate(allocation_answer(result + c.target));
        ASSERT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
        const cDESKTOP_TARGET& target = allocation.connection.target;
        EXPECT_TRUE(target.ipAddress == "127.0.0.1" || target.ipAddress == "::1")
            << target.ipAddress;
        const std::string& xml = target.targetXml;
        EXPECT_NE(xml.find(c.kept), std::string::npos) << xml;
        auto document = BrokerResponseDocument::parse(xml.substr(target.targetMarkupAt));
        ASSERT_TRUE(document) << xml;
        const XmlNode* targetElement = find_child((*document)->root(), "target");
        ASSERT_NE(targetElement, nullptr) << xml;
        const XmlNode* address = find_child(*targetElement, "ip-address");
        ASSERT_NE(address, nullptr) << xml;
        EXPECT_EQ(element_text(*address), target.ipAddress) << xml;
        EXPECT_EQ(xml.find("localhost"), std::string::npos) << xml;
        EXPECT_FALSE(log.contains(
            "Allocate resource response: <target> markup without <ip-address>; left unchanged"));
    }
}

TEST_F(VornaBrokerAllocationTest, FailureTable) {
    negotiate();
    constexpr const char* kNoLicense =
        "Vorna Agent has no available licenses to launch the remote session.\n\n";
    const struct {
        const char* resultId;
        const char* words;  // the <result-str>, absent where null
        BrokerResult::eERROR_CODE code;
        std::string message;
    } cases[] = {
        {"ALLOC_SUCCESSFUL", "ok", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, ""},
        {"ALLOC_FAILED_NO_LICENSE", "buy", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_LICENSE,
         std::string(kNoLicense) + "buy"},
        {"ALLOC_FAILED_NO_LICENSE", nullptr, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_LICENSE,
         kNoLicense},
        {"ALLOC_PENDING_TRY_AGAIN", "wait",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_TRY_AGAIN, "wait"},
        {"ALLOC_FAILED_TO_ALLOCATE_AGENT", "x",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED, "x"},
        {"ALLOC_FAILED_LICENSE", "y", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "y"},
        {"ALLOC_FAILED_UNKNOWN_USERNAME_OR_PASSWORD", "u",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_UNKNOWN_USERNAME_PASSWORD, "u"},
        {"ALLOC_FAILED_INVALID_PARAMETER", "p",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_INVALID_PARAMETER, "p"},
        {"ALLOC_FAILED_NO_USER", "n", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER, "n"},
        {"ALLOC_FAILED_TO_ALLOCATE_BROKER", "b",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED, "b"},
        {"ALLOC_FAILED_LICENSE_SERVER_NOT_REACHABLE", "l",
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "l"},
        {"ALLOC_FAILED_LICENSE_TIME_INVALID", "t", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "t"},
        {"ALLOC_FAILED_AGENT_FAILED_TO_LOGIN_USER", "a", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC,
         "a"},
        {"ALLOC_FAILED_AGENT_FAILED_TO_TAKEOVER", "o", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC,
         "o"},
        // A client of 2.1 only, told the agent needs more: the user is asked to upgrade.
        {"ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION", "v",
         BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION,
         "Connection failed due to incompatible software versions. Your Solvane client software "
         "needs to be upgraded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resultId);
        const std::string words =
            c.words ? std::string("<result-str>") + c.words + "</result-str>" : "";
        const Allocation allocation =
            allocate(allocation_answer(std::string("<result><result-id>") + c.resultId +
                                       "</result-id>" + words + "</result>"));
        EXPECT_EQ(allocation.calls, 1);
        EXPECT_EQ(allocation.result.code, c.code);
        EXPECT_EQ(allocation.result.message, c.message);
        EXPECT_FALSE(allocation.connection.targetReady);
    }
    EXPECT_TRUE(log.contains("Allocate resource response: <target> node missing or invalid"));
    EXPECT_TRUE(
        log.contains("Desktop connect handler: Result id ALLOC_FAILED_LICENSE is not known"));
}

TEST_F(VornaBrokerAllocationTest, APendingPasswordIsAnsweredInTheNextRequest) {
    negotiate();
    Allocation pending =
        allocate(broker::testing::fixture_text("allocate_session_password.xml", kVersion21));
    EXPECT_EQ(pending.result.code, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH);
    EXPECT_EQ(pending.connection.pendingPasswordDomains, (std::vector<std::string>{"D1", "D2"}));

    broker.push({200, target_answer("10.0.0.5")});
    Allocation done;
    link.send_alloc_pending_password("alice", "pw", "D1", done.callback());
    link.run_until_done(true);
    EXPECT_EQ(done.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(done.connection.target.ipAddress, "10.0.0.5");
    const auto requests = broker.requests();
    ASSERT_FALSE(requests.empty());
    const std::string body = requests.back().body;
    EXPECT_EQ(body.find("<resource-id>"), std::string::npos) << body;
    EXPECT_NE(body.find("<authenticate-session-resp method=\"password\">"), std::string::npos)
        << body;
    EXPECT_NE(body.find("<protocol>VORNA</protocol>"), std::string::npos);
    EXPECT_NE(body.find("<username>alice</username>\r\n<password>pw</password>\r\n"
                        "<domain>D1</domain>"),
              std::string::npos)
        << body;
}

// The smart-card steps a caller answers itself, the card's answer to an APDU or the signed
// nonce, go in the next allocation request as a smart-card answer, and its target comes back.
TEST_F(VornaBrokerAllocationTest, ASmartCardStepAnsweredByTheCallerGoesInTheNextRequest) {
    const struct {
        const char* name;
        std::function<void(VornaBrokerLink&, ConnectionCallback)> send;
        const char* lines;
    } cases[] = {
        {"APDU answer",
         [](VornaBrokerLink& l, ConnectionCallback done) {
             l.send_alloc_pending_smart_card_apdu("apdu-7", "90&00", std::move(done));
         },
         "<apdu-id>apdu-7</apdu-id>\r\n<apdu-resp>90&amp;00</apdu-resp>\r\n"},
        {"signed nonce",
         [](VornaBrokerLink& l, ConnectionCallback done) {
             l.send_alloc_pending_smart_card_nonce("c2lnbmVk", std::move(done));
         },
         "<signed-nonce>c2lnbmVk</signed-nonce>\r\n"},
    };
    negotiate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        broker.push({200, target_answer("10.0.0.5")});
        Allocation done;
        c.send(link, done.callback());
        link.run_until_done(true);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.result.code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_EQ(done.connection.target.ipAddress, "10.0.0.5");
        const auto requests = broker.requests();
        ASSERT_FALSE(requests.empty());
        const std::string body = requests.back().body;
        EXPECT_NE(body.find("<authenticate-session-resp method=\"smart-card\">"), std::string::npos)
            << body;
        EXPECT_NE(body.find(c.lines), std::string::npos) << body;
    }
}

// The agent certificate seals the password for the agent of one allocation: another desktop's
// agent must not be the one a later allocation's password is sealed for.
TEST_F(VornaBrokerAllocationTest, AnEarlierAllocationsAgentCertificateSealsNoLaterPassword) {
    negotiate({kVersion21, kVersion22}, "2.2");
    const vorna::testing::TestCertificates agent =
        vorna::testing::TestCertificates::generateRsa("Agent of d1");
    const std::string withCertificate = "<session-certificate><certificate-list><certificate>" +
                                        agent.serverCertificatePem +
                                        "</certificate></certificate-list></session-certificate>";
    const std::string pendingPassword =
        "<result><result-id>ALLOC_PENDING_AUTHENTICATION</result-id></result>"
        "<authenticate-session method=\"password\" encrypt=\"true\"></authenticate-session>";
    const std::string successful =
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>"
        "<target><ip-address>192.0.2.7</ip-address><hostname>desk</hostname><sni>desk.s</sni>"
        "<port>4172</port><session-id>S</session-id><connect-tag>T</connect-tag></target>";
    Allocation first = allocate(allocation_answer(successful + withCertificate, "2.2"));
    ASSERT_EQ(first.result.code, BrokerResult::ERROR_CODE_NONE);

    // The next allocation's answer names no agent certificate: nothing may be sealed.
    const Allocation pending = allocate(allocation_answer(pendingPassword, "2.2"));
    ASSERT_EQ(pending.result.code, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH);
    const size_t sent = broker.requests().size();
    Allocation refused;
    link.send_alloc_pending_password("alice", "pw", "D1", refused.callback());
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.result, BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE));
    link.run_until_done(true);
    EXPECT_EQ(broker.requests().size(), sent);
    EXPECT_TRUE(log.contains(
        "Agent certificate has not been received prior to (allocate resource password auth)"));

    // An allocation whose own answer names the agent's certificate seals for it.
    const Allocation named = allocate(allocation_answer(pendingPassword + withCertificate, "2.2"));
    ASSERT_EQ(named.result.code, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH);
    broker.push({200, allocation_answer(successful, "2.2")});
    Allocation sealed;
    link.send_alloc_pending_password("alice", "pw", "D1", sealed.callback());
    link.run_until_done(true);
    EXPECT_EQ(sealed.calls, 1);
    EXPECT_EQ(sealed.result.code, BrokerResult::ERROR_CODE_NONE);
    const std::string body = broker.requests().back().body;
    EXPECT_NE(body.find("<session-encryption-key>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<password>pw</password>"), std::string::npos) << body;
}

// The password that answers an allocation's challenge, in the clear (2.1) or sealed for the
// desktop's agent (2.2), leaves no freed block holding it on its way to the broker.
TEST_F(VornaBrokerAllocationTest, APendingPasswordLeavesNoFreedBlockHoldingIt) {
    static constexpr const char* kPassword = "Marker-Password-5e02c7d19ab4";
    const vorna::testing::TestCertificates agent =
        vorna::testing::TestCertificates::generateRsa("Agent of d1");
    const std::string agentCertificate = "<session-certificate><certificate-list><certificate>" +
                                         agent.serverCertificatePem +
                                         "</certificate></certificate-list></session-certificate>";
    const std::string pendingPassword =
        "<result><result-id>ALLOC_PENDING_AUTHENTICATION</result-id></result>"
        "<authenticate-session method=\"password\" encrypt=\"true\"></authenticate-session>";
    for (const char* version : {"2.1", "2.2"}) {
        const bool v22 = std::string(version) == "2.2";
        negotiate({kVersion21, kVersion22}, version);
        const Allocation pending =
            allocate(allocation_answer(pendingPassword + (v22 ? agentCertificate : ""), version));
        ASSERT_EQ(pending.result.code, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH);
        broker.push({200, allocation_answer("<result><result-id>ALLOC_FAILED_NO_USER</result-id>"
                                            "<result-str>who</result-str></result>",
                                            version)});
        Allocation answered;
        int freed = 0;
        {
            vorna::testing::FreedSecretWatch watch(kPassword);
            link.send_alloc_pending_password("alice", kPassword, "D1", answered.callback());
            link.run_until_done(true);
            freed = watch.stop();
        }
        EXPECT_EQ(answered.result.code, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER)
            << version;
        EXPECT_EQ(freed, 0) << version;
        EXPECT_EQ(broker.requests().back().body.find(kPassword) == std::string::npos, v22);
    }
}

TEST_F(VornaBrokerAllocationTest, AResourceThatRefusesSealedCredentialsNeeds21) {
    negotiate({kVersion22}, "2.2");
    const Allocation allocation =
        allocate(broker::testing::fixture_text("allocate_session_password.xml", kVersion22));
    EXPECT_EQ(allocation.result.code,
              BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION);
    EXPECT_TRUE(log.contains("Resource does not support broker protocol version '2.2.0'."));
}

// A 2.2 resource that does not take sealed credentials needs no agent certificate: its
// password goes in the clear, as 2.1 would send it.
TEST_F(VornaBrokerAllocationTest, AResourceThatRefusesSealedCredentialsGetsThePasswordInTheClear) {
    negotiate({kVersion21, kVersion22}, "2.2");
    const Allocation pending =
        allocate(broker::testing::fixture_text("allocate_session_password.xml", kVersion22));
    ASSERT_EQ(pending.result.code, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH);
    broker.push({200, allocation_answer("<result><result-id>ALLOC_SUCCESSFUL</result-id>"
                                        "<result-str>ok</result-str></result><target><ip-address>"
                                        "192.0.2.7</ip-address><hostname>desk</hostname><sni>desk.s"
                                        "</sni><port>4172</port><session-id>S</session-id>"
                                        "<connect-tag>T</connect-tag></target>",
                                        "2.2")});
    Allocation done;
    link.send_alloc_pending_password("alice", "pw", "D1", done.callback());
    link.run_until_done(true);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.result.code, BrokerResult::ERROR_CODE_NONE);
    const std::string body = last_body();
    EXPECT_NE(body.find("<password>pw</password>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<authentication-blob>"), std::string::npos) << body;
    EXPECT_FALSE(done.connection.target.brokerSessionKey);  // nothing sealed needs it
}

// Whether a resource takes sealed credentials is its own allocation's answer: a desktop granted
// after one that refused them still gets the broker session key, as the first one would.
TEST_F(VornaBrokerAllocationTest, AResourceThatRefusedSealedCredentialsLeavesTheNextOneItsKey) {
    negotiate({kVersion21, kVersion22}, "2.2");
    const std::string granted = allocation_answer(
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>"
        "<target><ip-address>192.0.2.7</ip-address><hostname>desk</hostname><sni>desk.s</sni>"
        "<port>4172</port><session-id>S</session-id><connect-tag>T</connect-tag></target>",
        "2.2");
    const Allocation first = allocate(granted);
    ASSERT_EQ(first.result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_TRUE(first.connection.target.brokerSessionKey);

    const Allocation pending =
        allocate(broker::testing::fixture_text("allocate_session_password.xml", kVersion22));
    ASSERT_EQ(pending.result.code, BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH);
    broker.push({200, granted});
    Allocation clear;
    link.send_alloc_pending_password("alice", "pw", "D1", clear.callback());
    link.run_until_done(true);
    ASSERT_EQ(clear.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_FALSE(clear.connection.target.brokerSessionKey);

    const Allocation next = allocate(granted);
    ASSERT_EQ(next.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_TRUE(next.connection.target.brokerSessionKey);
}

// Each hello starts a broker session of its own: the key made for a 2.2 session is nothing a
// later 2.1 session's broker ever received (here the application has since allowed only 2.1),
// and its target carries none.
TEST_F(VornaBrokerAllocationTest, AKeyOfAnEarlier22SessionIsNotHandedOutBy21) {
    negotiate({kVersion21, kVersion22}, "2.2");
    negotiate({kVersion21}, "2.1");
    const Allocation allocation = allocate(target_answer("192.0.2.7"));
    ASSERT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_FALSE(allocation.connection.target.brokerSessionKey);
}

TEST_F(VornaBrokerAllocationTest, SmartCardStepWithoutACardIsAMangledAnswer) {
    negotiate();
    const Allocation allocation = allocate(
        broker::testing::fixture_text("allocate_session_smart_card_nonce.xml", kVersion21));
    EXPECT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
}

// Answers that name a step the client cannot take fail once, as mangled, with their line.
TEST_F(VornaBrokerAllocationTest, AnUnusablePendingOrProvisioningAnswerIsMangled) {
    negotiate();
    constexpr const char* kPending =
        "<result><result-id>ALLOC_PENDING_AUTHENTICATION</result-id></result>";
    constexpr const char* kSuccessful =
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>";
    const struct {
        const char* name;
        std::string inner;
        const char* line;
    } cases[] = {
        {"no authenticate-session", kPending,
         "Allocate resource response: <authenticate-session> node invalid"},
        {"unknown method", std::string(kPending) + "<authenticate-session method=\"kerberos\"/>",
         "Allocate resource response: Invalid <authenticate-session> method kerberos"},
        {"provisioner without variables",
         std::string(kSuccessful) +
             "<provision-info><provisioner><provisioning-scheme>https</provisioning-scheme>"
             "<ip-address>203.0.113.5</ip-address><port>8443</port><leaf-certificate>LEAF"
             "</leaf-certificate></provisioner></provision-info>",
         "Allocate resource response: <provisioning-variables> node missing or invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Allocation allocation = allocate(allocation_answer(c.inner));
        EXPECT_EQ(allocation.calls, 1);
        EXPECT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
        EXPECT_FALSE(allocation.connection.targetReady);
        EXPECT_TRUE(log.contains(c.line));
    }
}

// An allocation answer naming the provisioner at 127.0.0.1:`port` with `leafPem` as its leaf.
std::string provisioning_answer(const std::string& port, const std::string& leafPem) {
    return allocation_answer(
        "<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>"
        "<provision-info><provisioner><provisioning-scheme>https</provisioning-scheme>"
        "<ip-address>127.0.0.1</ip-address><port>" +
        port + "</port><leaf-certificate>" + leafPem +
        "</leaf-certificate><provisioning-variables><variable><name>ticket</name>"
        "<value>TICKET-7f3a</value></variable></provisioning-variables></provisioner>"
        "</provision-info>");
}

std::string provision_answer(const std::string& inner) {
    return vorna_client_document("2.1",
                                 "<session-provision-resp>" + inner + "</session-provision-resp>");
}

TEST_F(VornaBrokerAllocationTest, SessionProvisioningAgainstAProvisioner) {
    negotiate();
    const vorna::testing::TestCertificates leaf = vorna::testing::TestCertificates::generate();
    const std::string target =
        "<target><ip-address>localhost</ip-address><hostname>desk</hostname><sni>desk.s</sni>"
        "<port>4173</port><session-id>S</session-id><connect-tag>T</connect-tag></target>";
    const std::string ok =
        "<result><result-id>SESSION_PROVISION_SUCCESSFUL</result-id><result-str>ok</result-str>"
        "</result>";
    const struct {
        const char* name;
        std::string answer;
        BrokerResult result;
    } cases[] = {
        {"provisioned", provision_answer(ok + target + "<protocol>VORNA</protocol>"),
         BrokerResult(BrokerResult::ERROR_CODE_NONE)},
        {"refused",
         provision_answer("<result><result-id>SESSION_PROVISION_FAILED</result-id><result-str>"
                          "no capacity</result-str></result>"),
         BrokerResult(BrokerResult::ERROR_CODE_SESSION_PROVISION_FAILED, "no capacity")},
        {"refused without words",
         provision_answer("<result><result-id>SESSION_PROVISION_FAILED</result-id></result>"),
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE)},
        {"no target", provision_answer(ok),
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE)},
        {"another answer", target_answer("10.0.0.5"),
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE)},
    };
    for (const auto& c : cases) {
        vorna::testing::TestProvisioner provisioner(leaf, c.answer);
        ASSERT_TRUE(provisioner.ok());
        const Allocation allocation =
            allocate(provisioning_answer(provisioner.port_text(), leaf.serverCertificatePem));
        EXPECT_EQ(allocation.calls, 1) << c.name;
        EXPECT_EQ(allocation.result, c.result) << c.name;
        EXPECT_NE(provisioner.request().find("<gateway-ticket>TICKET-7f3a</gateway-ticket>"),
                  std::string::npos)
            << c.name;
    }
    EXPECT_TRUE(
        log.contains("Allocate resource response: Session provisioning request failed with result "
                     "SESSION_PROVISION_FAILED (no capacity)"));
    EXPECT_TRUE(log.contains(
        "Allocate resource response: Session provisioning response <target> node missing or "
        "invalid"));
    EXPECT_TRUE(log.contains(
        "Allocate resource response: Failed to cast response to session provision response"));
    // The ticket admits to the session: no log line shows it.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("TICKET-7f3a"), std::string::npos) << line.text;
    }
}

TEST_F(VornaBrokerAllocationTest, AProvisionedTargetIsTakenOverAndResolved) {
    negotiate();
    const vorna::testing::TestCertificates leaf = vorna::testing::TestCertificates::generate();
    vorna::testing::TestProvisioner provisioner(
        leaf, provision_answer(
                  "<result><result-id>SESSION_PROVISION_SUCCESSFUL</result-id><result-str>ok"
                  "</result-str></result><gateways><gateway><ip-address>10.9.9.9</ip-address>"
                  "</gateway></gateways><target><ip-address>localhost</ip-address><hostname>"
                  "desk</hostname><sni>desk.s</sni><port>4173</port><session-id>S</session-id>"
                  "<connect-tag>T</connect-tag></target><alternate-targets><alternate-target>"
                  "<ip-address>10.0.0.7</ip-address><hostname>alt</hostname><sni>a</sni><port>"
                  "4174</port></alternate-target></alternate-targets><gateway-ticket-info>"
                  "<gateway-ticket>GT2</gateway-ticket><gt-creation-time>1</gt-creation-time>"
                  "<gt-expiry-time>2</gt-expiry-time></gateway-ticket-info><protocol>VORNA"
                  "</protocol>"));
    ASSERT_TRUE(provisioner.ok());
    const Allocation allocation =
        allocate(provisioning_answer(provisioner.port_text(), leaf.serverCertificatePem));
    ASSERT_EQ(allocation.result, BrokerResult(BrokerResult::ERROR_CODE_NONE));
    const cDESKTOP_TARGET& target = allocation.connection.target;
    EXPECT_TRUE(target.ipAddress == "127.0.0.1" || target.ipAddress == "::1") << target.ipAddress;
    EXPECT_EQ(target.port, "4173");
    EXPECT_EQ(target.protocol, "VORNA");
    EXPECT_EQ(target.targetXml.rfind("<gateways>", 0), 0u) << target.targetXml;
    EXPECT_NE(target.targetXml.find("<ip-address>" + target.ipAddress + "</ip-address>"),
              std::string::npos)
        << target.targetXml;
    EXPECT_TRUE(allocation.connection.targetReady);
    EXPECT_EQ(allocation.connection.alternateTargets.count, 1);
    EXPECT_EQ(allocation.connection.gatewayTicket.ticket, "GT2");
    EXPECT_TRUE(log.contains(
        "Allocate resource response: Handling target with IP address localhost and port 4173"));
}

TEST_F(VornaBrokerAllocationTest, ProvisioningFailuresBecomeTheAllocationsResult) {
    negotiate();
    const vorna::testing::TestCertificates leaf = vorna::testing::TestCertificates::generate();
    // A provisioner with another certificate than the broker named.
    vorna::testing::TestProvisioner impostor(vorna::testing::TestCertificates::generate(), "");
    ASSERT_TRUE(impostor.ok());
    Allocation allocation =
        allocate(provisioning_answer(impostor.port_text(), leaf.serverCertificatePem));
    EXPECT_EQ(allocation.result,
              BrokerResult(BrokerResult::ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED));
    EXPECT_TRUE(log.contains(
        "Allocate resource response: Session provisioning request failed with error 58"));

    // Whatever the provisioner gives back is the result: here a time-out.
    std::string ticket;
    link.set_session_provisioner([&](const SessionProvisioningRequest& request) {
        ticket = request.gatewayTicket;
        return SessionProvisioning{BrokerResult::ERROR_CODE_SESSION_PROVISION_TIMEOUT, nullptr};
    });
    allocation = allocate(broker::testing::fixture_text("allocate_provision.xml", kVersion21));
    EXPECT_EQ(allocation.result, BrokerResult(BrokerResult::ERROR_CODE_SESSION_PROVISION_TIMEOUT));
    EXPECT_EQ(ticket, "GT");

    // A provisioner's error answer is the broker's error, as any error answer is.
    link.set_session_provisioner([](const SessionProvisioningRequest&) {
        auto document = BrokerResponseDocument::parse(
            broker::testing::fixture_text("error_full.xml", kVersion21));
        return SessionProvisioning{BrokerResult::ERROR_CODE_NONE, std::move(document.value())};
    });
    allocation = allocate(broker::testing::fixture_text("allocate_provision.xml", kVersion21));
    EXPECT_EQ(allocation.calls, 1);
    EXPECT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_PROTOCOL_CM_FAILED);
    EXPECT_EQ(allocation.result.message, "Manager down");
    EXPECT_FALSE(allocation.connection.targetReady);
}

}  // namespace
}  // namespace vorna::broker::client
