#include "broker/protocol/response_reading.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <string>

#include "broker/protocol/response_test_util.h"
#include "testing/support/test_certificates.h"

namespace vorna::broker {
namespace {

using testing::parse_text;

const XmlNode& firstElement(const BrokerResponseDocument& document) {
    return *document.root().first_node();
}

TEST(ResponseReading, BoolAttributeIgnoresLetterCaseAndDefaultsWhenAbsent) {
    const struct {
        const char* markup;
        bool defaultValue;
        bool expected;
    } cases[] = {
        {"<e a=\"true\"/>", false, true},
        {"<e a=\"TRUE\"/>", false, true},
        {"<e a=\"True\"/>", false, true},
        {"<e a=\"\"/>", true, false},
        {"<e a=\"yes\"/>", true, false},
        {"<e a=\"truex\"/>", true, false},
        {"<e ab=\"true\"/>", false, false},
        {"<e/>", true, true},
        {"<e/>", false, false},
    };
    for (const auto& c : cases) {
        auto document = parse_text(c.markup);
        EXPECT_EQ(optional_bool_attribute(firstElement(*document), "a", c.defaultValue), c.expected)
            << c.markup;
    }
}

TEST(ResponseReading, RequiredItemsThrowTheirParsingError) {
    auto document = parse_text("<field><id>x</id></field>");
    const XmlNode& field = firstElement(*document);
    EXPECT_EQ(required_child_text(field, "id"), "x");
    try {
        required_attribute(field, "type");
        FAIL() << "no exception";
    } catch (const ParsingException& exception) {
        EXPECT_EQ(exception.error(), ParsingError::missingAttribute("field", "type"));
        EXPECT_STREQ(
            exception.what(),
            "Failed to parse broker response: Could not find 'type' attribute on <field> element.");
    }
    EXPECT_THROW(required_child_text(field, "label"), ParsingException);
    EXPECT_FALSE(optional_child_text(field, "label"));
    EXPECT_FALSE(optional_child_markup(field, "label"));
}

TEST(ResponseReading, LookupIsExactAndTakesTheFirstOfAName) {
    auto document = parse_text("<r><Name>A</Name><name>B</name><name>C</name><names>D</names></r>");
    EXPECT_EQ(optional_child_text(firstElement(*document), "name"), "B");
    EXPECT_EQ(children_named(firstElement(*document), "name").size(), 2u);
}

// Forms XML 1.0 makes equivalent: a broker may write any of them for the same value.
TEST(ResponseReading, TextReadsTheSameInEveryEquivalentForm) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"<v>10.0.0.1</v>", "10.0.0.1"},
        {"<v><![CDATA[10.0.0.1]]></v>", "10.0.0.1"},
        {"<v><![CDATA[a<b>&c]]></v>", "a<b>&c"},
        {"<v>10.0<!-- a comment -->.0.1</v>", "10.0.0.1"},
        {"<v>10.0<?pi x?>.0.1</v>", "10.0.0.1"},
        {"<v>10.<![CDATA[0.0]]>.1</v>", "10.0.0.1"},
        {"<v><![CDATA[10.0]]><![CDATA[.0.1]]></v>", "10.0.0.1"},
        {"<v>&#49;0.0.0.&#x31;</v>", "10.0.0.1"},
        {"<v>&lt;&gt;&amp;&quot;&apos;</v>", "<>&\"'"},
        {"<v>Zo\xC3\xAB \xE6\x97\xA5 \xF0\x9F\x98\x80</v>",
         "Zo\xC3\xAB \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        {"<v>&#xEB;&#x65E5;&#x1F600;</v>", "\xC3\xAB\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"<v/>", ""},
        {"<v></v>", ""},
        {"<v><!-- nothing --></v>", ""},
    };
    const char* prologs[] = {
        "",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        ("\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n<!-- c -->\n"
         "<?pi x?>\n"),
    };
    for (const char* prolog : prologs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(prolog) + c.value);
            auto document = parse_text(std::string(prolog) + "<r>\n  " + c.value + "\n</r>\n");
            EXPECT_EQ(required_child_text(firstElement(*document), "v"), c.expected);
        }
    }
}

TEST(ResponseReading, AttributesReadTheSameInEveryEquivalentForm) {
    for (const char* element :
         {"<e a=\"x&amp;y\" b=\"2\"/>", "<e b='2' a='x&amp;y'></e>",
          "<e a = \"x&#38;y\"\n b\t=\t'2'/>", "<e a=\"x&#x26;y\" b=\"&#50;\"/>"}) {
        SCOPED_TRACE(element);
        auto document = parse_text(element);
        EXPECT_EQ(required_attribute(firstElement(*document), "a"), "x&y");
        EXPECT_EQ(required_attribute(firstElement(*document), "b"), "2");
    }
}

