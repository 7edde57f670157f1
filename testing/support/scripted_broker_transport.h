// Equipment for the tests and fuzz programs of the broker clients (the Vorna one and the View
// one): a transport that answers each connect and POST from a script at the next run of its
// loop, with no network, and records what was asked of it; and the certificate importers
// their links are made with.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/protocol/broker_results.h"
#include "broker/runtime/secure_string.h"
#include "broker/transport/certificate_importer.h"
#include "broker/transport/https_xml_transport.h"

namespace vorna::testing {

// Imports no certificate authority: the scripted transport checks no certificate.
class NoCertificates final : public broker_link::CertificateImporter {
public:
    void import_system_certificates(Security::cX509_CERT_CHAIN&) override {}
    void import_user_certificates(Security::cX509_CERT_CHAIN&) override {}
};

// Trusts only the given CA (none for empty text).
class TestCaImporter final : public broker_link::CertificateImporter {
public:
    explicit TestCaImporter(std::string pem) : pem_(std::move(pem)) {}
    void import_system_certificates(Security::cX509_CERT_CHAIN& list) override {
        if (!pem_.empty()) {
            list.set_cert(list.size(), std::string_view(pem_));
        }
    }
    void import_user_certificates(Security::cX509_CERT_CHAIN&) override {}

private:
    std::string pem_;
};

// What each outcome of the transport's connect is to a broker client's caller.
struct ConnectOutcomeCode {
    broker_link::cert_validation::ConnectResultCode connect;
    vorna::broker::client::BrokerResult::eERROR_CODE code;
};
inline const std::vector<ConnectOutcomeCode>& connectOutcomeCodes() {
    using namespace broker_link::cert_validation;  // NOLINT: the result codes
    using Result = vorna::broker::client::BrokerResult;
    static const std::vector<ConnectOutcomeCode> codes = {
        {CONNECT_RESULT_SUCCESS, Result::ERROR_CODE_NONE},
        {CONNECT_RESULT_INVALID_PARAMS, Result::ERROR_CODE_INVALID_PARAMS},
        {CONNECT_RESULT_TIMEOUT, Result::ERROR_CODE_TIMEOUT},
        {CONNECT_RESULT_CANCELLED, Result::ERROR_CODE_CANCELLED},
        {CONNECT_RESULT_RESOLVE_FAILED, Result::ERROR_CODE_CONNECT_RESOLVE_FAILED},
        {CONNECT_RESULT_CONNECT_FAILED, Result::ERROR_CODE_CONNECT_FAILED},
        {CONNECT_RESULT_CONNECT_REFUSED, Result::ERROR_CODE_CONNECT_REFUSED},
        {CONNECT_RESULT_TLS_HANDSHAKE_FAILED, Result::ERROR_CODE_CONNECT_TLS_HANDSHAKE_FAILED},
        {CONNECT_RESULT_SOCKET_OR_SYS_FAILURE, Result::ERROR_CODE_SOCKET_OR_SYS_FAILURE},
        {CONNECT_RESULT_CERTIFICATE_FAILED, Result::ERROR_CODE_CERTIFICATE_FAILED},
        {CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE,
         Result::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE},
    };
    return codes;
}

// A transport that answers each connect and POST with the outcome the test scripted, at the
// next run of its loop: the next of `answers`, or `postResult` once they have run out (a
// system failure when that is not set either).
class ScriptedTransport final : public broker_link::iHttpsXmlClient {
public:
    using PostResult = broker_link::PostResult;
    using ConnectResult = broker_link::cert_validation::ConnectResult;

    struct Post {
        std::string path;
        std::string body;
        std::string contentType;
        int64_t timeoutMs = 0;
    };

