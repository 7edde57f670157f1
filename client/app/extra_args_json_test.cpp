#include "client/app/extra_args_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "client/app/cmdline_options.h"

namespace vorna::cmdline {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(ExtraArgsJson, TurnsAnObjectIntoArgumentsInKeyOrder) {
    EXPECT_THAT(extraArgsFromJson(R"({"flags":["--use-egl",5],"--username":"alice","-l":3})"),
                ElementsAre("vorna_client", "--username", "alice", "-l", "3", "--use-egl", ""));
    EXPECT_THAT(extraArgsFromJson(R"({"--use-egl":true,"--x":false})"),
                ElementsAre("vorna_client", "--use-egl", "1", "--x", "0"));
    EXPECT_THAT(
        extraArgsFromJson(R"({"--a":2.5,"--b":3,"--c":3.0,"--d":3000000000,"--e":-7})"),
        ElementsAre("vorna_client", "--a", "0", "--b", "3", "--c", "3", "--d", "0", "--e", "-7"));
    // The bounds of a 32-bit number are kept; one past them is 0.
    EXPECT_THAT(extraArgsFromJson(
                    R"({"--a":2147483647,"--b":-2147483648,"--c":2147483648,"--d":-2147483649})"),
                ElementsAre("vorna_client", "--a", "2147483647", "--b", "-2147483648", "--c", "0",
                            "--d", "0"));
    EXPECT_THAT(extraArgsFromJson("[1,2]"), ElementsAre("vorna_client"));
    EXPECT_THAT(extraArgsFromJson(R"("--username")"), ElementsAre("vorna_client"));
    EXPECT_THAT(extraArgsFromJson("7"), ElementsAre("vorna_client"));
}

// A line typed by hand or pasted from another program may spell the same object otherwise:
// each spelling gives the arguments of the plain one.
TEST(ExtraArgsJson, EverySpellingOfTheSameObjectGivesTheSameArguments) {
    const std::vector<std::string> plain = extraArgsFromJson(
        "{\"--desktop\":\"D/\xC3\xA9\xF0\x9F\x98\x80\",\"-l\":3,"
        "\"--use-egl\":false,\"flags\":[\"--windowed\"]}");
    ASSERT_THAT(plain, ElementsAre("vorna_client", "--desktop", "D/\xC3\xA9\xF0\x9F\x98\x80",
                                   "--use-egl", "0", "-l", "3", "--windowed"));
    const char* spellings[] = {
        // a byte-order mark, as an editor on Windows writes one
        "\xEF\xBB\xBF{\"--desktop\":\"D/\xC3\xA9\xF0\x9F\x98\x80\",\"-l\":3,"
        "\"--use-egl\":false,\"flags\":[\"--windowed\"]}",
        // blanks, tabs and CR LF between the tokens, and the CR a Windows line keeps
        " {\t\"--desktop\" :\r\n \"D/\xC3\xA9\xF0\x9F\x98\x80\" ,\r\n\t\"-l\"\t: 3 , "
        "\"--use-egl\" : false ,\r\n\"flags\" : [ \"--windowed\" ] }\r",
        // escapes: a solidus, a letter, a surrogate pair; and keys written with escapes
        R"({"\u002d\u002ddesktop":"D\/\u00e9\ud83d\ude00","-l":3,"--use-egl":false,)"
        R"("\u0066lags":["--windowed"]})",
        // the members in another order
        "{\"flags\":[\"--windowed\"],\"--use-egl\":false,\"-l\":3,"
        "\"--desktop\":\"D/\xC3\xA9\xF0\x9F\x98\x80\"}",
    };
    for (const char* json : spellings) {
        EXPECT_EQ(extraArgsFromJson(json), plain) << json;
    }
    for (const char* three : {"3.0", "3e0", "3E+0", "0.3e1", "30e-1", "3.000"}) {
        EXPECT_THAT(extraArgsFromJson(std::string("{\"-l\":") + three + "}"),
                    ElementsAre("vorna_client", "-l", "3"))
            << three;
    }
    for (const char* zero : {"0", "-0", "0.0", "-0.0", "0e5"}) {
        EXPECT_THAT(extraArgsFromJson(std::string("{\"-l\":") + zero + "}"),
                    ElementsAre("vorna_client", "-l", "0"))
            << zero;
    }
    EXPECT_THAT(extraArgsFromJson(" { } "), ElementsAre("vorna_client"));
    EXPECT_THAT(extraArgsFromJson(R"({"flags":[]})"), ElementsAre("vorna_client"));
}

TEST(ExtraArgsJson, RefusesWhatIsNotAnOptionValue) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"flags":"--use-egl"})", "Flags must be an array"},
        {R"({"--desktop":null})",
         "The value of --desktop must be one of the supported JSON data type: string, boolean or "
         "number"},
        {R"({"--desktop":[]})",
         "The value of --desktop must be one of the supported JSON data type: string, boolean or "
         "number"},
        {"", "Parse error at 0: "},
        {"{\"a\":", "Parse error at "},
        // Too large for a double: the reader's range error is a parse error of the line too.
        {R"({"--desktop":1e999})", "Parse error at 17: "},
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        try {
            extraArgsFromJson(json);
            FAIL() << "no exception";
        } catch (const ExtraArgsJSONParseError& e) {
            EXPECT_THAT(e.what(), StartsWith(message));
        }
    }
    EXPECT_TRUE((std::is_base_of_v<std::invalid_argument, ExtraArgsParseError>));
}