TEST(ResponseReading, MarkupCarriesTextWrittenAsCdata) {
    auto document = parse_text(
        "<r><target><ip-address><![CDATA[10.0.0.1]]></ip-address><port>4<!-- c -->172</port>"
        "</target></r>");
    EXPECT_EQ(optional_child_markup(firstElement(*document), "target"),
              "<target><ip-address>10.0.0.1</ip-address><port>4172</port></target>");
}

TEST(ResponseReading, MarkupWritesAttributesTextAndChildrenOnOneLine) {
    auto document =
        parse_text("<r>\n  <target a=\"1\" b=\"two\">text\n    <child/>\n  </target>\n</r>");
    EXPECT_EQ(optional_child_markup(firstElement(*document), "target"),
              "<target a=\"1\" b=\"two\">text\n    <child></child></target>");
}

TEST(ResponseReading, MarkupEscapesDecodedTextSoBrokerTextCannotBecomeElements) {
    auto document = parse_text(
        "<r><target kind=\"a&quot;&gt;&lt;x y=&quot;\"><ip-address>&lt;evil/&gt;&amp;</ip-address>"
        "<![CDATA[<cdata/>]]></target></r>");
    const auto markup = optional_child_markup(firstElement(*document), "target");
    ASSERT_TRUE(markup);
    EXPECT_EQ(*markup,
              "<target kind=\"a&quot;&gt;&lt;x "
              "y=&quot;\">&lt;cdata/&gt;<ip-address>&lt;evil/&gt;&amp;</ip-address></target>");
    // Read once more, the markup holds exactly the elements the broker sent.
    auto again = parse_text(*markup);
    const XmlNode& target = firstElement(*again);
    EXPECT_EQ(attribute_value(target, "kind"), "a\"><x y=\"");
    EXPECT_EQ(optional_child_text(target, "ip-address"), "<evil/>&");
    EXPECT_EQ(element_text(target), "<cdata/>");
    EXPECT_EQ(children_named(target, "evil").size(), 0u);
    EXPECT_EQ(children_named(target, "cdata").size(), 0u);
    std::size_t elements = 0;
    for (const XmlNode* child = target.first_node(); child != nullptr;
         child = child->next_sibling()) {
        elements += child->type() == rapidxml::node_element ? 1 : 0;
    }
    EXPECT_EQ(elements, 1u);
}

TEST(ResponseReading, MarkupLeavesOutNamesThatCouldEndATag) {
    // The parser accepts these names; written back they could open elements of their own.
    auto document =
        parse_text("<r><target><a\"b>x</a\"b><ok q&amp=\"1\" p=\"2\">y</ok></target></r>");
    EXPECT_EQ(optional_child_markup(firstElement(*document), "target"),
              "<target><ok p=\"2\">y</ok></target>");
}

TEST(ResponseReading, MarkupKeepsOnlyNamesThatBeginAndRunAsXmlNames) {
    const struct {
        const char* child;
        const char* written;
    } cases[] = {
        {"<-a>x</-a>", ""},
        {"<.a>x</.a>", ""},
        {"<0a>x</0a>", ""},
        {"<9a>x</9a>", ""},
        {"<ns:a ns:b=\"1\">x</ns:a>", "<ns:a ns:b=\"1\">x</ns:a>"},
        {"<a-0.b_c d-1.e_f=\"2\">x</a-0.b_c>", "<a-0.b_c d-1.e_f=\"2\">x</a-0.b_c>"},
        {"<a -b=\"1\" .c=\"2\" 0d=\"3\" e=\"4\">x</a>", "<a e=\"4\">x</a>"},
    };
    for (const auto& c : cases) {
        auto document = parse_text(std::string("<r><target>") + c.child + "</target></r>");
        EXPECT_EQ(optional_child_markup(firstElement(*document), "target"),
                  std::string("<target>") + c.written + "</target>")
            << c.child;
    }
}

TEST(ResponseReading, SessionCertificatesInOrderSkippingOtherChildren) {
    auto document = parse_text(
        "<r><session-certificate><certificate-list><certificate>A</certificate><x/><certificate>B</"
        "certificate>"
        "</certificate-list></session-certificate></r>");
    auto certificates = parse_session_certificates(firstElement(*document));
    ASSERT_TRUE(certificates);
    ASSERT_EQ(certificates->size(), 2u);
    EXPECT_EQ((*certificates)[0], "A");
    EXPECT_EQ((*certificates)[1], "B");
}

