// Fixtures of the View client tests: a transport that answers from a script without any
// network (for the readers and the request frame), and the loopback test broker in View mode
// (for whole exchanges over TLS).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "broker/api/view_broker_link.h"
#include "broker/api/view_responses.h"
#include "broker/runtime/cert_thumbprint_store.h"
#include "broker/transport/https_xml_client.h"
#include "testing/broker/test_broker.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"

namespace vorna::broker::client {

// Readable failures: the code and the three texts.
inline void PrintTo(const BrokerResult& result, std::ostream* out) {
    *out << "{" << result.code << ", \"" << result.message << "\", \"" << result.detectedBy
         << "\", \"" << result.detail << "\"}";
}

}  // namespace vorna::broker::client

namespace vorna::broker::client::view_test {

using broker_link::PostResult;
using broker_link::cert_validation::ConnectResult;
using vorna::testing::view_document;

// Trusts only the given CA.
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

// A transport on a queue: connect and each POST answer at the next run, POSTs with the next
// scripted PostResult (HTTP not OK once the script runs out). It records what was posted.
class ScriptedTransport final : public broker_link::iHttpsXmlClient {
public:
    struct Post {
        std::string path;
        std::string body;
        std::string contentType;
        int64_t timeoutMs = 0;
    };

    std::deque<PostResult> answers;
    std::vector<Post> posts;
    std::optional<ConnectResult> connectResult;
    std::string connectedHost;
    bool remoteIpv6 = false;
    std::string localAddress = "127.0.0.1";
    std::string localHostName = "client-host";
    int cancels = 0;
    int disconnects = 0;
    // Runs as each POST's answer is handed out, once the request itself is over: a cancel
    // made here reaches no request, as with the real transport.
    std::function<void()> onAnswer;

    void answer(const std::string& body) {
        answers.emplace_back(broker_link::POST_RESULT_SUCCESS, 200, std::string(),
                             SecureString(body));
    }

    void connect(const std::string& host, bool securely, const Security::cX509_CERT_CHAIN&,
                 broker_link::ConnectHandler handler,
                 broker_link::cert_validation::CertValidationHandler,
                 const broker_link::ClientCertificate&, int64_t, const std::string&) override {
        connectedHost = host;
        ConnectResult result = connectResult.value_or(
            ConnectResult(broker_link::cert_validation::CONNECT_RESULT_SUCCESS, host, securely));
        queue_.push_back([handler = std::move(handler), result = std::move(result)]() mutable {
            handler(std::move(result));
        });
    }
    void post(std::string_view path, std::string body, broker_link::PostHandler handler,
              std::string_view contentType, int64_t timeoutMs) override {
        posts.push_back({std::string(path), body, std::string(contentType), timeoutMs});
        PostResult result(broker_link::POST_RESULT_NOT_HTTP_OK, 500);
        if (!answers.empty()) {
            result = std::move(answers.front());
            answers.pop_front();
        }
        queue_.push_back([this, handler = std::move(handler), result = std::move(result)] {
            if (onAnswer) {
                onAnswer();
            }
            handler(result);
        });
    }
    void complete_post(std::string, broker_link::PostHandler) override {}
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
    void clear_cookies() override {}
    void set_reserved_flag() override {}
    std::string get_local_address() override { return localAddress; }
    std::string get_local_host_name() override { return localHostName; }
    std::string get_host_name() override { return "broker"; }
    std::string get_remote_address() override { return "127.0.0.1"; }
    void set_client_log_id(const std::string&) override {}
    std::string get_client_log_id() override { return {}; }
    vorna::broker::SecureString get_first_cookie_value() override { return {}; }
    void set_cipher_lists(const std::string&, const std::string&) override {}
    void resolve_name(const std::string&,
                      std::function<void(const std::string&)> handler) override {
        handler({});
    }
    bool is_remote_ipv6() override { return remoteIpv6; }

private:
    std::deque<std::function<void()>> queue_;
};

// A screen parameter with its values, as the broker writes it.
inline std::string param(const std::string& name, const std::vector<std::string>& values) {
    std::string text = "<param><name>" + name + "</name><values>";
    for (const std::string& value : values) {
        text += "<value>" + value + "</value>";
    }
    return text + "</values></param>";
}

// An authentication element presenting `screen` with `params` (already written params).
inline std::string screen(const std::string& name, const std::string& params = "") {
    return "<authentication><screen><name>" + name + "</name><params>" + params +
           "</params></screen></authentication>";
}

// What one callback received, and how often it was called.
template <typename Payload>
struct Outcome {
    int calls = 0;
    BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
    Payload payload{};
};

// A View client on the scripted transport, connected (with its defaults) on demand.
class ViewLinkOnScript : public ::testing::Test {
protected:
    ViewLinkOnScript()
        : transport(std::make_shared<ScriptedTransport>()),
          link(view::make_view_xml_logger(), transport,
               std::make_unique<broker_link::cert_validation::CertValidatorHandlerView>(),
               std::make_unique<TestCaImporter>(std::string())) {}

