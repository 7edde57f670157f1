// The gateway list of a connect text: the element as the connect-text reader writes it out,
// read into the session's groups, and those groups in the locator's terms.
#include "core/api/gateway_list.h"

#include <gtest/gtest.h>

#include "core/api/connect_xml.h"
#include "testing/support/newer_xml.h"

namespace vorna::session {
namespace {

struct GatewayListCase {
    const char* name;
    const char* text;
    bool keepDuplicates;
    // Each group as "id[!]: host:port|token|tag|offset; ..." ('!' marks an exclusive group).
    std::vector<std::string> groups;
};

std::string describeGroup(const SessionGatewayEntry& entry) {
    std::string text = entry.grouping + (entry.exclusive ? "!" : "") + ":";
    for (const SessionGateway& g : entry.gateways) {
        text += " " + (g.hostname.empty() ? g.address : g.hostname) + ":" + g.port + "|" +
                g.connectToken + "|" + g.connectTag + "|" + std::to_string(g.latencyOffset) + ";";
    }
    return text;
}

const GatewayListCase kGatewayListCases[] = {
    {"every field of a gateway",
     "<gateways><gateway><ip-address>10.0.0.1</ip-address><port>443</port>"
     "<connect-token>tok</connect-token><connect-tag>tag</connect-tag><group>g</group>"
     "<latency>12</latency></gateway></gateways>",
     false,
     {"g: 10.0.0.1:443|tok|tag|12;"}},
    {"declared exclusive group first, undeclared group after it",
     "<gateways><gateway><hostname>b.example</hostname><group>other</group></gateway>"
     "<grouping><group id=\"x\" exclusive=\"true\"/><group id=\"unused\"/></grouping>"
     "<gateway><ip-address>10.0.0.2</ip-address><group>x</group></gateway></gateways>",
     false,
     {"x!: 10.0.0.2:|||65536;", "other: b.example:|||65536;"}},
    {"a gateway without a group joins the unassigned one",
     "<gateways><gateway><ip-address>10.0.0.3</ip-address></gateway></gateways>",
     false,
     {"unassigned: 10.0.0.3:|||65536;"}},
    {"escaped text is read back unescaped",
     "<gateways><gateway><ip-address>10.0.0.4</ip-address>"
     "<connect-token>a&amp;b&lt;c&gt;</connect-token></gateway></gateways>",
     false,
     {"unassigned: 10.0.0.4:|a&b<c>||65536;"}},
    {"the same host twice is dropped without keepDuplicates",
     "<gateways><gateway><hostname>h</hostname><connect-token>1</connect-token></gateway>"
     "<gateway><hostname>h</hostname><connect-token>2</connect-token></gateway></gateways>",
     false,
     {"unassigned: h:|1||65536;"}},
    {"the same host twice is kept with keepDuplicates",
     "<gateways><gateway><hostname>h</hostname><connect-token>1</connect-token></gateway>"
     "<gateway><hostname>h</hostname><connect-token>2</connect-token></gateway></gateways>",
     true,
     {"unassigned: h:|1||65536; h:|2||65536;"}},
    {"no gateway in the element",
     "<gateways><grouping><group id=\"a\"/></grouping></gateways>",
     false,
     {}},
    {"another root element",
     "<target><gateway><hostname>h</hostname></gateway></target>",
     false,
     {}},
    {"elements nested deeper than a gateway's fields are not read",
     "<gateways><gateway><port>1<x><port>2</port></x></port><hostname>h</hostname></gateway>"
     "</gateways>",
     false,
     {"unassigned: h:1|||65536;"}},
};

TEST(GatewayListReading, ReadsEachCaseIntoItsGroups) {
    for (const GatewayListCase& c : kGatewayListCases) {
        SessionGatewayList list;
        std::string error;
        ASSERT_TRUE(readGatewayList(c.text, c.keepDuplicates, list, error)) << c.name << error;
        std::vector<std::string> groups;
        for (const SessionGatewayEntry& entry : list) groups.push_back(describeGroup(entry));
        EXPECT_EQ(groups, c.groups) << c.name;
    }
}

// An empty gateway list of exactly `bytes` characters.
std::string sized(size_t bytes) {
    const std::string open = "<gateways>";
    const std::string close = "</gateways>";
    return open + std::string(bytes - open.size() - close.size(), ' ') + close;
}

TEST(GatewayListReading, RefusesTextsThatAreNotAPlainElement) {
    std::string open;
    std::string close;
    for (int i = 0; i < 20000; ++i) {
        open += "<a>";
        close += "</a>";
    }
    const std::string deep = "<gateways>" + open + close;  // <gateways> left open
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } refused[] = {
        {"not closed", "<gateways><gateway>", "not well-formed"},
        {"empty", "", "not well-formed"},
        {"document type",
         "<!DOCTYPE gateways [<!ENTITY e \"x\">]><gateways><gateway><hostname>&e;</hostname>"
         "</gateway></gateways>",
         "document type"},
        {"too large", "<gateways>" + std::string(kGatewayListMaxBytes, ' ') + "</gateways>",
         "too large"},
        {"one byte too large", sized(kGatewayListMaxBytes + 1), "too large"},
        {"deeply nested and not closed", deep, "not well-formed"},
    };
    for (const auto& c : refused) {
        SessionGatewayList list{{"stale", false, {}}};
        std::string error;
        EXPECT_FALSE(readGatewayList(c.text, false, list, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        EXPECT_TRUE(list.empty()) << c.name;
    }
    SessionGatewayList list;
    std::string error;
    EXPECT_TRUE(readGatewayList(sized(kGatewayListMaxBytes), false, list, error)) << error;
}

TEST(GatewayListReading, DeepNestingIsReadWithoutRecursion) {
    std::string open;
    std::string close;
    for (int i = 0; i < 30000; ++i) {  // within the size limit
        open += "<a>";
        close += "</a>";
    }
    SessionGatewayList list;
    std::string error;
    EXPECT_TRUE(readGatewayList(
        "<gateways><gateway><hostname>h</hostname>" + open + close + "</gateway></gateways>", false,
        list, error))
        << error;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].gateways.at(0).hostname, "h");
}

TEST(GatewayListReading, ReadsWhatTheConnectTextReaderWritesOut) {
    api::ConnectXml xml;
    ASSERT_EQ(api::parseConnectXml(
                  "<broker-session-key>AAAA</broker-session-key>"
                  "<gateways>\n  <gateway>\n    <ip-address>::1</ip-address>\n"
                  "    <port>8443</port>\n    <connect-token><![CDATA[t<1>]]></connect-token>\n"
                  "    <connect-tag>tag&amp;1</connect-tag>\n    <latency> -5ms</latency>\n"
                  "  </gateway>\n</gateways>",
                  xml),
              api::ConnectXmlStatus::ok);
    SessionGatewayList list;
    std::string error;
    ASSERT_TRUE(readGatewayList(xml.gatewaysXml, false, list, error)) << error;
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].gateways.size(), 1u);
    const SessionGateway& gateway = list[0].gateways[0];
    EXPECT_EQ(gateway.address, "::1");
    EXPECT_EQ(gateway.port, "8443");
    EXPECT_EQ(gateway.connectToken, "t<1>");
    EXPECT_EQ(gateway.connectTag, "tag&1");
    EXPECT_EQ(gateway.latencyOffset, -5);
}

