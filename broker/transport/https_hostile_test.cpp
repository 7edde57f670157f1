// The POST exchange against a hostile server: answers that are cut short, that never end,
// that announce impossible lengths or that sit at the client's bounds, a server that
// trickles its answer and one that stops reading. Each must end with one result, within the
// POST's deadline or at a cancel.
#include "broker/transport/https_xml_client.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <latch>

#include "broker/transport/compressed_text.h"
#include "broker/transport/http_message.h"
#include "broker/transport/transport_test_support.h"
#include "testing/support/eventually.h"

namespace broker_link {
namespace {

using testing::ScriptedTlsServer;
using HostileAnswer = ScriptedTlsServer::Answer;

using HostileServer = testing::LocalPostTest;

const std::string kOkHead = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = kOkHead + "Transfer-Encoding: chunked\r\n\r\n";
constexpr const char* kCutShort = "cHTTPS_XML_CLIENT encountered error val=";
constexpr const char* kTooLong = "Mangled response received: body too long";
constexpr const char* kNoChunkSize = "Mangled response received: Cannot get chunk size";

std::string with_length(const std::string& body) {
    return kOkHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The test server's identity, which the client's trust list leads to.
vorna::testing::TlsPeer::Options leaf_peer_options() {
    vorna::testing::TlsPeer::Options options;
    options.identity = vorna::testing::TlsIdentity::fromFiles(testing::chain_file("leaf.pem"),
                                                              testing::chain_file("leaf.key"));
    return options;
}

std::string as_chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// A chunk of "hello" whose size line, its CR LF included, is `length` bytes long, and the
// last chunk.
std::string chunk_line_of(size_t length) {
    return "5;" + std::string(length - 4, 'x') + "\r\nhello\r\n0\r\n\r\n";
}

// Many short header lines, over a megabyte in all, with no end to the block.
std::string endless_header_lines() {
    std::string head = kOkHead;
    while (head.size() < 1024 * 1024) head += "X-Filler: aaaaaaaaaaaaaaaa\r\n";
    return head;
}

// A deflate body that inflates to twice the body bound.
std::string compression_bomb() {
    const std::vector<uint8_t> packed = compress_string(std::string(2 * http::kMaxBodyBytes, 'a'));
    return std::string(packed.begin(), packed.end());
}

// A text made when its test runs: the answers at the body bound are tens of megabytes.
using Lazy = std::function<std::string()>;

Lazy lazy(std::string bytes) {
    return [bytes = std::move(bytes)] { return bytes; };
}

struct HostileRow {
    const char* name;
    Lazy answer;
    bool close_after;
    PostResultCode code;
    Lazy body;
    const char* log_line;  // a line the log must hold, or a line's start (kCutShort)
};

void PrintTo(const HostileRow& row, std::ostream* out) {
    *out << row.name;
}

class HostileAnswers : public HostileServer, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(HostileAnswers, EndWithOneResult) {
    const HostileRow& row = GetParam();
    ScriptedTlsServer server(std::vector<HostileAnswer>{{row.answer(), {}, row.close_after}});
    connect_to(server.port());
    const PostResult result = post();
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.http_status, row.code == POST_RESULT_SUCCESS ? 200 : 0);
    EXPECT_TRUE(std::string_view(result.body.data(), result.body.size()) == row.body())
        << "a body of " << result.body.size() << " bytes";
    if (row.log_line == kCutShort) {
        EXPECT_TRUE(log.contains_prefix(kCutShort));
        EXPECT_FALSE(result.error_message.empty());
    } else if (row.log_line != nullptr) {
        EXPECT_TRUE(log.contains(row.log_line)) << row.log_line;
    }
    EXPECT_FALSE(log.contains("Deadline Timer has expired!"));
}

std::string limit_body() {
    return std::string(http::kMaxBodyBytes, 'a');
}
std::string half_limit() {
    return std::string(http::kMaxBodyBytes / 2, 'b');
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileAnswers,
    ::testing::Values(
        HostileRow{"status_line_without_line_end", lazy("HTTP/1.1 200 OK"), true,
                   POST_RESULT_SOCKET_OR_SYS_FAILURE, lazy(""), kCutShort},
        HostileRow{"header_lines_that_never_end", endless_header_lines, false,
                   POST_RESULT_MANGLED_RESPONSE, lazy(""),
                   "Mangled response received: HTTP header too long"},
        HostileRow{
            "header_line_of_a_megabyte",
            [] { return kOkHead + "X-Filler: " + std::string(1024 * 1024, 'a') + "\r\n\r\n"; },
            false, POST_RESULT_MANGLED_RESPONSE, lazy(""),
            "Mangled response received: HTTP header too long"},
        HostileRow{"body_shorter_than_its_length",
                   lazy(kOkHead + "Content-Length: 100\r\n\r\nhello"), true,
                   POST_RESULT_SOCKET_OR_SYS_FAILURE, lazy(""), kCutShort},
        HostileRow{"length_past_64_bits",
                   lazy(kOkHead + "Content-Length: 18446744073709551617\r\n\r\nhello"), false,
                   POST_RESULT_MANGLED_RESPONSE, lazy(""), kTooLong},
        // No number can be read: the length is 0.
        HostileRow{"negative_length", lazy(kOkHead + "Content-Length: -5\r\n\r\nhello"), false,
                   POST_RESULT_SUCCESS, lazy(""), nullptr},
        // The first Content-Length counts.
        HostileRow{"two_lengths",
                   lazy(kOkHead + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello"), false,
                   POST_RESULT_SUCCESS, lazy("hel"), nullptr},
        HostileRow{"chunk_size_of_eighteen_digits",
                   lazy(kChunkedHead + "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n"), false,
                   POST_RESULT_MANGLED_RESPONSE, lazy(""), kNoChunkSize},
        HostileRow{"chunk_extensions",
                   lazy(kChunkedHead + "5;a=b;c=\"d\"\r\nhello\r\n0;last\r\n\r\n"), false,
                   POST_RESULT_SUCCESS, lazy("hello"), nullptr},
        HostileRow{"chunk_line_that_never_ends",
                   lazy(kChunkedHead + "5;" + std::string(64 * 1024, 'x')), false,
                   POST_RESULT_MANGLED_RESPONSE, lazy(""), kNoChunkSize},
        // The chunk-size line's bound counts from the line's start, whatever of it came in
        // one read with the header block.
        HostileRow{"chunk_line_of_the_bound", [] { return kChunkedHead + chunk_line_of(4096); },
                   false, POST_RESULT_SUCCESS, lazy("hello"), nullptr},
        HostileRow{"chunk_line_past_the_bound", [] { return kChunkedHead + chunk_line_of(4097); },
                   false, POST_RESULT_MANGLED_RESPONSE, lazy(""), kNoChunkSize},
        // Read ahead with the header block and already past the bound without a line end: the
        // line is refused at once, as it is when its bytes come later, not waited on.
        HostileRow{"chunk_line_read_ahead_past_the_bound_without_an_end",
                   [] { return kChunkedHead + "5;" + std::string(4500, 'x'); }, false,
                   POST_RESULT_MANGLED_RESPONSE, lazy(""), kNoChunkSize},
        HostileRow{"no_last_chunk", lazy(kChunkedHead + as_chunk("hello")), true,
                   POST_RESULT_SOCKET_OR_SYS_FAILURE, lazy(""), kCutShort},
        HostileRow{"chunk_cut_short", lazy(kChunkedHead + "10\r\nhello"), true,
                   POST_RESULT_SOCKET_OR_SYS_FAILURE, lazy(""), kCutShort},
        // Chunked coding wins over a Content-Length.
        HostileRow{"length_and_chunked",
                   lazy(kOkHead + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        as_chunk("hello") + "0\r\n\r\n"),
                   false, POST_RESULT_SUCCESS, lazy("hello"), nullptr},
        // The client asks for no content coding and decodes none: the body is the packed
        // bytes, up to their first NUL.
        HostileRow{"compression_bomb",
                   [] {
                       const std::string bomb = compression_bomb();
                       return kOkHead + "Content-Encoding: deflate\r\nContent-Length: " +
                              std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
                   },
                   false, POST_RESULT_SUCCESS,
                   [] {
                       const std::string bomb = compression_bomb();
                       return bomb.substr(0, bomb.find('\0'));
                   },
                   nullptr},
        HostileRow{"body_of_the_bound", [] { return with_length(limit_body()); }, false,
                   POST_RESULT_SUCCESS, limit_body, nullptr},
        HostileRow{"body_past_the_bound", [] { return with_length(limit_body() + "a"); }, false,
                   POST_RESULT_MANGLED_RESPONSE, lazy(""), kTooLong},
        HostileRow{"chunks_of_the_bound",
                   [] {
                       return kChunkedHead + as_chunk(half_limit()) + as_chunk(half_limit()) +
                              "0\r\n\r\n";
                   },
                   false, POST_RESULT_SUCCESS, [] { return half_limit() + half_limit(); }, nullptr},
        HostileRow{"chunks_past_the_bound",
                   [] {
                       return kChunkedHead + as_chunk(half_limit()) + as_chunk(half_limit() + "b") +
                              "0\r\n\r\n";
                   },
                   false, POST_RESULT_MANGLED_RESPONSE, lazy(""), kTooLong},
        // A status of 0 is a refusal like any other than 200, its body read past.
        HostileRow{"status_zero_with_a_body",
                   lazy("HTTP/1.1 0 OK\r\nContent-Length: 5\r\n\r\nhello"), false,
                   POST_RESULT_NOT_HTTP_OK, lazy(""), "HTTP OK not received: response code is 0"},
        HostileRow{"status_zero_with_chunks",
                   lazy("HTTP/1.1 000 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        as_chunk("hello") + "0\r\n\r\n"),
                   false, POST_RESULT_NOT_HTTP_OK, lazy(""),
                   "HTTP OK not received: response code is 0"},
        // A refusal announcing a body past the bound ends at once: the client neither waits
        // for that body nor holds it.
        HostileRow{"status_zero_with_a_length_past_the_bound",
                   [] {
                       return "HTTP/1.1 0 OK\r\nContent-Length: " +
                              std::to_string(http::kMaxBodyBytes + 1) + "\r\n\r\nhello";
                   },
                   false, POST_RESULT_NOT_HTTP_OK, lazy(""),
                   "HTTP OK not received: response code is 0"},
        HostileRow{"nul_in_a_chunk",
                   lazy(kChunkedHead + as_chunk(std::string("ab\0cd", 5)) + "0\r\n\r\n"), false,
                   POST_RESULT_SUCCESS, lazy("ab"), nullptr}),
    [](const ::testing::TestParamInfo<HostileRow>& info) { return info.param.name; });

// ---- a server that trickles its answer -------------------------------------------------

// Answers the first request with `head`, then one byte of `filler` at a time, with a pause
// between them, until the peer stops: the answer never completes.
class TricklingServer {
public:
    TricklingServer(std::string head, char filler)
        : head_(std::move(head)),
          filler_(filler),
          peer_(leaf_peer_options(), [this](vorna::testing::TlsConnection& c) { serve(c); }) {}
    ~TricklingServer() { peer_.stop(); }
    TricklingServer(const TricklingServer&) = delete;
    TricklingServer& operator=(const TricklingServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    int trickled() const { return trickled_.load(); }

private:
    void serve(vorna::testing::TlsConnection& connection) {
        std::string pending;
        if (!vorna::testing::readHttpRequest(connection, pending)) return;
        if (!connection.write(head_)) return;
        // The pause is the server's pace; the client's deadline runs on the test clock.
        while (!connection.stopping() && connection.write(std::string_view(&filler_, 1))) {
            ++trickled_;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const std::string head_;
    const char filler_;
    std::atomic<int> trickled_{0};
    vorna::testing::TlsPeer peer_;  // last: its thread uses the members above
};

struct TrickleRow {
    const char* name;
    std::string head;
    char filler;
};

void PrintTo(const TrickleRow& row, std::ostream* out) {
    *out << row.name;
}

class TricklingAnswers : public HostileServer, public ::testing::WithParamInterface<TrickleRow> {};

// One deadline bounds the whole POST: bytes that keep coming do not extend it.
TEST_P(TricklingAnswers, EndAtThePostDeadline) {
    const TrickleRow& row = GetParam();
    TricklingServer server(row.head, row.filler);
    connect_to(server.port());
    testing::RuntimeTestClock clock;
    auto result = std::async(std::launch::async, [&] { return post("<x/>", 30000); });
    testing::CancelOnExit cancel_on_failure(client);
    ASSERT_TRUE(testing::deadline_parked(client));
    ASSERT_TRUE(vorna::testing::eventually([&] { return server.trickled() >= 10; }));
    quil_rtos_test_clock_advance(29999);
    const int before = server.trickled();
    // More keeps coming, and the answer is still pending.
    ASSERT_TRUE(vorna::testing::eventually([&] { return server.trickled() >= before + 10; }));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get().code, POST_RESULT_TIMEOUT);
    EXPECT_TRUE(log.contains("Deadline Timer has expired!"));
    EXPECT_TRUE(log.contains("POST result timeout"));
}

INSTANTIATE_TEST_SUITE_P(
    Trickle, TricklingAnswers,
    ::testing::Values(TrickleRow{"status_line", "HTTP/1.1 200 OK", ' '},
                      TrickleRow{"header_block", kOkHead + "X-Filler: ", 'a'},
                      TrickleRow{"body", kOkHead + "Content-Length: 16000000\r\n\r\n", 'a'},
                      TrickleRow{"chunk", kChunkedHead + "ffffff\r\n", 'a'}),
    [](const ::testing::TestParamInfo<TrickleRow>& info) { return info.param.name; });

// ---- a server that stops reading -------------------------------------------------------

// Makes the handshake and then reads nothing: a request larger than the stream holds is never
// written whole.
class DeafServer {
public:
    DeafServer()
        : peer_(leaf_peer_options(), [this](vorna::testing::TlsConnection&) { reads_.wait(); }) {}
    ~DeafServer() {
        reads_.count_down();
        peer_.stop();
    }
    DeafServer(const DeafServer&) = delete;
    DeafServer& operator=(const DeafServer&) = delete;

    uint16_t port() const { return peer_.port(); }

private:
    std::latch reads_{1};
    vorna::testing::TlsPeer peer_;  // last: its thread uses the latch
};

// Far more than the two sides' buffers hold while the server reads nothing.
std::string body_beyond_the_stream() {
    return "<x>" + std::string(16 * 1024 * 1024, 'x') + "</x>";
}

// The deadline covers the write as well as the answer.
TEST_F(HostileServer, AWriteTheServerNeverReadsEndsAtThePostDeadline) {
    DeafServer server;
    connect_to(server.port());
    testing::RuntimeTestClock clock;
    expect_post_ends_at_its_deadline(body_beyond_the_stream());
}

// Without a deadline only a cancel ends such a write; it acts on the operation pending when
// it runs, so it is asked again until the POST has ended.
TEST_F(HostileServer, AWriteTheServerNeverReadsEndsAtACancel) {
    DeafServer server;
    connect_to(server.port());
    const std::string body = body_beyond_the_stream();
    auto result = std::async(std::launch::async, [&] { return post(body, 0); });
    for (int asked = 0; asked < 3000 &&
                        result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++asked) {
        client.cancel();
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get().code, POST_RESULT_CANCELLED);
}

}  // namespace
}  // namespace broker_link