// Text that is no UTF-8, raw or as escapes, fails the parse: nothing reaches an argument
// with a character replaced or a half of a surrogate pair alone.
TEST(ExtraArgsJson, TextThatIsNoUtf8IsAParseError) {
    const char* refused[] = {
        "{\"--desktop\":\"a\xC0\xAF\"}",          // overlong
        "{\"--desktop\":\"a\xED\xA0\x80\"}",      // encoded surrogate
        "{\"--desktop\":\"a\xF4\x90\x80\x80\"}",  // above U+10FFFF
        "{\"--desktop\":\"a\xE2\x82\"}",          // cut off
        R"({"--desktop":"a\ud800"})",             // a high surrogate alone
        R"({"--desktop":"a\udc00b"})",            // a low surrogate alone
        R"({"--desktop":"a\ude00\ud83d"})",       // a pair in the wrong order
    };
    for (const char* json : refused) {
        SCOPED_TRACE(json);
        EXPECT_THROW(extraArgsFromJson(json), ExtraArgsJSONParseError);
    }
    EXPECT_THAT(extraArgsFromJson(R"({"--desktop":"\ud834\udd1e\ufffd\u0301"})"),
                ElementsAre("vorna_client", "--desktop", "\xF0\x9D\x84\x9E\xEF\xBF\xBD\xCC\x81"));
}

// The line often carries a password, and the message goes to standard error: the reader's
// quote of the text it stopped in is left out, its reason kept.
TEST(ExtraArgsJson, ParseErrorsDoNotQuoteTheTypedText) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"--password":"hunter2)",
         "Parse error at 22: [json.exception.parse_error.101] parse error at line 1, column 23: "
         "syntax error while parsing value - invalid string: missing closing quote"},
        {R"({"--password":"hunter2\q"})",
         "Parse error at 23: [json.exception.parse_error.101] parse error at line 1, column 24: "
         "syntax error while parsing value - invalid string: forbidden character after "
         "backslash"},
        {"{\"--password\":\"hunter2\x01\"}",
         "Parse error at 22: [json.exception.parse_error.101] parse error at line 1, column 23: "
         "syntax error while parsing value - invalid string: control character U+0001 (SOH) "
         "must be escaped to \\u0001"},
        {"{\"--password\":\"hunter2\xff\"}",
         "Parse error at 22: [json.exception.parse_error.101] parse error at line 1, column 23: "
         "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {R"({"--password":hunter2})",
         "Parse error at 14: [json.exception.parse_error.101] parse error at line 1, column 15: "
         "syntax error while parsing value - invalid literal"},
        {R"({"--password":4711e999})",
         "Parse error at 21: [json.exception.out_of_range.406] number overflow parsing"},
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        try {
            extraArgsFromJson(json);
            FAIL() << "no exception";
        } catch (const ExtraArgsJSONParseError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

struct MergeCase {
    std::vector<std::string> commandLine;
    const char* line;
    bool parsed;
};

OptionList merged(const MergeCase& c, bool& parsed) {
    std::vector<std::string> arguments{"vorna_client_cli"};
    arguments.insert(arguments.end(), c.commandLine.begin(), c.commandLine.end());
    OptionList options(arguments);
    options.parse();
    std::istringstream in(c.line);
    parsed = options.readExtraArgs(in, extraArgsFromJson);
    return options;
}

TEST(ExtraArgs, ValuesFromThePromptTakePrecedence) {
    bool parsed = false;
    OptionList options = merged({{"--username", "bob", "--windowed"},
                                 R"({"--username":"alice","flags":["--use-egl"]})"
                                 "\nrest",
                                 true},
                                parsed);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(options.username(), "alice");
    EXPECT_TRUE(options.useEgl());
    EXPECT_TRUE(options.windowed());

    options = merged({{}, R"({"--dev-options":true,"--repeat-sessions":3})", true}, parsed);
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(options.devOptions());
    EXPECT_EQ(options.repeatSessions(), 3);

    options = merged({{}, R"({"--repeat-sessions":2.5})", true}, parsed);
    EXPECT_EQ(options.repeatSessions(), 0);

    options = merged({{}, "[]", true}, parsed);
    EXPECT_TRUE(parsed);
}

TEST(ExtraArgs, AFailedExtraParseIsReportedButItsEarlierValuesMerge) {
    const MergeCase failing[] = {
        {{}, R"({"--use-egl":true})", false},  // the stray "1"
        {{}, R"({"username":"x"})", false},    // no dashes
        {{}, R"({"--no-such":"x"})", false},
        {{}, R"({"--locale":"xx"})", false},
    };
    for (const MergeCase& c : failing) {
        SCOPED_TRACE(c.line);
        bool parsed = true;
        merged(c, parsed);
        EXPECT_FALSE(parsed);
    }
    bool parsed = true;
    OptionList options = merged({{}, R"({"--desktop":"D","--use-egl":true})", false}, parsed);
    EXPECT_FALSE(parsed);
    EXPECT_EQ(options.desktop(), "D");
    EXPECT_TRUE(options.useEgl());

    std::istringstream empty("");
    OptionList fresh({"vorna_client_cli"});
    fresh.parse();
    EXPECT_THROW(fresh.readExtraArgs(empty, extraArgsFromJson), ExtraArgsJSONParseError);
}

TEST(ExtraArgs, PromptValueReplacesALinkValueAndIsNoLongerALinkValue) {
    OptionList options({"vorna_client_cli", "quillmar-vorna://host?desktop=FromLink"});
    ASSERT_TRUE(options.parse());
    EXPECT_TRUE(options.givenByLink("desktop"));
    std::istringstream in(R"({"--desktop":"Typed"})");
    EXPECT_TRUE(options.readExtraArgs(in, extraArgsFromJson));
    EXPECT_EQ(options.desktop(), "Typed");
    EXPECT_FALSE(options.givenByLink("desktop"));
    EXPECT_TRUE(options.givenByLink("address"));
}

}  // namespace
}  // namespace vorna::cmdline
