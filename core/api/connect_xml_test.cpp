#include "core/api/connect_xml.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/gateway_list.h"
#include "core/api/session_managers.h"
#include "testing/support/freed_blocks.h"
#include "testing/support/stack_budget.h"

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

// Forms XML 1.0 makes equivalent: a caller may write any of them for the same value.
// The text is read on the application's thread, whose stack its starter may have made small
// (`ulimit -s 64` gives the main thread and every thread made with the defaults 64 KiB).
TEST(ConnectXmlTest, ReadsOnAThreadWithASmallStack) {
    if (!vorna::testing::kStackFramesAsShipped) {
        GTEST_SKIP() << "the address checker's frames are larger than the shipped ones";
    }
    constexpr size_t kSmallStack = 64 * 1024;
    const std::string text =
        "<target><ip-address>10.0.0.7</ip-address><port>4172</port>"
        "<session-id>s1</session-id></target>";
    const auto run = vorna::testing::runStackBudget(kSmallStack, [&] {
        ConnectXml xml;
        if (parseConnectXml(text, xml) != ConnectXmlStatus::ok) _exit(4);  // no completed run
    });
    EXPECT_TRUE(run.completed) << "signal " << run.signal;
    EXPECT_LT(run.peakBytes, kSmallStack / 2);
}

TEST(ConnectXmlTest, TargetFieldsReadTheSameInEveryEquivalentForm) {
    const struct {
        const char* address;
        const char* sessionId;
    } forms[] = {
        {"10.0.0.7", "s1"},
        {"<![CDATA[10.0.0.7]]>", "<![CDATA[s1]]>"},
        {"10.0<!-- c -->.0.7", "s<?pi?>1"},
        {"10.<![CDATA[0.0]]>.7", "<![CDATA[s]]><![CDATA[1]]>"},
        {"&#49;0.0.0.&#x37;", "&#x73;1"},
    };
    const char* prologs[] = {
        "",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n<!-- c -->\n",
    };
    for (const char* prolog : prologs) {
        for (const auto& form : forms) {
            const std::string text = std::string(prolog) + "<target>\n  <ip-address>" +
                                     form.address + "</ip-address>\n  <session-id>" +
                                     form.sessionId + "</session-id>\n</target>\n";
            SCOPED_TRACE(text);
            ConnectXml xml;
            ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok) << xml.error;
            ASSERT_TRUE(xml.target.has_value());
            EXPECT_STREQ(xml.target->ip_address, "10.0.0.7");
            EXPECT_STREQ(xml.target->session_id, "s1");
        }
    }
}

TEST(ConnectXmlTest, BrokerSessionKeyWrittenAsCdataOrInPieces) {
    const std::string key(kKey32);
    for (const std::string& text :
         {"<broker-session-key><![CDATA[" + key + "]]></broker-session-key>",
          "<broker-session-key>" + key.substr(0, 20) + "<!-- c -->" + key.substr(20) +
              "</broker-session-key>",
          "<broker-session-key>\n" + key.substr(0, 20) + "<![CDATA[" + key.substr(20) +
              "]]>\n</broker-session-key>"}) {
        SCOPED_TRACE(text);
        ConnectXml xml;
        ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok) << xml.error;
        ASSERT_TRUE(xml.brokerSessionKey.has_value());
        ASSERT_EQ(xml.brokerSessionKey->size(), 32u);
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*xml.brokerSessionKey)[i], i);
    }
}

TEST(ConnectXmlTest, FirstElementOfANameCountsAndUnknownOnesAreIgnored) {
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml(
                  "<other/><target><port>1</port></target><target><port>2</port></target>", xml),
              ConnectXmlStatus::ok);
    ASSERT_TRUE(xml.target.has_value());
    EXPECT_STREQ(xml.target->port, "1");
    EXPECT_STREQ(xml.target->ip_address, "");
}

