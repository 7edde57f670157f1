#include "client/app/cmdline_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "client/app/app_log_testing.h"
#include "testing/support/user_locale.h"

namespace vorna::cmdline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

OptionList parsed(const std::vector<std::string>& arguments, bool* ok = nullptr) {
    std::vector<std::string> all{"vorna_client_cli"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    OptionList options(std::move(all));
    const bool result = options.parse();
    if (ok != nullptr) *ok = result;
    return options;
}

std::string golden(const std::string& name) {
    const char* source = std::getenv("VORNA_SOURCE_DIR");
    std::ifstream in(std::string(source != nullptr ? source : ".") + "/testdata/client_app/" +
                     name);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OptionList, RegistersFiftyFourOptionsInTableOrder) {
    OptionList options = parsed({});
    ASSERT_EQ(options.options().size(), 54u);
    EXPECT_EQ(options.options().front().name, "help");
    EXPECT_EQ(options.options()[1].flag, "v");
    EXPECT_EQ(options.options()[25].name, "set-host-resolution");
    EXPECT_EQ(options.options().back().name, "custom-version-url");
}

// A parsed list handed on (moved into a new one, or over another) keeps its values and options.
TEST(OptionList, AParsedListMovedKeepsItsValues) {
    OptionList original = parsed({"--connection-broker", "broker.example", "--hard-host", "h"});
    OptionList moved(std::move(original));
    EXPECT_EQ(moved.connectionBroker(), "broker.example");
    EXPECT_EQ(moved.hardHost(), "h");
    EXPECT_EQ(moved.options().size(), 54u);
    OptionList assigned = parsed({});
    assigned = std::move(moved);
    EXPECT_EQ(assigned.connectionBroker(), "broker.example");
    EXPECT_EQ(assigned.hardHost(), "h");
}

struct ParseCase {
    std::vector<std::string> arguments;
    bool ok;
};

TEST(OptionList, AcceptsAndRejectsValuesAsTheTableSays) {
    const ParseCase cases[] = {
        {{"-psn_0_4711", "--fullscreen"}, true},
        {{"-NSDocumentRevisionsDebugMode", "YES", "--windowed"}, true},
        {{"-NSDocumentRevisionsDebugMode", "YES", "-NSDocumentRevisionsDebugMode", "YES"}, false},
        {{"--windowed", "-NSDocumentRevisionsDebugMode"}, true},  // last, without its value
        {{"-qmljsdebugger=port:1234", "-w"}, true},
        {{"--fullscreen", "--fullscreen"}, false},
        {{"--no-such-option"}, false},
        {{"stray"}, false},
        {{"--security-mode", "abc"}, false},
        {{"--security-mode", "2"}, true},
        {{"--port", "abc"}, true},
        {{"--address"}, false},
        {{"--locale", "pt"}, true},
        {{"--locale", "pt_PT"}, true},
        {{"--locale", "PT"}, false},
        {{"--locale", "en-US"}, false},
        {{"--locale", "zh"}, false},
        {{"--set-host-resolution", "1280x720"}, true},
        {{"--set-host-resolution", "12x34abc"}, true},
        {{"--set-host-resolution", "1x1"}, true},  // the shortest a resolution can be
        {{"--set-host-resolution", "1280X720"}, false},
        {{"--set-host-resolution", "0x720"}, false},
        {{"--set-host-resolution", "1280x0"}, false},
        {{"--set-host-resolution", "1280x"}, false},
        {{"--set-host-resolution", "x720"}, false},
        {{"--set-host-resolution", "1x"}, false},
        {{"--set-host-resolution", "12"}, false},
        {{"--set-host-resolution", "99999999999x2"}, false},
        {{"-u", "bob", "-p", "secret", "-d", "corp", "-i", "10.0.0.1", "-h", "ozv", "-l", "3"},
         true},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        bool ok = false;
        parsed(c.arguments, &ok);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(OptionList, ReportsTclapsOwnMessagesAndKeepsWhatWasReadBeforeTheFailure) {
    bool ok = true;
    OptionList options =
        parsed({"--windowed", "--desktop", "Desk", "--fullscreen", "--fullscreen"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_THAT(options.parseErrorText(), HasSubstr("Argument already set!"));
    EXPECT_TRUE(options.windowed());
    EXPECT_EQ(options.desktop(), "Desk");

    OptionList rejected = parsed({"--locale", "xx"});
    EXPECT_THAT(rejected.parseErrorText(), HasSubstr("xx"));
    EXPECT_THAT(rejected.parseErrorText(), HasSubstr("Locale code needs to be one of:"));
}

struct SecretCase {
    std::vector<std::string> arguments;
    std::string secret;  // must not appear in the error text
    std::string shown;   // what the error text still names
};

TEST(OptionList, ErrorTextNamesARejectedArgumentWithoutItsSecret) {
    const SecretCase cases[] = {
        {{"--password=hunter2"}, "hunter2", "--password=*******"},
        {{"-phunter2"}, "hunter2", "-p*******"},
        {{"--password=Z"}, "Z", "--password=*"},  // a secret of one character
        {{"-pZ"}, "Z", "-p*"},
        {{"-pwhunter2"}, "hunter2", "-p"},
        {{"-wphunter2"}, "hunter2", "p*******"},
        {{"--username=alice"}, "alice", "--username=*****"},
        {{"-ualice"}, "alice", "-u*****"},
        {{"--sessionid=JSESS1"}, "JSESS1", "--sessionid=******"},
        {{"--session-id=JSESS1"}, "JSESS1", "--session-id=******"},
        {{"--connect-tag=tag42"}, "tag42", "--connect-tag=*****"},
        // Option names are matched with their letter case, so these are no options at all,
        // but what follows the name was still meant as its value.
        {{"--Password=hunter2"}, "hunter2", "--Password=*******"},
        {{"--PASSWORD hunter2"}, "hunter2", "--PASSWORD *******"},
        {{"--SessionId=JSESS1"}, "JSESS1", "--SessionId=******"},
        {{"quillmar-vorna://host?username=alice&password=hunter2"},
         "hunter2",
         "quillmar-vorna://host?username=*****&password=*******"},
        {{"QUILLMAR-VORNA://host?u=alice&p=hunter2"}, "alice", "QUILLMAR-VORNA://host?u=*****"},
        {{"quillmar-vorna://alice:hunter2@host?fullscreen"},
         "hunter2",
         "quillmar-vorna://*************@host?fullscreen"},
        {{"quillmar-vorna://a@b:hunter2@"}, "hunter2", "quillmar-vorna://***********@"},
        // The option before took the sensitive option as its value (an empty shell variable
        // left it without its own), so the sensitive value is rejected as a stray argument.
        {{"--username", "--password", "hunter2"}, "hunter2", "******* -- Couldn't find"},
        {{"--desktop", "-p", "hunter2"}, "hunter2", "******* -- Couldn't find"},
        {{"-d", "-p ", "hunter2"}, "hunter2", "******* -- Couldn't find"},
        {{"--log-msg", "--sessionid", "JSESS1"}, "JSESS1", "****** -- Couldn't find"},
        {{"--sni", "-u", "-walice"}, "alice", "******* -- Couldn't find"},
        {{"--desktop", "--Password", "hunter2"}, "hunter2", "******* -- Couldn't find"},
    };
    for (const SecretCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        bool ok = true;
        OptionList options = parsed(c.arguments, &ok);
        EXPECT_FALSE(ok);
        EXPECT_THAT(options.parseErrorText(), HasSubstr("Couldn't find match for argument"));
        EXPECT_THAT(options.parseErrorText(), Not(HasSubstr(c.secret)));
        EXPECT_THAT(options.parseErrorText(), HasSubstr(c.shown));
    }
    // Other rejected arguments are named as they were given: a word that is no option, though
    // it holds the letter of a sensitive short option, and a word after a lone dash.
    EXPECT_THAT(parsed({"--desktop=Desk"}).parseErrorText(), HasSubstr("--desktop=Desk -- "));
    EXPECT_THAT(parsed({"upload"}).parseErrorText(), HasSubstr("upload -- "));
    EXPECT_THAT(parsed({"-d", "-", "stray"}).parseErrorText(), HasSubstr("stray -- "));
    // A stray word as long as the password before it is still named; the password is not.
    const std::string stray = parsed({"-p", "secret1", "stray12"}).parseErrorText();
    EXPECT_THAT(stray, HasSubstr("stray12 -- "));
    EXPECT_THAT(stray, Not(HasSubstr("secret1")));
    EXPECT_THAT(parsed({"-p", "a", "-p", "b"}).parseErrorText(),
                HasSubstr("-p (--password) -- Argument already set!"));
    EXPECT_THAT(parsed({"--password"}).parseErrorText(), HasSubstr("-p (--password) -- Missing"));
    EXPECT_THAT(parsed({"--sessionid"}).parseErrorText(), HasSubstr("(--sessionid) -- Missing"));
}

// An option whose value was left out (an empty shell variable) takes the next argument as its
// value, and TCLAP's reason quotes that value when it cannot take it.
TEST(OptionList, ErrorTextQuotesAValueTakenByTheOptionBeforeItWithoutItsSecret) {
    const SecretCase cases[] = {
        {{"--set-host-resolution", "--password=hunter2"}, "hunter2", "'--password=*******'"},
        {{"--security-mode", "-phunter2"}, "hunter2", "'-p*******'"},
        {{"-s", "--password hunter2"}, "hunter2", "'--password *******'"},
        {{"--locale", "--username=alice"}, "alice", "'--username=*****'"},
        {{"--locale", "--UserName=alice"}, "alice", "'--UserName=*****'"},
        {{"--max-pending-retry", "-p hunter2"}, "hunter2", "'-p********'"},
    };
    for (const SecretCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        bool ok = true;
        OptionList options = parsed(c.arguments, &ok);
        EXPECT_FALSE(ok);
        EXPECT_THAT(options.parseErrorText(), Not(HasSubstr(c.secret)));
        EXPECT_THAT(options.parseErrorText(), HasSubstr(c.shown));
    }
    // Other values are quoted as they were given.
    EXPECT_THAT(parsed({"--security-mode", "abc"}).parseErrorText(),
                HasSubstr("Couldn't read argument value from string 'abc'"));
    EXPECT_THAT(parsed({"--locale", "xx"}).parseErrorText(), HasSubstr("Value 'xx' does not"));
}

TEST(OptionList, TypedReadsOfGivenAndDefaultValues) {
    OptionList options = parsed({"--security-mode", "2", "--log-level", "DEBUG"});
    int32_t mode = 99;
    EXPECT_TRUE(options.securityMode(mode));
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(options.logLevel(), 3);
    std::string text;
    EXPECT_TRUE(options.valueText("fullscreen", text));
    EXPECT_EQ(text, "False");
    EXPECT_FALSE(options.valueText("fullscreen", text, true));
    EXPECT_FALSE(options.valueText("no-such", text));
    EXPECT_EQ(options.port(), "4172");

    OptionList defaults = parsed({});
    int32_t untouched = 99;
    EXPECT_FALSE(defaults.securityMode(untouched));
    EXPECT_EQ(untouched, 99);
    EXPECT_EQ(defaults.logLevel(), std::nullopt);  // "Unset"
    EXPECT_EQ(defaults.logFolder(), std::nullopt);
    EXPECT_EQ(defaults.hostResolution(), std::make_pair(0, 0));

    OptionList before({"vorna_client_cli", "--fullscreen"});
    EXPECT_FALSE(before.fullscreen());  // nothing is read before the parse
}

TEST(OptionList, LogLevelNamesAndNumbers) {
    const std::pair<const char*, std::optional<int32_t>> cases[] = {{"0", 0},
                                                                    {"critical", 0},
                                                                    {"Error", 1},
                                                                    {"2", 2},
                                                                    {"info", 2},
                                                                    {"DEBUG", 3},
                                                                    {"4", 4},
                                                                    {"promiscuous", 4},
                                                                    {"5", std::nullopt},
                                                                    {"03", std::nullopt},
                                                                    {"Unset", std::nullopt},
                                                                    {"", std::nullopt}};
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(parsed({"--log-level", text}).logLevel(), level) << text;
    }
}

// The names are matched in any ASCII letter case in the user's locale as in "C": in Turkish the
// small letter of 'I' is not 'i'.
TEST(OptionList, LogLevelNamesInAnyCaseInTheUserLocale) {
    vorna::testing::UserLocale locale("tr_TR.UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.why();
    const std::pair<const char*, int32_t> cases[] = {
        {"CRITICAL", 0}, {"ERROR", 1}, {"INFO", 2}, {"Info", 2}, {"PROMISCUOUS", 4}};
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(parsed({"--log-level", text}).logLevel(), level) << text;
    }
}

// An option and its value given as one argument with a blank between them are taken, so the
// command line's password masking hides such a password as well.
TEST(OptionList, TakesAPasswordJoinedToItsOptionByABlank) {
    OptionList options({"prog", "--password secret"});
    ASSERT_TRUE(options.parse());
    EXPECT_EQ(options.password(), "secret");
}

// An option followed by one blank is the bare option: its value is the next argument, which
// the command line's password masking must hide as well.
TEST(OptionList, TakesThePasswordAfterAnOptionEndingInABlank) {
    for (const char* option : {"--password ", "-p "}) {
        OptionList options({"prog", option, "secret"});
        ASSERT_TRUE(options.parse()) << option;
        EXPECT_EQ(options.password(), "secret") << option;
    }
}

TEST(OptionList, SessionIdPrefersTheOlderName) {
    EXPECT_EQ(parsed({"--sessionid", "A", "--session-id", "B"}).sessionId(), "A");
    EXPECT_EQ(parsed({"--session-id", "B"}).sessionId(), "B");
}

// "--" ends the options of its own parse only: the extra options read later (a second parse
// of the same process) are still options. "--ignore_rest" is TCLAP's long name for it.
TEST(OptionList, ADoubleDashEndsOnlyItsOwnParse) {
    for (const char* end : {"--", "--ignore_rest"}) {
        SCOPED_TRACE(end);
        bool ok = false;
        const OptionList first = parsed({"--desktop", "Desk", end, "--sessionid", "A"}, &ok);
        EXPECT_TRUE(ok) << first.parseErrorText();
        EXPECT_EQ(first.desktop(), "Desk");
        EXPECT_EQ(first.sessionId(), "");
        EXPECT_EQ(parsed({"--sessionid", "B"}).sessionId(), "B");
        EXPECT_FALSE(parsed({"--no-such-option"}).parse());
    }
}

// A "--" that follows an option taking a value is that value, not the end of the options.
TEST(OptionList, ADoubleDashAfterAnOptionThatTakesAValueIsItsValue) {
    bool ok = false;
    const OptionList options =
        parsed({"--password", "--", "-d", "--", "--desktop", "Desk", "--", "--sni", "S"}, &ok);
    EXPECT_TRUE(ok) << options.parseErrorText();
    EXPECT_EQ(options.password(), "--");
    EXPECT_EQ(options.domain(), "--");
    EXPECT_EQ(options.desktop(), "Desk");
    EXPECT_EQ(options.sni(), "");
    // A switch takes no value, and an option written with its value as one argument neither.
    const OptionList switched = parsed({"--fullscreen", "--", "--desktop", "Desk"}, &ok);
    EXPECT_TRUE(ok) << switched.parseErrorText();
    EXPECT_EQ(switched.desktop(), "");
    const OptionList joined = parsed({"--log-msg x", "--", "--desktop", "Desk"}, &ok);
    EXPECT_TRUE(ok) << joined.parseErrorText();
    EXPECT_EQ(joined.desktop(), "");
    // A blank with no value after it leaves the value to the next argument ("--desktop $x"
    // quoted, with x empty).
    const OptionList blank = parsed({"--desktop ", "--", "--sni", "S"}, &ok);
    EXPECT_TRUE(ok) << blank.parseErrorText();
    EXPECT_EQ(blank.desktop(), "--");
    EXPECT_EQ(blank.sni(), "S");
}

TEST(OptionList, HostResolutionIsReadUpToTheFirstNonDigit) {
    EXPECT_EQ(parsed({"--set-host-resolution", "12x34abc"}).hostResolution(),
              std::make_pair(12, 34));
    EXPECT_EQ(parsed({"--set-host-resolution", "1280x720"}).hostResolution(),
              std::make_pair(1280, 720));
}

TEST(OptionList, DevOptionsIsANonZeroNumber) {
    EXPECT_FALSE(parsed({}).devOptions());
    EXPECT_FALSE(parsed({"--dev-options", "0"}).devOptions());
    EXPECT_TRUE(parsed({"--dev-options", "1"}).devOptions());
    EXPECT_TRUE(parsed({"--dev-options", "7"}).devOptions());
    EXPECT_THROW(parsed({"--dev-options", "yes"}).devOptions(), std::invalid_argument);
    EXPECT_THROW(parsed({"--dev-options", "99999999999"}).devOptions(), std::out_of_range);
}

TEST(OptionList, QuitAfterSessionFollowsTheConnectionOptions) {
    EXPECT_FALSE(parsed({"--port", "1"}).shouldQuitAfterSession());
    EXPECT_TRUE(parsed({"--port", "1", "--quit-after-disconnect"}).shouldQuitAfterSession());
    EXPECT_TRUE(parsed({"--sni", "host"}).shouldQuitAfterSession());
    EXPECT_FALSE(parsed({"--session-id", "x"}).shouldQuitAfterSession());
    OptionList options = parsed({"--password", "secret"});
    EXPECT_TRUE(options.shouldQuitAfterSession());
    options.clearPassword();
    EXPECT_EQ(options.password(), "");
    EXPECT_FALSE(options.shouldQuitAfterSession());
    bool deprecated = false;
    EXPECT_TRUE(options.clearOption("password", &deprecated));
    EXPECT_TRUE(deprecated);
    EXPECT_FALSE(options.clearOption("no-such"));
}

// Each option that names where to connect or as whom makes the run end with its session; the
// port and the session cookie do not.
TEST(OptionList, EachConnectionOptionEndsTheRunWithItsSession) {
    const std::pair<const char*, bool> cases[] = {
        {"--connection-broker", true},
        {"--username", true},
        {"--password", true},
        {"--domain", true},
        {"--desktop", true},
        {"--hard-host", true},
        {"--address", true},
        {"--connect-tag", true},
        {"--sni", true},
        {"--port", false},
        {"--session-id", false},
        {"--sessionid", false},
    };
    for (const auto& [option, quits] : cases) {
        EXPECT_EQ(parsed({option, "x"}).shouldQuitAfterSession(), quits) << option;
    }
}

// The options the help leaves out still have their table defaults.
TEST(OptionList, OptionsTheHelpLeavesOutHaveTheirDefaults) {
    const OptionList options = parsed({});
    EXPECT_EQ(options.maxPendingRetry(), 0);
    EXPECT_EQ(options.username(), "");
    EXPECT_EQ(options.password(), "");
    EXPECT_EQ(options.sessionId(), "");
    EXPECT_FALSE(options.ignoreFirstEvent());
    EXPECT_EQ(options.customVersion(), "");
    EXPECT_EQ(options.customVersionUrl(), "");
}

// The option log names the options the help leaves out with their own descriptions, except for
// the deprecated ones.
TEST(OptionList, OptionLogDescribesTheOptionsTheHelpLeavesOut) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--sessionid", "S"},
         "      sessionid                       ********       Broker provided session identifier "
         "(JSESSIONID cookie)"},
        {{"--max-pending-retry", "3"},
         "      max-pending-retry               3              Maximum pending retry count"},
        {{"--ignore-first-event"},
         "      ignore-first-event              True           Ignore the first file open event "
         "(internal)"},
        {{"--dev-options", "1"},
         "      dev-options                     1              Enables experimental developer "
         "options in the settings"},
        {{"--custom-version", "9.9"},
         "      custom-version                  9.9            [Internal] Custom client version"},
        {{"--custom-version-url", "u"},
         "      custom-version-url              u              [Internal] Custom client version "
         "URL"},
        {{"-u", "alice"}, "-u    username                        ********       DEPRECATED"},
        {{"-p", "pw"}, "-p    password                        ********       DEPRECATED"},
    };
    for (const auto& [arguments, line] : cases) {
        SCOPED_TRACE(line);
        app::testing::AppLogCapture capture;
        app::Logger logger;
        std::ostringstream out;
        parsed(arguments).logOptions(false, logger, out);
        EXPECT_THAT(capture.texts(), ::testing::Contains(line));
    }
}

// Without printing, the option list goes to the log alone: at level 0 and result code 0, a
// description of several lines one line per entry.
TEST(OptionList, OptionLogWithoutPrintingWritesOnlyTheLog) {
    app::testing::AppLogCapture capture;
    app::Logger logger;
    std::ostringstream out;
    parsed({"--ask-extra-args-as-json"}).logOptions(false, logger, out);
    const std::string indent(53, ' ');
    EXPECT_THAT(
        capture.texts(),
        ElementsAre(
            "Short Long Key                        Value          Description",
            "----- --------                        -----          -----------",
            "      ask-extra-args-as-json          True           Open prompt to ask for extra "
            "arguments as JSON",
            indent + "Arguments must be specified with with '-' prefixes (e.g. '--username') and "
                     "flags must be specified under a 'flags' section.",
            indent + "JSON example: {\"--username\":\"foo\",\"flags\":[\"--use-egl\"]The flags "
                     "section can be omitted.",
            indent + "Any argument/flag specified via the prompt takes presedence of "
                     "arguments/flags passed on the command line"));
    parsed({}).logOptions(false, logger, out);
    EXPECT_EQ(capture.texts().back(), "No options processed from the command line");
    for (const app::testing::AppLogLine& line : capture.all()) {
        EXPECT_EQ(line.level, 0) << line.text;
        EXPECT_EQ(line.code, 0) << line.text;
    }
    EXPECT_EQ(out.str(), "");
}

// Without any argument, not even the program's name, there is nothing to parse and no error.
TEST(OptionList, AnEmptyArgumentListParsesAsNoOptions) {
    OptionList empty(std::vector<std::string>{});
    EXPECT_TRUE(empty.parse()) << empty.parseErrorText();
    EXPECT_EQ(empty.port(), "4172");
    OptionList none(0, nullptr);
    EXPECT_TRUE(none.parse()) << none.parseErrorText();
    OptionList missing(2, nullptr);  // a count without its list reads no arguments
    EXPECT_TRUE(missing.parse()) << missing.parseErrorText();
}

// The list is read up to its count or its first null, whichever comes first.
TEST(OptionList, ArgumentsEndAtTheirCountOrTheirFirstNull) {
    const char* const argv[] = {"vorna_client_cli", "--windowed", nullptr, "stray", nullptr};
    OptionList cut(4, argv);
    EXPECT_TRUE(cut.parse()) << cut.parseErrorText();
    EXPECT_TRUE(cut.windowed());
    OptionList counted(1, argv);
    EXPECT_TRUE(counted.parse()) << counted.parseErrorText();
    EXPECT_FALSE(counted.windowed());
}

TEST(OptionList, ClearingAnOptionTellsWhetherItIsDeprecated) {
    OptionList options = parsed({"--desktop", "Desk", "-u", "alice"});
    bool deprecated = true;
    EXPECT_TRUE(options.clearOption("desktop", &deprecated));
    EXPECT_FALSE(deprecated);
    EXPECT_EQ(options.desktop(), "");
    EXPECT_TRUE(options.clearOption("username", &deprecated));
    EXPECT_TRUE(deprecated);
}

TEST(VidPidList, ReadsPairsUpToTheFirstBadEntry) {
    struct Case {
        const char* text;
        std::vector<app::VidPid> pairs;
        bool valid;
    };
    const Case cases[] = {
        {"a,12 1234,abcd", {{0xA, 0x12}, {0x1234, 0xABCD}}, true},
        {"a,12 zz,1 3,4", {{0xA, 0x12}}, false},
        {"1,2,3", {}, false},
        {"", {}, true},
        {" 1,2", {}, false},
        {"1,,2  3,4", {{1, 2}, {3, 4}}, true},
        {"1,2 ", {{1, 2}}, false},
        {"1,2g", {}, false},
        {"1g,2", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool valid = !c.valid;
        EXPECT_EQ(parseVidPidList(c.text, valid), c.pairs);
        EXPECT_EQ(valid, c.valid);
    }
    bool valid = true;
    EXPECT_THROW(parseVidPidList(",1", valid), std::invalid_argument);
    EXPECT_THROW(parseVidPidList("1,fffffffff", valid), std::out_of_range);
}

TEST(VidPidList, BadListIsLoggedWithItsText) {
    app::testing::AppLogCapture capture;
    app::Logger logger;
    OptionList options =
        parsed({"--vidpid-auto-forward", "a,12 zz,1 3,4", "--vidpid-black-list", "1,2,3"});
    EXPECT_EQ(options.usbAutoForwardList(logger), (std::vector<app::VidPid>{{0xA, 0x12}}));
    EXPECT_THAT(options.usbBlockList(logger), IsEmpty());
    const auto lines = capture.all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "USB autoforward: error in parameter a,12 zz,1 3,4");
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].code, 3);
    EXPECT_EQ(lines[1].text, "USB block list: error in parameter 1,2,3");
    EXPECT_THAT(parsed({}).usbAutoForwardList(logger), IsEmpty());
    EXPECT_EQ(capture.all().size(), 2u);
}

