#include "broker/transport/http_message.h"

#include <gtest/gtest.h>

#include "testing/support/freed_blocks.h"
#include "testing/support/user_locale.h"

namespace broker_link::http {
namespace {

std::string text(const SecureString& s) {
    return std::string(s.data(), s.size());
}

TEST(PostRequest, EightHeaderLinesWithoutLogIdAndCookies) {
    CookieJar jar;
    const std::string request =
        text(build_post_request({"/broker/xml", "::1", "", "text/xml", &jar, ""}));
    EXPECT_EQ(request,
              "POST /broker/xml HTTP/1.1\r\n"
              "Host: [::1]\r\n"
              "Accept: text/*, application/octet-stream\r\n"
              "Content-Type: text/xml; charset=UTF-8\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"
              "Content-Length: 0\r\n"
              "Connection: Keep-Alive\r\n"
              "Cache-Control: no-cache\r\n"
              "\r\n");
}

TEST(PostRequest, CookiesInNameOrder) {
    CookieJar jar{{"b", "2"}, {"a", "1"}, {"B", "0"}};
    const std::string request =
        text(build_post_request({"/x", "h", "id", "text/xml", &jar, "body"}));
    EXPECT_NE(request.find("\r\nClient-Log-Id: id\r\nAccept: "), std::string::npos);
    EXPECT_NE(request.find("\r\nCookie: B=0; a=1; b=2\r\nUser-Agent: "), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - 8), "\r\n\r\nbody");
}

// A broker session cookie long enough to be kept outside the string object.
const std::string kSessionCookie = "0F3C9A7E5B1D2468ACE13579BDF02468";

std::string setsSessionCookie(const std::string& value) {
    return "HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=" + value + "; Path=/\r\n\r\n";
}

TEST(SetCookie, AReplacedSessionCookieIsWipedWhenFreed) {
    CookieJar jar;
    read_set_cookies(setsSessionCookie(kSessionCookie), jar);
    const std::string next = setsSessionCookie("9B8A7C6D5E4F3A2B1C0D9E8F7A6B5C4D");
    // A string that hands its old block on to be freed clears it first, which overwrites
    // only the first character.
    vorna::testing::FreedSecretWatch watch(std::string_view(kSessionCookie).substr(1));
    read_set_cookies(next, jar);
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_EQ(jar.at("JSESSIONID"), "9B8A7C6D5E4F3A2B1C0D9E8F7A6B5C4D");
}

TEST(SetCookie, AClearedSessionCookieIsWipedWhenFreed) {
    CookieJar jar;
    read_set_cookies(setsSessionCookie(kSessionCookie), jar);
    ASSERT_EQ(text(jar.at("JSESSIONID")), kSessionCookie);
    vorna::testing::FreedSecretWatch watch(kSessionCookie);
    jar.clear();
    EXPECT_EQ(watch.stop(), 0);
}

TEST(StatusLine, Table) {
    struct Row {
        const char* header;
        StatusLine outcome;
        uint32_t status;
    };
    for (const Row& row :
         {Row{"HTTP/1.1 200 OK\r\n\r\n", StatusLine::kOk, 200},
          Row{"http/1.1 404 Not Found\r\n\r\n", StatusLine::kOk, 404},
          Row{"HTTP/1.1 200\r\n\r\n", StatusLine::kOk, 200},
          Row{"HTTP/1.1  302 Found\r\n\r\n", StatusLine::kOk, 302},
          Row{" \tHTTP/1.1 200 OK\r\n\r\n", StatusLine::kOk, 200},
          // Blanks are spaces or tabs, between the words as before the first.
          Row{"HTTP/1.1\t200\tOK\r\n\r\n", StatusLine::kOk, 200},
          Row{"HTTP/1.1 \t 204\r\n\r\n", StatusLine::kOk, 204},
          Row{"HTTP/1.1\t\r\n\r\n", StatusLine::kNoStatus, 0},
          Row{"HTTP/1.0 200 OK\r\n\r\n", StatusLine::kNotHttp11, 0},
          Row{"HTTP/1.10 200 OK\r\n\r\n", StatusLine::kNotHttp11, 0},
          Row{"HTTP/1.1 OK\r\n\r\n", StatusLine::kNoStatus, 0},
          Row{"HTTP/1.1 -5 OK\r\n\r\n", StatusLine::kNoStatus, 0},
          // Every digit counts: a long code is never cut down to a shorter one.
          Row{"HTTP/1.1 0000002001 OK\r\n\r\n", StatusLine::kOk, 2001},
          Row{"HTTP/1.1 00000000000000000200 OK\r\n\r\n", StatusLine::kOk, 200},
          Row{"HTTP/1.1 2147483647 OK\r\n\r\n", StatusLine::kOk, 2147483647},
          Row{"HTTP/1.1 2147483648 OK\r\n\r\n", StatusLine::kNoStatus, 0},
          Row{"HTTP/1.1 4294967496 OK\r\n\r\n", StatusLine::kNoStatus, 0},
          Row{"HTTP/1.1 99999999999999999999200 OK\r\n\r\n", StatusLine::kNoStatus, 0},
          Row{"\n", StatusLine::kNoNewline, 0}, Row{"", StatusLine::kNoNewline, 0}}) {
        StatusParse parse = parse_status_line(row.header);
        EXPECT_EQ(parse.outcome, row.outcome) << row.header;
        EXPECT_EQ(parse.status, row.status) << row.header;
    }
}

TEST(Cookies, NamesValuesAndLineEnds) {
    CookieJar jar;
    read_set_cookies(
        "HTTP/1.1 200 OK\r\nSet-Cookie: Lang=en; Path=/; Secure\r\nset-cookie: lb=7;\r\n"
        "SET-COOKIE: plain=value\r\nSet-Cookie: broken\r\nX: y;z\r\nSet-Cookie: ;a=b\r\n\r\n",
        jar);
    EXPECT_EQ(jar, (CookieJar{{"Lang", "en"}, {"lb", "7"}, {"plain", "value"}}));
    read_set_cookies("Set-Cookie: lb=8; HttpOnly\r\n", jar);
    EXPECT_EQ(jar.at("lb"), "8");
}

TEST(Cookies, AValueEndsAtACarriageReturnOrALineFeedAndNoControlCharacterIsKept) {
    const struct {
        const char* header;
        CookieJar expected;
    } cases[] = {
        {"Set-Cookie: a=b\nX-Injected: 1\r\n\r\n", {{"a", "b"}}},
        {"Set-Cookie: a=b\rX-Injected: 1\r\n\r\n", {{"a", "b"}}},
        {"Set-Cookie: a=b\tc\r\n\r\n", {}},
        {"Set-Cookie: a=b\x01; Path=/\r\n\r\n", {}},
        {"Set-Cookie: a=\x7F\r\n\r\n", {}},
        {"Set-Cookie: a\x1b=b\r\n\r\n", {}},
        {"Set-Cookie: a=b\x1f\r\n\r\n", {}},
        {"Set-Cookie: a=b c\r\n\r\n", {{"a", "b c"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        CookieJar jar;
        read_set_cookies(c.header, jar);
        EXPECT_EQ(jar, c.expected);
    }
    // A refused value leaves the cookie the broker set before.
    CookieJar jar{{"a", "kept"}};
    read_set_cookies("Set-Cookie: a=x\x02y\r\n\r\n", jar);
    EXPECT_EQ(jar.at("a"), "kept");
    // What the jar holds goes out as one header line.
    read_set_cookies("Set-Cookie: b=1\nEvil: 2\r\n\r\n", jar);
    const std::string request = text(build_post_request({"/p", "h", "", "text/xml", &jar, ""}));
    EXPECT_NE(request.find("\r\nCookie: a=kept; b=1\r\nUser-Agent: "), std::string::npos);
    EXPECT_EQ(request.find("Evil"), std::string::npos);
}

// The jar keeps no attributes, expiry among them: a cookie stays until a response replaces it
// or the jar is emptied, whatever its Expires date (in each form HTTP has had, two-digit years
// and dates long past or past 2038 included) or Max-Age (zero, negative, huge) says. A date's
// comma and blanks are attribute text, never part of the value.
TEST(Cookies, ExpiryAttributesNeitherDropNorShapeTheCookie) {
    const char* const attributes[] = {
        "Expires=Sun, 06 Nov 1994 08:49:37 GMT",   // the preferred form
        "expires=Sunday, 06-Nov-94 08:49:37 GMT",  // the old two-digit-year form
        "Expires=Sun Nov  6 08:49:37 1994",        // asctime's form
        "Expires=Thu, 01 Jan 1970 00:00:00 GMT",   // the usual way to delete a cookie
        "Expires=Wed, 31 Dec 1969 23:59:59 GMT",
        "Expires=Tue, 19 Jan 2038 03:14:08 GMT",
        "Expires=Fri, 31 Dec 9999 23:59:59 GMT",
        "Expires=Thu, 29 Feb 2024 12:00:00 +0545",  // no GMT
        "Expires=someday",
        "Max-Age=0",
        "Max-Age=-1",
        "Max-Age=99999999999999999999999",
        "Max-Age=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; Secure; HttpOnly",
    };
    for (const char* attribute : attributes) {
        SCOPED_TRACE(attribute);
        CookieJar jar{{"JSESSIONID", "old"}};
        read_set_cookies(
            std::string("HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=new; ") + attribute + "\r\n\r\n",
            jar);
        EXPECT_EQ(jar, (CookieJar{{"JSESSIONID", "new"}}));
    }
    // An expired cookie goes out with the next request as any other does.
    CookieJar jar;
    read_set_cookies("Set-Cookie: lb=7; Max-Age=0\r\n\r\n", jar);
    const std::string request = text(build_post_request({"/p", "h", "", "text/xml", &jar, ""}));
    EXPECT_NE(request.find("\r\nCookie: lb=7\r\n"), std::string::npos);
}

// A header line that repeats the field's name within it is one field: it holds no more
// cookie text than the line itself, however many times the name repeats.
TEST(Cookies, ALineOfRepeatedFieldsHoldsNoMoreThanItsOwnText) {
    std::string header = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; header.size() < kMaxHeaderBytes - 4; ++i) {
        header += "Set-Cookie: c" + std::to_string(i) + "=";
    }
    header += "\r\n\r\n";
    CookieJar jar;
    read_set_cookies(header, jar);
    size_t held = 0;
    for (const auto& [name, value] : jar) held += name.size() + value.size();
    EXPECT_LE(held, header.size());
    EXPECT_EQ(jar.size(), 1u);
    // Fields written out one to a line read as they always did.
    jar.clear();
    read_set_cookies("Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nset-cookie: c=3\r\n\r\n", jar);
    EXPECT_EQ(jar, (CookieJar{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST(ContentLength, AnyLetterCase) {
    EXPECT_EQ(content_length("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n"), 12u);
    EXPECT_EQ(content_length("HTTP/1.1 200 OK\r\nContent-Length:    7\r\n\r\n"), 7u);
    EXPECT_EQ(content_length("HTTP/1.1 200 OK\r\nContent-Length:   \r\n\r\n"), 0u);
    EXPECT_EQ(content_length("HTTP/1.1 200 OK\r\nContent-Length:  7\r\n\r\n"), 7u);
    EXPECT_EQ(content_length("HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n"), 12u);
    EXPECT_EQ(content_length("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\n"), 3u);
    EXPECT_EQ(content_length("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"), 0u);
    EXPECT_EQ(content_length("Content-Length: 99999999999999999999999\r\n"), UINT64_MAX);
    EXPECT_EQ(content_length("Content-Length: 18446744073709551610\r\n"), 18446744073709551610u);
    // Of two length fields the first counts; the second's digits are not added to it.
    EXPECT_EQ(content_length("Content-Length: 5\r\nContent-Length: 7\r\n\r\n"), 5u);
}

TEST(Chunked, AnyLetterCase) {
    EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n"));
    EXPECT_FALSE(is_chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"));
    // The header may end right after the value.
    EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"));
    EXPECT_TRUE(is_chunked("transfer-encoding: chunked"));
    // A coding's parameters after ";" are not part of its name.
    EXPECT_TRUE(is_chunked("Transfer-Encoding: gzip;level=1, chunked;x=y\r\n\r\n"));
}

// A field is named by its whole name at the start of its line; its value follows any run of
// blanks and tabs after the colon, none included.
TEST(Fields, ReadWhateverTheBlanksAroundTheValue) {
    const struct {
        const char* header;
        uint64_t length;
        bool chunked;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\n", 5, false},
        {"HTTP/1.1 200 OK\r\nContent-Length:\t5 \r\n\r\n", 5, false},
        {"HTTP/1.1 200 OK\r\ncontent-length: \t 5\t\r\n\r\n", 5, false},
        {"HTTP/1.1 200 OK\r\nX-Original-Content-Length: 9\r\nContent-Length: 5\r\n\r\n", 5, false},
        {"HTTP/1.1 200 OK\r\nX-Note: Content-Length: 9\r\nContent-Length: 5\r\n\r\n", 5, false},
        {"HTTP/1.1 200 OK\r\nX-Original-Content-Length: 9\r\n\r\n", 0, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", 5, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n", 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:\tChunked \r\n\r\n", 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,chunked\r\n\r\n", 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip , chunked\r\n\r\n", 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \t;x=y\r\n\r\n", 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
         true},
        {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n", 0, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\n", 0, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(content_length(c.header), c.length);
        EXPECT_EQ(is_chunked(c.header), c.chunked);
    }
}

TEST(Cookies, ReadWhateverTheBlanksAroundTheValue) {
    CookieJar jar;
    read_set_cookies(
        "HTTP/1.1 200 OK\r\nSet-Cookie:a=1; Path=/\r\nset-cookie:\tb=2 \r\n"
        "Set-Cookie:   c=\"3 4\"; Secure\r\nX-Set-Cookie: d=5;\r\nX-Note: set-cookie: e=6;\r\n\r\n",
        jar);
    EXPECT_EQ(jar, (CookieJar{{"a", "1"}, {"b", "2"}, {"c", "\"3 4\""}}));
}

// Older servers still send Set-Cookie2 beside Set-Cookie: a name that only begins with the
// field's name is another field, and its text must not become a cookie sent back.
TEST(Cookies, AFieldWhoseNameOnlyBeginsWithSetCookieSetsNone) {
    CookieJar jar;
    read_set_cookies(
        "HTTP/1.1 200 OK\r\nSet-Cookie2: a=1; Version=1\r\nSet-CookieX=b=2;\r\n"
        "Set-Cookie: c=3;\r\n\r\n",
        jar);
    EXPECT_EQ(jar, (CookieJar{{"c", "3"}}));
}

// Field names and values that HTTP leaves to any letter case match in the user's locale as in
// "C": in Turkish the small letter of 'I' is a dotless i, not 'i'.
class HeaderInUserLocale : public ::testing::TestWithParam<const char*> {};

TEST_P(HeaderInUserLocale, AnyLetterCaseAsInTheCLocale) {
    vorna::testing::UserLocale locale(GetParam());
    if (!locale.active()) GTEST_SKIP() << locale.why();
    EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n"));
    CookieJar jar;
    read_set_cookies("HTTP/1.1 200 OK\r\nSET-COOKIE: JSESSIONID=s; Path=/\r\n\r\n", jar);
    EXPECT_EQ(jar, (CookieJar{{"JSESSIONID", "s"}}));
}

INSTANTIATE_TEST_SUITE_P(Locales, HeaderInUserLocale,
                         ::testing::Values("C", "tr_TR.UTF-8", "tr_TR.ISO-8859-9"));

TEST(ChunkSize, HexBoundedAndUnwrappable) {
    EXPECT_EQ(parse_chunk_size("5"), 5u);
    EXPECT_EQ(parse_chunk_size("  1A;name=value"), 26u);
    EXPECT_EQ(parse_chunk_size("0"), 0u);
    EXPECT_EQ(parse_chunk_size("1000000"), 16u * 1024 * 1024);
    EXPECT_EQ(parse_chunk_size("1000001"), std::nullopt);
    EXPECT_EQ(parse_chunk_size("10000000000000005"), std::nullopt);  // would wrap to 5
    EXPECT_EQ(parse_chunk_size("zz"), std::nullopt);
    EXPECT_EQ(parse_chunk_size(""), std::nullopt);
}

// Every hexadecimal digit in both letter cases; the characters right beside the digit ranges
// end the number.
TEST(ChunkSize, EveryDigitAndItsNeighbours) {
    const struct {
        const char* line;
        std::optional<uint64_t> size;
    } cases[] = {
        {"0123456", 0x123456},
        {"789", 0x789},
        {"abcdef", 0xabcdef},
        {"ABCDEF", 0xABCDEF},
        {"f", 15},
        {"F", 15},
        {"9/", 9},
        {"9:", 9},
        {"/", std::nullopt},
        {":", std::nullopt},
        {"@", std::nullopt},
        {"G", std::nullopt},
        {"`", std::nullopt},
        {"g", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_chunk_size(c.line), c.size) << c.line;
    }
}

}  // namespace
}  // namespace broker_link::http
