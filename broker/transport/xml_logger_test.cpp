#include "broker/transport/xml_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/broker_log_capture.h"
#include "testing/support/freed_blocks_watch.h"

namespace vorna::broker {
namespace {

// Keeps a form's name and its values element through their paths alone: neither name is
// logged anywhere else.
XmlLogger pathLogger() {
    return XmlLogger({"root", "form"}, {"password"},
                     {"<root><form><name>", "<root><form></name>", "<root><form><values>",
                      "<root><form></values>"});
}

XmlLogger smallLogger() {
    return XmlLogger({"root", "outer", "ok"}, {"password", "name"}, {});
}

std::vector<std::string> render(const XmlLogger& logger, std::string xml) {
    rapidxml::xml_document<char> doc;
    doc.parse<0>(xml.data());
    std::vector<std::string> out;
    for (const auto& line : logger.render(doc)) out.emplace_back(line.begin(), line.end());
    return out;
}

TEST(XmlLogger, ProtectedValueKeepsIndentationAndTags) {
    auto lines = render(smallLogger(), "<root><outer><password>secret</password></outer></root>");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "<root>");
    EXPECT_EQ(lines[1], "  <outer>");
    EXPECT_EQ(lines[2], "    <password>*****</password>");
    EXPECT_EQ(lines[3], "  </outer>");
    EXPECT_EQ(lines[4], "</root>");
}

TEST(XmlLogger, ProtectedElementIsMaskedWhateverItsParent) {
    auto lines = render(smallLogger(), "<root><x><name>a</name></x><name>b</name><name/></root>");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"<root>", "Protected Info *****", "    <name>*****</name>",
                                        "Protected Info *****", "  <name>*****</name>",
                                        "  <name>*****</name>", "</root>"}));
}

TEST(XmlLogger, ProtectedElementIsOneMaskedLineWhateverItHolds) {
    for (const char* inner : {"<![CDATA[secret]]>", "<![CDATA[<ok>secret]]>", "<ok>secret</ok>",
                              "a<![CDATA[<ok>secret]]>b", "<!-- <ok>secret -->"}) {
        SCOPED_TRACE(inner);
        rapidxml::xml_document<char> doc;
        std::string xml = std::string("<root><password>") + inner + "</password></root>";
        doc.parse<rapidxml::parse_default | rapidxml::parse_comment_nodes>(xml.data());
        std::vector<std::string> lines;
        for (const auto& line : smallLogger().render(doc))
            lines.emplace_back(line.begin(), line.end());
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"<root>", "  <password>*****</password>", "</root>"}));
    }
}

TEST(XmlLogger, UnknownElementAndItsClosingLineAreReplaced) {
    auto lines = render(smallLogger(), "<root><mystery><ok>1</ok></mystery></root>");
    EXPECT_EQ(lines, (std::vector<std::string>{"<root>", "Protected Info *****", "    <ok>1</ok>",
                                               "Protected Info *****", "</root>"}));
}

TEST(XmlLogger, DoNotLogTextKeepsTheLineButNotTheValue) {
    auto lines =
        render(smallLogger(),
               "<root><text do-not-log=\"true\">123456</text><text do-not-log=\"true\"></text>"
               "<text>plain</text><text do-not-log=\"false\">x</text></root>");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "  <text do-not-log=\"true\">*****</text>");
    EXPECT_EQ(lines[2], "Protected Info *****") << "an empty value: the rule does not apply";
    EXPECT_EQ(lines[3], "Protected Info *****") << "no attribute: the other rules decide";
    EXPECT_EQ(lines[4], "Protected Info *****");
}

// Text beside child elements makes the element span lines, so that each child is judged on
// its own: a logged parent does not carry an unlisted child into the log.
TEST(XmlLogger, MixedContentIsJudgedChildByChild) {
    auto lines = render(smallLogger(), "<root><ok>a<mystery>hidden</mystery></ok></root>");
    EXPECT_EQ(lines, (std::vector<std::string>{"<root>", "  <ok>", "Protected Info *****",
                                               "Protected Info *****", "  </ok>", "</root>"}));
}

TEST(XmlLogger, ElementWithEmptyTextIsOneLine) {
    auto lines = render(smallLogger(), "<root><ok></ok><ok/></root>");
    EXPECT_EQ(lines, (std::vector<std::string>{"<root>", "  <ok/>", "  <ok/>", "</root>"}));
}

TEST(XmlLogger, LoggedElementNamesMatchAsPrefixes) {
    auto lines = render(smallLogger(), "<root><okay>v</okay><outer-x>w</outer-x></root>");
    EXPECT_EQ(lines, (std::vector<std::string>{"<root>", "  <okay>v</okay>",
                                               "  <outer-x>w</outer-x>", "</root>"}));
}

TEST(XmlLogger, PathListKeepsAnElementOnlyWhereItStands) {
    auto lines = render(pathLogger(),
                        "<root><form><name>login</name><values><value>v</value></values></form>"
                        "<name>n</name><values/><password>p</password></root>");
    const std::vector<std::string> expected = {
        "<root>",
        "  <form>",
        "    <name>login</name>",  // through the path list
        "    <values>",
        "Protected Info *****",
        "    </values>",
        "  </form>",
        "Protected Info *****",
        "Protected Info *****",
        "  <password>*****</password>",
        "</root>",
    };
    EXPECT_EQ(lines, expected);
}

// Each line is judged by its element's path: a deep answer of long names would copy the whole
// path for every line it holds, and a megabyte of answer would take minutes.
TEST(XmlLogger, ThePathIsNotWrittenOutForEveryLine) {
    constexpr int kDepth = 60;
    constexpr int kChildren = 1000;
    const std::string longName = "ancestor" + std::string(500, 'n');
    std::string xml = "<root>";
    for (int i = 0; i < kDepth; ++i) xml += "<" + longName + std::to_string(i) + ">";
    for (int i = 0; i < kChildren; ++i) xml += "<a/>";
    for (int i = kDepth - 1; i >= 0; --i) xml += "</" + longName + std::to_string(i) + ">";
    xml += "</root>";
    rapidxml::xml_document<char> doc;
    doc.parse<0>(xml.data());
    const XmlLogger logger = pathLogger();
    vorna::testing::FreedSecretWatch watch(longName);
    const auto lines = logger.render(doc);
    EXPECT_LT(watch.stop(), kChildren);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kChildren + 2 * (kDepth + 1)));
}

TEST(XmlLogger, LogWritesEachLineAtInfoLevel) {
    vorna::testing::BrokerLogCapture capture;
    std::string xml = "<root><password>secret</password></root>";
    rapidxml::xml_document<char> doc;
    doc.parse<0>(xml.data());
    smallLogger().log(doc);
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_EQ(capture.lines()[1].text, "XML:   <password>*****</password>");
    EXPECT_EQ(capture.lines()[1].level, 2);
    EXPECT_EQ(capture.lines()[1].code, 0);
    for (const auto& line : capture.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos);
}

TEST(XmlLogger, EmptyDocumentLogsNothing) {
    vorna::testing::BrokerLogCapture capture;
    rapidxml::xml_document<char> doc;
    smallLogger().log(doc);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace vorna::broker
