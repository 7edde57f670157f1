// The fixture of the VornaBrokerLink tests: a client that trusts only the loopback test
// broker's CA, and the answers most tests need.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/protocol/vorna_broker_link.h"
#include "broker/protocol/vorna_log_lists.h"
#include "testing/broker/test_broker.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/scripted_broker_transport.h"

namespace vorna::broker::client {

using vorna::testing::ScriptedAnswer;
using vorna::testing::TestBroker;
using vorna::testing::TestCaImporter;
using vorna::testing::vorna_client_document;

// The client's XML logger with the Vorna lists, and a hook that runs before each document is
// logged: a request is logged after the client has written it and before the transport has
// begun to send it.
class HookedXmlLogger final : public XmlLogger {
public:
    using Hook = std::function<void(const rapidxml::xml_document<char>&)>;
    explicit HookedXmlLogger(std::shared_ptr<Hook> hook)
        : XmlLogger(vorna_clear_list(), vorna_masked_list(), vorna_clear_path_list()),
          hook_(std::move(hook)) {}
    void log(const rapidxml::xml_document<char>& document) const override {
        if (*hook_) {
            (*hook_)(document);
        }
        XmlLogger::log(document);
    }

private:
    std::shared_ptr<Hook> hook_;
};

// The session certificate a 2.2 hello answer carries unless a test gives its own.
inline constexpr std::string_view kUnusableSessionCertificate =
    "<session-certificate><certificate-list><certificate>not-a-certificate</certificate>"
    "</certificate-list></session-certificate>";

inline std::string hello_answer(const std::string& version, const std::string& locale = "en_US",
                                const std::string& caps = "<cap>CAP_EXTENDED_PROTOCOLS</cap>") {
    std::string body =
        "<hello-resp><brokers-info><broker-info><product-name>Vorna Broker</product-name>"
        "<product-version>5.1</product-version><platform>linux</platform><locale>" +
        locale +
        "</locale><ip-address>10.0.0.1</ip-address><hostname>b</hostname></broker-info></"
        "brokers-info>"
        "<caps>" +
        caps +
        "</caps><next-authentication><authentication-methods>"
        "<method>AUTHENTICATE_VIA_PASSWORD</method></authentication-methods><domains><domain>CORP</"
        "domain></domains>"
        "</next-authentication>";
    if (version.rfind("2.2", 0) == 0) {
        body += kUnusableSessionCertificate;
    }
    return vorna_client_document(version, body + "</hello-resp>");
}

// A 2.2 hello answer whose session certificate is `element` in place of the unusable one.
inline std::string hello_answer_with_certificate(const std::string& element) {
    std::string answer = hello_answer("2.2");
    answer.replace(answer.find(kUnusableSessionCertificate), kUnusableSessionCertificate.size(),
                   element);
    return answer;
}

inline std::string error_answer(const std::string& version, const std::string& inner) {
    return vorna_client_document(version, "<error-resp>" + inner + "</error-resp>");
}

struct HelloOutcome {
    int calls = 0;
    BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
    HelloResult hello;
    cAUTH_RESULT auth;

    // A callback for send_hello() that counts its calls and keeps what it is given here.
    auto keeper() {
        return [this](BrokerResult r, HelloResult h, cAUTH_RESULT a) {
            ++calls;
            result = std::move(r);
            hello = std::move(h);
            auth = std::move(a);
        };
    }
};

class VornaBrokerLinkTest : public ::testing::Test {
protected:
    VornaBrokerLinkTest()
        : transport(broker_link::make_https_xml_client()),
          link(std::make_unique<HookedXmlLogger>(onXmlLog), transport,
               std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
               std::make_unique<TestCaImporter>(broker.certificates().caPem)) {}

    BrokerResult connect(const std::string& productVersion = "4.05.00",
                         const std::string& locale = "en_US") {
        std::optional<BrokerResult> result;
        EXPECT_TRUE(link.connect_to_broker(
            "https://" + broker.address(), "Vorna Client", productVersion, "linux", locale, "UTC",
            true, false, {}, [&](BrokerResult r, CertResult) { result = std::move(r); }, false));
        link.run_until_done(true);
        return result.value_or(BrokerResult(BrokerResult::ERROR_CODE_WOULD_TRUNCATE));
    }

    HelloOutcome hello() {
        HelloOutcome outcome;
        link.send_hello({}, outcome.keeper());
        link.run_until_done(true);
        return outcome;
    }

    void support_all_versions() {
        link.set_supported_versions(VersionController({kVersion20, kVersion21, kVersion22}));
    }

    // The body of the last request; a failure (not a crash) when the broker received none.
    std::string last_body() const {
        const auto requests = broker.requests();
        if (requests.empty()) {
            ADD_FAILURE() << "the broker received no request";
            return {};
        }
        return requests.back().body;
    }

    std::string sent_version(size_t index) const {
        const std::string body = broker.requests().at(index).body;
        const size_t at = body.find("<vorna-client version=\"");
        return at == std::string::npos ? ""
                                       : body.substr(at + 23, body.find('"', at + 23) - at - 23);
    }

    vorna::testing::BrokerLogCapture log;
    TestBroker broker;
    std::shared_ptr<broker_link::iHttpsXmlClient> transport;
    // Runs before the client logs a document (empty: nothing runs).
    std::shared_ptr<HookedXmlLogger::Hook> onXmlLog = std::make_shared<HookedXmlLogger::Hook>();
    VornaBrokerLink link;
};

}  // namespace vorna::broker::client
