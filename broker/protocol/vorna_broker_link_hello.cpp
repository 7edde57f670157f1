// VornaBrokerLink: hello, which negotiates the protocol version and brings the broker's
// information, capabilities, first authentication step and (2.2) session certificate.
#include <exception>
#include <utility>

#include "broker/protocol/general_requests.h"
#include "broker/protocol/hello_response.h"
#include "broker/protocol/response_parser.h"
#include "broker/protocol/vorna_broker_link_internal.h"
#include "broker/transport/crypto_helpers.h"
#include "platform/ascii_case.h"

namespace vorna::broker::client {
namespace {

using link_detail::log_error;
using link_detail::log_text;

}  // namespace

void VornaBrokerLink::send_hello(const VariableMap& variables, HelloCallback callback) {
    callback = track(std::move(callback), HelloResult(), cAUTH_RESULT());
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), HelloResult(), cAUTH_RESULT());
    };
    ResponseHandler onResponse = [this, callback](const BrokerResponseDocument& document) {
        handle_hello_resp(document, callback);
    };
    send_request(
        "hello",
        [&] {
            HelloClientInfo info{
                productName_,   productVersion_, platform_,        locale_,
                localHostName_, macAddress_,     brokerIpAddress_, transport_->get_host_name()};
            auto request = std::make_unique<VornaBrokerHelloRequest>(
                get_request_version(), std::move(info), variables, oauthEnabled_,
                smartCardEnabled_);
            // Every hello starts a fresh broker session: the card of an earlier log-on goes too.
            transport_->clear_cookies();
            smartCard_.reset();
            return request;
        },
        std::move(onResponse), std::move(onError), link_detail::kShortExchangeMs);
}

void VornaBrokerLink::handle_hello_resp(const BrokerResponseDocument& document,
                                        const HelloCallback& callback) {
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_hello_resp", __LINE__);
    }
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), HelloResult(), cAUTH_RESULT());
    };
    std::optional<HelloResult> hello;
    try {
        hello = take_hello_answer(parse_hello_response(document.root()), onError);
    } catch (const std::exception& error) {
        // Nothing thrown while taking an answer may leave the library: it is a mangled answer.
        log_error(std::string("Failed to process hello response: ") + error.what());
        onError(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, {},
                             kDetectedByClient, error.what()));
        return;
    }
    if (!hello) {
        return;  // already reported
    }
    check_locale(hello->locale);
    callback(lastAuthResult_, std::move(*hello), lastAuth_);
}

std::optional<HelloResult> VornaBrokerLink::take_hello_answer(const BrokerResponseResult& answer,
                                                              const ErrorHandler& onError) {
    if (!check_response(answer, onError)) {
        return std::nullopt;
    }
    const iVornaBrokerResponse& response = **answer;
    const auto* v21 = dynamic_cast<const VornaBrokerHelloResponseV21*>(&response);
    const auto* v22 = dynamic_cast<const VornaBrokerHelloResponseV22*>(&response);
    // The rule the answer's reader was chosen by, so an answer read whole is never refused.
    const bool wants22 = response.version().usesV22Forms();
    if (wants22 ? v22 == nullptr : v21 == nullptr) {
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode,
                 wants22 ? "Failed to cast response to hello response VBP 2.2"
                         : "Failed to cast response to hello response VBP 2.1");
        onError(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
        return std::nullopt;
    }
    const VornaBrokerHelloResponse* answered = v22;
    if (answered == nullptr) answered = v21;
    HelloResult hello = answered->getHelloResult();
    versions_.set_negotiated_version(response.version());
    capabilities_ = answered->caps();
    std::tie(lastAuthResult_, lastAuth_) =
        answered->nextAuthentication().to_auth_result(oauthEnabled_, VariableMap());
    if (v22 == nullptr) {
        // Nothing of an earlier 2.2 broker session serves this one: its broker never received
        // that key, and a target must not hand it out.
        brokerCertificate_.reset();
        credentialKeys_.reset();
    } else {
        std::unique_ptr<SessionCertificateKey> key =
            load_session_certificate_key(v22->sessionCertificates());
        brokerCertificate_.reset(key && key->certificate ? key->certificate.release() : nullptr);
        try {
            renew_credential_keys();
        } catch (const std::exception& error) {
            // Without a key no 2.2 credential can be protected: the hello fails as a system
            // failure.
            log_error(std::string("Failed to make credential key: ") + error.what());
            onError(BrokerResult(BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE, {},
                                 kDetectedByClient, error.what()));
            return std::nullopt;
        }
    }
    return hello;
}

void VornaBrokerLink::renew_credential_keys() {
    // The old key goes first (wiped with its data): a new key that cannot be made must leave
    // none, not the last broker session's key to seal this session's credentials.
    credentialKeys_.reset();
    crypto::AesKey key = crypto::generate_aes_key();
    credentialKeys_.emplace(key);
}

void VornaBrokerLink::check_locale(const std::string& brokerLocale) const {
    const std::string client = vorna::platform::asciiLowered(locale_);
    const std::string broker = vorna::platform::asciiLowered(brokerLocale);
    if (client != broker) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Locale mismatch: client locale = %s broker locale = %s", client.c_str(),
                          broker.c_str());
    }
}
}  // namespace vorna::broker::client