    std::optional<ConnectResult> connectResult;
    std::optional<PostResult> postResult;
    std::deque<PostResult> answers;
    // Runs as each POST's answer is handed out, once the request itself is over: a cancel
    // made here reaches no request, as with the real transport.
    std::function<void()> onAnswer;
    std::vector<std::string> lookups;  // the names asked for, in order
    std::string resolvedAddress;       // what every lookup answers; empty: not resolved
    // Runs while a lookup is under way: a cancel made here cuts it short, and it answers
    // with no address, as the real transport's lookup does when it is aborted.
    std::function<void()> onLookup;
    std::vector<Post> posts;       // what was POSTed, in order
    std::string connectedHost;     // what the last connect named
    int64_t connectTimeoutMs = 0;  // what the last connect was given
    std::string connectPort;       // the default port the last connect was given
    std::string tls12Ciphers;      // what set_cipher_lists was given last
    std::string tls13Suites;
    std::string localAddress = "127.0.0.1";
    std::string localHostName = "client";
    bool remoteIpv6 = false;
    int connects = 0;
    int cancels = 0;
    int disconnects = 0;
    int cookieClears = 0;

    // `logId`: what get_client_log_id() answers until the client sets its own (the real
    // transport starts with none).
    explicit ScriptedTransport(std::string logId = {}) : logId_(std::move(logId)) {}

    // Scripts a successful answer with `body`.
    void answer(const std::string& body) {
        answers.emplace_back(broker_link::POST_RESULT_SUCCESS, 200, std::string(),
                             vorna::broker::SecureString(body));
    }

    void connect(const std::string& host, bool securely, const Security::cX509_CERT_CHAIN&,
                 broker_link::ConnectHandler handler,
                 broker_link::cert_validation::CertValidationHandler,
                 const broker_link::ClientCertificate&, int64_t timeoutMs,
                 const std::string& port) override {
        ++connects;
        connectedHost = host;
        connectTimeoutMs = timeoutMs;
        connectPort = port;
        ConnectResult result = connectResult.value_or(
            ConnectResult(broker_link::cert_validation::CONNECT_RESULT_SUCCESS, host, securely));
        queue_.push_back([handler = std::move(handler), result = std::move(result)]() mutable {
            handler(std::move(result));
        });
    }
    void post(std::string_view path, std::string body, broker_link::PostHandler handler,
              std::string_view contentType, int64_t timeoutMs) override {
        posts.push_back({std::string(path), std::move(body), std::string(contentType), timeoutMs});
        PostResult result = next_answer();
        queue_.push_back([this, handler = std::move(handler), result = std::move(result)] {
            if (onAnswer) {
                onAnswer();
            }
            handler(result);
        });
    }
    void complete_post(std::string, broker_link::PostHandler handler) override {
        if (postResult) {
            queue_.push_back(
                [handler = std::move(handler), result = *postResult] { handler(result); });
        }
    }
    void run(bool) override {
        while (!queue_.empty()) {
            auto next = std::move(queue_.front());
            queue_.pop_front();
            next();
        }
    }
    void enqueue(std::function<void()> function) override { queue_.push_back(std::move(function)); }
    void cancel() override { ++cancels; }
    void disconnect() override { ++disconnects; }
    void clear_cookies() override { ++cookieClears; }
    void set_reserved_flag() override {}
    std::string get_local_address() override { return localAddress; }
    std::string get_local_host_name() override { return localHostName; }
    std::string get_host_name() override { return "broker"; }
    std::string get_remote_address() override { return "127.0.0.1"; }
    void set_client_log_id(const std::string& id) override { logId_ = id; }
    std::string get_client_log_id() override { return logId_; }
    vorna::broker::SecureString get_first_cookie_value() override { return {}; }
    void set_cipher_lists(const std::string& tls12, const std::string& tls13) override {
        tls12Ciphers = tls12;
        tls13Suites = tls13;
    }
    void resolve_name(const std::string& name,
                      std::function<void(const std::string&)> handler) override {
        lookups.push_back(name);
        if (onLookup) {
            onLookup();
            handler(std::string());
            return;
        }
        handler(resolvedAddress);
    }
    bool is_remote_ipv6() override { return remoteIpv6; }

private:
    PostResult next_answer() {
        if (answers.empty()) {
            return postResult.value_or(PostResult(broker_link::POST_RESULT_SOCKET_OR_SYS_FAILURE, 0,
                                                  "no answer scripted"));
        }
        PostResult result = std::move(answers.front());
        answers.pop_front();
        return result;
    }

    std::deque<std::function<void()>> queue_;
    std::string logId_;
};

}  // namespace vorna::testing
