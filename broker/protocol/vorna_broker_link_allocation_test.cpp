// Allocation answers through the loopback test broker: targets, name resolution, pending
// password and smart-card steps, session provisioning and the failure table.
#include <gtest/gtest.h>

#include <string>

#include "broker/protocol/response_test_util.h"
#include "broker/protocol/vorna_broker_link_test_util.h"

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
    const auto requests = broker.requests();
    ASSERT_FALSE(requests.empty());
    const std::string body = requests.back().body;
    EXPECT_NE(body.find("<resource-id>d1</resource-id>"), std::string::npos) << body;
    EXPECT_NE(body.find("<protocol>VORNA</protocol>"), std::string::npos);
    EXPECT_NE(body.find("<time-zone-windows>UTC</time-zone-windows>"), std::string::npos);
}

TEST_F(VornaBrokerAllocationTest, AHostNameTargetIsResolved) {
    negotiate();
    Allocation allocation = allocate(target_answer("localhost"));
    ASSERT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
    const std::string& address = allocation.connection.target.ipAddress;
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    EXPECT_NE(
        allocation.connection.target.targetXml.find("<ip-address>" + address + "</ip-address>"),
        std::string::npos)
        << allocation.connection.target.targetXml;

    allocation = allocate(target_answer("vorna-nonexistent.invalid"));
    EXPECT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(allocation.connection.target.ipAddress, "vorna-nonexistent.invalid");
    EXPECT_TRUE(log.contains(
        "Allocate resource response: Failed to resolve vorna-nonexistent.invalid to a valid IP "
        "address"));
}

TEST_F(VornaBrokerAllocationTest, FailureTable) {
    negotiate();
    const struct {
        const char* inner;
        BrokerResult::eERROR_CODE code;
        const char* message;
    } cases[] = {
        {"<result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok</result-str></result>",
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, ""},
        {"<result><result-id>ALLOC_FAILED_NO_LICENSE</result-id><result-str>buy</result-str></"
         "result>",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_LICENSE,
         "Vorna Agent has no available licenses to launch the remote session.\n\nbuy"},
        {"<result><result-id>ALLOC_FAILED_NO_LICENSE</result-id></result>",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_LICENSE,
         "Vorna Agent has no available licenses to launch the remote session.\n\n"},
        {"<result><result-id>ALLOC_PENDING_TRY_AGAIN</result-id><result-str>wait</result-str></"
         "result>",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_TRY_AGAIN, "wait"},
        {"<result><result-id>ALLOC_FAILED_TO_ALLOCATE_AGENT</result-id><result-str>x</result-str></"
         "result>",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED, "x"},
        {"<result><result-id>ALLOC_FAILED_LICENSE</result-id><result-str>y</result-str></result>",
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "y"},
    };
    for (const auto& c : cases) {
        const Allocation allocation = allocate(allocation_answer(c.inner));
        EXPECT_EQ(allocation.calls, 1);
        EXPECT_EQ(allocation.result.code, c.code) << c.inner;
        EXPECT_EQ(allocation.result.message, c.message) << c.inner;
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
}

TEST_F(VornaBrokerAllocationTest, AResourceThatRefusesSealedCredentialsNeeds21) {
    negotiate({kVersion22}, "2.2");
    const Allocation allocation =
        allocate(broker::testing::fixture_text("allocate_session_password.xml", kVersion22));
    EXPECT_EQ(allocation.result.code,
              BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION);
    EXPECT_TRUE(log.contains("Resource does not support broker protocol version '2.2.0'."));
}

TEST_F(VornaBrokerAllocationTest, SmartCardStepWithoutACardIsAMangledAnswer) {
    negotiate();
    const Allocation allocation = allocate(
        broker::testing::fixture_text("allocate_session_smart_card_nonce.xml", kVersion21));
    EXPECT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
}

TEST_F(VornaBrokerAllocationTest, SessionProvisioningOutcomes) {
    negotiate();
    const std::string answer = broker::testing::fixture_text("allocate_provision.xml", kVersion21);
    Allocation allocation = allocate(answer);
    EXPECT_EQ(allocation.result.code, BrokerResult::ERROR_CODE_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.contains(
        "Allocate resource response: Session provisioning request failed with error 13"));

    std::string ticket;
    link.set_session_provisioner([&](const SessionProvisioningRequest& request) {
        ticket = request.gatewayTicket;
        return SessionProvisioning{BrokerResult::ERROR_CODE_SESSION_PROVISION_TIMEOUT, nullptr};
    });
    allocation = allocate(answer);
    EXPECT_EQ(allocation.result, BrokerResult(BrokerResult::ERROR_CODE_SESSION_PROVISION_TIMEOUT));
    EXPECT_EQ(ticket, "GT");
}

}  // namespace
}  // namespace vorna::broker::client
