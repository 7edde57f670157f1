// The getters of a desktop list and of a desktop connection: every member holds a value of
// its own, so a getter that reads a neighbour's member shows here.
#include <gtest/gtest.h>

#include <string>

#include "broker/api/broker_session_test_util.h"

namespace vorna::broker::session_test {
namespace {

cDESKTOP_ENTRY entry(const std::string& suffix) {
    cDESKTOP_ENTRY desktop;
    desktop.name = "name-" + suffix;
    desktop.id = "id-" + suffix + suffix;
    desktop.type = "type-" + suffix + suffix + suffix;
    desktop.state = "state-" + suffix;
    desktop.health = "health-" + suffix + suffix;
    desktop.brokerProtocolVersion = "2." + suffix;
    return desktop;
}

TEST(DesktopListGetters, EveryTextGetterReadsItsOwnMember) {
    FakeSession fake;
    fake.link->desktops = {entry("a"), entry("b")};
    vorna_broker_desktop_list_t list = nullptr;
    ASSERT_EQ(vorna_broker_request_desktop_list(fake.handle(), &list), VORNA_BROKER_ERROR_NONE);
    using Getter = int32_t (*)(vorna_broker_desktop_list_t, uint32_t, char*, uint32_t*);
    const struct {
        const char* name;
        Getter get;
        std::string cDESKTOP_ENTRY::*member;
    } getters[] = {
        {"name", vorna_broker_get_desktop_name, &cDESKTOP_ENTRY::name},
        {"id", vorna_broker_get_desktop_id, &cDESKTOP_ENTRY::id},
        {"type", vorna_broker_get_desktop_type, &cDESKTOP_ENTRY::type},
        {"state", vorna_broker_get_desktop_state, &cDESKTOP_ENTRY::state},
        {"health", vorna_broker_get_desktop_health, &cDESKTOP_ENTRY::health},
        {"protocol version", vorna_broker_get_broker_protocol_version,
         &cDESKTOP_ENTRY::brokerProtocolVersion},
    };
    for (const auto& g : getters) {
        for (uint32_t index = 0; index < 2; ++index) {
            SCOPED_TRACE(std::string(g.name) + " " + std::to_string(index));
            const std::string expected = fake.link->desktops[index].*g.member;
            uint32_t length = 0;
            EXPECT_EQ(g.get(list, index, nullptr, &length), VORNA_BROKER_ERROR_NONE);
            EXPECT_EQ(length, expected.size() + 1);
            char text[32];
            length = static_cast<uint32_t>(expected.size());
            EXPECT_EQ(g.get(list, index, text, &length), VORNA_BROKER_ERROR_WOULD_TRUNCATE);
            EXPECT_EQ(length, expected.size() + 1);
            length = sizeof text;
            EXPECT_EQ(g.get(list, index, text, &length), VORNA_BROKER_ERROR_NONE);
            EXPECT_EQ(std::string(text), expected);
        }
        char text[32];
        uint32_t length = sizeof text;
        EXPECT_EQ(g.get(list, 2, text, &length), VORNA_BROKER_ERROR_INVALID_PARAMS) << g.name;
        EXPECT_EQ(g.get(list, 0, text, nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS) << g.name;
        EXPECT_EQ(g.get(nullptr, 0, text, &length), VORNA_BROKER_ERROR_INVALID_PARAMS) << g.name;
    }
    vorna_broker_free_desktop_list(list);
}

TEST(DesktopConnectionGetters, EveryTextPropertyReadsItsOwnMember) {
    FakeSession fake;
    cDESKTOP_CONNECTION_RESULT& answer = fake.link->connection;
    answer.target.ipAddress = "10.1.2.3";
    answer.target.hostname = "desk-host";
    answer.target.sni = "sni.example";
    answer.target.port = "4172";
    answer.target.sessionId = "session-id-1";
    answer.target.connectTag = "connect-tag-xyz";
    answer.target.protocol = "VORNA";
    answer.gatewayTicket = {true, SecureString("ticket-T"), "created-100", "expires-at-200"};
    vorna_broker_desktop_connection_t info = nullptr;
    ASSERT_EQ(vorna_broker_connect_to_desktop(fake.handle(), "d1", nullptr, &info),
              VORNA_BROKER_ERROR_NONE);
    const struct {
        uint32_t property;
        const char* text;
    } cases[] = {
        {VORNA_BROKER_PROPERTY_IP_ADDRESS, "10.1.2.3"},
        {VORNA_BROKER_PROPERTY_HOSTNAME, "desk-host"},
        {VORNA_BROKER_PROPERTY_SNI, "sni.example"},
        {VORNA_BROKER_PROPERTY_PORT, "4172"},
        {VORNA_BROKER_PROPERTY_SESSION_ID, "session-id-1"},
        {VORNA_BROKER_PROPERTY_CONNECT_TAG, "connect-tag-xyz"},
        {VORNA_BROKER_PROPERTY_GATEWAY_TICKET, "ticket-T"},
        {VORNA_BROKER_PROPERTY_GT_CREATION_TIME, "created-100"},
        {VORNA_BROKER_PROPERTY_GT_EXPIRY_TIME, "expires-at-200"},
        {VORNA_BROKER_PROPERTY_PROTOCOL, "VORNA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        const std::string expected = c.text;
        uint32_t length = 0;
        EXPECT_EQ(vorna_broker_get_desktop_connection_property(info, c.property, nullptr, &length),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(length, expected.size() + 1);
        char text[32];
        length = sizeof text;
        EXPECT_EQ(vorna_broker_get_desktop_connection_property(info, c.property, text, &length),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(std::string(text), expected);
        EXPECT_EQ(length, expected.size() + 1);
    }
    vorna_broker_free_desktop_connection_info(info);
}

}  // namespace
}  // namespace vorna::broker::session_test