TEST(ConnectXmlTest, BrokerSessionKeyDecodesTo32Bytes) {
    ConnectXml xml;
    const std::string text =
        std::string("<broker-session-key>\n ") + kKey32 + " \n</broker-session-key>";
    ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok);
    ASSERT_TRUE(xml.brokerSessionKey.has_value());
    ASSERT_EQ(xml.brokerSessionKey->size(), 32u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*xml.brokerSessionKey)[i], i);
}

TEST(ConnectXmlTest, EmptyBrokerSessionKeyIsPresentWithNoBytes) {
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml("<broker-session-key></broker-session-key>", xml),
              ConnectXmlStatus::ok);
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
        {"TWFu", true, 3}, {"TWE=", true, 2},     {"TQ==", true, 1},  {"T W\tF\nu", true, 3},
        {"TWF", true, 2},  {"TWFu!", false, 0},   {"====", false, 0}, {"-_", false, 0},
        {"", true, 0},     {"TW\r\nFu", true, 3},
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

// Text that stands between the elements the reader looks for is passed over: the fields are
// found, only gateway elements are counted, and the gateway path gets the text as written. A
// field's own text is its text pieces alone, without the text of elements inside it.
TEST(ConnectXmlTest, StrayTextBesideTheElementsIsPassedOver) {
    const char* text =
        "<gateways>x<gateway><url>https://gw1</url></gateway>y</gateways>"
        "<target>junk<port>41<b>9</b>72</port>more<sni>s</sni></target>";
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok) << xml.error;
    EXPECT_EQ(xml.gatewayCount, 1u);
    EXPECT_EQ(xml.gatewaysXml, "<gateways>x<gateway><url>https://gw1</url></gateway>y</gateways>");
    ASSERT_TRUE(xml.target.has_value());
    EXPECT_STREQ(xml.target->port, "4172");
    EXPECT_STREQ(xml.target->sni, "s");
}

TEST(ConnectXmlTest, QuotesInAttributeValuesAreEscapedWhenWrittenOut) {
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml("<gateways><gateway id='say \"hi\"'>\"x\"</gateway></gateways>", xml),
              ConnectXmlStatus::ok);
    EXPECT_EQ(xml.gatewaysXml,
              "<gateways><gateway id=\"say &quot;hi&quot;\">\"x\"</gateway></gateways>");
}

// The gateway path reads the written-out text with an XML reader that, as XML asks, turns a
// raw tab or line break in an attribute into a blank and a raw carriage return into a line
// feed: what the broker wrote as character references reads the same there.
TEST(ConnectXmlTest, BlanksFromCharacterReferencesReadTheSameOnTheGatewayPath) {
    const char* text =
        "<gateways><grouping><group id=\"east&#9;&#10;1&#13;\" exclusive=\"true\"/></grouping>"
        "<gateway><ip-address>10.0.0.1</ip-address><port>443</port>"
        "<group>east&#9;&#10;1&#13;</group>"
        "<connect-token>a&#13;b&#13;&#10;c</connect-token></gateway></gateways>";
    ConnectXml xml;
    ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok);
    session::SessionGatewayList list;
    std::string error;
    ASSERT_TRUE(session::readGatewayList(xml.gatewaysXml, false, list, error)) << error;
    ASSERT_EQ(list.size(), 1u) << xml.gatewaysXml;
    EXPECT_EQ(list[0].grouping, "east\t\n1\r");
    EXPECT_TRUE(list[0].exclusive);
    ASSERT_EQ(list[0].gateways.size(), 1u);
    EXPECT_EQ(list[0].gateways[0].connectToken, "a\rb\r\nc");
}

