// Fixtures of the View client tests: the scripted transport, without any network (for the
// readers and the request frame), and the loopback test broker in View mode (for whole
// exchanges over TLS).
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
#include "testing/support/scripted_broker_transport.h"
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

using vorna::testing::ScriptedTransport;
using vorna::testing::TestCaImporter;

// The scripted transport as the View tests expect it: POSTs past the script answer HTTP 500,
// and the client's machine is "client-host".
inline std::shared_ptr<ScriptedTransport> view_scripted_transport() {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->postResult = PostResult(broker_link::POST_RESULT_NOT_HTTP_OK, 500);
    transport->localHostName = "client-host";
    return transport;
}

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
        : transport(view_scripted_transport()),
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
