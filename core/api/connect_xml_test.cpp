#include "core/api/connect_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::api {
namespace {

// 32 bytes 0x00..0x1f in Base64.
constexpr char kKey32[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(ConnectXmlTest, ByteOrderMarkAndTargetWithoutGatewaysFillTheRecord) {
    const std::string text =
        "\xEF\xBB\xBF<target><ip-address>10.0.0.7</ip-address><hostname>desk</hostname>"
        "<sni>desk.example</sni><port>4172</port><session-id>s1</session-id>"
        "<connect-tag>SCS1abc</connect-tag></target>";
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok) << xml.error;
    ASSERT_TRUE(xml.target.has_value());
    EXPECT_STREQ(xml.target->ip_address, "10.0.0.7");
    EXPECT_STREQ(xml.target->hostname, "desk");
    EXPECT_STREQ(xml.target->sni, "desk.example");
    EXPECT_STREQ(xml.target->port, "4172");
    EXPECT_STREQ(xml.target->session_id, "s1");
    EXPECT_STREQ(xml.target->connect_tag, "SCS1abc");
    EXPECT_FALSE(xml.brokerSessionKey.has_value());
    EXPECT_EQ(xml.gatewayCount, 0u);
    EXPECT_TRUE(xml.gatewaysXml.empty());
}

TEST(ConnectXmlTest, FirstElementOfANameCountsAndUnknownOnesAreIgnored) {
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml("<other/><target><port>1</port></target><target><port>2</port></target>", xml),
              ConnectXmlStatus::ok);
    ASSERT_TRUE(xml.target.has_value());
    EXPECT_STREQ(xml.target->port, "1");
    EXPECT_STREQ(xml.target->ip_address, "");
}

TEST(ConnectXmlTest, BrokerSessionKeyDecodesTo32Bytes) {
    ConnectXml xml;
    const std::string text = std::string("<broker-session-key>\n ") + kKey32 + " \n</broker-session-key>";
    ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok);
    ASSERT_TRUE(xml.brokerSessionKey.has_value());
    ASSERT_EQ(xml.brokerSessionKey->size(), 32u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*xml.brokerSessionKey)[i], i);
}

TEST(ConnectXmlTest, EmptyBrokerSessionKeyIsPresentWithNoBytes) {
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml("<broker-session-key></broker-session-key>", xml), ConnectXmlStatus::ok);
    ASSERT_TRUE(xml.brokerSessionKey.has_value());
    EXPECT_TRUE(xml.brokerSessionKey->empty());
}

TEST(ConnectXmlTest, Base64Cases) {
    struct Case {
        const char* text;
        bool ok;
        size_t size;
    };
    const Case cases[] = {
        {"TWFu", true, 3},     {"TWE=", true, 2},   {"TQ==", true, 1},  {"T W\tF\nu", true, 3},
        {"TWF", true, 2},      {"TWFu!", false, 0}, {"====", false, 0}, {"-_", false, 0},
        {"", true, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(decodeBrokerKeyBase64(c.text, bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes.size(), c.size) << c.text;
        }
    }
    std::vector<uint8_t> man;
    ASSERT_TRUE(decodeBrokerKeyBase64("TWFu", man));
    EXPECT_EQ(std::string(man.begin(), man.end()), "Man");
}

TEST(ConnectXmlTest, BadBrokerKeyIsReportedWithoutItsText) {
    ConnectXml xml;
    EXPECT_EQ(parseConnectXml("<broker-session-key>sec*ret</broker-session-key>", xml),
              ConnectXmlStatus::badBrokerKey);
    EXPECT_EQ(xml.error.find("sec"), std::string::npos);
}

TEST(ConnectXmlTest, GatewaysAreCountedAndWrittenOutForTheGatewayPath) {
    const char* text =
        "<gateways><grouping><group id=\"g&amp;1\" exclusive=\"true\"/></grouping>"
        "<gateway><url>https://gw1</url><group>g&amp;1</group></gateway>"
        "<gateway><url>https://gw2</url></gateway></gateways>"
        "<target><ip-address>h</ip-address></target>";
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok);
    EXPECT_EQ(xml.gatewayCount, 2u);
    EXPECT_EQ(xml.gatewaysXml,
              "<gateways><grouping><group id=\"g&amp;1\" exclusive=\"true\"></group></grouping>"
              "<gateway><url>https://gw1</url><group>g&amp;1</group></gateway>"
              "<gateway><url>https://gw2</url></gateway></gateways>");
    EXPECT_TRUE(xml.target.has_value());
}

TEST(ConnectXmlTest, TargetFieldTooLongIsRefused) {
    const std::string tag(256, 't');  // 255 characters fit the 256-byte field
    ConnectXml fits;
    EXPECT_EQ(parseConnectXml("<target><connect-tag>" + tag.substr(1) + "</connect-tag></target>", fits),
              ConnectXmlStatus::ok);
    ConnectXml tooLong;
    EXPECT_EQ(parseConnectXml("<target><connect-tag>" + tag + "</connect-tag></target>", tooLong),
              ConnectXmlStatus::fieldTooLong);
    EXPECT_NE(tooLong.error.find("connect-tag"), std::string::npos);
    EXPECT_FALSE(tooLong.target.has_value());
}

TEST(ConnectXmlTest, MalformedOversizedAndDeepTextsAreRefused) {
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "<a>";
    const std::string cases[] = {"<target><port>1</target>", "<target", "<a></b>", deep,
                                 std::string(kConnectXmlMaxBytes + 1, ' ')};
    for (const std::string& text : cases) {
        ConnectXml xml;
        EXPECT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::malformed) << text.substr(0, 40);
        EXPECT_FALSE(xml.error.empty());
    }
}

TEST(ConnectXmlTest, TextStopsAtANulAndEmptyTextHasNothing) {
    ConnectXml xml;
    const std::string text("<target><port>9</port></target>\0<junk", 38);
    ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok);
    EXPECT_TRUE(xml.target.has_value());
    ConnectXml empty;
    ASSERT_EQ(parseConnectXml("", empty), ConnectXmlStatus::ok);
    EXPECT_FALSE(empty.target.has_value());
    EXPECT_EQ(empty.gatewayCount, 0u);
}

}  // namespace
}  // namespace vorna::api
