#include "tools/config/ini_line_scan.h"

#include <gtest/gtest.h>
#include <QSettings>
#include <QVariant>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/support/temp_folder.h"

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
        // The mark alone is the text of a line that holds no key.
        {"\xEF\xBB\xBF", {{1, P::ByteOrderMark}, {1, P::NotAKeyLine}}},
        // Without a heading after it the mark is text of the first line: its key is read with
        // the mark in front, under a name no look-up finds.
        {"\xEF\xBB\xBF"
         "k=1\n",
         {{1, P::ByteOrderMark}, {1, P::NonAsciiName}}},
        {"\xEF\xBB\xBF k=1\n", {{1, P::ByteOrderMark}, {1, P::NonAsciiName}}},
        {"a=1\n\xEF\xBB\xBF"
         "b=2\n",
         {{2, P::NonAsciiName}}},
        {"\xEF\xBB\xBF; note\n",
         {{1, P::ByteOrderMark}, {1, P::NotAKeyLine}, {1, P::TrailingComment}}},
        {"k=\xEF\xBB\xBF\n", {}},
        // The library reads the bytes of a name one by one as Latin-1: a name written in UTF-8
        // is found only under another name ("caf\xc3\xa9" as "caf\xc3\x83\xc2\xa9"). A value in
        // UTF-8 and a name written with escapes are read as written.
        {"caf\xc3\xa9=1\n[caf\xc3\xa9]\nk=1\n[a/\xc3\xa9 ] ; note\n",
         {{1, P::NonAsciiName},
          {2, P::NonAsciiName},
          {4, P::NonAsciiName},
          {4, P::TrailingComment}}},
        {"k=caf\xc3\xa9\ncaf%U00E9=1\n[caf%E9]\nk=1\n", {}},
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
        // ... vertical tabs and form feeds among them.
        {"[\vgeneral\f]\nk=1\n[\vNet\f]\nk=1\n", {}},
        {"[\f]\nk=1\n[a/\v]\nk=1\n", {{1, P::EmptyName}, {3, P::EmptyName}}},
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
                      P::UnterminatedQuote, P::EmptyName, P::NonAsciiName}) {
        EXPECT_TRUE(isUnreadable(problem));
        EXPECT_STRNE(describeIniLineProblem(problem), "cannot be read");
    }
    EXPECT_TRUE(scanIniFile("/nonexistent/settings.ini").empty());
}

// What the settings library reads from a file: every key with its value as text (a list joined
// by a separator no generated value holds).
std::map<QString, QString> settingsRead(const QString& path) {
    QSettings settings(path, QSettings::IniFormat);
    std::map<QString, QString> values;
    for (const QString& key : settings.allKeys()) {
        const QVariant value = settings.value(key);
        values[key] = value.type() == QVariant::StringList
                          ? "list:" + value.toStringList().join(QChar(0x1F))
                          : "text:" + value.toString();
    }
    return values;
}

// The library itself is the reference: in a text whose findings are all readable ones the
// library finds every key line (those of the lines written plainly are checked by name), and a
// rewrite by the library keeps every setting as it was read before. The texts are made from
// lines of every kind the scan tells apart, with each kind of line end.
TEST(IniLineScan, TextsItCallsReadableKeepEverySettingThroughARewrite) {
    const char* const headings[] = {
        "[Net]",  "[General]", "[general]",  "[a/b]",  "[ Net ]", "[%General]", "[]",   "[a/]",
        "[Net] ", "[x y]",     "[\xc3\xa9]", "[a\\b]", "[%25]",   "[Net] ; c",  "[Net", "[Net]x"};
    const char* const keys[] = {"k",
                                "a/b",
                                "a\\b",
                                " k ",
                                "K",
                                "%2F",
                                "k%20",
                                "x y",
                                "/k",
                                "k/",
                                "a//b",
                                "\"q\"",
                                "k\"x",
                                "%U002f",
                                "\\k",
                                "#k",
                                "\xc3\xb1/\xc3\xbc"};
    const char* const values[] = {
        "1",        "",           "a",          "a, b",      "\"a;b\"", "\"a,b\"",     "a;b",
        " a ",      "\"x\\ny\"",  "\\t\\x41",   "\\\"",      "a=b",     "\"",          "'s'",
        "\xc3\xa9", "@Invalid()", "@String(x)", "\\",        "x\\\\y",  "\"a\" \"b\"", "\\0101",
        "\\x263a",  "1 ;c",       "a,",         "\"\",\"\"", "\\\nz",   "\\q"};
    const char* const others[] = {"; note", "  ; x", "#c", "junk", ""};
    const char* const lineEnds[] = {"\n", "\r\n", "\r"};
    std::mt19937 random(20261229);
    const auto pick = [&random](const auto& items) {
        return items[std::uniform_int_distribution<size_t>(0, std::size(items) - 1)(random)];
    };
    vorna::testing::TempFolder folder("ini_line_scan");
    // The group each plain heading opens, and the name each plain key has, to the library.
    const std::map<std::string, QString> plainGroups = {
        {"[Net]", "Net/"},   {"[General]", ""},  {"[general]", ""}, {"[a/b]", "a/b/"},
        {"[ Net ]", "Net/"}, {"[Net] ", "Net/"}, {"[x y]", "x y/"}, {"[Net] ; c", "Net/"}};
    const std::map<std::string, QString> plainKeys = {
        {"k", "k"}, {"K", "K"}, {"a/b", "a/b"}, {"x y", "x y"}, {" k ", "k"}};
    for (int round = 0; round < 600; ++round) {
        const std::string lineEnd = pick(lineEnds);
        std::string text = random() % 20 == 0 ? "\xEF\xBB\xBF" : "";
        std::optional<QString> group = QString();  // none while a heading is not a plain one
        std::vector<QString> expectedKeys;
        bool carriedOn = false;  // the line before ended in a backslash: this one is its value
        const int lines = 1 + static_cast<int>(random() % 6);
        for (int line = 0; line < lines; ++line) {
            const unsigned kind = random() % 20;
            const bool valueLine = carriedOn;
            carriedOn = false;
            if (kind < 4) {
                const std::string heading = pick(headings);
                text += heading;
                if (!valueLine) {
                    const auto plain = plainGroups.find(heading);
                    group = plain == plainGroups.end() ? std::nullopt
                                                       : std::optional<QString>(plain->second);
                }
            } else if (kind < 17) {
                const std::string key = pick(keys);
                const std::string value = pick(values);
                text += key + (random() % 2 ? "=" : " = ") + value;
                const auto plain = plainKeys.find(key);
                if (!valueLine && group && plain != plainKeys.end()) {
                    expectedKeys.push_back(*group + plain->second);
                }
                carriedOn = value == "\\";
            } else {
                text += pick(others);
            }
            if (line + 1 < lines || random() % 2 != 0) text += lineEnd;
        }
        bool readable = true;
        for (const IniLineFinding& finding : scanIniLines(text)) {
            readable = readable && !isUnreadable(finding.problem);
        }
        if (!readable) continue;
        SCOPED_TRACE(::testing::PrintToString(text));
        const QString path =
            QString::fromStdString(folder.write("f" + std::to_string(round) + ".ini", text));
        const std::map<QString, QString> before = settingsRead(path);
        for (const QString& key : expectedKeys) {
            EXPECT_EQ(before.count(key), 1u) << key.toStdString();
        }
        {
            QSettings rewrite(path, QSettings::IniFormat);
            rewrite.setValue("zz probe", 1);
        }
        std::map<QString, QString> after = settingsRead(path);
        after.erase("zz probe");
        EXPECT_EQ(after, before);
    }
}

}  // namespace