std::string pemOf(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

TEST(ResponseReading, SessionCertificatesWrittenAsCdata) {
    auto document = parse_text(
        "<r><session-certificate><certificate-list>\n"
        "<certificate><![CDATA[-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n]]>"
        "</certificate>\n<certificate>B<!-- c -->C</certificate>\n"
        "</certificate-list></session-certificate></r>");
    auto certificates = parse_session_certificates(firstElement(*document));
    ASSERT_TRUE(certificates);
    ASSERT_EQ(certificates->size(), 2u);
    EXPECT_EQ((*certificates)[0], "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n");
    EXPECT_EQ((*certificates)[1], "BC");
}

TEST(ResponseReading, SessionCertificateKeyComesFromTheFirstEntry) {
    EXPECT_EQ(load_session_certificate_key({}), nullptr);

    auto certificate = vorna::testing::makeSelfSigned("agent");
    ASSERT_TRUE(certificate);
    auto holder = load_session_certificate_key(
        {SecureString(pemOf(certificate.get())), SecureString("junk")});
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->certificate);
    ASSERT_TRUE(holder->publicKey);
    EXPECT_EQ(X509_cmp(holder->certificate.get(), certificate.get()), 0);

    auto broken =
        load_session_certificate_key({SecureString("-----BEGIN CERTIFICATE-----\nAAAA\n")});
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->certificate);
    EXPECT_FALSE(broken->publicKey);
}

// A broker that pretty-prints its answer indents the PEM lines; one that keeps the text's own
// line ends may send carriage returns alone. Both are PEM a reader takes (RFC 7468).
TEST(ResponseReading, SessionCertificateReadsFromIndentedPem) {
    auto certificate = vorna::testing::makeSelfSigned("agent");
    ASSERT_TRUE(certificate);
    const std::string pem = pemOf(certificate.get());
    std::string indented = "\n";
    std::string carriageReturns;
    for (std::size_t start = 0; start < pem.size();) {
        const std::size_t stop = pem.find('\n', start);
        indented += "\t\t    " + pem.substr(start, stop - start) + "\n";
        carriageReturns += pem.substr(start, stop - start) + "\r";
        start = stop + 1;
    }
    indented += "      ";
    for (const std::string& text : {indented, carriageReturns}) {
        SCOPED_TRACE(text);
        auto holder = load_session_certificate_key({SecureString(text)});
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(holder->certificate);
        EXPECT_TRUE(holder->publicKey);
        EXPECT_EQ(X509_cmp(holder->certificate.get(), certificate.get()), 0);
    }
}

TEST(ResponseDocument, RejectsWhatItCannotReadSafely) {
    std::string deep;
    for (size_t i = 0; i <= BrokerResponseDocument::kMaxDepth; ++i) deep += "<a>";
    EXPECT_EQ(BrokerResponseDocument::parse(deep).error(), "response nested too deeply");
    // Self-closing elements, comments and quoted brackets do not count as nesting.
    std::string flat = "<r>";
    for (int i = 0; i < 1000; ++i) flat += "<a x=\"<b>\"/><!-- <c> --><![CDATA[<d>]]>";
    flat += "</r>";
    EXPECT_TRUE(BrokerResponseDocument::parse(flat));
    EXPECT_EQ(BrokerResponseDocument::parse(std::string(BrokerResponseDocument::kMaxBytes + 1, ' '))
                  .error(),
              "response too large");
    std::string full = "<r></r>";
    full.resize(BrokerResponseDocument::kMaxBytes, ' ');
    EXPECT_TRUE(BrokerResponseDocument::parse(full));  // the bound itself is allowed
    EXPECT_EQ(BrokerResponseDocument::parse(std::string("<a>\0</a>", 8)).error(),
              "response holds a NUL byte");
    EXPECT_FALSE(BrokerResponseDocument::parse("<a><b></a>"));
    EXPECT_FALSE(BrokerResponseDocument::parse("<a attr=\"x></a>"));
}