TEST(ConnectXmlTest, TargetFieldTooLongIsRefused) {
    const std::string tag(256, 't');  // 255 characters fit the 256-byte field
    ConnectXml fits;
    EXPECT_EQ(
        parseConnectXml("<target><connect-tag>" + tag.substr(1) + "</connect-tag></target>", fits),
        ConnectXmlStatus::ok);
    ConnectXml tooLong;
    EXPECT_EQ(parseConnectXml("<target><connect-tag>" + tag + "</connect-tag></target>", tooLong),
              ConnectXmlStatus::fieldTooLong);
    EXPECT_NE(tooLong.error.find("connect-tag"), std::string::npos);
    EXPECT_FALSE(tooLong.target.has_value());
}

// The connect uses the address, server name, port and tag: a cut one would name another
// target, so it is refused. The host name and session ID are only carried along: one that does
// not fit its field is left empty and the connect goes on.
TEST(ConnectXmlTest, CarriedTargetFieldsThatDoNotFitAreLeftEmpty) {
    struct Case {
        std::string element;
        size_t fieldSize;
        ConnectXmlStatus status;
    };
    const Case cases[] = {
        {"ip-address", 128, ConnectXmlStatus::fieldTooLong},
        {"sni", 256, ConnectXmlStatus::fieldTooLong},
        {"port", 16, ConnectXmlStatus::fieldTooLong},
        {"connect-tag", 256, ConnectXmlStatus::fieldTooLong},
        {"hostname", 256, ConnectXmlStatus::ok},
        {"session-id", 32, ConnectXmlStatus::ok},
    };
    for (const Case& c : cases) {
        const std::string element =
            "<" + c.element + ">" + std::string(c.fieldSize, '7') + "</" + c.element + ">";
        ConnectXml xml;
        // The first element of a name counts: the case's element comes first.
        EXPECT_EQ(parseConnectXml("<target>" + element +
                                      "<ip-address>10.0.0.7</ip-address><port>4172</port></target>",
                                  xml),
                  c.status)
            << c.element;
        if (c.status != ConnectXmlStatus::ok) continue;
        ASSERT_TRUE(xml.target.has_value()) << c.element;
        EXPECT_STREQ(xml.target->hostname, "") << c.element;
        EXPECT_STREQ(xml.target->session_id, "") << c.element;
        EXPECT_STREQ(xml.target->ip_address, "10.0.0.7") << c.element;
        EXPECT_STREQ(xml.target->port, "4172") << c.element;
    }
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
    // Whatever follows the NUL does not count, not even towards the size limit.
    ConnectXml longTail;
    ASSERT_EQ(parseConnectXml(text + std::string(kConnectXmlMaxBytes, 'x'), longTail),
              ConnectXmlStatus::ok);
    EXPECT_TRUE(longTail.target.has_value());
    ConnectXml empty;
    ASSERT_EQ(parseConnectXml("", empty), ConnectXmlStatus::ok);
    EXPECT_FALSE(empty.target.has_value());
    EXPECT_EQ(empty.gatewayCount, 0u);
}

std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Each opening piece looks, to a reader that takes the first '>' as a tag's end or "/>" and
// "</" anywhere as closing, like a tag that closes itself or its parent; the parser opens
// one more element for each. As many as fit the size limit (up to 18,000), then as many
// closing tags: well-formed, and deep enough to overflow the stack of the parser's thread.
TEST(ConnectXmlTest, DeepNestingHiddenInValuesCommentsAndDeclarationsIsRefused) {
    const std::string pieces[] = {
        "<a b=\"/>\">",        "<a b='/>'>",
        "<a b=\"</a>\">",      "<a><!-- </a> -->",
        "<a><![CDATA[</a>]]>", "<a><?p </a> ?>",
        "<a><!x </a>>",        "<a><!DOCTYPE d [<!ENTITY e '</a>'>]>",
    };
    const std::string closing = "</a>";
    for (const std::string& piece : pieces) {
        const size_t depth =
            std::min<size_t>(18000, kConnectXmlMaxBytes / (piece.size() + closing.size()));
        const std::string text = repeated(piece, depth) + repeated(closing, depth);
        ConnectXml xml;
        EXPECT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::malformed) << piece;
        EXPECT_FALSE(xml.error.empty()) << piece;
    }
}

