// The POST exchange of HttpsXmlClient: one request written whole, then the response read as
// far as its header block and its announced body or chunks require.
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "broker/transport/https_xml_client.h"
#include "broker/transport/transport_log.h"
#include "core/runtime/secure_wipe.h"

namespace broker_link {

namespace asio = boost::asio;

struct HttpsXmlClient::PostExchange {
    PostHandler handler;
    SecureString request;
    SecureString buffer;  // received and not yet consumed
    SecureString body;
    size_t interim_bytes = 0;  // header blocks of interim answers read past
    // A final answer other than 200, whose body is read past; its status may be any number,
    // 0 included.
    bool refused = false;
    int32_t refused_status = 0;
};

namespace {

constexpr const char* kBodyTooLong = "Mangled response received: body too long";
constexpr const char* kHeaderTooLong = "Mangled response received: HTTP header too long";

// The log line of a status line that cannot be read, or null for one that can.
const char* status_line_fault(http::StatusLine outcome) {
    switch (outcome) {
        case http::StatusLine::kNoNewline:
            return "Mangled response received: newline not found in HTTP header";
        case http::StatusLine::kNotHttp11:
            return "Mangled response received: HTTP 1.1 not found in HTTP header";
        case http::StatusLine::kNoStatus:
            return "Mangled response received: Cannot get response code from HTTP header";
        case http::StatusLine::kOk:
            break;
    }
    return nullptr;
}

// An interim answer (100 Continue, 103 Early Hints) comes before the final answer to the same
// request, asked for or not. Taken as the answer, it would fail the request and leave the
// final answer to be read as the next request's. 101 is final: HTTP ends with it.
bool is_interim(uint32_t status) {
    return status / 100 == 1 && status != 101;
}

// 101 Switching Protocols, 204 No Content and 304 Not Modified answers never carry a body.
bool has_no_body(uint32_t status) {
    return status == 204 || status == 304 || status == 101;
}

SecureString up_to_first_nul(const SecureString& body) {
    return SecureString(body.data(), std::min(body.find('\0'), body.size()));
}

void wipe(SecureString& text) {
    vorna::broker::secure_string_clear(text);
}

}  // namespace

void HttpsXmlClient::post(std::string_view path, std::string body, PostHandler handler,
                          std::string_view content_type, int64_t timeout_ms) {
    begin_operation();
    auto exchange = std::make_shared<PostExchange>();
    exchange->handler = std::move(handler);
    exchange->request = http::build_post_request(
        {path, state_.host_name, client_log_id_, content_type, &cookies_, body});
    quil_secure_wipe(body.data(), body.size());

    io_.restart();
    // A time-out of 0 means no deadline, as it does for connect.
    if (timeout_ms != 0) {
        set_deadline(timeout_ms);
    }
    if (!stream_) {
        asio::post(io_,
                   [this, exchange] { handle_post_error(exchange, asio::error::bad_descriptor); });
        return;
    }
    asio::async_write(*stream_, asio::buffer(exchange->request.data(), exchange->request.size()),
                      [this, exchange](const boost::system::error_code& error, size_t) {
                          handle_write(exchange, error);
                      });
}

void HttpsXmlClient::complete_post(std::string body, PostHandler handler) {
    io_.restart();
    SecureString text(body.data(), body.size());
    quil_secure_wipe(body.data(), body.size());
    asio::post(io_, [this, text = std::move(text), handler = std::move(handler)]() mutable {
        clear_deadline();
        handler(PostResult(POST_RESULT_SUCCESS, 200, {}, up_to_first_nul(text)));
        wipe(text);
    });
}

void HttpsXmlClient::handle_write(std::shared_ptr<PostExchange> exchange,
                                  const boost::system::error_code& error) {
    wipe(exchange->request);
    if (error) {
        handle_post_error(exchange, error);
        return;
    }
    read_headers(exchange);
}

// The header blocks of one answer, interim ones included, share the header bound.
void HttpsXmlClient::read_headers(std::shared_ptr<PostExchange> exchange) {
    asio::async_read_until(
        *stream_,
        asio::dynamic_buffer(exchange->buffer, http::kMaxHeaderBytes - exchange->interim_bytes),
        "\r\n\r\n", [this, exchange](const boost::system::error_code& read_error, size_t) {
            handle_read_headers(exchange, read_error);
        });
}

void HttpsXmlClient::handle_read_headers(std::shared_ptr<PostExchange> exchange,
                                         const boost::system::error_code& error) {
    if (line_read_failed(exchange, error, kHeaderTooLong)) {
        return;
    }
    const size_t header_end = exchange->buffer.find("\r\n\r\n") + 4;
    SecureString header(exchange->buffer.data(), header_end);
    exchange->buffer.erase(0, header_end);

    const http::StatusParse status =
        http::parse_status_line(std::string_view(header.data(), header.size()));
    if (const char* fault = status_line_fault(status.outcome)) {
        fail_post(exchange, fault, PostResult(POST_RESULT_MANGLED_RESPONSE, 0));
        return;
    }
    if (is_interim(status.status)) {
        wipe(header);
        read_past_interim_answer(exchange, header_end);
    } else if (status.status != 200) {
        read_past_refused_answer(exchange, header, status.status);
    } else {
        read_answer_body(exchange, header);
    }
}

void HttpsXmlClient::read_past_interim_answer(std::shared_ptr<PostExchange> exchange,
                                              size_t header_bytes) {
    exchange->interim_bytes += header_bytes;
    if (exchange->interim_bytes >= http::kMaxHeaderBytes) {
        fail_post(exchange, kHeaderTooLong, PostResult(POST_RESULT_MANGLED_RESPONSE, 0));
        return;
    }
    read_headers(exchange);
}

// The body, when the answer has one, is read past: left on the connection, it would be taken
// as the next request's answer.
void HttpsXmlClient::read_past_refused_answer(std::shared_ptr<PostExchange> exchange,
                                              SecureString& header, uint32_t status) {
    transport_log(kLogError, kLogCodeFailure, "HTTP OK not received: response code is %d",
                  static_cast<int>(status));
    const std::string_view header_view(header.data(), header.size());
    const uint64_t length = http::content_length(header_view);
    const bool chunked = http::is_chunked(header_view);
    wipe(header);
    exchange->refused = true;
    exchange->refused_status = static_cast<int32_t>(status);
    if (has_no_body(status) || (!chunked && (length == 0 || length > http::kMaxBodyBytes))) {
        finish_refused_post(exchange);
    } else if (chunked) {
        read_chunk_size(exchange);
    } else {
        read_content_length_body(exchange, length);
    }
}

void HttpsXmlClient::read_answer_body(std::shared_ptr<PostExchange> exchange,
                                      SecureString& header) {
    const std::string_view header_view(header.data(), header.size());
    http::read_set_cookies(header_view, cookies_);
    const uint64_t length = http::content_length(header_view);
    const bool chunked = http::is_chunked(header_view);
    wipe(header);
    if (chunked) {
        read_chunk_size(exchange);
        return;
    }
    if (length > http::kMaxBodyBytes) {
        fail_post(exchange, kBodyTooLong, PostResult(POST_RESULT_MANGLED_RESPONSE, 0));
        return;
    }
    read_content_length_body(exchange, length);
}

void HttpsXmlClient::read_content_length_body(std::shared_ptr<PostExchange> exchange,
                                              uint64_t length) {
    auto take_body = [this, exchange, length] {
        exchange->body.assign(exchange->buffer.data(), static_cast<size_t>(length));
        wipe(exchange->buffer);  // bytes beyond the announced body are not used
        finish_with_body(exchange);
    };
    if (exchange->buffer.size() >= length) {
        asio::post(io_, take_body);
        return;
    }
    const size_t missing = static_cast<size_t>(length) - exchange->buffer.size();
    asio::async_read(*stream_, asio::dynamic_buffer(exchange->buffer, static_cast<size_t>(length)),
                     asio::transfer_exactly(missing),
                     [this, exchange, take_body](const boost::system::error_code& error, size_t) {
                         if (error) {
                             handle_post_error(exchange, error);
                             return;
                         }
                         take_body();
                     });
}

// The line is found within the bound however much of the answer was read ahead: bytes already
// buffered past the bound without a line end are refused at once rather than waited on. The
// limit never falls below what is buffered, which the buffer would cut down to it.
void HttpsXmlClient::read_chunk_size(std::shared_ptr<PostExchange> exchange) {
    const size_t limit = std::max(exchange->buffer.size(), http::kMaxChunkLineBytes);
    asio::async_read_until(*stream_, asio::dynamic_buffer(exchange->buffer, limit), "\r\n",
                           [this, exchange](const boost::system::error_code& error, size_t) {
                               handle_read_chunk_size(exchange, error);
                           });
}

void HttpsXmlClient::handle_read_chunk_size(std::shared_ptr<PostExchange> exchange,
                                            const boost::system::error_code& error) {
    constexpr const char* kNoChunkSize = "Mangled response received: Cannot get chunk size";
    if (line_read_failed(exchange, error, kNoChunkSize)) return;
    // The read may have found the line in bytes read ahead with an earlier part of the answer,
    // past the bound that holds for a line read by itself: the bound holds either way, so
    // that how the answer was cut into reads changes nothing.
    const size_t line_end = exchange->buffer.find("\r\n") + 2;
    if (line_end > http::kMaxChunkLineBytes) {
        fail_post(exchange, kNoChunkSize, PostResult(POST_RESULT_MANGLED_RESPONSE, 0));
        return;
    }
    const std::optional<uint64_t> size =
        http::parse_chunk_size(std::string_view(exchange->buffer.data(), line_end - 2));
    exchange->buffer.erase(0, line_end);
    if (!size) {
        fail_post(exchange, kNoChunkSize, PostResult(POST_RESULT_MANGLED_RESPONSE, 0));
        return;
    }
    if (*size > http::kMaxBodyBytes - exchange->body.size()) {
        fail_post(exchange, kBodyTooLong, PostResult(POST_RESULT_MANGLED_RESPONSE, 0));
        return;
    }
    const size_t needed = static_cast<size_t>(*size) + 2;
    const uint64_t chunk = *size;
    if (exchange->buffer.size() >= needed) {
        asio::post(io_, [this, exchange, chunk] { handle_read_chunk(exchange, chunk); });
        return;
    }
    const size_t missing = needed - exchange->buffer.size();
    asio::async_read(*stream_, asio::dynamic_buffer(exchange->buffer, needed),
                     asio::transfer_exactly(missing),
                     [this, exchange, chunk](const boost::system::error_code& read_error, size_t) {
                         if (read_error) {
                             handle_post_error(exchange, read_error);
                             return;
                         }
                         handle_read_chunk(exchange, chunk);
                     });
}

void HttpsXmlClient::handle_read_chunk(std::shared_ptr<PostExchange> exchange, uint64_t size) {
    if (size != 0) {
        exchange->body.append(exchange->buffer.data(), static_cast<size_t>(size));
        exchange->buffer.erase(0, static_cast<size_t>(size) + 2);  // the CR LF after the chunk
        read_chunk_size(exchange);
        return;
    }
    // After the last chunk: an empty line, or trailer fields and then one. The fields belong
    // to this answer; left on the connection, they would be read as the next request's answer.
    if (exchange->buffer.compare(0, 2, "\r\n") == 0) {
        exchange->buffer.erase(0, 2);
        finish_with_body(exchange);
        return;
    }
    asio::async_read_until(
        *stream_, asio::dynamic_buffer(exchange->buffer, http::kMaxHeaderBytes), "\r\n\r\n",
        [this, exchange](const boost::system::error_code& error, size_t) {
            if (line_read_failed(exchange, error, "Mangled response received: trailer too long")) {
                return;
            }
            exchange->buffer.erase(0, exchange->buffer.find("\r\n\r\n") + 4);
            finish_with_body(exchange);
        });
}

void HttpsXmlClient::finish_with_body(std::shared_ptr<PostExchange> exchange) {
    if (exchange->refused) {
        finish_refused_post(exchange);
        return;
    }
    clear_deadline();
    finish_post(exchange,
                PostResult(POST_RESULT_SUCCESS, 200, {}, up_to_first_nul(exchange->body)));
}

void HttpsXmlClient::finish_refused_post(std::shared_ptr<PostExchange> exchange) {
    clear_deadline();
    finish_post(exchange, PostResult(POST_RESULT_NOT_HTTP_OK, exchange->refused_status));
}

void HttpsXmlClient::handle_post_error(std::shared_ptr<PostExchange> exchange,
                                       const boost::system::error_code& error) {
    if (deadline_expired_) {
        transport_log(kLogError, kLogCodeFailure, "POST result timeout");
        finish_post(exchange, PostResult(POST_RESULT_TIMEOUT, 0));
        return;
    }
    if (error == asio::error::operation_aborted || cancel_requested_) {
        transport_log(kLogInfo, asio::error::operation_aborted,
                      "POST result cancelled: operation aborted");
        clear_deadline();
        finish_post(exchange, PostResult(POST_RESULT_CANCELLED, 0));
        return;
    }
    clear_deadline();
    transport_log(kLogError, error.value(),
                  "cHTTPS_XML_CLIENT encountered error val=%d cat='%s' message='%s'", error.value(),
                  error.category().name(), error.message().c_str());
    const bool tls_error = std::string_view(error.category().name()) == "asio.ssl";
    finish_post(exchange, PostResult(tls_error ? POST_RESULT_TLS_PROTOCOL_ERROR
                                               : POST_RESULT_SOCKET_OR_SYS_FAILURE,
                                     0, error.message()));
}

bool HttpsXmlClient::line_read_failed(const std::shared_ptr<PostExchange>& exchange,
                                      const boost::system::error_code& error,
                                      const char* too_long) {
    if (error == asio::error::not_found) {
        fail_post(exchange, too_long, PostResult(POST_RESULT_MANGLED_RESPONSE, 0));
        return true;
    }
    if (error) {
        handle_post_error(exchange, error);
        return true;
    }
    return false;
}

void HttpsXmlClient::fail_post(std::shared_ptr<PostExchange> exchange, const char* log_line,
                               PostResult result) {
    transport_log(kLogError, kLogCodeFailure, "%s", log_line);
    clear_deadline();
    finish_post(exchange, std::move(result));
}

void HttpsXmlClient::finish_post(const std::shared_ptr<PostExchange>& exchange, PostResult result) {
    end_operation();
    // A refused answer's status stands, whatever became of the body read past after it.
    if (exchange->refused) {
        wipe(exchange->body);
        result = PostResult(POST_RESULT_NOT_HTTP_OK, exchange->refused_status);
    }
    PostHandler handler = std::move(exchange->handler);
    if (handler) {
        handler(std::move(result));
    }
}

}  // namespace broker_link
