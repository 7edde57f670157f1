// The POST exchange: the request bytes as a peer receives them, and the response reader
// against scripted answers and a real nginx.
#include "broker/transport/https_xml_client.h"

#include <openssl/ssl.h>

#include "broker/transport/http_message.h"
#include "broker/transport/transport_test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/freed_blocks_watch.h"
#include "testing/support/freed_tls_blocks.h"
#include "testing/support/system_program.h"

namespace broker_link {
namespace {

using testing::post_and_run;
using testing::PostOutcome;
using testing::ScriptedTlsServer;
using Answer = ScriptedTlsServer::Answer;

class Post : public testing::LocalPostTest {};

const std::string kOk5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST_F(Post, RequestBytesAreExact) {
    ScriptedTlsServer server(std::vector<Answer>{{kOk5}});
    connect_to(server.port());
    EXPECT_EQ(post("<hello/>").code, POST_RESULT_SUCCESS);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "POST /vorna-broker/xml HTTP/1.1\r\n"
              "Host: localhost\r\n"
              "Accept: text/*, application/octet-stream\r\n"
              "Content-Type: text/xml; charset=UTF-8\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"
              "Content-Length: 8\r\n"
              "Connection: Keep-Alive\r\n"
              "Cache-Control: no-cache\r\n"
              "\r\n"
              "<hello/>");
}

TEST_F(Post, ClientLogIdCookiesAndAnEmptyBody) {
    ScriptedTlsServer server(std::vector<Answer>{
        {"HTTP/1.1 200 OK\r\nSet-Cookie: Lang=en; Path=/; Secure\r\nset-cookie: lb=7;\r\n"
         "Content-Length: 0\r\n\r\n"},
        {kOk5}});
    connect_to(server.port(), "127.0.0.1");
    client.set_client_log_id("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    EXPECT_EQ(post("").code, POST_RESULT_SUCCESS);
    EXPECT_EQ(post("").code, POST_RESULT_SUCCESS);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1],
              "POST /vorna-broker/xml HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "Client-Log-Id: 1b4e28ba-2fa1-11d2-883f-0016d3cca427\r\n"
              "Accept: text/*, application/octet-stream\r\n"
              "Content-Type: text/xml; charset=UTF-8\r\n"
              "Cookie: Lang=en; lb=7\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"
              "Content-Length: 0\r\n"
              "Connection: Keep-Alive\r\n"
              "Cache-Control: no-cache\r\n"
              "\r\n");
    EXPECT_EQ(client.get_first_cookie_value(), "en");
    client.clear_cookies();
    EXPECT_EQ(client.get_first_cookie_value(), "");
}

// An IPv6 address in the Host field is written in brackets, as in a URL: bare, its colons
// read as the start of a port and nginx answers 400 to every request.
TEST_F(Post, AnIpv6BrokerIsNamedInBracketsInTheHostField) {
    testing::SilentListener probe(AF_INET6);
    if (!probe.ok()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    for (const char* address : {"[::1]", "https://[::1]", "::1"}) {
        SCOPED_TRACE(address);
        ScriptedTlsServer server(std::vector<Answer>{{kOk5}}, "leaf", true);
        connect_to(server.port(), address);
        EXPECT_EQ(post("").code, POST_RESULT_SUCCESS);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].substr(0, 46),
                  "POST /vorna-broker/xml HTTP/1.1\r\nHost: [::1]\r\n");
    }
}

const std::string kSetsSessionCookie =
    "HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=secret; Path=/\r\nContent-Length: 0\r\n\r\n";

TEST_F(Post, CookiesOfOneBrokerAreNotSentToAnother) {
    ScriptedTlsServer server(std::vector<Answer>{{kSetsSessionCookie}, {kOk5}});
    connect_to(server.port(), "https://localhost");
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    connect_to(server.port(), "127.0.0.1");
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].find("Cookie"), std::string::npos) << server.requests()[1];
    EXPECT_EQ(client.get_first_cookie_value(), "");
}

TEST_F(Post, CookiesSurviveAReconnectToTheSameBroker) {
    ScriptedTlsServer server(std::vector<Answer>{{kSetsSessionCookie}, {kOk5}});
    connect_to(server.port(), "https://localhost");
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    client.disconnect();
    connect_to(server.port(), "LOCALHOST");
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[1].find("\r\nCookie: JSESSIONID=secret\r\n"), std::string::npos)
        << server.requests()[1];
}

