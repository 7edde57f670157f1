#include "tools/config/ini_line_scan.h"

#include <gtest/gtest.h>

using namespace vorna::tools;
using P = IniLineProblem;

namespace {

TEST(IniLineScan, NamesWhatARewriteWouldLoseOrCannotRead) {
    struct Case {
        const char* text;
        std::vector<IniLineFinding> findings;
    };
    const Case cases[] = {
        {"", {}},
        {"[General]\nk=1\n\n[Net]\r\np = \"a;b\"\r\nlist=a, b\n", {}},
        {"k=\"say \\\"hi\\\"\"\n", {}},
        {"; note\nk=1\n", {{1, P::Comment}}},
        {"   ; indented note", {{1, P::Comment}}},
        {"k=1 ; why\n", {{1, P::TrailingComment}}},
        {"[Net] ; section note\n", {{1, P::TrailingComment}}},
        {"junk ; and a note\n", {{1, P::NotAKeyLine}, {1, P::TrailingComment}}},
        {"k=1\njunk\n", {{2, P::NotAKeyLine}}},
        {"[Net\nk=1\n", {{1, P::UnclosedSection}}},
        {"[Net] k=1\nb=2\n", {{1, P::TextAfterSection}}},
        {"[Net]junk\n[Audio]]\n", {{1, P::TextAfterSection}, {2, P::TextAfterSection}}},
        {"[Net] \t\r\n[Audio]\n", {}},
        {"=v\n  =w\n", {{1, P::KeyWithoutName}, {2, P::KeyWithoutName}}},
        {"a=\"x\nb=2\nc=3\n", {{1, P::UnterminatedQuote}}},
        {"a=\"x\nb=\"2\nc=3\n", {{1, P::UnterminatedQuote}}},
        {"a=\"x", {{1, P::UnterminatedQuote}}},
        {"k=1\\", {}},
        {"k=\\\"", {}},           // an escaped quote at the very end opens no quote
        {"k=a\\\nb\nc=1\n", {}},  // an escaped line end continues the line
        // ... and so do the two-character line ends, "\r\n" as "\n\r"
        {"[Net]\r\nk=a\\\r\nb\r\nc=1\r\n", {}},
        {"k=a\\\n\rb\nc=1\njunk\n", {{4, P::NotAKeyLine}}},
        // The library finds a heading right after the mark, else reads the mark as text.
        {"\xEF\xBB\xBF[General]\nk=1\n", {{1, P::ByteOrderMark}}},
        {"\xEF\xBB\xBF"
         "k=1\n",
         {{1, P::ByteOrderMark}}},
        {"\xEF\xBB\xBF; note\n",
         {{1, P::ByteOrderMark}, {1, P::NotAKeyLine}, {1, P::TrailingComment}}},
        {"k=\xEF\xBB\xBF\n", {}},
        // A group path with an empty part ("[]", "[a/]", "/k"; '\\' and %2F are slashes too)
        // reaches no look-up, and a rewrite moves or drops what is under it.
        {"[]\nk=1\n[ ]\n", {{1, P::EmptyName}, {3, P::EmptyName}}},
        {"[/a]\n[a/]\n[a//b]\n[a\\\\b]\n[%2Fa]\n[a%U002f]\n",
         {{1, P::EmptyName},
          {2, P::EmptyName},
          {3, P::EmptyName},
          {4, P::EmptyName},
          {5, P::EmptyName},
          {6, P::EmptyName}}},
        {"/k=1\nk/=1\na//k=1\n\\k=1\n/=1\n",
         {{1, P::EmptyName},
          {2, P::EmptyName},
          {3, P::EmptyName},
          {4, P::EmptyName},
          {5, P::EmptyName}}},
        // The library trims blanks around a heading's name and a key before it splits the path.
        {"[a/ ]\n[ /b]\nk/ =1\n", {{1, P::EmptyName}, {2, P::EmptyName}, {3, P::EmptyName}}},
        // A comment after the value: the key is still read from the start of its own line.
        {"a=1\n=v ; note\n", {{2, P::KeyWithoutName}, {2, P::TrailingComment}}},
        {"[a/b]\n[a\\b]\n[ a ]\n[%25]\n[a%2]\n[general]\n[%General]\na/b=1\na\\b=1\n%=1\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        const std::vector<IniLineFinding> found = scanIniLines(c.text);
        ASSERT_EQ(found.size(), c.findings.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].line, c.findings[i].line) << i;
            EXPECT_EQ(found[i].problem, c.findings[i].problem) << i;
        }
    }
}

TEST(IniLineScan, CommentsAreReadPastEverythingElseIsUnreadable) {
    EXPECT_FALSE(isUnreadable(P::Comment));
    EXPECT_FALSE(isUnreadable(P::TrailingComment));
    EXPECT_FALSE(isUnreadable(P::ByteOrderMark));
    for (P problem : {P::NotAKeyLine, P::UnclosedSection, P::TextAfterSection, P::KeyWithoutName,
                      P::UnterminatedQuote, P::EmptyName}) {
        EXPECT_TRUE(isUnreadable(problem));
        EXPECT_STRNE(describeIniLineProblem(problem), "cannot be read");
    }
    EXPECT_TRUE(scanIniFile("/nonexistent/settings.ini").empty());
}

}  // namespace