TEST(ConnectXmlTest, NestingIsCountedAsTheParserOpensElements) {
    struct Case {
        std::string text;
        ConnectXmlStatus status;
    };
    const size_t limit = kConnectXmlMaxDepth;
    const Case cases[] = {
        {repeated("<a>", limit) + repeated("</a>", limit), ConnectXmlStatus::ok},
        {repeated("<a>", limit + 1) + repeated("</a>", limit + 1), ConnectXmlStatus::malformed},
        // Values, comments and declarations that hold tag-like text do not change the depth.
        {repeated("<a b=\"/>\" c='</a>'>", limit) + repeated("</a>", limit), ConnectXmlStatus::ok},
        {repeated("<a><!-- <a> --><?p <a> ?><![CDATA[<a>]]>", limit) + repeated("</a>", limit),
         ConnectXmlStatus::ok},
        // Their ends are the whole terminators, not the first '>'.
        {repeated("<a><!-- > <a> --><![CDATA[ > <a> ]]>", limit) + repeated("</a>", limit),
         ConnectXmlStatus::ok},
        // Siblings and self-closing elements do not add up.
        {"<a>" + repeated("<b/><c></c>", 1000) + "</a>", ConnectXmlStatus::ok},
        {repeated("<a/>", 5000), ConnectXmlStatus::ok},
        {"<?xml version=\"1.0\"?><!DOCTYPE t [<!ELEMENT t ANY>]><target><port>1</port></target>",
         ConnectXmlStatus::ok},
    };
    for (const Case& c : cases) {
        ConnectXml xml;
        EXPECT_EQ(parseConnectXml(c.text, xml), c.status)
            << c.text.substr(0, 60) << ": " << xml.error;
    }
}

// True when rapidxml, read as the parser reads, refuses the text too.
bool xmlLibraryRefuses(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    rapidxml::xml_document<char> document;
    try {
        document.parse<rapidxml::parse_validate_closing_tags>(copy.data());
    } catch (const rapidxml::parse_error&) {
        return true;
    }
    return false;
}

// The depth guard refuses a text only where the parser would fail as well: each of these
// stops the guard, and rapidxml refuses it too, so no text the parser takes is lost to it.
TEST(ConnectXmlTest, TextTheNestingGuardCannotReadIsMalformedForTheParserToo) {
    const std::string texts[] = {
        "hello",                               // no tag at the top
        "<target><port>1</port></target>x",    // data after the last element
        "<target><port>1</port></target",      // closing tag without its end
        "<a></a x>",                           // more than a name in a closing tag
        "<a>text runs to the end",             // an element never closed
        "<?xml version='1.0'",                 // declaration without its end
        "<!-- comment without its end",        //
        "<![CDATA[ section without its end",   //
        "<!DOCTYPE t",                         // DOCTYPE without its end
        "<!DOCTYPE t [<!ELEMENT t ANY>",       // ... inside its brackets
        "<!DOCTYPE t [ [ ] <!ELEMENT t ANY>",  // ... inside nested brackets
        "<>",                                  // no element name
        "< a/>",                               //
        "<a b/>",                              // attribute without a value
        "<a b=c/>",                            // unquoted value
        "<a b=\"c/>",                          // value without its closing quote
        "<a b='c\"/>",                         // ... of the same kind
        "<a /x>",                              // a slash not closing the tag
        "<a?>",                                // a name that stops at '?'
        "<a b<=\"1\"/>",                       // attribute names stop at '<'
        "<!x y='>'><target/>",                 // a <! declaration ends at its first '>'
        "<a b!=\"1\"/>",                       // ... and at '!'
        "<a\r\nb\t=\t\"1\"\r\n/",              // blanks of every kind, then the end
    };
    for (const std::string& text : texts) {
        ConnectXml xml;
        EXPECT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::malformed) << text;
        EXPECT_EQ(xml.error, "connect text malformed or nested too deeply") << text;
        EXPECT_FALSE(xml.target.has_value()) << text;
        EXPECT_TRUE(xmlLibraryRefuses(text)) << text;
    }
}