TEST_F(Post, TheSessionCookieIsWipedWhenReadOrCleared) {
    // Long enough to be kept outside the string objects.
    const std::string cookie = "5C1E8A3F7B2D9E4A6C0F1B3D5E7A9C2E";
    ScriptedTlsServer server(
        std::vector<Answer>{{"HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=" + cookie +
                             "; Path=/\r\n"
                             "Content-Length: 0\r\n\r\n"}});
    connect_to(server.port(), "https://localhost");
    ASSERT_EQ(post().code, POST_RESULT_SUCCESS);
    {
        vorna::testing::FreedSecretWatch watch(cookie);
        EXPECT_EQ(std::string_view(client.get_first_cookie_value()), cookie);
        EXPECT_EQ(watch.stop(), 0) << "the copy handed out";
    }
    vorna::testing::FreedSecretWatch watch(cookie);
    client.clear_cookies();
    EXPECT_EQ(watch.stop(), 0) << "the jar";
}

struct AnswerRow {
    const char* name;
    std::string answer;
    PostResultCode code;
    int32_t status;
    std::string body;
    const char* log_line;
};

void PrintTo(const AnswerRow& row, std::ostream* out) {
    *out << row.name;
}

class PostAnswers : public Post, public ::testing::WithParamInterface<AnswerRow> {
protected:
    // The row's answer from a server writing it in records of at most `record_size` bytes.
    void expectRead(size_t record_size) {
        const AnswerRow& row = GetParam();
        ScriptedTlsServer server(std::vector<Answer>{{row.answer}}, "leaf", false, record_size);
        connect_to(server.port());
        PostResult result = post();
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(result.http_status, row.status);
        EXPECT_EQ(std::string(result.body.data(), result.body.size()), row.body);
        if (row.log_line != nullptr) {
            EXPECT_TRUE(log.contains(row.log_line)) << row.log_line;
        }
    }
};

TEST_P(PostAnswers, AreReadAsTheyShouldBe) {
    expectRead(0);
}