    void connect(const std::string& locale = "de_DE") {
        EXPECT_TRUE(link.connect_to_broker(
            "https://broker.example", "Vorna Client", "4.0", "linux", locale,
            "W. Europe Standard Time", true, false, {}, [](BrokerResult, CertResult) {}, false));
        link.run_until_done(true);
    }

    // Runs one authentication operation against the scripted answer `body`.
    Outcome<cAUTH_RESULT> authenticate(const std::string& body,
                                       const std::function<void(AuthCallback)>& operation) {
        transport->answer(body);
        Outcome<cAUTH_RESULT> outcome;
        operation([&outcome](BrokerResult r, cAUTH_RESULT a) {
            ++outcome.calls;
            outcome.result = std::move(r);
            outcome.payload = std::move(a);
        });
        link.run_until_done(true);
        return outcome;
    }

    Outcome<cAUTH_RESULT> configuration(const std::string& body) {
        return authenticate(
            body, [this](AuthCallback c) { link.get_authentication_configuration(std::move(c)); });
    }

    std::string last_body() const {
        return transport->posts.empty() ? std::string() : transport->posts.back().body;
    }

    vorna::testing::BrokerLogCapture log;
    std::shared_ptr<ScriptedTransport> transport;
    ViewBrokerLink link;
};

// A CA and a server certificate for localhost with RSA keys (the View certificate check
// accepts nothing else), made once for the test program.
inline const vorna::testing::TestCertificates& rsa_test_certificates() {
    static const vorna::testing::TestCertificates certificates =
        vorna::testing::TestCertificates::generateRsa("View Test CA");
    return certificates;
}

// A View client over TLS to the loopback test broker in View mode. The certificate store the
// View check writes lives in the test's own temporary folder.
class ViewLinkOverBroker : public ::testing::Test {
protected:
    ViewLinkOverBroker()
        : broker(rsa_test_certificates()),
          transport(std::make_shared<broker_link::HttpsXmlClient>()),
          link(view::make_view_xml_logger(), transport,
               std::make_unique<broker_link::cert_validation::CertValidatorHandlerView>(),
               std::make_unique<TestCaImporter>(broker.certificates().caPem)) {
        transport->set_certificate_store(
            std::make_shared<broker_link::cert_validation::CertThumbprintStore>(
                folder.file(".cert_store").string()));
    }

    BrokerResult connect() {
        std::optional<BrokerResult> result;
        EXPECT_TRUE(link.connect_to_broker(
            "https://" + broker.address(), "Vorna Client", "4.0", "linux", "fr_FR", "UTC", true,
            false, {}, [&](BrokerResult r, CertResult) { result = std::move(r); }, false));
        link.run_until_done(true);
        return result.value_or(BrokerResult(BrokerResult::ERROR_CODE_WOULD_TRUNCATE));
    }

    std::vector<std::string> request_names() const {
        std::vector<std::string> names;
        for (const auto& request : broker.requests()) {
            names.push_back(vorna::testing::view_request_name(request.body));
        }
        return names;
    }

    vorna::testing::BrokerLogCapture log;
    vorna::testing::TempFolder folder{"view_link"};
    vorna::testing::TestBroker broker;
    std::shared_ptr<broker_link::HttpsXmlClient> transport;
    ViewBrokerLink link;
};

}  // namespace vorna::broker::client::view_test
