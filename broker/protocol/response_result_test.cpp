#include "broker/protocol/response_result.h"

#include <gtest/gtest.h>

#include "broker/protocol/response_test_util.h"

namespace vorna::broker {
namespace {

using testing::parse_text;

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
