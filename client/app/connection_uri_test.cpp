#include "client/app/connection_uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>

#include "client/app/cmdline_options.h"
#include "client/app/connect_token.h"
#include "testing/support/allocation_failures.h"
#include "testing/support/child_process.h"
#include "testing/support/scanned_bytes.h"
#include "testing/support/temp_folder.h"

namespace vorna::cmdline {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Texts = std::vector<std::string>;

// The example token of RFC 7519 section 3.1.
constexpr const char* kRfc7519Token =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
    "fQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// A token minted by python3-jwt for the JSON claims.
std::string mint(const std::string& claimsJson) {
    vorna::testing::TempFolder folder;
    const auto script = folder.write(
        "mint.py", std::string("import jwt, json, sys\nprint(jwt.encode(json.loads(sys.argv[1]), "
                               "'secret', algorithm='HS256'))\n"));
    const auto result =
        vorna::testing::runCommand("/usr/bin/python3 " + script.string() + " '" + claimsJson + "'");
    EXPECT_EQ(result.status, 0);
    return result.lines().empty() ? std::string() : result.lines().front();
}

OptionList parsedWith(const std::vector<std::string>& arguments, bool* ok = nullptr) {
    std::vector<std::string> all{"vorna_client_cli"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    OptionList options(all);
    const bool result = options.parse();
    if (ok != nullptr) *ok = result;
    return options;
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
    EXPECT_EQ(percentDecode("My%20Desk"), "My Desk");
    EXPECT_EQ(percentDecode("a+b%2"), "a+b%2");
    EXPECT_EQ(percentDecode("%zz%41%4a"), "%zzAJ");
    EXPECT_EQ(percentDecode("%"), "%");
    EXPECT_EQ(percentDecode("%4g"), "%4g");  // both digits must be hexadecimal
    // Characters just below '0' and between '9' and 'A' are no digits either.
    EXPECT_EQ(percentDecode("%-1%/1%:1%@1%1:"), "%-1%/1%:1%@1%1:");
    EXPECT_EQ(percentDecode("%39%30"), "90");
    // Both letter cases up to 'f', as Python's urllib.parse.unquote reads them.
    EXPECT_EQ(percentDecode("%2F%2f%3A%7e"), "//:~");
}

struct LegacyCase {
    const char* rest;
    bool error;
    Texts arguments;
};

TEST(LegacyUri, NamesOnlyTheTargetUserDomainAndDesktop) {
    const LegacyCase cases[] = {
        {"10.0.0.5:4172?desktop=My%20Desk&username=alice",
         false,
         {"--port", "4172", "--address", "10.0.0.5", "--desktop", "My Desk", "--username",
          "alice"}},
        {"host/ignored?d=corp&u=bob", false, {"--address", "host", "-d", "corp", "-u", "bob"}},
        {"host", false, {"--address", "host"}},
        {"host:44%33", false, {"--port", "443", "--address", "host"}},
        {"host:44:33", false, {"--port", "44:33", "--address", "host"}},  // the first ':' splits
        {"ho%73t", false, {"--address", "ho%73t"}},  // the host is passed on as written
        {":4172", true, {}},
        {"host?a b", true, {}},
        {"host?u=a b", true, {}},  // white space anywhere in an item
        {"host?d=a\tb", true, {}},
        {"host?fullscreen", true, {}},
        {"host?username", true, {}},  // an item the link may carry, but without its value
        {"host?x=1", true, {}},
        {"host?password=secret", true, {}},
        {"host?log-folder=/tmp/x", true, {}},
        {"host?security-mode=0", true, {}},
        {"host?=v", true, {}},
        // User information is never used: a password there must not become the port.
        {"alice:S3cret@host:4172?desktop=D",
         false,
         {"--port", "4172", "--address", "host", "--desktop", "D"}},
        {"a@b:pw@host", false, {"--address", "host"}},
        {"alice:S3cret@", true, {}},
    };
    for (const LegacyCase& c : cases) {
        SCOPED_TRACE(c.rest);
        const LegacyUriResult result = parseLegacyUri(c.rest, "--address", "--port");
        EXPECT_EQ(result.error, c.error);
        if (!c.error) {
            EXPECT_EQ(result.arguments, c.arguments);
        }
    }
}

TEST(LegacyUri, NamesTheLongOptionOfEveryArgument) {
    const LegacyUriResult result =
        parseLegacyUri("host:1?u=a&d=b&desktop=c&username=e&domain=f", "--address", "--port");
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.options,
              (Texts{"port", "address", "username", "domain", "desktop", "username", "domain"}));
}

// A link is as long as an argument may be (128 KiB); its query is read item by item without
// copying what is still to come for each one.
TEST(LegacyUri, ManyItemsCostInProportionToTheLink) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator is not counted";
    }
    std::string rest = "host?";
    while (rest.size() < 32 * 1024) rest += "u=1&";
    LegacyUriResult result;
    const size_t bytes = vorna::testing::bytesAllocatedBy(
        [&] { result = parseLegacyUri(rest, "--address", "--port"); });
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.arguments.size(), 2 + 2 * (rest.size() - 5) / 4);
    EXPECT_LT(bytes, 64 * rest.size());
}

