// The conversions of the target records into the blocks of a desktop connection result.
#include "broker/protocol/connection_targets.h"

#include <gtest/gtest.h>

#include "broker/protocol/response_test_util.h"
#include "broker/runtime/broker_log.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/freed_blocks_watch.h"

namespace vorna::broker {
namespace {

TargetInfo sampleTarget() {
    TargetInfo target;
    target.ipAddress = "192.0.2.7";
    target.hostname = "desk";
    target.sni = "desk.example";
    target.port = "4172";
    target.sessionId = "S";
    target.connectTag = "T";
    target.useBrokerAddressAsTarget = true;
    target.agentToClientVariables = VariableMap{{0, {"a", "1"}}};
    target.certificate = "CERT";
    target.targetMarkup = "<target></target>";
    return target;
}

TEST(ConnectionTargets, DesktopTargetTable) {
    const struct {
        const char* name;
        std::optional<std::string> gateways;
        std::optional<SecureString> key;
        bool variables;
        std::string targetXml;
    } table[] = {
        {"gateways and key", "<gateways></gateways>", "KEY", true,
         "<gateways></gateways><target></target>"},
        {"target only", std::nullopt, std::nullopt, true, "<target></target>"},
        {"no variables", std::nullopt, "", false, "<target></target>"},
    };
    for (const auto& row : table) {
        TargetInfo target = sampleTarget();
        if (!row.variables) target.agentToClientVariables.reset();
        const client::cDESKTOP_TARGET out =
            to_desktop_target(target, row.gateways, "VORNA", row.key);
        EXPECT_EQ(out.targetXml, row.targetXml) << row.name;
        EXPECT_EQ(out.brokerSessionKey, row.key) << row.name;
        EXPECT_EQ(out.ipAddress, "192.0.2.7") << row.name;
        EXPECT_EQ(out.hostname, "desk") << row.name;
        EXPECT_EQ(out.sni, "desk.example") << row.name;
        EXPECT_EQ(out.port, "4172") << row.name;
        EXPECT_EQ(out.sessionId, "S") << row.name;
        EXPECT_EQ(out.connectTag, "T") << row.name;
        EXPECT_EQ(out.protocol, "VORNA") << row.name;
        EXPECT_TRUE(out.useBrokerAddressAsTarget) << row.name;
        EXPECT_EQ(out.agentToClientVariables.size(), row.variables ? 1u : 0u) << row.name;
    }
}

TEST(ConnectionTargets, AlternateTargetAndTicketBlocks) {
    const auto none = to_alternate_target_list(std::nullopt);
    EXPECT_FALSE(none.present);
    EXPECT_EQ(none.count, 0);
    EXPECT_TRUE(none.entries.empty());
    const auto empty = to_alternate_target_list(std::vector<AlternateTargetInfo>{});
    EXPECT_FALSE(empty.present);
    EXPECT_EQ(empty.count, 0);
    const auto two = to_alternate_target_list(
        std::vector<AlternateTargetInfo>{{"A", "a", "sa", "1"}, {"B", "b", "sb", "2"}});
    EXPECT_TRUE(two.present);
    EXPECT_EQ(two.count, 2);
    ASSERT_EQ(two.entries.size(), 2u);
    EXPECT_EQ(two.entries[1].ipAddress, "B");
    EXPECT_EQ(two.entries[1].hostname, "b");
    EXPECT_EQ(two.entries[1].sni, "sb");
    EXPECT_EQ(two.entries[1].port, "2");

    const auto noTicket = to_gateway_ticket(std::nullopt);
    EXPECT_FALSE(noTicket.present);
    EXPECT_EQ(noTicket.ticket, "");
    const auto ticket = to_gateway_ticket(GatewayTicketInfo{"GT", "1", "2"});
    EXPECT_TRUE(ticket.present);
    EXPECT_EQ(ticket.ticket, "GT");
    EXPECT_EQ(ticket.creationTime, "1");
    EXPECT_EQ(ticket.expiryTime, "2");
}

TEST(ConnectionTargets, AGatewayTicketReadIsWipedWhenItGoes) {
    const std::string ticket = "GT-7d1f3a5c9e2b4d6f8a0c2e4a6b8d0f1e";
    const std::string times = "<gt-creation-time>1</gt-creation-time>";
    for (const std::string& rest : {times + "<gt-expiry-time>2</gt-expiry-time>", times}) {
        SCOPED_TRACE(rest);
        const auto document =
            testing::parse_text("<r><gateway-ticket-info><gateway-ticket>" + ticket +
                                "</gateway-ticket>" + rest + "</gateway-ticket-info></r>");
        vorna::testing::FreedSecretWatch watch(ticket);
        to_gateway_ticket(parse_gateway_ticket_info(*document->root().first_node()));
        EXPECT_EQ(watch.stop(), 0);
    }
}

// What the readers swallow of an answer they cannot use whole is logged, by the entry's place
// and the members it needs, never by the texts it holds (a ticket among them).
TEST(ConnectionTargets, WhatTheReadersSwallowIsLogged) {
    const std::string complete =
        "<alternate-target><ip-address>A</ip-address><hostname>h</hostname><sni>s</sni>"
        "<port>1</port></alternate-target>";
    const std::string lacking = "<alternate-target><ip-address>B</ip-address></alternate-target>";
    const std::string kAlternate =
        " lacks one of ip-address, hostname, sni and port: it and the later entries are dropped";
    const std::string kTicket =
        "gateway-ticket-info lacks one of gateway-ticket, gt-creation-time and gt-expiry-time: "
        "the ticket is dropped";
    const struct {
        const char* name;
        std::string markup;
        size_t alternates;  // entries read
        bool ticket;        // a ticket read
        std::string line;   // empty: none
    } cases[] = {
        {"whole alternates", "<alternate-targets>" + complete + complete + "</alternate-targets>",
         2, false, ""},
        {"second alternate lacking",
         "<alternate-targets>" + complete + lacking + complete + "</alternate-targets>", 1, false,
         "alternate-target 2" + kAlternate},
        {"only alternate lacking", "<alternate-targets>" + lacking + "</alternate-targets>", 0,
         false, "alternate-target 1" + kAlternate},
        {"whole ticket",
         "<gateway-ticket-info><gateway-ticket>SECRET</gateway-ticket><gt-creation-time>1"
         "</gt-creation-time><gt-expiry-time>2</gt-expiry-time></gateway-ticket-info>",
         0, true, ""},
        {"ticket without expiry",
         "<gateway-ticket-info><gateway-ticket>SECRET</gateway-ticket><gt-creation-time>1"
         "</gt-creation-time></gateway-ticket-info>",
         0, false, kTicket},
    };
    for (const auto& c : cases) {
        vorna::testing::BrokerLogCapture log;
        auto document = testing::parse_text("<r>" + c.markup + "</r>");
        const XmlNode& response = *document->root().first_node();
        const auto alternates = parse_alternate_targets(response);
        EXPECT_EQ(alternates ? alternates->size() : 0u, c.alternates) << c.name;
        EXPECT_EQ(parse_gateway_ticket_info(response).has_value(), c.ticket) << c.name;
        if (c.line.empty()) {
            EXPECT_TRUE(log.lines().empty()) << c.name << "\n" << log.allText();
            continue;
        }
        ASSERT_EQ(log.lines().size(), 1u) << c.name << "\n" << log.allText();
        const vorna::testing::LogLine line = log.lines().front();
        EXPECT_EQ(line.text, c.line) << c.name;
        EXPECT_EQ(line.level, BROKER_LOG_ERROR) << c.name;
        EXPECT_EQ(line.code, kBrokerLogFailureCode) << c.name;
        EXPECT_EQ(log.allText().find("SECRET"), std::string::npos) << c.name;
    }
}

TEST(ConnectionTargets, ReadersSwallowOrRaiseAsTheyShould) {
    auto read = [](const std::string& markup) {
        return testing::parse_text("<r>" + markup + "</r>");
    };

    auto onlyIncomplete = read(
        "<alternate-targets><alternate-target><ip-address>A</ip-address></alternate-target>"
        "</alternate-targets>");
    EXPECT_FALSE(parse_alternate_targets(*onlyIncomplete->root().first_node()));

    auto noExpiry = read(
        "<gateway-ticket-info><gateway-ticket>G</gateway-ticket><gt-creation-time>1</"
        "gt-creation-time>"
        "</gateway-ticket-info>");
    EXPECT_FALSE(parse_gateway_ticket_info(*noExpiry->root().first_node()));
    auto noCreation = read(
        "<gateway-ticket-info><gateway-ticket>G</gateway-ticket><gt-expiry-time>2</"
        "gt-expiry-time>"
        "</gateway-ticket-info>");
    EXPECT_FALSE(parse_gateway_ticket_info(*noCreation->root().first_node()));

    auto twoTargets = read(
        "<target><ip-address>1</ip-address><hostname/><sni/><port/><session-id/>"
        "<connect-tag>A</connect-tag></target><target><connect-tag>B</connect-tag></target>");
    auto first = parse_target(*twoTargets->root().first_node());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connectTag, "A");
    EXPECT_FALSE(first->useBrokerAddressAsTarget);
    EXPECT_FALSE(first->agentToClientVariables);
    EXPECT_EQ(first->targetMarkup,
              "<target><ip-address>1</ip-address><hostname></hostname><sni></sni><port></port>"
              "<session-id></session-id><connect-tag>A</connect-tag></target>");