// The forms the guard skips as rapidxml does are read for their target.
TEST(ConnectXmlTest, BlanksAndDeclarationsTheGuardSkipsLeaveTheTargetRead) {
    const std::string texts[] = {
        "<target>\r\n\t<port>1</port>\r\n</target>\r\n",
        "<target\r\n\tname\r\n=\r\n'x'\r\n><port>1</port></target\r\n>",
        "<!DOCTYPEt><target><port>1</port></target>",  // no blank: skipped to its '>'
        "<!DOCTYPE t [ [ <a> ] [ ] ]><target><port>1</port></target>",
    };
    for (const std::string& text : texts) {
        ConnectXml xml;
        ASSERT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::ok) << text << ": " << xml.error;
        ASSERT_TRUE(xml.target.has_value()) << text;
        EXPECT_STREQ(xml.target->port, "1") << text;
    }
}

TEST(ConnectXmlTest, ACharacterReferenceToNulIsRefusedWhereverItIs) {
    const char* const texts[] = {
        "<target><connect-tag>abc&#0;xyz</connect-tag></target>",
        "<target><port>&#x0;1</port></target>",
        "<target><sni>a&#00000;</sni></target>",
        "<target><sni>a&#18446744073709551616;</sni></target>",  // wraps to 0
        "<gateways><gateway><url a=\"x&#0;\">u</url></gateway></gateways>",
        "<other>&#0;</other><target><port>1</port></target>",
    };
    for (const char* text : texts) {
        ConnectXml xml;
        EXPECT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::malformed) << text;
        EXPECT_FALSE(xml.target.has_value()) << text;
    }
    ConnectXml other;  // other references still decode
    ASSERT_EQ(
        parseConnectXml("<target><connect-tag>a&#65;&#x42;&lt;</connect-tag></target>", other),
        ConnectXmlStatus::ok);
    EXPECT_STREQ(other.target->connect_tag, "aAB<");
}

