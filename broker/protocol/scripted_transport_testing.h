// A transport for the tests and fuzz programs of the Vorna broker client: each connect and
// POST is answered from a script at the next run of its loop, with no network, and what was
// posted is recorded; and a certificate importer that imports none.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/protocol/vorna_broker_link.h"
#include "broker/transport/certificate_importer.h"
#include "broker/transport/https_xml_transport.h"

namespace vorna::broker::client {

using broker_link::PostResult;
using broker_link::cert_validation::ConnectResult;

// Imports no certificate authority: the scripted transport checks no certificate.
class NoCertificates final : public broker_link::CertificateImporter {
public:
    void import_system_certificates(Security::cX509_CERT_CHAIN&) override {}
    void import_user_certificates(Security::cX509_CERT_CHAIN&) override {}
};

// A transport that answers each connect and POST with the outcome the test scripted, at the
// next run of its loop: the next of `answers`, or `postResult` once they have run out.
class ScriptedTransport final : public broker_link::iHttpsXmlClient {
public:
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
    std::vector<std::string> bodies;  // the POSTed request texts, in order
    std::vector<int64_t> timeouts;    // and their time-outs
    int connects = 0;
    int cancels = 0;
    int cookieClears = 0;

    void connect(const std::string& host, bool securely, const Security::cX509_CERT_CHAIN&,
                 broker_link::ConnectHandler handler,
                 broker_link::cert_validation::CertValidationHandler,
                 const broker_link::ClientCertificate&, int64_t, const std::string&) override {
        ++connects;
        ConnectResult result = connectResult.value_or(
            ConnectResult(broker_link::cert_validation::CONNECT_RESULT_SUCCESS, host, securely));
        queue_.push_back([handler = std::move(handler), result = std::move(result)]() mutable {
            handler(result);
        });
    }
    void post(std::string_view, std::string body, broker_link::PostHandler handler,
              std::string_view, int64_t timeoutMs) override {
        bodies.push_back(std::move(body));
        timeouts.push_back(timeoutMs);
        PostResult result = next_answer();
        queue_.push_back([this, handler = std::move(handler), result = std::move(result)] {
            if (onAnswer) {
                onAnswer();
            }
            handler(result);
        });
    }
    void complete_post(std::string, broker_link::PostHandler handler) override {
        queue_.push_back([handler = std::move(handler), result = *postResult] { handler(result); });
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
    void disconnect() override {}
    void clear_cookies() override { ++cookieClears; }
    void set_reserved_flag() override {}
    std::string get_local_address() override { return "127.0.0.1"; }
    std::string get_local_host_name() override { return "client"; }
    std::string get_host_name() override { return "broker"; }
    std::string get_remote_address() override { return "127.0.0.1"; }
    void set_client_log_id(const std::string& id) override { logId_ = id; }
    std::string get_client_log_id() override { return logId_; }
    vorna::broker::SecureString get_first_cookie_value() override { return {}; }
    void set_cipher_lists(const std::string&, const std::string&) override {}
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
    bool is_remote_ipv6() override { return false; }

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
    std::string logId_ = kUnsetClientLogId;
};

}  // namespace vorna::broker::client