TEST(OptionList, HelpMatchesTheStoredText) {
    std::ostringstream out;
    parsed({}).printHelp(out);
    EXPECT_EQ(out.str(), golden("help.txt"));
    for (const char* hidden : {" username ", " password ", " sessionid ", " max-pending-retry ",
                               " ignore-first-event ", " dev-options ", " custom-version "}) {
        EXPECT_THAT(out.str(), ::testing::Not(HasSubstr(hidden)));
    }
}

TEST(OptionList, OptionLogMasksSensitiveValuesAndMatchesTheStoredText) {
    app::testing::AppLogCapture capture;
    app::Logger logger;
    std::ostringstream out;
    parsed({"-u", "alice", "--connect-tag", "tag", "-d", "corp", "--fullscreen", "--port", "4173",
            "--ask-extra-args-as-json"})
        .logOptions(true, logger, out);
    EXPECT_EQ(out.str(), golden("option_log.txt"));
    const auto texts = capture.texts();
    EXPECT_THAT(texts, ::testing::Contains(HasSubstr("alice")).Times(0));
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Short Long Key                        Value          Description");
    // A description of several lines is logged one line per entry.
    EXPECT_THAT(texts,
                ::testing::Contains(HasSubstr("Any argument/flag specified via the prompt")));
}

