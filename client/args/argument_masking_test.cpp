#include "client/args/argument_masking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/user_locale.h"

namespace vorna::args {
namespace {

std::vector<std::string> masked(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    maskSecretArguments(static_cast<int>(arguments.size()), argv.data());
    return arguments;
}

TEST(ArgumentMasking, HidesSecretsAndLeavesOtherOptionsAlone) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{"prog", "-p", "secret"}, {"prog", "-p", "******"}},
        {{"prog", "--password", "pw", "--port", "4172"},
         {"prog", "--password", "**", "--port", "4172"}},
        {{"prog", "--password=hunter2"}, {"prog", "--password=*******"}},
        {{"prog", "-psecret"}, {"prog", "-p******"}},
        {{"prog", "-p-secret"}, {"prog", "-p*******"}},  // a password may begin with a dash
        {{"prog", "--port", "4172", "--log-prefix", "pfx"},
         {"prog", "--port", "4172", "--log-prefix", "pfx"}},
        {{"prog", "--log-prefix=pre", "--port=1"}, {"prog", "--log-prefix=pre", "--port=1"}},
        {{"prog", "--desktop", "-pdesk"}, {"prog", "--desktop", "-p****"}},
        {{"prog", "-p"}, {"prog", "-p"}},
        {{"-p", "x"}, {"-p", "x"}},  // the program path is not an option
        {{"prog", "-p", "--port"}, {"prog", "-p", "******"}},
        {{"prog", "--password secret"}, {"prog", "--password ******"}},
        {{"prog", "--password  two"}, {"prog", "--password ****"}},
        {{"prog", "--passwords x"}, {"prog", "--passwords x"}},
        {{"prog", "--password ", "pw"}, {"prog", "--password ", "**"}},
        {{"prog", "-p ", "secret"}, {"prog", "-p ", "******"}},
        // Letter case matters to the parser, not to what was meant as the password.
        {{"prog", "--Password", "pw"}, {"prog", "--Password", "**"}},
        {{"prog", "--PASSWORD=hunter2"}, {"prog", "--PASSWORD=*******"}},
        {{"prog", "--Password secret"}, {"prog", "--Password ******"}},
        {{"prog", "--PASSWORDS", "x"}, {"prog", "--PASSWORDS", "x"}},
        // The broker's session cookie and the session tag are secrets as well.
        {{"prog", "--sessionid", "JS1", "--session-id=JS2", "--connect-tag", "tag+/="},
         {"prog", "--sessionid", "***", "--session-id=***", "--connect-tag", "******"}},
        {{"prog", "--connect-tag=t", "--Session-ID t2", "--sessionid "},
         {"prog", "--connect-tag=*", "--Session-ID **", "--sessionid "}},
        {{"prog", "--connect-tags", "x", "--session-idx=y"},
         {"prog", "--connect-tags", "x", "--session-idx=y"}},
        // A connection link's user information is never used; its password is hidden.
        {{"prog", "quillmar-vorna://alice:hunter2@host:4172?desktop=D"},
         {"prog", "quillmar-vorna://alice:*******@host:4172?desktop=D"}},
        {{"prog", "VORNA://bob:pw@Broker/connect?data=T"},
         {"prog", "VORNA://bob:**@Broker/connect?data=*"}},
        {{"prog", "file:vorna://bob:pw@broker/connect?data=T"},
         {"prog", "file:vorna://bob:**@broker/connect?data=*"}},
        {{"prog", "quillmar-vorna://a@b:hunter2@"}, {"prog", "quillmar-vorna://a@b:*******@"}},
        {{"prog", "quillmar-vorna://host:4172?u=alice"},
         {"prog", "quillmar-vorna://host:4172?u=alice"}},
        {{"prog", "quillmar-vorna://alice@host"}, {"prog", "quillmar-vorna://alice@host"}},
        // The host part ends at the query: an '@' there leaves the port readable.
        {{"prog", "quillmar-vorna://host:4172?desktop=a@b"},
         {"prog", "quillmar-vorna://host:4172?desktop=a@b"}},
        // It ends at the path as well.
        {{"prog", "quillmar-vorna://host:4172/p@x"}, {"prog", "quillmar-vorna://host:4172/p@x"}},
        // An '@' in the query is no user information; the token is hidden as a query value.
        {{"prog", "vorna://broker/connect?data=a:b@c"},
         {"prog", "vorna://broker/connect?data=*****"}},
        {{"prog", "https://u:pw@host"}, {"prog", "https://u:pw@host"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(masked(c.in), c.out);
    }
}

// A connect link's token carries the broker's session cookie among its claims, and an OpenID
// Connect redirect its authorization code: every query value of either is hidden; the broker's
// address and the path stay readable.
// Option names and link schemes are matched in any ASCII letter case in the user's locale as
// in "C": in Turkish the small letter of 'I' is a dotless i, and the secret must go all the same.
TEST(ArgumentMasking, HidesSecretsInTheUserLocale) {
    vorna::testing::UserLocale locale("tr_TR.UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.why();
    EXPECT_THAT(masked({"client", "--SESSIONID=abc", "--SESSION-ID", "def"}),
                ::testing::ElementsAre("client", "--SESSIONID=***", "--SESSION-ID", "***"));
    EXPECT_THAT(masked({"client", "FILE:VORNA://broker/connect?data=T",
                        "QUILLMAR-VORNA://bob:pw@host?desktop=D"}),
                ::testing::ElementsAre("client", "FILE:VORNA://broker/connect?data=*",
                                       "QUILLMAR-VORNA://bob:**@host?desktop=D"));
}

// Only the arguments the count names are read, and a null entry ends them early, as it ends
// what the parser copies.
TEST(ArgumentMasking, ReadsNoArgumentPastTheCountOrANullEntry) {
    std::string program = "prog", option = "-p", secret = "secret", other = "x";
    char* counted[] = {program.data(), option.data(), secret.data()};
    maskSecretArguments(2, counted);
    EXPECT_EQ(secret, "secret");
    char* ended[] = {program.data(), option.data(), nullptr, other.data(), nullptr};
    maskSecretArguments(4, ended);
    EXPECT_EQ(other, "x");
    char* fromLink[] = {program.data(), option.data(), nullptr, secret.data(), nullptr};
    std::string link = "vorna://b/connect?data=T";
    fromLink[2] = link.data();
    maskSecretArguments(3, fromLink);
    EXPECT_EQ(secret, "secret");
}

// The parser drops platform arguments and takes connection links in place of options before it
// reads any option: a secret option's value is the next argument it keeps, past those.
TEST(ArgumentMasking, HidesTheValueTheParserReadsPastArgumentsItDrops) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{"prog", "--password", "vorna://broker/connect?data=T", "hunter2"},
         {"prog", "--password", "vorna://broker/connect?data=*", "*******"}},
        {{"prog", "--sessionid", "file:vorna://b/connect?data=T", "vorna://oauth/?code=C", "JS1"},
         {"prog", "--sessionid", "file:vorna://b/connect?data=*", "vorna://oauth/?code=*", "***"}},
        {{"prog", "-p", "-psn_0_4711", "hunter2"}, {"prog", "-p", "-psn_0_4711", "*******"}},
        {{"prog", "-psn_0_4711", "-psecret"}, {"prog", "-psn_0_4711", "-p******"}},
        {{"prog", "--connect-tag", "-qmljsdebugger=port:1", "tag"},
         {"prog", "--connect-tag", "-qmljsdebugger=port:1", "***"}},
        {{"prog", "-p", "-NSDocumentRevisionsDebugMode", "YES", "hunter2"},
         {"prog", "-p", "-NSDocumentRevisionsDebugMode", "YES", "*******"}},
        // Only the first debug-mode argument is dropped, with the one after it.
        {{"prog", "-NSDocumentRevisionsDebugMode", "-p", "--password",
          "-NSDocumentRevisionsDebugMode", "x"},
         {"prog", "-NSDocumentRevisionsDebugMode", "-p", "--password",
          "*****************************", "x"}},
        // A direct link the parser refuses stays an argument and is the value itself; one it takes
        // leaves the value to the next argument. Either may hold it, and what that next argument
        // asks for is hidden as well.
        {{"prog", "-p", "quillmar-vorna://host", "hunter2"},
         {"prog", "-p", "quillmar-vorna://host", "*******"}},
        {{"prog", "-p", "quillmar-vorna://a:b@host", "--sessionid", "JS1", "--port", "1"},
         {"prog", "-p", "quillmar-vorna://a:*@host", "***********", "***", "--port", "1"}},
        // Without such a link the value is one argument, whatever it looks like.
        {{"prog", "-p", "--password", "x"}, {"prog", "-p", "**********", "x"}},
        {{"prog", "-p", "vorna://b/connect", "--password", "x"},
         {"prog", "-p", "vorna://b/connect", "**********", "x"}},
        {{"prog", "-p", "quillmar-vorna://host", "pw", "-p", "--password", "x"},
         {"prog", "-p", "quillmar-vorna://host", "**", "-p", "**********", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(masked(c.in), c.out);
    }
}

TEST(ArgumentMasking, HidesTheQueryValuesOfConnectLinks) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"vorna://broker/connect?data=eyJh.eyJzaWQiOiJKUzEifQ.",
         "vorna://broker/connect?data=" + std::string(24, '*')},
        {"file:vorna://broker/connect?data=T", "file:vorna://broker/connect?data=*"},
        {"VORNA://Broker:8443/connect?data=a%3D%3D", "VORNA://Broker:8443/connect?data=*******"},
        {"vorna://oauth/callback?code=c0de&state=s1", "vorna://oauth/callback?code=****&state=**"},
        {"vorna://broker/connect?data=T#frag", "vorna://broker/connect?data=******"},
        {"vorna://broker/connect?data=x=y&z", "vorna://broker/connect?data=***&z"},
        {"vorna://broker/connect?data=&=v", "vorna://broker/connect?data=&=*"},
        {"vorna://broker/connect", "vorna://broker/connect"},
        // The link is read once percent-decoded: an encoded '?', '=' or '&' is read as one.
        {"vorna://broker/connect%3Fdata%3DTOKEN", "vorna://broker/connect%3Fdata%3D*****"},
        {"vorna://broker/connect%3fdata=T%26code%3DC&x=%3D",
         "vorna://broker/connect%3fdata=*%26code%3D*&x=***"},
        {"file:vorna://b/connect%3Fdata%3DT?x=1", "file:vorna://b/connect%3Fdata%3D*****"},
        {"vorna://broker/connect%3Fdata", "vorna://broker/connect%3Fdata"},
        {"vorna://broker/connect%3", "vorna://broker/connect%3"},
        // A '%' without two hexadecimal digits after it is itself: the '=' after "%3" still counts.
        {"vorna://broker/connect?x%3=T&y%=U", "vorna://broker/connect?x%3=*&y%=*"},
        {"vorna://broker/connect?data%3", "vorna://broker/connect?data%3"},
        {"vorna://broker/connect?x%G1=T&y%g1=U", "vorna://broker/connect?x%G1=*&y%g1=*"},
        {"vorna://broker/connect?x%-1=T&y=%&z%2/=V", "vorna://broker/connect?x%-1=*&y=*&z%2/=*"},
        // The user information's password and the token both go.
        {"vorna://bob:pw@Broker/connect?data=T", "vorna://bob:**@Broker/connect?data=*"},
        // The '/' that ends the host part as given stays where a decoded query value covers it:
        // masked, it would no longer end the host part, and a second masking would take what
        // follows up to an '@' for a password.
        {"vorna://h%3Fdata=T/x%26:p@q", "vorna://h%3Fdata=*/*%26:p@q"},
        {"vorna://%3F=/%26:%@", "vorna://%3F=/%26:%@"},
        // A direct-form link's query names the user, domain and desktop: left readable.
        {"quillmar-vorna://host?desktop=D&u=alice", "quillmar-vorna://host?desktop=D&u=alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(masked({"prog", c.in}), (std::vector<std::string>{"prog", c.out}));
        EXPECT_EQ(masked({"prog", c.out}), (std::vector<std::string>{"prog", c.out}))
            << "masked again";
    }
}

}  // namespace
}  // namespace vorna::args