TEST(LegacyUri, AnItemWithoutANameIsNamedWhole) {
    const LegacyUriResult result = parseLegacyUri("host?=v", "--address", "--port");
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.message, "Option not allowed in a connection link: '=v'");
}

TEST(LegacyUri, RefusedOptionFailsTheParseWithAReason) {
    bool ok = true;
    OptionList options = parsedWith({"quillmar-vorna://10.0.0.5:4172?fullscreen"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(options.fullscreen());
    EXPECT_THAT(options.errors(),
                ElementsAre("Option not allowed in a connection link: 'fullscreen'"));

    OptionList accepted = parsedWith({"QUILLMAR-VORNA://10.0.0.5:4172?desktop=D"}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(accepted.address(), "10.0.0.5");
    EXPECT_EQ(accepted.port(), "4172");
    EXPECT_EQ(accepted.desktop(), "D");
    EXPECT_TRUE(accepted.givenByLink("desktop"));
    // Once cleared, the option holds no value from the link.
    EXPECT_TRUE(accepted.clearOption("desktop"));
    EXPECT_FALSE(accepted.givenByLink("desktop"));
    EXPECT_EQ(accepted.connectUri(), "QUILLMAR-VORNA://10.0.0.5:4172?desktop=D");

    OptionList withUser = parsedWith({"quillmar-vorna://alice:S3cret@10.0.0.5"}, &ok);
    EXPECT_TRUE(ok) << withUser.parseErrorText();
    EXPECT_EQ(withUser.address(), "10.0.0.5");
    EXPECT_EQ(withUser.port(), "4172");
    EXPECT_FALSE(withUser.givenByLink("port"));
}

// A refused link stays among the arguments; an option whose value was left out (an empty shell
// variable) takes it as its value, which the option log then shows.
TEST(LegacyUri, ARefusedLinkTakenAsAValueKeepsNoSecret) {
    const std::pair<Texts, std::string> cases[] = {
        {{"--desktop", "quillmar-vorna://alice:S3cret@10.0.0.5?fullscreen"},
         "quillmar-vorna://************@10.0.0.5?fullscreen"},
        {{"-b", "quillmar-vorna://10.0.0.5?password=S3cret"},
         "quillmar-vorna://10.0.0.5?password=******"},
        {{"--desktop", "quillmar-vorna://alice:S3cret@"}, "quillmar-vorna://************@"},
        // The host part ends at the path: an '@' there is no user information.
        {{"--desktop", "quillmar-vorna://10.0.0.5:4172/p@x?fullscreen"},
         "quillmar-vorna://10.0.0.5:4172/p@x?fullscreen"},
    };
    for (const auto& [arguments, shown] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        OptionList options = parsedWith(arguments);
        std::ostringstream out;
        vorna::logging::NOPLogger logger;
        options.logOptions(true, logger, out);
        EXPECT_THAT(out.str(), Not(HasSubstr("S3cret")));
        EXPECT_THAT(out.str(), HasSubstr(shown));
        EXPECT_THAT(options.arguments(), Not(Contains(HasSubstr("S3cret"))));
    }
}

// Hiding the values of a refused link reads it a bounded number of times, however many items
// it has: a link may be as long as an argument (128 KiB).
TEST(LegacyUri, HidingTheValuesOfALongRefusedLinkReadsItInProportion) {
    if (!vorna::testing::scannedBytesCanBeCounted()) {
        GTEST_SKIP() << "the sanitizer's memchr is not counted";
    }
    const std::string link = "quillmar-vorna://h?" + std::string(32 * 1024, '&') + "p=S3cret";
    std::optional<OptionList> options;
    const size_t scanned = vorna::testing::bytesScannedBy([&] {
        options.emplace(std::vector<std::string>{"vorna_client_cli", link});
    });
    EXPECT_THAT(options->arguments(), Contains(HasSubstr("&p=******")));
    EXPECT_THAT(options->arguments(), Not(Contains(HasSubstr("S3cret"))));
    EXPECT_LT(scanned, 64 * link.size());
}

// A link's refused item is named in the error without its value, which may be a password;
// a link without a host has no reason and fails the parse as the stray argument it stays.
TEST(LegacyUri, RefusedLinksFailTheParseAndTheirErrorsKeepNoValue) {
    bool ok = true;
    OptionList refused = parsedWith({"quillmar-vorna://host?password=S3cret"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_THAT(refused.errors(),
                ElementsAre("Option not allowed in a connection link: 'password'"));
    for (const char* link : {"quillmar-vorna://:4172", "quillmar-vorna://alice:S3cret@"}) {
        SCOPED_TRACE(link);
        ok = true;
        OptionList options = parsedWith({link}, &ok);
        EXPECT_FALSE(ok);
        EXPECT_THAT(options.errors(), IsEmpty());
        EXPECT_THAT(options.parseErrorText(), HasSubstr("Couldn't find match for argument"));
    }
}

// A connect link without data is no token: its warning stays and the parse succeeds.
TEST(ConnectUri, ALinkWithoutDataStillParses) {
    for (const char* link : {"vorna://broker", "vorna://broker/"}) {
        SCOPED_TRACE(link);
        bool ok = false;
        OptionList options = parsedWith({link}, &ok);
        EXPECT_TRUE(ok) << options.parseErrorText();
        EXPECT_EQ(options.connectionBroker(), "broker");
        EXPECT_THAT(options.warnings(), ElementsAre("No 'data' passed as a query"));
    }
}

// Python's urllib.parse reads the same authority out of each URI.
TEST(BrokerHost, AgreesWithPythonsUrllib) {
    const Texts uris{"vorna://Broker1/connect?data=T",
                     "vorna://user:pw@Broker1:8443/connect?data=T",
                     "vorna://a@b@Host/connect",
                     "vorna:///connect?data=T",
                     "vorna://broker",
                     "vorna://BROKER.Example.COM:443",
                     "vorna://[2001:db8::1]:8443/connect",
                     "vorna://broker#frag",
                     "vorna://broker?x=1"};
    std::string script = "from urllib.parse import urlsplit\nfor u in [";
    for (const std::string& uri : uris) script += "'" + uri + "',";
    script += "]:\n  print('[' + urlsplit(u).netloc.rsplit('@', 1)[-1].lower() + ']')\n";
    vorna::testing::TempFolder folder;
    const auto result =
        vorna::testing::runCommand("/usr/bin/python3 " + folder.write("o.py", script).string());
    ASSERT_EQ(result.status, 0);
    const auto lines = result.lines();
    ASSERT_EQ(lines.size(), uris.size());
    for (size_t i = 0; i < uris.size(); ++i) {
        EXPECT_EQ("[" + brokerHostFromUri(uris[i]) + "]", lines[i]) << uris[i];
    }
}

// A link handed over by the desktop's URL handler may be as long as one argument can be.
TEST(ConnectUri, LongLinksKeepTheirBrokerAndData) {
    const std::string data(100 * 1024, 'T');
    Texts produced, errors, warnings;
    EXPECT_EQ(parseConnectUri("vorna://Broker1/connect?data=" + data, produced, errors, warnings),
              data);
    EXPECT_EQ(produced, (Texts{"--connection-broker", "broker1"}));
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_THAT(warnings, IsEmpty());

    const std::string host(100 * 1024, 'B');
    EXPECT_EQ(brokerHostFromUri("vorna://" + host + "/connect"), std::string(host.size(), 'b'));
    EXPECT_EQ(brokerHostFromUri("vorna:" + std::string(100 * 1024, '/')), "");
}

// The authority is group 4 of the expression in RFC 3986 appendix B, read without it.
TEST(BrokerHost, ReadsTheAuthorityOfTheRfc3986Expression) {
    const std::regex reference(R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)");
    for (const std::string uri :
         {"", "vorna:", "vorna:/x", "vorna://", "//Host/p", ":x//h", "://h", "a:b://h", "v//h:p@q",
          "vorna://h?q/r", "vorna://h#f/g", "x/y://h", "x?y://h", "vorna://u@h@K:1/", "vorna:///h",
          "1+a.b-c://H:9", "a#b://h", "vorna:/ab"}) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(uri, match, reference)) << uri;
        std::string authority = match[4].str();
        authority = authority.substr(authority.rfind('@') + 1);
        for (char& c : authority)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(brokerHostFromUri(uri), authority) << uri;
    }
}

TEST(ConnectUri, PathAndDataRules) {
    struct Case {
        const char* uri;
        Texts produced;
        std::string data;
        Texts errors;
        Texts warnings;
    };
    const Case cases[] = {
        {"vorna://Broker1/connect?data=T", {"--connection-broker", "broker1"}, "T", {}, {}},
        {"vorna://broker/connect/?data=T", {"--connection-broker", "broker"}, "T", {}, {}},
        {"vorna://broker/connect?data=a%2Bb", {"--connection-broker", "broker"}, "a+b", {}, {}},
        {"vorna://broker",
         {"--connection-broker", "broker"},
         "",
         {},
         {"No 'data' passed as a query"}},
        {"vorna://broker/",
         {"--connection-broker", "broker"},
         "",
         {},
         {"No 'data' passed as a query"}},
        {"vorna://broker/other",
         {"--connection-broker", "broker"},
         "",
         {"Expected '/connect' but received: '/other'"},
         {}},
        // The path in the message is fully decoded, after the link's own decoding.
        {"vorna://broker/other%2525",
         {"--connection-broker", "broker"},
         "",
         {"Expected '/connect' but received: '/other%'"},
         {}},
        // The path in the message is the one read, its trailing '/' included.
        {"vorna://broker/other/",
         {"--connection-broker", "broker"},
         "",
         {"Expected '/connect' but received: '/other/'"},
         {}},
        {"vorna:///connect?data=T", {}, "T", {}, {"Did not locate a connection broker"}},
        // Escaped twice, the data is decoded twice as well: once as the link, once as its query.
        {"vorna://broker/connect?data=a%2541", {"--connection-broker", "broker"}, "aA", {}, {}},
        {"vorna://broker/connect?data=a%252541", {"--connection-broker", "broker"}, "a%41", {}, {}},
        // Escaped twice, the '?' stays in the decoded path, which may begin "/connect?data=".
        {"vorna://broker/connect%253Fdata=T",
         {"--connection-broker", "broker"},
         "",
         {},
         {"No 'data' passed as a query"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Texts produced, errors, warnings;
        EXPECT_EQ(parseConnectUri(c.uri, produced, errors, warnings), c.data);
        EXPECT_EQ(produced, c.produced);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(ConnectUri, OnlyTheOauthHostIsARedirect) {
    EXPECT_TRUE(isOidcRedirectUri("vorna://oauth/?code=C"));
    EXPECT_TRUE(isOidcRedirectUri("VORNA://OAuth/callback?code=C"));
    EXPECT_TRUE(isOidcRedirectUri("vorna://oauth/"));
    EXPECT_FALSE(isOidcRedirectUri("vorna://oauthbroker/connect?data=T"));
    EXPECT_FALSE(isOidcRedirectUri("vorna://broker/connect?data=oauth"));
    EXPECT_FALSE(isOidcRedirectUri("vorna://broker.oauth.example/connect"));
    EXPECT_FALSE(isOidcRedirectUri("vorna://oauth"));
    EXPECT_FALSE(isOidcRedirectUri("https://oauth/"));
}

TEST(ConnectToken, DecodesTheRfc7519ExampleLikePythonJwt) {
    Texts errors;
    const auto token = decodeConnectToken(kRfc7519Token, errors);
    ASSERT_TRUE(token) << ::testing::PrintToString(errors);
    EXPECT_EQ(token->header.at("alg"), "HS256");
    vorna::testing::TempFolder folder;
    const auto script = folder.write(
        "d.py", std::string("import jwt, json\nprint(json.dumps(jwt.decode('") + kRfc7519Token +
                    "', options={'verify_signature': False}), sort_keys=True))\n");
    const auto result = vorna::testing::runCommand("/usr/bin/python3 " + script.string());
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(token->payload, nlohmann::json::parse(result.output));

    // None of its claims is an option: three warnings, no arguments.
    bool ok = false;
    OptionList options = parsedWith({std::string("vorna://b/connect?data=") + kRfc7519Token}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(options.warnings().size(), 3u);
    EXPECT_THAT(options.warnings(), Contains("Unexpected JWT parameter: \"iss\""));
}

TEST(ConnectToken, MalformedTokensGiveOneError) {
    struct Case {
        std::string token;
        const char* prefix;
    };
    const Case cases[] = {
        {"abc", "Error in JWT format - "},
        {"abc.def", "Error in JWT format - "},
        {"!!!.e30.x", "Error in JWT Base64 decoding or JSON - "},
        {"e30.bm90IGpzb24.x", "Error in JWT Base64 decoding or JSON - "},  // "not json"
        {"e30.WzFd.x", "Error in JWT Base64 decoding or JSON - "},         // [1]
        {"e30.e30a.x", "Error in JWT Base64 decoding or JSON - "},         // bad length
        {"W10.e30.x", "Error in JWT Base64 decoding or JSON - "},          // header []
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        Texts errors;
        EXPECT_FALSE(decodeConnectToken(c.token, errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(c.prefix, 0), 0u) << errors[0];
    }
    // A payload cut inside a claim: the error names the fault, not the claim's text.
    Texts cut;
    EXPECT_FALSE(
        decodeConnectToken("e30.eyJzaWQiOiJTM2NyZXRTZXNzaW9u.x", cut));  // {"sid":"S3cretSession
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_THAT(cut[0], HasSubstr("parse error"));
    EXPECT_THAT(cut[0], Not(HasSubstr("S3cret")));
    Texts errors;
    EXPECT_TRUE(decodeConnectToken("e30.e30.", errors));  // {} and {}, no signature
    EXPECT_EQ(base64UrlDecode("_-8"), std::string("\xff\xef", 2));
    EXPECT_EQ(base64UrlDecode("YQ=="), "a");
    EXPECT_EQ(base64UrlDecode("=="), "");  // padding alone holds no bytes
    EXPECT_EQ(base64UrlDecode("YWJj"), "abc");
    // One character past a group of four holds too few bits for a byte.
    EXPECT_EQ(base64UrlDecode("YWJjZ"), std::nullopt);
    // Characters outside the URL-safe alphabet, the standard one's '+' and '/' among them.
    for (const char* text : {"YW+j", "YW/j", "Y Jj", "Y=Jj", "YW{j", "YW~j", "YW@j", "YW`j"}) {
        EXPECT_EQ(base64UrlDecode(text), std::nullopt) << text;
    }
}

// The bytes in base64url, with the "=" padding of plain base64 when asked for.
std::string base64Url(std::string_view bytes, bool padded) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        const size_t count = std::min<size_t>(3, bytes.size() - at);
        uint32_t group = 0;
        for (size_t i = 0; i < 3; ++i) {
            group = group << 8 | (i < count ? static_cast<uint8_t>(bytes[at + i]) : 0u);
        }
        for (size_t i = 0; i < 4; ++i) {
            if (i <= count) {
                out += kAlphabet[(group >> (18 - 6 * i)) & 63];
            } else if (padded) {
                out += '=';
            }
        }
    }
    return out;
}

// Header and payload as a token library may write them: with or without padding, fields of
// the header it adds, the claims in any order and JSON in any of its spellings.
TEST(ConnectToken, EverySpellingOfTheSameClaimsGivesTheSameOptions) {
    const Texts expected{"--fullscreen", "--log-level", "3", "--username", "al/\xC3\xA9"};
    const struct {
        const char* header;
        const char* payload;
    } cases[] = {
        {R"({"alg":"HS256"})", "{\"usr\":\"al/\xC3\xA9\",\"full\":true,\"logl\":3}"},
        {R"({"typ":"JWT","alg":"RS256","kid":"k1","x5t":"abc","cty":"JWT"})",
         "{\"logl\":3,\"full\":true,\"usr\":\"al/\xC3\xA9\"}"},
        {"{\r\n \"alg\" : \"none\"\r\n}",
         "{\r\n\t\"usr\" : \"al\\/\\u00e9\" ,\r\n\t\"full\" : true ,\r\n\t\"logl\" : 3\r\n}\r\n"},
        {"\xEF\xBB\xBF{\"alg\":\"HS256\"}",
         "\xEF\xBB\xBF{\"\\u0075sr\":\"al/\\u00E9\",\"full\":true,\"logl\":3}"},
    };
    for (const auto& c : cases) {
        for (const bool padded : {false, true}) {
            const std::string token =
                base64Url(c.header, padded) + "." + base64Url(c.payload, padded) + ".c2ln";
            SCOPED_TRACE(token);
            Texts errors;
            const auto decoded = decodeConnectToken(token, errors);
            ASSERT_TRUE(decoded) << ::testing::PrintToString(errors);
            Texts arguments;
            Texts warnings;
            Texts options;
            claimsToArguments(decoded->payload, arguments, errors, warnings, options);
            EXPECT_EQ(arguments, expected);
            EXPECT_THAT(errors, IsEmpty());
            EXPECT_THAT(warnings, IsEmpty());
        }
    }
}

// A claim reaches an option only with its own type; an integer claim must fit 64 bits signed.
TEST(ConnectToken, ClaimValuesBecomeArgumentsOnlyWithTheirType) {
    struct Case {
        const char* claims;
        Texts arguments;
        size_t errors;
    };
    const Case cases[] = {
        {R"({"full":true})", {"--fullscreen"}, 0},
        {R"({"full":false})", {}, 0},
        {R"({"maxret":9223372036854775807})", {"--max-pending-retry", "9223372036854775807"}, 0},
        {R"({"maxret":-9223372036854775808})", {"--max-pending-retry", "-9223372036854775808"}, 0},
        {R"({"maxret":9223372036854775808})", {}, 1},
        {R"({"maxret":18446744073709551615})", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claims);
        Texts arguments;
        Texts errors;
        Texts warnings;
        Texts options;
        claimsToArguments(nlohmann::json::parse(c.claims), arguments, errors, warnings, options);
        EXPECT_EQ(arguments, c.arguments);
        EXPECT_EQ(errors.size(), c.errors) << ::testing::PrintToString(errors);
        EXPECT_THAT(warnings, IsEmpty());
    }
}

TEST(ConnectToken, ClaimsBecomeOptionsOfThisRunOnly) {
    const std::string token =
        mint(R"({"usr":"alice","full":true,"sec":2,"iat":1700000000,"nohot":true,"maxret":3})");
    bool ok = false;
    OptionList options = parsedWith({"vorna://Broker1/connect?data=" + token}, &ok);
    EXPECT_TRUE(ok) << options.parseErrorText();
    EXPECT_EQ(options.connectionBroker(), "broker1");
    EXPECT_EQ(options.username(), "alice");
    EXPECT_TRUE(options.fullscreen());
    int32_t mode = 0;
    EXPECT_TRUE(options.securityMode(mode));
    EXPECT_EQ(mode, 2);
    EXPECT_THAT(options.warnings(), ElementsAre("Unexpected JWT parameter: \"iat\""));
    for (const char* name : {"username", "fullscreen", "security-mode", "disable-hotkeys",
                             "max-pending-retry", "connection-broker"}) {
        EXPECT_TRUE(options.givenByLink(name)) << name;
    }
    EXPECT_FALSE(options.givenByLink("windowed"));
    EXPECT_EQ(options.connectUri(), "vorna://Broker1/connect?data=" + token);
}

// A link without a broker is warned about; once its data is read as claims, the claims'
// messages replace the link's own.
TEST(ConnectToken, ClaimsReplaceTheMessagesOfTheLink) {
    bool ok = false;
    OptionList options = parsedWith({"vorna:///connect?data=" + mint(R"({"sec":1})")}, &ok);
    EXPECT_TRUE(ok) << options.parseErrorText();
    EXPECT_TRUE(options.warnings().empty()) << ::testing::PrintToString(options.warnings());
    EXPECT_TRUE(options.givenByLink("security-mode"));

    // An earlier link's error goes as well.
    OptionList twoLinks =
        parsedWith({"vorna:///other", "vorna://b/connect?data=" + mint(R"({"sec":1})")}, &ok);
    EXPECT_TRUE(ok) << twoLinks.parseErrorText();
    EXPECT_THAT(twoLinks.errors(), IsEmpty());
    EXPECT_THAT(twoLinks.warnings(), IsEmpty());
}

// Data that is no token fails the parse with the token's own error, in place of the link's.
TEST(ConnectToken, ALinkWhoseDataIsNoTokenFailsTheParse) {
    const std::pair<std::string, std::string> cases[] = {
        {"NotAToken", "Error in JWT format - invalid token supplied"},
        {"e30.e~30.x", "Error in JWT Base64 decoding or JSON - invalid base64url in the payload"},
        {"W10.e30.x",
         "Error in JWT Base64 decoding or JSON - header and payload must be JSON objects"},
    };
    for (const auto& [data, error] : cases) {
        SCOPED_TRACE(data);
        bool ok = true;
        OptionList options = parsedWith({"vorna:///connect?data=" + data}, &ok);
        EXPECT_FALSE(ok);
        EXPECT_THAT(options.errors(), ElementsAre(error));
        EXPECT_THAT(options.warnings(), IsEmpty());  // no broker in the link: warned, then cleared
    }
}

TEST(ConnectToken, ClaimTypesAndClashes) {
    struct Case {
        std::string claims;
        std::vector<std::string> extra;
        bool ok;
        Texts errors;
    };
    const Case cases[] = {
        {R"({"full":"yes"})",
         {},
         false,
         {"Received an incorrect type for \"full\" parameter. Expected Boolean"}},
        {R"({"full":false})", {}, true, {}},
        {R"({"sec":"2"})",
         {},
         false,
         {"Received an incorrect type for \"sec\" parameter. Expected Integer"}},
        {R"({"sec":1.5})",
         {},
         false,
         {"Received an incorrect type for \"sec\" parameter. Expected Integer"}},
        {R"({"usr":5})",
         {},
         false,
         {"Received an incorrect type for \"usr\" parameter. Expected String"}},
        {R"({"maxaudioin":2})", {}, false, {}},                   // no such option
        {R"({"username":"a"})", {"--username", "b"}, false, {}},  // given twice
        {R"({"logl":3,"loc":"de","res":"800x600","sid":"S"})", {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claims);
        std::vector<std::string> arguments = c.extra;
        arguments.push_back("file:vorna://broker/connect?data=" + mint(c.claims));
        bool ok = !c.ok;
        OptionList options = parsedWith(arguments, &ok);
        EXPECT_EQ(ok, c.ok) << options.parseErrorText();
        EXPECT_EQ(options.errors(), c.errors);
        EXPECT_EQ(options.connectUri().rfind("vorna://broker/connect?data=", 0), 0u);
    }
    OptionList options = parsedWith(
        {"vorna://broker/connect?data=" + mint(R"({"logl":3,"loc":"de","res":"800x600"})")});
    EXPECT_EQ(options.logLevel(), 3);
    EXPECT_EQ(options.locale(), "de");
    EXPECT_EQ(options.hostResolution(), std::make_pair(800, 600));
}

// Null cannot be typed, so it is an unexpected error for an option's claim; any other claim
// is only warned about, whatever its value.
TEST(ConnectToken, NullIsAnUnexpectedErrorOnlyForAnOptionsClaim) {
    OptionList options({"vorna_client_cli", "vorna://b/connect?data=" + mint(R"({"usr":null})")});
    EXPECT_THROW(options.parse(), std::logic_error);

    bool ok = false;
    OptionList unknown =
        parsedWith({"vorna://b/connect?data=" + mint(R"({"nbf":null,"usr":"alice"})")}, &ok);
    EXPECT_TRUE(ok) << unknown.parseErrorText();
    EXPECT_EQ(unknown.username(), "alice");
    EXPECT_THAT(unknown.warnings(), ElementsAre("Unexpected JWT parameter: \"nbf\""));
}

// Each claim a connect token may carry, by its short name and by its option's name, becomes
// that option with a value of the claim's own type.
TEST(ConnectToken, EveryClaimOfTheTableNamesItsOption) {
    enum Kind { Switch, Integer, Text };
    const struct {
        const char* shortName;
        const char* option;
        Kind kind;
    } claims[] = {
        {"usr", "username", Text},
        {"dom", "domain", Text},
        {"vm", "desktop", Text},
        {"logl", "log-level", Integer},
        {"win", "windowed", Switch},
        {"full", "fullscreen", Switch},
        {"sec", "security-mode", Integer},
        {"loc", "locale", Text},
        {"nousb", "disable-usb", Switch},
        {"ozv", "hard-host", Text},
        {"qad", "quit-after-disconnect", Switch},
        {"uaf", "usb-auto-forward", Switch},
        {"vaf", "vidpid-auto-forward", Text},
        {"vbl", "vidpid-black-list", Text},
        {"nomenu", "disable-menubar", Switch},
        {"nohot", "disable-hotkeys", Switch},
        {"res", "set-host-resolution", Text},
        {"scale", "enable-scaling", Switch},
        {"aspect", "maintain-aspect-ratio", Switch},
        {"maxaudioout", "max-enabled-output-devices", Integer},
        {"maxaudioin", "max-enabled-input-devices", Integer},
        {"maxret", "max-pending-retry", Integer},
        {"native", "force-native-resolution", Switch},
        {"sid", "sessionid", Text},
    };
    const nlohmann::json valueOf[] = {true, 7, "v"};
    const Texts argumentsOf[] = {{}, {"7"}, {"v"}};
    for (const auto& claim : claims) {
        for (const char* name : {claim.shortName, claim.option}) {
            SCOPED_TRACE(name);
            Texts expected{std::string("--") + claim.option};
            const Texts& value = argumentsOf[claim.kind];
            expected.insert(expected.end(), value.begin(), value.end());
            Texts arguments;
            Texts errors;
            Texts warnings;
            Texts options;
            claimsToArguments(nlohmann::json{{name, valueOf[claim.kind]}}, arguments, errors,
                              warnings, options);
            EXPECT_EQ(arguments, expected);
            EXPECT_THAT(options, ElementsAre(claim.option));
            EXPECT_THAT(errors, IsEmpty());
            EXPECT_THAT(warnings, IsEmpty());
            // A value of another type is refused.
            arguments.clear();
            claimsToArguments(nlohmann::json{{name, valueOf[(claim.kind + 1) % 3]}}, arguments,
                              errors, warnings, options);
            EXPECT_THAT(arguments, IsEmpty());
            EXPECT_EQ(errors.size(), 1u);
        }
    }
    EXPECT_EQ(kConnectClaimTable.size(), std::size(claims));
}

TEST(ConnectToken, TheLastUriWinsAndOauthRedirectIsKept) {
    OptionList options({"vorna_client_cli", "vorna://first/connect", "vorna://oauth/?code=C"});
    options.parse();
    EXPECT_EQ(options.connectUri(), "vorna://oauth/?code=C");
    EXPECT_TRUE(isOidcRedirectUri(options.connectUri()));
    EXPECT_THAT(options.arguments(), ElementsAre("vorna_client_cli", "--connection-broker", "first",
                                                 "--connection-broker", "oauth"));
}

}  // namespace
}  // namespace vorna::cmdline
