#include "testing/support/newer_xml.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vorna::testing {
namespace {

const std::string kAttribute = std::string(" ") + kUnknownXmlAttribute;
const std::string kElement = kUnknownXmlElement;

TEST(NewerXml, AddsTheUnknownPartsAroundWhatTheDocumentHolds) {
    const struct {
        std::string document;
        std::string expected;
    } rows[] = {
        // The root keeps its attributes and its first child; the unknown element goes last.
        {"<root v=\"1\"><answer><a>1</a><b/></answer></root>",
         "<root v=\"1\"><answer" + kAttribute + ">" + kElement + "<a" + kAttribute + ">1</a><b" +
             kAttribute + "/></answer>" + kElement + "</root>"},
        // Texts, blanks, the prologue, comments and CDATA sections stay as they are.
        {"<?xml version=\"1.0\"?>\n<root>\n  <!-- <x> -->\n  <a><![CDATA[<b>]]></a>\n</root>",
         "<?xml version=\"1.0\"?>\n<root>\n  <!-- <x> -->\n  <a" + kAttribute +
             "><![CDATA[<b>]]></a>\n" + kElement + "</root>"},
        // An element whose children follow blanks holds elements all the same.
        {"<root><a>\n  <b>t</b>\n</a></root>", "<root><a" + kAttribute + ">" + kElement + "\n  <b" +
                                                   kAttribute + ">t</b>\n</a>" + kElement +
                                                   "</root>"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(with_unknown_xml(row.document), row.expected) << row.document;
    }
}

TEST(NewerXml, RefusesADocumentItCannotExtend) {
    for (const std::string document :
         {"", "text", "<root/>", "<root><!-- open</root>", "<root><a</root"}) {
        EXPECT_THROW(with_unknown_xml(document), std::invalid_argument) << document;
    }
}

}  // namespace
}  // namespace vorna::testing