// Where the reads end may not change what is read: every byte of the answer in a TLS record
// of its own ends a read at each place, a line end's CR and LF apart among them.
TEST_P(PostAnswers, AreReadTheSameInOneByteRecords) {
    expectRead(1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PostAnswers,
    ::testing::Values(
        AnswerRow{"content_length", kOk5, POST_RESULT_SUCCESS, 200, "hello",
                  "Deadline Timer timeout cleared."},
        AnswerRow{"answered_in_time", kOk5, POST_RESULT_SUCCESS, 200, "hello",
                  "Deadline Timer was cancelled."},
        AnswerRow{"small_letters_status", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                  POST_RESULT_SUCCESS, 200, "ok", nullptr},
        AnswerRow{"redirect",
                  "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nSet-Cookie: a=b;\r\n\r\n",
                  POST_RESULT_NOT_HTTP_OK, 302, "", "HTTP OK not received: response code is 302"},
        AnswerRow{"created", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
                  POST_RESULT_NOT_HTTP_OK, 201, "", "HTTP OK not received: response code is 201"},
        AnswerRow{"server_error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
                  POST_RESULT_NOT_HTTP_OK, 500, "", "HTTP OK not received: response code is 500"},
        AnswerRow{"continue_before_the_answer",
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"early_hints_before_the_answer",
                  "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 102 "
                  "Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                  POST_RESULT_SUCCESS, 200, "ok", nullptr},
        AnswerRow{"refused_with_a_body_past_reading",
                  "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                  POST_RESULT_NOT_HTTP_OK, 500, "", "HTTP OK not received: response code is 500"},
        AnswerRow{"switching_protocols_is_final",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", POST_RESULT_NOT_HTTP_OK,
                  101, "", "HTTP OK not received: response code is 101"},
        AnswerRow{"interim_answers_over_the_header_bound",
                  [] {
                      std::string answers;
                      while (answers.size() <= 70000) answers += "HTTP/1.1 100 Continue\r\n\r\n";
                      return answers + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                  }(),
                  POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: HTTP header too long"},
        // The header bound holds for all blocks of one answer together: two that fit it each
        // alone but not together are refused.
        AnswerRow{"an_interim_and_the_final_header_over_the_bound_together",
                  "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(40000, 'a') +
                      "\r\n\r\nHTTP/1.1 200 OK\r\nX-Filler: " + std::string(30000, 'b') +
                      "\r\nContent-Length: 2\r\n\r\nok",
                  POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: HTTP header too long"},
        // An interim block that fills the bound alone leaves no room for the final answer's.
        AnswerRow{
            "an_interim_header_filling_the_bound_alone",
            [] {
                const std::string start = "HTTP/1.1 103 Early Hints\r\nLink: ";
                const std::string end = "\r\n\r\n";
                return start + std::string(http::kMaxHeaderBytes - start.size() - end.size(), 'a') +
                       end + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            }(),
            POST_RESULT_MANGLED_RESPONSE, 0, "", "Mangled response received: HTTP header too long"},
        AnswerRow{"http_1_0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
                  POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: HTTP 1.1 not found in HTTP header"},
        AnswerRow{"http_1_10", "HTTP/1.10 200 OK\r\n\r\n", POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: HTTP 1.1 not found in HTTP header"},
        AnswerRow{"long_status_is_not_cut_to_200",
                  "HTTP/1.1 0000002001 OK\r\nContent-Length: 2\r\n\r\nok", POST_RESULT_NOT_HTTP_OK,
                  2001, "", "HTTP OK not received: response code is 2001"},
        AnswerRow{"status_past_any_code", "HTTP/1.1 4294967496 OK\r\nContent-Length: 2\r\n\r\nok",
                  POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: Cannot get response code from HTTP header"},
        AnswerRow{"no_status", "HTTP/1.1 OK\r\n\r\n", POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: Cannot get response code from HTTP header"},
        AnswerRow{"lower_case_length", "HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\nhello world!",
                  POST_RESULT_SUCCESS, 200, "hello world!", nullptr},
        AnswerRow{"no_length", "HTTP/1.1 200 OK\r\n\r\nunannounced", POST_RESULT_SUCCESS, 200, "",
                  nullptr},
        // HTTP allows any run of blanks and tabs after a field's colon, none included, and
        // names a field by its whole name only.
        AnswerRow{"length_field_without_a_blank",
                  "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", POST_RESULT_SUCCESS, 200,
                  "hello", nullptr},
        AnswerRow{"length_field_after_a_tab", "HTTP/1.1 200 OK\r\nContent-Length:\t5\r\n\r\nhello",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"length_field_after_a_longer_name_ending_alike",
                  "HTTP/1.1 200 OK\r\nX-Original-Content-Length: 2\r\nContent-Length: "
                  "5\r\n\r\nhello",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"chunked_field_without_a_blank",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"chunked_field_after_two_blanks",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding:  chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"chunked_after_another_coding",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, "
                  "Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"chunked_wins_over_a_length",
                  "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"length_listed_twice", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"status_without_a_reason", "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{
            "chunk_sizes_in_both_letter_cases_with_leading_zeros",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000a ; n=\"v\"\r\n0123456789\r\n"
            "0B\r\nabcdefghijk\r\n00;last\r\n\r\n",
            POST_RESULT_SUCCESS, 200, "0123456789abcdefghijk", nullptr},
        AnswerRow{"chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
                  "world\r\n0\r\n\r\n",
                  POST_RESULT_SUCCESS, 200, "hello world", nullptr},
        AnswerRow{
            "one_byte_chunks",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n",
            POST_RESULT_SUCCESS, 200, "ab", nullptr},
        AnswerRow{"chunked_with_trailer_fields",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: "
                  "1\r\nX-Other: 2\r\n\r\n",
                  POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{
            "chunk_extension",
            "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n",
            POST_RESULT_SUCCESS, 200, "hello", nullptr},
        AnswerRow{"bad_chunk_size",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                  POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: Cannot get chunk size"},
        AnswerRow{"wrapping_chunk_size",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n",
                  POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: Cannot get chunk size"},
        AnswerRow{
            "chunk_over_the_body_bound",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\nhello\r\n0\r\n\r\n",
            POST_RESULT_MANGLED_RESPONSE, 0, "",
            "Mangled response received: Cannot get chunk size"},
        AnswerRow{"body_over_the_bound", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nhello",
                  POST_RESULT_MANGLED_RESPONSE, 0, "", "Mangled response received: body too long"},
        AnswerRow{"header_over_the_bound",
                  "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'a') + "\r\n\r\n",
                  POST_RESULT_MANGLED_RESPONSE, 0, "",
                  "Mangled response received: HTTP header too long"},
        AnswerRow{
            "trailer_over_the_bound",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: " +
                std::string(70000, 's') + "\r\n\r\n",
            POST_RESULT_MANGLED_RESPONSE, 0, "", "Mangled response received: trailer too long"},
        AnswerRow{"nul_in_body",
                  std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab\0cd", 43),
                  POST_RESULT_SUCCESS, 200, "ab", nullptr}),
    [](const ::testing::TestParamInfo<AnswerRow>& info) { return info.param.name; });

TEST_F(Post, BodyArrivingInTwoPartsIsReadExactly) {
    ScriptedTlsServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello",
                               {},
                               false,
                               " world!",
                               std::chrono::milliseconds(30)}});
    connect_to(server.port());
    expect_answers({"hello world!"});
}

// The final answer after an interim one is this request's, also when it comes later in a
// record of its own; the next request on the connection gets its own answer.
TEST_F(Post, TheFinalAnswerAfterAnInterimOneIsThisRequestsOwn) {
    ScriptedTlsServer server({{"HTTP/1.1 100 Continue\r\n\r\n",
                               {},
                               false,
                               "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                               std::chrono::milliseconds(30)},
                              {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"}});
    connect_to(server.port());
    expect_answers({"first", "second"});
    EXPECT_EQ(server.requests().size(), 2u);
}

// Trailer fields after the last chunk belong to that answer, also when they come later in a
// record of their own: the next request on the connection gets its own answer.
TEST_F(Post, TrailerFieldsAfterTheLastChunkAreNotTheNextAnswersStart) {
    ScriptedTlsServer server(
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n",
          {},
          false,
          "X-Other: 2\r\n\r\n",
          std::chrono::milliseconds(30)},
         {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"}});
    connect_to(server.port());
    expect_answers({"hello", "second"});
}

// A refused answer's body belongs to it, also when it comes later in a record of its own:
// left on the connection, it would be read as the start of the next request's answer. A 204
// or a 304 has no body, whatever its length field says, and nor has a 101.
TEST_F(Post, TheBodyOfARefusedAnswerIsNotTheNextAnswersStart) {
    const struct {
        const char* head;
        const char* body;
        int32_t status;
    } cases[] = {
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\n", "sorry", 503},
        {"HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n",
         "5\r\nsorry\r\n0\r\n\r\n", 401},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "", 304},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "", 204},
        {"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\n", "", 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        ScriptedTlsServer server({{c.head, {}, false, c.body, std::chrono::milliseconds(30)},
                                  {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"}});
        connect_to(server.port());
        PostResult first = post();
        EXPECT_EQ(first.code, POST_RESULT_NOT_HTTP_OK);
        EXPECT_EQ(first.http_status, c.status);
        EXPECT_EQ(first.body.size(), 0u);
        expect_answers({"second"});
    }
}

// The body bound holds for the whole body, however it is announced: a length or chunks that
// reach it are read (here, until the server closes), chunks that pass it together are refused
// at the size line that would pass it.
TEST_F(Post, TheBodyBoundCountsTheWholeBody) {
    const struct {
        const char* name;
        std::string answer;
        bool too_long;
    } cases[] = {
        {"a length at the bound", "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\nhello",
         false},
        {"chunks reaching the bound together",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nFFFFFB\r\n", false},
        {"chunks passing the bound together",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nFFFFFC\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTlsServer server(std::vector<Answer>{{c.answer, {}, true}});
        connect_to(server.port());
        const PostResult result = post();
        if (c.too_long) {
            EXPECT_EQ(result.code, POST_RESULT_MANGLED_RESPONSE);
        } else {
            EXPECT_TRUE(result.code == POST_RESULT_SOCKET_OR_SYS_FAILURE ||
                        result.code == POST_RESULT_TLS_PROTOCOL_ERROR)
                << result.code;
        }
    }
}

// A chunk-size line is bounded like the header block: one that ends within the bound is
// read, one a byte longer is refused. Every byte in a record of its own, no read takes more
// than the bound allows; after a long header in the same record, the line comes read ahead
// with the header, and the bound holds all the same.
TEST_F(Post, AChunkSizeLineEndsWithinItsBound) {
    // The line's bytes, its CR LF included, after a header with `filler` bytes of a field.
    const auto answer = [](size_t line_bytes, size_t filler) {
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Filler: " +
               std::string(filler, 'f') + "\r\n\r\n" + std::string(line_bytes - 3, '0') +
               "5\r\nhello\r\n0\r\n\r\n";
    };
    const struct {
        size_t line_bytes;
        size_t record_size;
        size_t filler;
        PostResultCode code;
    } cases[] = {
        {http::kMaxChunkLineBytes, 1, 1, POST_RESULT_SUCCESS},
        {http::kMaxChunkLineBytes + 1, 1, 1, POST_RESULT_MANGLED_RESPONSE},
        {http::kMaxChunkLineBytes, 0, 10000, POST_RESULT_SUCCESS},
        {http::kMaxChunkLineBytes + 1, 0, 10000, POST_RESULT_MANGLED_RESPONSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.line_bytes << " bytes in records of " << c.record_size);
        log.clear();
        ScriptedTlsServer server(std::vector<Answer>{{answer(c.line_bytes, c.filler)}}, "leaf",
                                 false, c.record_size);
        connect_to(server.port());
        const PostResult result = post();
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(std::string(result.body.data(), result.body.size()),
                  c.code == POST_RESULT_SUCCESS ? "hello" : "");
        EXPECT_EQ(log.contains("Mangled response received: Cannot get chunk size"),
                  c.code != POST_RESULT_SUCCESS);
    }
}

// The status of a refused answer stands when its body never comes whole.
TEST_F(Post, ARefusedAnswerWhoseBodyIsCutShortKeepsItsStatus) {
    ScriptedTlsServer server(std::vector<Answer>{
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 12\r\n\r\nshort", {}, true}});
    connect_to(server.port());
    const PostResult result = post();
    EXPECT_EQ(result.code, POST_RESULT_NOT_HTTP_OK);
    EXPECT_EQ(result.http_status, 503);
    EXPECT_TRUE(result.error_message.empty());
}

// A proxy in front of the broker may write field names in small letters: the body is still
// read by its length, and none of it is left to be taken as the next answer.
TEST_F(Post, ALengthFieldInSmallLettersIsReadAndTheNextAnswerIsItsOwn) {
    ScriptedTlsServer server({{"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfirst"},
                              {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 6\r\n\r\nsecond"}});
    connect_to(server.port());
    expect_answers({"first", "second"});
}

TEST_F(Post, ChunksArrivingLater) {
    ScriptedTlsServer server(
        std::vector<Answer>{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                             {},
                             false,
                             "lo\r\n0\r\n\r\n",
                             std::chrono::milliseconds(30)}});
    connect_to(server.port());
    expect_answers({"hello"});
}

// A cookie field is read as any other field: with no blank after its colon, or a tab, or
// blanks after its value; the session goes on with the cookie in the next request.
TEST_F(Post, CookieFieldsInEveryBlankingAreKept) {
    ScriptedTlsServer server(std::vector<Answer>{
        {"HTTP/1.1 200 OK\r\nSet-Cookie:JSESSIONID=s1; Path=/\r\nset-cookie:\tlb=7 \r\n"
         "SET-COOKIE:   q=\"x y\"; secure; HTTPONLY\r\nContent-Length: 0\r\n\r\n"},
        {kOk5}});
    connect_to(server.port());
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\r\nCookie: JSESSIONID=s1; lb=7; q=\"x y\"\r\nUser-Agent: "),
              std::string::npos)
        << requests[1];
}

TEST_F(Post, CookieValueEndsAtTheLineEnd) {
    ScriptedTlsServer server(std::vector<Answer>{
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\nX-Other: c;d\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=c; Path=/\r\nContent-Length: 0\r\n\r\n"},
        {kOk5}});
    connect_to(server.port());
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    EXPECT_EQ(client.get_first_cookie_value(), "b");
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    EXPECT_EQ(client.get_first_cookie_value(), "c");
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].find("\r\nCookie: a=c\r\n"), std::string::npos);
}

TEST_F(Post, ABareLineFeedInACookieAddsNoHeaderLineToTheNextRequest) {
    ScriptedTlsServer server(
        std::vector<Answer>{{"HTTP/1.1 200 OK\r\nSet-Cookie: a=b\nX-Injected: 1\r\n"
                             "Set-Cookie: c=d\x01e\r\nContent-Length: 0\r\n\r\n"},
                            {kOk5}});
    connect_to(server.port());
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    EXPECT_EQ(post().code, POST_RESULT_SUCCESS);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\r\nCookie: a=b\r\nUser-Agent: "), std::string::npos)
        << requests[1];
    EXPECT_EQ(requests[1].find("X-Injected"), std::string::npos);
}

TEST_F(Post, ServerClosingAfterTheHeaderBlock) {
    ScriptedTlsServer server(
        std::vector<Answer>{{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", {}, true}});
    connect_to(server.port());
    PostResult result = post();
    EXPECT_TRUE(result.code == POST_RESULT_SOCKET_OR_SYS_FAILURE ||
                result.code == POST_RESULT_TLS_PROTOCOL_ERROR)
        << result.code;
    EXPECT_FALSE(result.error_message.empty());
    EXPECT_TRUE(log.contains_prefix("cHTTPS_XML_CLIENT encountered error val="));
}

// A record the TLS layer cannot open ends the POST as a TLS protocol error, with the
// library's message; the peer writes it past its TLS library, straight onto the socket.
TEST_F(Post, ARecordThatFailsItsCheckIsATlsProtocolError) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listen(listener, 1);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context, testing::chain_file("leaf.pem").c_str(),
                                 SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context, testing::chain_file("leaf.key").c_str(), SSL_FILETYPE_PEM);
    std::thread peer([&] {
        const int connection = accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        char request[4096];
        if (SSL_accept(ssl) == 1 && SSL_read(ssl, request, sizeof request) > 0) {
            // An application-data record whose 32 bytes are no sealed data.
            std::string record("\x17\x03\x03\x00\x20", 5);
            record.append(32, 'x');
            const ssize_t written = ::write(connection, record.data(), record.size());
            EXPECT_EQ(written, static_cast<ssize_t>(record.size()));
        }
        while (recv(connection, request, sizeof request, 0) > 0) {
        }  // until the client goes
        SSL_free(ssl);
        close(connection);
    });
    connect_to(ntohs(address.sin_port));
    const PostResult result = post();
    client.disconnect();
    shutdown(listener, SHUT_RDWR);  // a client that never came would leave the peer in accept
    peer.join();
    close(listener);
    SSL_CTX_free(context);
    EXPECT_EQ(result.code, POST_RESULT_TLS_PROTOCOL_ERROR);
    EXPECT_FALSE(result.error_message.empty());
}

TEST_F(Post, SilentServerTimesOutOnTheRuntimeClock) {
    ScriptedTlsServer server(std::vector<Answer>{});
    connect_to(server.port());
    testing::RuntimeTestClock clock;
    ASSERT_NO_FATAL_FAILURE(expect_post_ends_at_its_deadline("<x/>"));
    EXPECT_TRUE(log.contains("Deadline Timer has expired!"));
    // A later POST without a deadline fails for its own reason, not for the old expiry.
    EXPECT_EQ(post("<x/>", 0).code, POST_RESULT_SOCKET_OR_SYS_FAILURE);
}

// A time-out of 0 arms no deadline, as for connect: the POST waits for its answer.
TEST_F(Post, AZeroTimeOutArmsNoDeadline) {
    ScriptedTlsServer server(std::vector<Answer>{{kOk5}});
    connect_to(server.port());
    log.clear();
    EXPECT_EQ(post("<x/>", 0).code, POST_RESULT_SUCCESS);
    EXPECT_FALSE(log.contains_prefix("Deadline Timer timeout set to"));
}

// An expiry that reached the loop's queue just before a disconnect cleared the deadline
// counts for nothing: the POST does not end as timed out. (It ends as cancelled, or, when
// the exchange's next step starts only after the disconnect, as that step's socket failure.)
TEST_F(Post, AnExpiryQueuedBeforeADisconnectCountsForNothing) {
    ScriptedTlsServer server(std::vector<Answer>{});
    connect_to(server.port());
    testing::RuntimeTestClock clock;
    std::optional<PostResult> result;
    client.post(
        "/vorna-broker/xml", "<x/>", [&](PostResult r) { result = std::move(r); }, "text/xml",
        1000);
    client.enqueue([&] {
        // On the loop: the expiry is posted behind this function, then the disconnect comes.
        ASSERT_TRUE(testing::deadline_parked(client));
        quil_rtos_test_clock_advance(1000);
        ASSERT_TRUE(
            vorna::testing::eventually([&] { return client.deadline_expiries_posted() == 1; }));
        client.disconnect();
    });
    client.run(true);
    ASSERT_TRUE(result);
    EXPECT_NE(result->code, POST_RESULT_TIMEOUT);
    EXPECT_FALSE(log.contains("Deadline Timer has expired!"));
}

// The body, which may carry credentials, is wiped once the request is framed: no block of
// the caller's thread is freed holding it.
TEST_F(Post, TheRequestBodyIsWipedOnceFramed) {
    ScriptedTlsServer server(std::vector<Answer>{{kOk5}});
    connect_to(server.port());
    const std::string secret = "pass-phrase-not-for-the-heap";
    const std::string body = "<password>" + secret + "</password>";
    vorna::testing::FreedSecretWatch watch(secret);
    EXPECT_EQ(post(body).code, POST_RESULT_SUCCESS);
    EXPECT_EQ(watch.stop(), 0);
}

// An answer may carry a secret (a gateway ticket, a card command holding the PIN): the TLS
// library's copy of the decrypted answer is wiped by the time the connection's memory goes.
TEST_F(Post, NoFreedBlockOfTheConnectionHoldsTheAnswer) {
    if (!vorna::testing::tlsLibraryFreesSeen) {
        GTEST_SKIP() << "the TLS library allocated before its frees could be watched";
    }
    const std::string secret = "gateway-ticket-not-for-the-heap-93e1c7";
    const std::string body = "<gateway-ticket>" + secret + "</gateway-ticket>";
    ScriptedTlsServer server(std::vector<Answer>{
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}});
    auto own = std::make_unique<HttpsXmlClient>();
    own->set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
    const testing::ConnectOutcome connected =
        testing::connect_and_run(*own, "https://localhost", server.port_text(),
                                 testing::ca_list({"root"}), validator.handler());
    ASSERT_TRUE(connected.result);
    ASSERT_EQ(connected.result->code, cert_validation::CONNECT_RESULT_SUCCESS);
    vorna::testing::FreedSecretWatch watch(secret);
    {
        const PostOutcome posted = post_and_run(*own, "/vorna-broker/xml", "<x/>", 10000);
        ASSERT_TRUE(posted.result);
        EXPECT_EQ(posted.result->code, POST_RESULT_SUCCESS);
    }
    own.reset();
    EXPECT_EQ(watch.stop(), 0);
}

TEST_F(Post, CancelFromAnotherThread) {
    ScriptedTlsServer server(std::vector<Answer>{});
    connect_to(server.port());
    std::atomic<bool> done{false};
    int calls = 0;
    std::optional<PostResult> result;
    client.post(
        "/vorna-broker/xml", "<x/>",
        [&](PostResult r) {
            result = std::move(r);
            ++calls;
            done = true;
        },
        "text/xml", 30000);
    std::thread canceller([&] {
        while (!done) {
            client.cancel();
            std::this_thread::yield();
        }
    });
    client.run(true);
    canceller.join();
    client.run(true);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, POST_RESULT_CANCELLED);
    EXPECT_TRUE(log.contains("POST result cancelled: operation aborted"));
    EXPECT_TRUE(log.contains("Deadline Timer was cancelled."));
}

TEST_F(Post, AfterDisconnectFailsAtTheWrite) {
    ScriptedTlsServer server(std::vector<Answer>{{kOk5}});
    connect_to(server.port());
    client.disconnect();
    EXPECT_TRUE(log.contains("EXIT: HttpsXmlClient::disconnect"));
    EXPECT_EQ(post().code, POST_RESULT_SOCKET_OR_SYS_FAILURE);
}

TEST_F(Post, BeforeAnyConnectFails) {
    EXPECT_EQ(post().code, POST_RESULT_SOCKET_OR_SYS_FAILURE);
}

TEST_F(Post, CompletePostAndEnqueueRunOnTheLoop) {
    std::optional<PostResult> result;
    client.complete_post(std::string("done\0tail", 9),
                         [&](PostResult r) { result = std::move(r); });
    bool ran = false;
    client.enqueue([&] { ran = true; });
    EXPECT_FALSE(result);
    client.run(false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, POST_RESULT_SUCCESS);
    EXPECT_EQ(result->http_status, 200);
    EXPECT_EQ(std::string(result->body.data(), result->body.size()), "done");
    EXPECT_TRUE(ran);
    client.run(false);  // nothing ready: returns at once
}

// ---- against nginx ---------------------------------------------------------------------

class Nginx {
public:
    Nginx() {
        // nginx workers run as an unprivileged user and must reach the backend socket here.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const uint16_t port = testing::free_loopback_port();
            write_config(port);
            testing::ChildProcess::Options options;
            options.errorFile = dir_.path() / "stderr.log";
            process_ = std::make_unique<testing::ChildProcess>(
                std::vector<std::string>{
                    vorna::testing::systemProgram("nginx"), "-p", dir_.path().string(), "-c",
                    (dir_.path() / "nginx.conf").string(), "-g", "daemon off;"},
                options);
            // A loaded machine may take seconds to start nginx; one that exits lost the port.
            const bool answered = ::vorna::testing::eventually(
                [&] {
                    return !process_->running() ||
                           (::vorna::testing::pidFileNames(dir_.path() / "nginx.pid",
                                                           process_->pid()) &&
                            testing::port_accepts(port));
                },
                std::chrono::seconds(30));
            if (answered && process_->running()) {
                port_ = port;
            }
            if (port_ == 0) {
                process_.reset();
            }
        }
    }
    uint16_t port() const { return port_; }
    std::string error_log() const { return testing::read_file(dir_.path() / "error.log"); }

private:
    void write_config(uint16_t port) {
        const std::string dir = dir_.path().string();
        std::ofstream conf(dir_.path() / "nginx.conf");
        conf << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
             << "/error.log;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n  access_log off;\n"
             << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
             << "/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/scgi;\n"
             << "  server {\n    listen unix:" << dir << "/backend.sock;\n"
             << "    location = /text { default_type text/xml; sub_filter_types *; sub_filter 'x' "
                "'x';\n"
             << "      return 200 '<broker>chunked through a proxy</broker>'; }\n  }\n"
             << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
             << "    ssl_certificate " << testing::chain_file("leaf.pem") << ";\n"
             << "    ssl_certificate_key " << testing::chain_file("leaf.key") << ";\n"
             << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
             << "    keepalive_requests 100;\n    keepalive_disable none;  # the client calls "
                "itself MSIE 6\n"
             << "    location = /vorna-broker/xml { default_type text/xml;\n"
             << "      add_header Set-Cookie 'VBSESSION=abc123; Path=/; Secure; HttpOnly';\n"
             << "      add_header Set-Cookie 'AWSALB=lb7; Path=/';\n"
             << "      return 200 '<vorna-broker version=\"2.1\"/>'; }\n"
             << "    location = /redirect { return 302 /vorna-broker/xml; }\n"
             << "    location = /chunked { default_type text/xml; sub_filter_types *; sub_filter "
                "'x' 'x';\n"
             << "      return 200 'hello world'; }\n"
             << "    location = /proxied { proxy_pass http://unix:" << dir
             << "/backend.sock:/text;\n"
             << "      proxy_buffering off; }\n"
             << "  }\n}\n";
    }

    testing::TempDir dir_;
    std::unique_ptr<testing::ChildProcess> process_;
    uint16_t port_ = 0;
};

class PostToNginx : public Post {
protected:
    void SetUp() override {
        if (nginx.port() == 0) {
            GTEST_SKIP() << "nginx did not start: " << nginx.error_log();
        }
        connect_to(nginx.port());
    }
    std::string body_of(const std::string& path) {
        PostOutcome outcome = post_and_run(client, path, "<x/>");
        EXPECT_EQ(outcome.result->code, POST_RESULT_SUCCESS);
        return std::string(outcome.result->body.data(), outcome.result->body.size());
    }
    Nginx nginx;
};

TEST_F(PostToNginx, KeepAliveCarriesSeveralPosts) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(body_of("/vorna-broker/xml"), "<vorna-broker version=\"2.1\"/>");
    }
    EXPECT_EQ(log.count("ENTRY: HttpsXmlClient::connect, connect_securely=TRUE"), 1u);
}

TEST_F(PostToNginx, SetCookieFillsTheJar) {
    body_of("/vorna-broker/xml");
    EXPECT_EQ(client.get_first_cookie_value(), "lb7");  // "AWSALB" sorts before "VBSESSION"
}

TEST_F(PostToNginx, RedirectIsNotFollowed) {
    PostOutcome outcome = post_and_run(client, "/redirect", "<x/>");
    EXPECT_EQ(outcome.result->code, POST_RESULT_NOT_HTTP_OK);
    EXPECT_EQ(outcome.result->http_status, 302);
    EXPECT_EQ(client.get_first_cookie_value(), "");
    // The redirect's own body is read as the next answer's start, so the connection is not
    // trusted further; a fresh connect serves the next request.
}

TEST_F(PostToNginx, ChunkedBody) {
    EXPECT_EQ(body_of("/chunked"), "hello world");
}

TEST_F(PostToNginx, ChunkedBodyThroughAProxy) {
    EXPECT_EQ(body_of("/proxied"), "<broker>chunked through a proxy</broker>");
    EXPECT_EQ(body_of("/vorna-broker/xml"), "<vorna-broker version=\"2.1\"/>");
}

}  // namespace
}  // namespace broker_link
