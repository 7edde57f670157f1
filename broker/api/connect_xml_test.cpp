// The connect XML, byte for byte, and the properties of a desktop connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "broker/api/broker_session_test_util.h"
#include "broker/api/connect_xml.h"
#include "testing/support/freed_blocks.h"

namespace vorna::broker::session_test {
namespace {

cDESKTOP_TARGET built_target(std::optional<std::string> key) {
    cDESKTOP_TARGET target;
    target.ipAddress = "10.0.0.5";
    target.hostname = "desk";
    target.sni = "host1";
    target.port = "4172";
    target.sessionId = "s1";
    target.connectTag = "t1";
    target.protocol = "VORNA";
    target.brokerSessionKey = std::move(key);
    return target;
}

TEST(ConnectXml, IsExactInEveryForm) {
    cDESKTOP_TARGET viewTarget;  // the View client fills ip-address, port and connect-tag
    viewTarget.ipAddress = "10.0.0.5";
    viewTarget.port = "4172";
    viewTarget.connectTag = "t1";
    cDESKTOP_TARGET markup = built_target("k");
    markup.targetXml = "<gateways><gateway>g</gateway></gateways><target><x/></target>";

    const struct {
        const char* name;
        cDESKTOP_TARGET target;
        const char* xml;
    } cases[] = {
        {"built with key", built_target("k"),
         "<target><ip-address>10.0.0.5</ip-address><sni>host1</sni><port>4172</port>"
         "<session-id>s1</session-id><connect-tag>t1</connect-tag></target>"
         "<broker-session-key>k</broker-session-key>"},
        {"built without key", built_target(std::nullopt),
         "<target><ip-address>10.0.0.5</ip-address><sni>host1</sni><port>4172</port>"
         "<session-id>s1</session-id><connect-tag>t1</connect-tag></target>"},
        {"View answer", viewTarget,
         "<target><ip-address>10.0.0.5</ip-address><sni></sni><port>4172</port>"
         "<session-id></session-id><connect-tag>t1</connect-tag></target>"},
        {"broker markup", markup,
         "<gateways><gateway>g</gateway></gateways><target><x/></target>"
         "<broker-session-key>k</broker-session-key>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_connect_xml(c.target), c.xml) << c.name;
    }
}

// A broker's value must not add elements the core would trust, such as a gateway list.
TEST(ConnectXml, EscapesEveryValueItBuilds) {
    cDESKTOP_TARGET target = built_target("k</broker-session-key><gateways>");
    target.ipAddress = "10.0.0.5</ip-address></target><gateways><gateway>evil</gateway>";
    target.connectTag = "a&b\"c'd>";
    const SecureString xml = render_connect_xml(target);
    EXPECT_EQ(xml.find("<gateways>"), std::string::npos) << xml;
    EXPECT_EQ(xml,
              "<target><ip-address>10.0.0.5&lt;/ip-address&gt;&lt;/target&gt;&lt;gateways&gt;"
              "&lt;gateway&gt;evil&lt;/gateway&gt;</ip-address><sni>host1</sni><port>4172</port>"
              "<session-id>s1</session-id><connect-tag>a&amp;b&quot;c&apos;d&gt;</connect-tag>"
              "</target><broker-session-key>k&lt;/broker-session-key&gt;&lt;gateways&gt;"
              "</broker-session-key>");
}

// ---- the exports over a fake client ----------------------------------------------------------

class DesktopConnection : public ::testing::Test {
protected:
    vorna_broker_desktop_connection_t connect(cDESKTOP_CONNECTION_RESULT answer) {
        fake.link->connection = std::move(answer);
        vorna_broker_desktop_connection_t info = nullptr;
        EXPECT_EQ(vorna_broker_connect_to_desktop(fake.handle(), "d1", nullptr, &info),
                  VORNA_BROKER_ERROR_NONE);
        return info;
    }

    FakeSession fake;
};

TEST_F(DesktopConnection, PropertiesFollowTheTextRule) {
    cDESKTOP_CONNECTION_RESULT answer;
    answer.target = built_target("k");
    answer.target.useBrokerAddressAsTarget = true;
    vorna_broker_desktop_connection_t info = connect(answer);
    ASSERT_NE(info, nullptr);

    const SecureString xml = render_connect_xml(answer.target);
    uint32_t length = static_cast<uint32_t>(xml.size());  // one byte short of the terminator
    std::string buffer(xml.size() + 1, 'x');
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(info, VORNA_BROKER_PROPERTY_CONNECT_XML,
                                                           buffer.data(), &length),
              VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_EQ(length, xml.size() + 1);
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(info, VORNA_BROKER_PROPERTY_CONNECT_XML,
                                                           buffer.data(), &length),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_STREQ(buffer.c_str(), xml.c_str());

    length = 0;
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(
                  info, VORNA_BROKER_PROPERTY_USE_BROKER_ADDRESS, nullptr, &length),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(length, 1u);
    char flag = 7;
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(
                  info, VORNA_BROKER_PROPERTY_USE_BROKER_ADDRESS, &flag, &length),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(flag, 1);
    // A buffer of no bytes takes nothing: the flag byte is not written past it.
    char flags[2] = {7, 7};
    length = 0;
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(
                  info, VORNA_BROKER_PROPERTY_USE_BROKER_ADDRESS, flags, &length),
              VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(flags[0], 7);

    const struct {
        uint32_t property;
        int32_t result;
    } refusals[] = {{VORNA_BROKER_PROPERTY_GATEWAY_TICKET, VORNA_BROKER_ERROR_NO_PROPERTY},
                    {VORNA_BROKER_PROPERTY_GT_CREATION_TIME, VORNA_BROKER_ERROR_NO_PROPERTY},
                    {VORNA_BROKER_PROPERTY_GT_EXPIRY_TIME, VORNA_BROKER_ERROR_NO_PROPERTY},
                    {12, VORNA_BROKER_ERROR_INVALID_PARAMS}};
    for (const auto& r : refusals) {
        length = static_cast<uint32_t>(buffer.size());
        EXPECT_EQ(
            vorna_broker_get_desktop_connection_property(info, r.property, buffer.data(), &length),
            r.result)
            << r.property;
    }
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(info, VORNA_BROKER_PROPERTY_PORT,
                                                           buffer.data(), nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);

    // The information is the caller's: the handle may go first.
    fake.session.reset();
    length = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(info, VORNA_BROKER_PROPERTY_SNI,
                                                           buffer.data(), &length),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_STREQ(buffer.c_str(), "host1");
    vorna_broker_free_desktop_connection_info(info);
}

TEST_F(DesktopConnection, AGatewayTicketAndAgentVariablesAreReadable) {
    cDESKTOP_CONNECTION_RESULT answer;
    answer.gatewayTicket = {true, "T1", "100", "200"};
    answer.target.agentToClientVariables = {{0, {"a2c", "1"}}};
    vorna_broker_desktop_connection_t info = connect(answer);
    ASSERT_NE(info, nullptr);
    char text[16];
    uint32_t length = sizeof text;
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(
                  info, VORNA_BROKER_PROPERTY_GATEWAY_TICKET, text, &length),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_STREQ(text, "T1");
    int32_t count = 0;
    EXPECT_EQ(vorna_broker_get_num_desktop_connection_agent_variables(info, &count),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(count, 1);
    char name[8];
    char value[8];
    uint32_t nameLength = sizeof name;
    uint32_t valueLength = sizeof value;
    EXPECT_EQ(vorna_broker_get_desktop_connection_agent_variable(info, 0, name, &nameLength, value,
                                                                 &valueLength),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_STREQ(name, "a2c");
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(vorna_broker_get_desktop_connection_agent_variable(info, 1, name, &nameLength, value,
                                                                 &valueLength),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    vorna_broker_free_desktop_connection_info(info);
}

// The flag byte is written as stored, 0 included; a missing handle or length and the agent
// variables' missing outputs are refused as their rule says.
TEST_F(DesktopConnection, TheFlagAndTheAgentVariablesRefuseWhatTheirRuleRefuses) {
    cDESKTOP_CONNECTION_RESULT answer;
    answer.target = built_target(std::nullopt);
    answer.target.useBrokerAddressAsTarget = false;
    answer.target.agentToClientVariables = {{0, {"a2c", "1"}}};
    vorna_broker_desktop_connection_t info = connect(answer);
    ASSERT_NE(info, nullptr);
    char text[32];
    char flag = 7;
    uint32_t length = 1;
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(
                  info, VORNA_BROKER_PROPERTY_USE_BROKER_ADDRESS, &flag, &length),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(flag, 0);
    flag = 7;
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(
                  info, VORNA_BROKER_PROPERTY_USE_BROKER_ADDRESS, &flag, nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(flag, 7);
    length = sizeof text;
    EXPECT_EQ(vorna_broker_get_desktop_connection_property(nullptr, VORNA_BROKER_PROPERTY_PORT,
                                                           text, &length),
              VORNA_BROKER_ERROR_INVALID_PARAMS);

    int32_t count = -1;
    EXPECT_EQ(vorna_broker_get_num_desktop_connection_agent_variables(nullptr, &count),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_get_num_desktop_connection_agent_variables(info, nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(count, -1);
    char name[8] = "x";
    char value[8] = "x";
    uint32_t nameLength = sizeof name;
    uint32_t valueLength = sizeof value;
    EXPECT_EQ(vorna_broker_get_desktop_connection_agent_variable(nullptr, 0, name, &nameLength,
                                                                 value, &valueLength),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_get_desktop_connection_agent_variable(info, 0, name, nullptr, value,
                                                                 &valueLength),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_STREQ(name, "x");
    // A missing value length is refused once the name went out.
    EXPECT_EQ(vorna_broker_get_desktop_connection_agent_variable(info, 0, name, &nameLength, value,
                                                                 nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_STREQ(name, "a2c");
    EXPECT_STREQ(value, "x");
    vorna_broker_free_desktop_connection_info(info);
    vorna_broker_free_desktop_connection_info(nullptr);  // ignored
}

// Reading the connect XML or a gateway ticket makes working copies of the secret: none of the
// blocks freed on the way may still hold it.
TEST_F(DesktopConnection, ReadingSecretPropertiesFreesNoBlockHoldingTheSecret) {
    const std::string key = "broker-session-key-of-more-than-one-small-string";
    const std::string ticket = "gateway-ticket-of-more-than-one-small-string";
    cDESKTOP_CONNECTION_RESULT answer;
    answer.target = built_target(key);
    answer.gatewayTicket = {true, ticket, "100", "200"};
    vorna_broker_desktop_connection_t info = connect(answer);
    ASSERT_NE(info, nullptr);
    std::string buffer(1024, 'x');
    const struct {
        uint32_t property;
        const std::string& secret;
    } reads[] = {{VORNA_BROKER_PROPERTY_CONNECT_XML, key},
                 {VORNA_BROKER_PROPERTY_GATEWAY_TICKET, ticket}};
    for (const auto& read : reads) {
        uint32_t length = static_cast<uint32_t>(buffer.size());
        vorna::testing::FreedSecretWatch watch(read.secret);
        const int32_t result = vorna_broker_get_desktop_connection_property(info, read.property,
                                                                            buffer.data(), &length);
        const int freedHoldingSecret = watch.stop();
        EXPECT_EQ(result, VORNA_BROKER_ERROR_NONE) << read.property;
        EXPECT_NE(std::string_view(buffer).find(read.secret), std::string_view::npos);
        EXPECT_EQ(freedHoldingSecret, 0) << read.property;
    }
    vorna_broker_free_desktop_connection_info(info);
}

TEST_F(DesktopConnection, AFailedAllocationLeavesOutUntouched) {
    fake.link->result =
        BrokerResult(BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH, "password?");
    auto* untouched = reinterpret_cast<vorna_broker_desktop_connection_t>(0x1);
    vorna_broker_desktop_connection_t info = untouched;
    EXPECT_EQ(vorna_broker_connect_to_desktop(fake.handle(), "d1", nullptr, &info),
              VORNA_BROKER_ERROR_CONNECT_DESKTOP_ALLOC_PENDING_AUTH);
    EXPECT_EQ(info, untouched);
    EXPECT_EQ(fake.session->results().lastErrorMessage, "password?");
}

TEST_F(DesktopConnection, TheTimeOutUsesTheLowSixteenBits) {
    const struct {
        uint32_t argument;
        int64_t milliseconds;
    } cases[] = {{0, 180000}, {0xFFFF, 86400000}, {0x10000, 180000}, {30, 30000}};
    for (const auto& c : cases) {
        EXPECT_EQ(vorna_broker_set_connect_to_desktop_timeout(fake.handle(), c.argument),
                  VORNA_BROKER_ERROR_NONE);
        vorna_broker_free_desktop_connection_info(connect({}));
        EXPECT_EQ(fake.link->timeoutMs, c.milliseconds) << c.argument;
    }
}

}  // namespace
}  // namespace vorna::broker::session_test