    auto badVariables = read(
        "<target><ip-address/><hostname/><sni/><port/><session-id/><connect-tag>A</connect-tag>"
        "<agent-to-client-variables><variable><name>n</name></variable>"
        "</agent-to-client-variables></target>");
    try {
        parse_target(*badVariables->root().first_node());
        FAIL() << "no exception";
    } catch (const ParsingException& exception) {
        EXPECT_EQ(exception.error(), ParsingError::missingElement("value"));
    }
    EXPECT_FALSE(parse_target(*read("")->root().first_node()));
    EXPECT_FALSE(parse_provision_info(*read("")->root().first_node()));
}

// The address goes into the target's own first ip-address child, written as the reader
// writes a target; the gateways markup before it stays byte for byte.
TEST(ConnectionTargets, TheResolvedAddressReplacesOnlyTheTargetsOwnIpAddress) {
    const std::string gateways =
        "<gateways><gateway><ip-address>g</ip-address></gateway></gateways>";
    const struct {
        const char* name;
        std::string target;
        std::optional<std::string> written;  // nothing: refused, the XML unchanged
    } table[] = {
        {"plain", "<target><ip-address>desk</ip-address><port>1</port></target>",
         "<target><ip-address>192.0.2.9</ip-address><port>1</port></target>"},
        {"attributes and an unknown element first",
         "<target a=\"1\"><x><ip-address>decoy</ip-address></x><ip-address b=\"&amp;\">desk"
         "</ip-address><ip-address>second</ip-address></target>",
         "<target a=\"1\"><x><ip-address>decoy</ip-address></x><ip-address b=\"&amp;\">"
         "192.0.2.9</ip-address><ip-address>second</ip-address></target>"},
        {"no ip-address child", "<target><x><ip-address>decoy</ip-address></x></target>",
         std::nullopt},
        {"no target", "<other><ip-address>desk</ip-address></other>", std::nullopt},
        {"not XML", "<target><ip-address>desk</target>", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::string xml = gateways + row.target;
        const bool written = set_target_ip_address(xml, gateways.size(), "192.0.2.9");
        EXPECT_EQ(written, row.written.has_value());
        EXPECT_EQ(xml, gateways + row.written.value_or(row.target));
    }
    std::string xml = "<target><ip-address>desk</ip-address></target>";
    EXPECT_FALSE(set_target_ip_address(xml, xml.size() + 1, "192.0.2.9"));
    EXPECT_EQ(xml, "<target><ip-address>desk</ip-address></target>");
}

}  // namespace
}  // namespace vorna::broker