// The text is UTF-8: a value that is no UTF-8, written raw or made by a character reference to
// a surrogate (which the parser writes as the ill-formed three bytes of its value), is no
// text an XML document can hold, and would reach the host name conversion, the server-name
// indication and the gateway reader as bytes none of them can read.
TEST(ConnectXmlTest, TextThatIsNoUtf8IsRefused) {
    const char* const texts[] = {
        "<target><sni>a&#xD800;</sni></target>",
        "<target><sni>a&#xDFFF;b</sni></target>",
        "<target><hostname>&#55296;</hostname></target>",
        "<target><sni>a\xC0\xAF</sni></target>",          // overlong
        "<target><sni>a\xED\xA0\x80</sni></target>",      // encoded surrogate
        "<target><sni>a\xF4\x90\x80\x80</sni></target>",  // above U+10FFFF
        "<target><sni>a\xE2\x82</sni></target>",          // cut off
        "<target><sni>caf\xE9</sni></target>",            // Latin-1
        ("<gateways><gateway><url a=\"&#xD83D;\">u</url></gateway></gateways>"
         "<target><port>1</port></target>"),  // one document: a bad attribute of a gateway
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ConnectXml xml;
        EXPECT_EQ(parseConnectXml(text, xml), ConnectXmlStatus::malformed);
        EXPECT_FALSE(xml.target.has_value());
    }
    const std::pair<const char*, const char*> carried[] = {
        {"b\xC3\xBC"
         "cher.example",
         "b\xC3\xBC"
         "cher.example"},
        {"&#x1D11E;&#xFFFD;&#x10FFFF;", "\xF0\x9D\x84\x9E\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
        {"\xD7\xA9\xD7\x9C e\xCC\x81", "\xD7\xA9\xD7\x9C e\xCC\x81"},
        {"\xEF\xBB\xBFmarked", "\xEF\xBB\xBFmarked"},  // a mark inside the text is a character
    };
    for (const auto& [value, expected] : carried) {
        SCOPED_TRACE(value);
        ConnectXml xml;
        ASSERT_EQ(parseConnectXml(
                      std::string("<target><hostname>") + value + "</hostname></target>", xml),
                  ConnectXmlStatus::ok)
            << xml.error;
        EXPECT_STREQ(xml.target->hostname, expected);
    }
}

TEST(ConnectXmlTest, TheWorkingCopyIsWipedWhateverTheOutcome) {
    const std::string key = std::string("<broker-session-key>") + kKey32 + "</broker-session-key>";
    struct Case {
        std::string text;
        ConnectXmlStatus status;
    };
    const Case cases[] = {
        {key + "<target><port>1</port></target>", ConnectXmlStatus::ok},
        {"<broker-session-key>" + std::string(kKey32) + "*</broker-session-key>",
         ConnectXmlStatus::badBrokerKey},
        {key + "<target><port>1</target></port>",
         ConnectXmlStatus::malformed},  // closing tags swapped
        {key + "<target><sni>&#0;</sni></target>", ConnectXmlStatus::malformed},
        {key + "<target><connect-tag>" + std::string(300, 't') + "</connect-tag></target>",
         ConnectXmlStatus::fieldTooLong},
    };
    for (const Case& c : cases) {
        ConnectXml xml;
        std::vector<char> copy;
        EXPECT_EQ(parseConnectXml(c.text, xml, copy), c.status) << c.text;
        ASSERT_EQ(copy.size(), c.text.size() + 1) << c.text;
        EXPECT_EQ(std::count(copy.begin(), copy.end(), '\0'), static_cast<long>(copy.size()))
            << c.text;
    }
}

// The parser works in place on a copy of the whole text, key included: no block it frees on
// the way may still hold the key's text.
TEST(ConnectXmlTest, NoBlockFreedWhileParsingHoldsTheBrokerKey) {
    const std::string text = std::string("<broker-session-key>") + kKey32 +
                             "</broker-session-key><target><port>1</port></target>";
    ConnectXml xml;
    vorna::testing::FreedSecretWatch watch(kKey32);
    const ConnectXmlStatus status = parseConnectXml(text, xml);
    const int freedHoldingSecret = watch.stop();
    EXPECT_EQ(status, ConnectXmlStatus::ok);
    EXPECT_EQ(freedHoldingSecret, 0);
}

// A key replaced by another result or gone with its holder is wiped before its block is freed.
TEST(ConnectXmlTest, AReplacedOrDestroyedKeyLeavesNoFreedBlockHoldingIt) {
    const auto withKey = [](const char* base64) {
        ConnectXml xml;
        EXPECT_EQ(parseConnectXml(
                      std::string("<broker-session-key>") + base64 + "</broker-session-key>", xml),
                  ConnectXmlStatus::ok);
        return xml;
    };
    std::vector<uint8_t> key;
    ASSERT_TRUE(decodeBrokerKeyBase64(kKey32, key));
    const std::string_view secret(reinterpret_cast<const char*>(key.data()), key.size());
    {
        ConnectXml held = withKey(kKey32);
        ConnectXml other = withKey("c2Vjb25kIGtleQ==");
        vorna::testing::FreedSecretWatch watch(secret);
        held = std::move(other);
        EXPECT_EQ(watch.stop(), 0) << "replaced";
    }
    {
        auto held = std::make_unique<ConnectXml>(withKey(kKey32));
        vorna::testing::FreedSecretWatch watch(secret);
        held.reset();
        EXPECT_EQ(watch.stop(), 0) << "destroyed";
    }
}

}  // namespace
}  // namespace vorna::api