// Each option that can carry a secret keeps it out of the log and the printed list.
TEST(OptionList, OptionLogMasksEverySecretOption) {
    struct Case {
        const char* option;
        bool masked;
    };
    const Case cases[] = {
        {"--username", true},   {"--password", true},    {"--sessionid", true},
        {"--session-id", true}, {"--connect-tag", true}, {"--domain", false},
        {"--address", false},
    };
    const std::string secret = "s3cr3t-value";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        app::testing::AppLogCapture capture;
        app::Logger logger;
        std::ostringstream out;
        parsed({c.option, secret}).logOptions(true, logger, out);
        EXPECT_EQ(out.str().find(secret) != std::string::npos, !c.masked);
        EXPECT_EQ(out.str().find("********") != std::string::npos, c.masked);
        EXPECT_THAT(capture.texts(),
                    ::testing::Contains(HasSubstr(secret)).Times(c.masked ? 0 : 1));
    }
}

TEST(OptionList, OptionLogWithNothingGiven) {
    app::testing::AppLogCapture capture;
    app::Logger logger;
    std::ostringstream out;
    parsed({}).logOptions(true, logger, out);
    EXPECT_EQ(out.str(), "\nNo options processed from the command line\n");
    EXPECT_THAT(capture.texts(), ElementsAre("No options processed from the command line"));
}

TEST(HelpLines, ContinuationLinesSitUnderTheDescriptionColumn) {
    EXPECT_EQ(formatHelpLines("a\nb\nc", '\n'), "a\n" + std::string(53, ' ') + "b\n");
    EXPECT_EQ(formatHelpLines("", '\n'), "");
    EXPECT_THAT(splitLines("a\nb"), ElementsAre("a", "b"));
    EXPECT_THAT(splitLines("a\n"), ElementsAre("a"));
    EXPECT_THAT(splitLines(""), IsEmpty());
}

}  // namespace
}  // namespace vorna::cmdline