// What the session takes from a connect text: the target's fields, the key and the groups.
std::string connectTextOutcome(const std::string& text) {
    api::ConnectXml xml;
    if (api::parseConnectXml(text, xml) != api::ConnectXmlStatus::ok) return "refused";
    std::string outcome = "key " +
                          std::to_string(xml.brokerSessionKey ? xml.brokerSessionKey->size() : 0) +
                          "; gateways " + std::to_string(xml.gatewayCount) + ";";
    if (xml.target) {
        const vorna_client_connect_record& t = *xml.target;
        outcome += std::string(" target ") + t.ip_address + " " + t.hostname + " " + t.sni + " " +
                   t.port + " " + t.session_id + " " + t.connect_tag + ";";
    }
    SessionGatewayList list;
    std::string error;
    if (!readGatewayList(xml.gatewaysXml, false, list, error)) return outcome + " " + error;
    for (const SessionGatewayEntry& entry : list) outcome += " " + describeGroup(entry);
    return outcome;
}

// A newer broker's connect text, passed on by the broker library as the broker wrote it: an
// attribute on each element, an element in each element that holds elements and one more
// top-level element, none known here, leave the target, the key and the groups as they are.
TEST(GatewayListReading, AConnectTextWithUnknownPartsReadsAsWithoutThem) {
    const std::string text =
        "<gateways><grouping><group id=\"g\" exclusive=\"true\"/></grouping>"
        "<gateway><ip-address>10.0.0.1</ip-address><port>443</port>"
        "<connect-token>tok</connect-token><connect-tag>gtag</connect-tag><group>g</group>"
        "<latency>12</latency></gateway>"
        "<gateway><hostname>gw.example</hostname><port>8443</port></gateway></gateways>"
        "<target><ip-address>192.0.2.7</ip-address><hostname>desk</hostname>"
        "<sni>desk.example</sni><port>4172</port><session-id>S-1</session-id>"
        "<connect-tag>TAG</connect-tag><agent-to-client-variables><variable><name>a</name>"
        "<value>1</value></variable></agent-to-client-variables></target>"
        "<broker-session-key>AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=</broker-session-key>";
    // The top-level elements as children of a wrapper, which goes again afterwards: its
    // unknown last child stays as a top-level element of its own.
    std::string newer = vorna::testing::with_unknown_xml("<connect>" + text + "</connect>");
    newer = newer.substr(9, newer.size() - 9 - 10);
    ASSERT_NE(newer.find("<target newer-attribute"), std::string::npos) << newer;

    const std::string expected = connectTextOutcome(text);
    EXPECT_EQ(expected,
              "key 32; gateways 2; target 192.0.2.7 desk desk.example 4172 S-1 TAG; "
              "g!: 10.0.0.1:443|tok|gtag|12; unassigned: gw.example:8443|||65536;");
    EXPECT_EQ(connectTextOutcome(newer), expected) << newer;
}

TEST(GatewayListReading, GroupsReachTheLocatorAsRelayedTargetsWithoutASessionEndpoint) {
    SessionGatewayList list{{"a", true, {{"10.0.0.1", "gw.example", "443", "tok", "tag", 7}}},
                            {"b", false, {{"::1", "", "8443", "", "", 65536}}}};
    const std::vector<transport::GatewayGroup> groups = toGatewayGroups(std::move(list));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].id, "a");
    EXPECT_TRUE(groups[0].exclusive);
    EXPECT_FALSE(groups[1].exclusive);
    const transport::TargetConnectionParameters& first = groups[0].gateways.at(0);
    EXPECT_EQ(first.gatewayEndpoint, (transport::TargetEndpoint{"10.0.0.1", "gw.example", "443", "",
                                                                transport::kConnectionRelay}));
    EXPECT_FALSE(first.sessionEndpoint.has_value());
    EXPECT_EQ(first.connectToken, "tok");
    EXPECT_EQ(first.connectTag, "tag");
    EXPECT_EQ(first.group, "a");
    EXPECT_EQ(first.latencyOffset, 7);
    EXPECT_EQ(groups[1].gateways.at(0).url(), "https://[::1]:8443");
}

}  // namespace
}  // namespace vorna::session
