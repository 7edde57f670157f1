// What the transport's connect and post hand to their handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "broker/runtime/secure_string.h"
#include "broker/transport/cert_chain.h"

namespace broker_link {

using vorna::broker::SecureString;

namespace cert_validation {

enum ConnectResultCode : int32_t {
    CONNECT_RESULT_SUCCESS = 0,
    CONNECT_RESULT_INVALID_PARAMS = 1,
    CONNECT_RESULT_TIMEOUT = 2,
    CONNECT_RESULT_CANCELLED = 3,
    CONNECT_RESULT_RESOLVE_FAILED = 4,
    CONNECT_RESULT_CONNECT_FAILED = 5,
    CONNECT_RESULT_CONNECT_REFUSED = 6,
    CONNECT_RESULT_TLS_HANDSHAKE_FAILED = 7,
    CONNECT_RESULT_SOCKET_OR_SYS_FAILURE = 8,
    CONNECT_RESULT_CERTIFICATE_FAILED = 9,
    CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE = 10,
};

struct ConnectResult {
    ConnectResult(ConnectResultCode code_, std::string host_, bool connect_securely_)
        : code(code_), connect_securely(connect_securely_), host(std::move(host_)) {}
    ConnectResult(ConnectResultCode code_, std::string host_, Security::cX509_CERT_CHAIN chain,
                  std::vector<int32_t> errors, bool connect_securely_)
        : code(code_),
          server_chain(std::move(chain)),
          cert_errors(std::move(errors)),
          connect_securely(connect_securely_),
          host(std::move(host_)) {}

    ConnectResultCode code;
    Security::cX509_CERT_CHAIN server_chain;
    std::vector<int32_t> cert_errors;
    bool connect_securely;
    std::string host;
};

}  // namespace cert_validation

enum PostResultCode : int32_t {
    POST_RESULT_SUCCESS = 0,
    POST_RESULT_INVALID_PARAMS = 1,
    POST_RESULT_TIMEOUT = 2,
    POST_RESULT_CANCELLED = 3,
    POST_RESULT_TLS_PROTOCOL_ERROR = 4,
    POST_RESULT_SOCKET_OR_SYS_FAILURE = 5,
    POST_RESULT_MANGLED_RESPONSE = 6,
    POST_RESULT_NOT_HTTP_OK = 7,
};

struct PostResult {
    PostResultCode code = POST_RESULT_SUCCESS;
    int32_t http_status = 0;
    std::string error_message;
    SecureString body;

    PostResult() = default;
    PostResult(PostResultCode code_, int32_t status, std::string message = {},
               SecureString body_ = {})
        : code(code_),
          http_status(status),
          error_message(std::move(message)),
          body(std::move(body_)) {}
    PostResult(const PostResult&) = default;
    PostResult(PostResult&&) noexcept = default;
    PostResult& operator=(const PostResult&) = default;
    PostResult& operator=(PostResult&&) noexcept = default;
    ~PostResult() = default;  // the body wipes itself
};

}  // namespace broker_link
