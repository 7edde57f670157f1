#include "broker/protocol/parsing_error.h"

#include <gtest/gtest.h>

namespace vorna::broker {
namespace {

TEST(ParsingError, MessagesByKind) {
    const struct {
        ParsingError error;
        const char* message;
    } table[] = {
        {ParsingError::missingElement("prompt"),
         "Failed to parse broker response: Could not find <prompt> element."},
        {ParsingError::invalidElementValue("connect-tag", ""),
         "Failed to parse broker response: Invalid value for <connect-tag> element: ."},
        {ParsingError::missingAttribute("vorna-client", "version"),
         "Failed to parse broker response: Could not find 'version' attribute on <vorna-client> "
         "element."},
        {ParsingError::invalidAttributeValue("field", "type", "<Text>"),
         "Failed to parse broker response: Invalid value: <Text> for 'type' attribute on <field> "
         "element."},
        {ParsingError::unknownResponseType("foo-resp"),
         "Failed to parse broker response: Unknown response type <foo-resp>."},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.error.message(), row.message);
        EXPECT_STREQ(ParsingException(row.error).what(), row.message);
        EXPECT_EQ(ParsingException(row.error).error(), row.error);
    }
    EXPECT_TRUE(ParsingError::missingElement("x").attribute.empty());
    EXPECT_TRUE(ParsingError::missingAttribute("x", "y").value.empty());
}

TEST(ParsingError, FailedResultHoldsOnlyTheError) {
    ParseResult<int> failed = makeParsingFailure(ParsingError::missingElement("result"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().element, "result");
    try {
        (void)failed.value();
        ADD_FAILURE() << "no exception";
    } catch (const tl::bad_expected_access<ParsingError>& exception) {
        EXPECT_STREQ(exception.what(), "Bad expected access");
    }
}

TEST(ParsingErrorDeathTest, AKindOutsideTheTableIsAProgrammingError) {
    ParsingError error = ParsingError::missingElement("x");
    error.kind = static_cast<ParsingError::Kind>(7);
    EXPECT_DEATH((void)error.message(), "");
}

}  // namespace
}  // namespace vorna::broker
