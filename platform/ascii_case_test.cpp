#include "platform/ascii_case.h"

#include <gtest/gtest.h>

#include <string_view>

#include "testing/support/user_locale.h"

namespace vorna::platform {
namespace {

using namespace std::string_view_literals;

// Every check in the "C" locale and in user's locales whose case mapping differs from it.
class AsciiCase : public ::testing::TestWithParam<const char*> {};

TEST_P(AsciiCase, FoldsTheAsciiLettersAloneInEveryLocale) {
    vorna::testing::UserLocale locale(GetParam());
    if (!locale.active()) GTEST_SKIP() << locale.why();
    EXPECT_EQ(asciiLower('I'), 'i');
    EXPECT_EQ(asciiLower('Z'), 'z');
    EXPECT_EQ(asciiLower('['), '[');
    EXPECT_EQ(asciiLower('\xC4'), '\xC4');  // a byte of UTF-8 text stays as it is
    EXPECT_EQ(asciiLowered("Content-TYPE: ID \xC3\x84"), "content-type: id \xC3\x84");
    EXPECT_TRUE(asciiEqualsIgnoringCase("TRANSFER-ENCODING", "transfer-encoding"));
    EXPECT_TRUE(asciiEqualsIgnoringCase("", ""));
    EXPECT_FALSE(asciiEqualsIgnoringCase("\xC3\x84", "\xE3\x84"));
    EXPECT_FALSE(asciiEqualsIgnoringCase("ab", "abc"));
    EXPECT_TRUE(asciiStartsWithIgnoringCase("FILE:vorna://host", "file:VORNA://"));
    EXPECT_FALSE(asciiStartsWithIgnoringCase("file:", "file:vorna://"));
    EXPECT_EQ(asciiFindIgnoringCase("a: INFO, b: info", "Info"), 3u);
    EXPECT_EQ(asciiFindIgnoringCase("a: INFO, b: info", "Info", 4), 12u);
    EXPECT_EQ(asciiFindIgnoringCase("abc", ""), 0u);
    EXPECT_EQ(asciiFindIgnoringCase("abc", "", 3), 3u);
    EXPECT_EQ(asciiFindIgnoringCase("abc", "x", 4), std::string_view::npos);
    EXPECT_EQ(asciiFindIgnoringCase("ab", "abc"), std::string_view::npos);
    EXPECT_TRUE(asciiIsAlnum('q') && asciiIsAlnum('Q') && asciiIsAlnum('7'));
    EXPECT_FALSE(asciiIsAlnum('-') || asciiIsAlnum('\xC4') || asciiIsAlnum('\xE9'));
}

INSTANTIATE_TEST_SUITE_P(Locales, AsciiCase,
                         ::testing::Values("C", "tr_TR.UTF-8", "tr_TR.ISO-8859-9",
                                           "de_DE.ISO-8859-1"));

}  // namespace
}  // namespace vorna::platform
