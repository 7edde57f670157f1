#include "broker/protocol/response_result.h"

#include <gtest/gtest.h>

#include "broker/protocol/response_test_util.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

using client::BrokerResult;
using testing::parse_text;

TEST(ResponseResult, ReadsTheFirstResultInAnyChildOrder) {
    const struct {
        const char* markup;
        std::optional<std::string> resultStr;
        const char* resultId;
    } cases[] = {
        {"<r><result><result-id>OK</result-id><result-str>Fine</result-str></result></r>", "Fine",
         "OK"},
        {"<r><result><result-str>Fine</result-str><result-id>OK</result-id></result></r>", "Fine",
         "OK"},
        {"<r><result><x/><result-id>OK</result-id></result></r>", std::nullopt, "OK"},
        {"<r><result><result-id/><result-str/></result></r>", "", ""},
        {"<r><result><result-id>A</result-id></result><result><result-id>B</result-id>"
         "<result-str>b</result-str></result></r>",
         std::nullopt, "A"},
    };
    for (const auto& c : cases) {
        auto document = parse_text(c.markup);
        const XmlNode& response = *document->root().first_node();
        const ResponseResult expected{c.resultStr, c.resultId};
        EXPECT_EQ(parse_result(response), expected) << c.markup;
        EXPECT_EQ(parse_result_or_throw(response), expected) << c.markup;
    }
}

TEST(ResponseResult, AMissingResultOrResultIdFailsTheRead) {
    const struct {
        const char* markup;
        const char* missing;
    } cases[] = {
        {"<r><Result><result-id>OK</result-id></Result></r>", "result"},
        {"<r><result><result-str>Fine</result-str></result></r>", "result-id"},
        {"<r><result/><result><result-id>OK</result-id></result></r>", "result-id"},
    };
    for (const auto& c : cases) {
        auto document = parse_text(c.markup);
        const XmlNode& response = *document->root().first_node();
        EXPECT_EQ(parse_result(response).error(), ParsingError::missingElement(c.missing))
            << c.markup;
        try {
            parse_result_or_throw(response);
            ADD_FAILURE() << "no exception for " << c.markup;
        } catch (const ParsingException& exception) {
            EXPECT_EQ(exception.error(), ParsingError::missingElement(c.missing)) << c.markup;
        }
    }
}

TEST(ResponseResult, ConversionKeepsTheBrokersWordsOrCountsTheAnswerMangled) {
    vorna::testing::BrokerLogCapture capture;
    EXPECT_EQ(to_broker_result(std::string("No entitlement"),
                               BrokerResult::ERROR_CODE_VM_LIST_NO_ENTITLEMENT),
              BrokerResult(BrokerResult::ERROR_CODE_VM_LIST_NO_ENTITLEMENT, "No entitlement"));
    EXPECT_EQ(to_broker_result(std::string(), BrokerResult::ERROR_CODE_VM_LIST_NO_USER),
              BrokerResult(BrokerResult::ERROR_CODE_VM_LIST_NO_USER));
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_EQ(to_broker_result(std::nullopt, BrokerResult::ERROR_CODE_VM_LIST_NO_ENTITLEMENT),
              BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text,
              "Failed to process <result> element in response: missing result-str");
    EXPECT_EQ(capture.lines()[0].module, 0u);
    EXPECT_EQ(capture.lines()[0].level, BROKER_LOG_ERROR);
    EXPECT_EQ(capture.lines()[0].code, -500);
}

TEST(ResponseResult, VariablesAreNumberedInDocumentOrderWithoutMerging) {
    auto document = parse_text(
        "<r><vars><variable><name>a</name><value>1</value></variable>"
        "<variable><value>2</value><name>a</name></variable>"
        "<variable><name>b</name><value>3</value></variable></vars></r>");
    auto variables = parse_variables("vars", *document->root().first_node());
    ASSERT_TRUE(variables);
    ASSERT_TRUE(*variables);
    ASSERT_EQ((*variables)->size(), 3u);
    const std::pair<const char*, const char*> expected[] = {{"a", "1"}, {"a", "2"}, {"b", "3"}};
    for (std::uint32_t entry = 0; entry < 3; ++entry) {
        EXPECT_EQ((*variables)->at(entry).name, expected[entry].first) << entry;
        EXPECT_EQ((*variables)->at(entry).value, expected[entry].second) << entry;
    }
}

TEST(ResponseResult, AnIncompleteVariableFailsTheWholeList) {
    const struct {
        const char* secondVariable;
        const char* missing;
    } cases[] = {
        {"<variable><name>b</name></variable>", "value"},
        {"<variable><value>2</value></variable>", "name"},
        {"<variable/>", "name"},
        {"<variable><Name>b</Name><Value>2</Value></variable>", "name"},
    };
    for (const auto& c : cases) {
        auto document = parse_text(
            std::string("<r><vars><variable><name>a</name><value>1</value></variable>") +
            c.secondVariable + "<variable><name>c</name><value>3</value></variable></vars></r>");
        EXPECT_EQ(parse_variables("vars", *document->root().first_node()).error(),
                  ParsingError::missingElement(c.missing))
            << c.secondVariable;
    }
}

TEST(ResponseResult, AVariableListWithoutVariablesIsNoList) {
    for (const char* markup : {"<r/>", "<r><vars/></r>", "<r><vars><other/></vars></r>"}) {
        auto document = parse_text(markup);
        auto variables = parse_variables("vars", *document->root().first_node());
        ASSERT_TRUE(variables) << markup;
        EXPECT_FALSE(*variables) << markup;
    }
    auto document = parse_text(
        "<r><vars><variable><name>a</name><value>1</value></variable><x/>"
        "<variable><name>b</name><value/></variable></vars></r>");
    auto variables = parse_variables("vars", *document->root().first_node());
    ASSERT_TRUE(variables);
    ASSERT_TRUE(*variables);
    ASSERT_EQ((*variables)->size(), 2u);
    EXPECT_EQ((*variables)->at(0).name, "a");
    EXPECT_EQ((*variables)->at(0).value, "1");
    EXPECT_EQ((*variables)->at(1).name, "b");
    EXPECT_EQ((*variables)->at(1).value, "");
}

}  // namespace
}  // namespace vorna::broker