TEST(ResponseDocument, NestingDepthIsCountedAsTheParserReads) {
    EXPECT_EQ(xml_nesting_depth("<a><b/><c><d></d></c></a>", 64), 3u);
    EXPECT_EQ(xml_nesting_depth("<?xml version=\"1.0\"?><!DOCTYPE x><a></a>", 64), 1u);
    // The parser stops at a closing tag outside any element.
    EXPECT_EQ(xml_nesting_depth("</a></a><b>", 64), 0u);
    // Quotes end nothing in a declaration, a document type or a name: the parser reads on
    // after the first '>' (or the closing ']' and '>'), and so must the count.
    EXPECT_EQ(xml_nesting_depth("<r><!x '><a><b>'</b></a></r>", 64), 3u);
    EXPECT_EQ(xml_nesting_depth("<!DOCTYPE r \"><a><b>\"><r><a></a></r>", 64), 4u);
    EXPECT_EQ(xml_nesting_depth("<!DOCTYPE r [ <!ENTITY e '>'> ]><r><a></a></r>", 64), 2u);
    EXPECT_EQ(xml_nesting_depth("<r'><a><b>'</b></a></r'>", 64), 3u);
    EXPECT_EQ(xml_nesting_depth("<r></r'><a><b>'</b></a>", 64), 2u);
    // Quotes do hold brackets inside an attribute value.
    EXPECT_EQ(xml_nesting_depth("<r x='<a><b>'><c/></r>", 64), 1u);
    // Markup left open (a comment, an instruction, a CDATA section, a declaration) runs to the
    // end of the text for the parser, which then refuses it: nothing after it opens an element.
    for (const auto& [text, depth] : {std::pair<const char*, std::size_t>{"<r><a><!-- <b><c>", 2},
                                      {"<r><?pi <b><c>", 1},
                                      {"<r><![CDATA[<b><c>", 1},
                                      {"<r><!x <b", 1}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(xml_nesting_depth(text, 64), depth);
        auto document = BrokerResponseDocument::parse(text);
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().rfind("malformed XML: ", 0), 0u) << document.error();
    }
    // Counting stops past the limit.
    std::string deep;
    for (int i = 0; i < 10; ++i) deep += "<a>";
    EXPECT_EQ(xml_nesting_depth(deep, 5), 6u);
}

// Built the way a hostile broker would: a declaration holding one quote, then elements
// nested far deeper than the parser's recursion can bear.
std::string hostileNestingAnswer(std::string_view declaration) {
    std::string answer = "<vorna-client version=\"2.1\">";
    answer += declaration;
    for (int i = 0; i < 100000; ++i) answer += "<a>";
    return answer;
}

TEST(ResponseDocument, RefusesDeepNestingBehindQuotesTheParserIgnores) {
    for (const char* declaration : {"<!x '>", "<!DOCTYPE x '>", "<x'>", "</x'>"}) {
        SCOPED_TRACE(declaration);
        auto document = BrokerResponseDocument::parse(hostileNestingAnswer(declaration));
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error(), "response nested too deeply");
    }
}

// The deepest element nesting of the parsed tree: what the walk over the text must match.
std::size_t treeDepth(const XmlNode& node) {
    std::size_t deepest = 0;
    for (const XmlNode* child = node.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element) deepest = std::max(deepest, treeDepth(*child));
    }
    return node.type() == rapidxml::node_element ? deepest + 1 : deepest;
}

TEST(ResponseDocument, NestingDepthMatchesTheParsedTreeForEachKindOfMarkup) {
    const struct {
        const char* text;
        std::size_t depth;
    } cases[] = {
        {"\xEF\xBB\xBF<r><a></a></r>", 2},           // byte order mark
        {"<r><!-- > <a><b> --></r>", 1},             // a comment ends only at -->
        {"<r><![CDATA[ > <a><b> ]]></r>", 1},        // CDATA ends only at ]]>
        {"<r><?pi a > <a><b> ?></r>", 1},            // an instruction ends only at ?>
        {"<!DOCTYPE r [ [ ] <a><b> ] ><r></r>", 1},  // brackets nest in a document type
        {"<!DOCTYPEx [ ><r><a></a></r>", 2},         // not a document type: ends at >
        {"<r><a></a ><b><c></c></b></r>", 3},        // blanks before a closing tag's >
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xml_nesting_depth(c.text, 64), c.depth);
        auto document = BrokerResponseDocument::parse(c.text);
        ASSERT_TRUE(document) << document.error();
        EXPECT_EQ(treeDepth((*document)->root()), c.depth);
    }
    // Past a byte order mark the guard still sees the nesting.
    std::string deep = "\xEF\xBB\xBF<vorna-client>";
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    auto document = BrokerResponseDocument::parse(deep);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), "response nested too deeply");
}

TEST(ResponseDocument, RefusesACharacterReferenceThatDecodesToNul) {
    for (const char* body : {"<a>&#0;</a>", "<a>x&#x0;y</a>", "<a v=\"&#00;\"/>",
                             "<r><a>&#x00000;</a></r>", "<a>&#18446744073709551616;</a>"}) {
        SCOPED_TRACE(body);
        auto document = BrokerResponseDocument::parse(body);
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error(), "malformed XML: a character reference decodes to NUL");
    }
    auto document = BrokerResponseDocument::parse("<a v=\"&#65;\">&#x42;</a>");
    ASSERT_TRUE(document);
    EXPECT_STREQ((*document)->root().first_node()->value(), "B");
}

}  // namespace
}  // namespace vorna::broker
