#include "broker/protocol/vorna_broker_link.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <utility>

#include "broker/protocol/allocate_resource_response.h"
#include "broker/protocol/general_requests.h"
#include "broker/protocol/hello_response.h"
#include "broker/protocol/response_parser.h"
#include "broker/runtime/broker_log.h"
#include "broker/runtime/host_identity.h"
#include "broker/transport/crypto_helpers.h"

namespace vorna::broker::client {
namespace {

using broker_link::PostResult;
using broker_link::cert_validation::ConnectResult;
using Code = BrokerResult::eERROR_CODE;

constexpr const char* kBrokerPath = "/vorna-broker/xml";
constexpr std::int64_t kConnectTimeoutMs = 30000;
constexpr std::int64_t kHelloTimeoutMs = 30000;
constexpr const char* kUpgradeText =
    "Connection failed due to incompatible software versions. Your Solvane client software needs to be upgraded.";
constexpr const char* kLegacyComponentText =
    "Connection failed due to incompatible software versions. Your Solvane client cannot connect to this legacy "
    "component. Please report this failure to your system administrator.";
constexpr const char* kLegacyAgentText =
    "Connection failed due to incompatible software versions. Your Solvane client cannot connect to this legacy "
    "agent. Please install the latest Solvane agent on this remote resource.";

void log_text(int32_t level, int32_t code, const std::string& text) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, level, code, "%s", text.c_str());
}

std::string version_text(const Version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string lower_copy(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The connect outcome table; codes outside it break the transport's contract.
Code connect_code(int32_t code) {
    switch (code) {
        case 0: return BrokerResult::ERROR_CODE_NONE;
        case 1: return BrokerResult::ERROR_CODE_INVALID_PARAMS;
        case 2: return BrokerResult::ERROR_CODE_TIMEOUT;
        case 3: return BrokerResult::ERROR_CODE_CANCELLED;
        case 4: return BrokerResult::ERROR_CODE_CONNECT_RESOLVE_FAILED;
        case 5: return BrokerResult::ERROR_CODE_CONNECT_FAILED;
        case 6: return BrokerResult::ERROR_CODE_CONNECT_REFUSED;
        case 7: return BrokerResult::ERROR_CODE_CONNECT_TLS_HANDSHAKE_FAILED;
        case 8: return BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE;
        case 9: return BrokerResult::ERROR_CODE_CERTIFICATE_FAILED;
        case 10: return BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE;
        default: broker_assert_fail("VornaBrokerLink::handle_connect_to_broker", __LINE__);
    }
}

BrokerResult post_failure(const PostResult& result) {
    switch (result.code) {
        case broker_link::POST_RESULT_INVALID_PARAMS: return BrokerResult(BrokerResult::ERROR_CODE_INVALID_PARAMS);
        case broker_link::POST_RESULT_TIMEOUT: return BrokerResult(BrokerResult::ERROR_CODE_TIMEOUT);
        case broker_link::POST_RESULT_CANCELLED: return BrokerResult(BrokerResult::ERROR_CODE_CANCELLED);
        case broker_link::POST_RESULT_TLS_PROTOCOL_ERROR:
            return BrokerResult(BrokerResult::ERROR_CODE_TLS_PROTOCOL_ERROR, {}, {}, result.error_message);
        case broker_link::POST_RESULT_SOCKET_OR_SYS_FAILURE:
            return BrokerResult(BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE, {}, {}, result.error_message);
        case broker_link::POST_RESULT_MANGLED_RESPONSE:
            return BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
        case broker_link::POST_RESULT_NOT_HTTP_OK: return BrokerResult(BrokerResult::ERROR_CODE_HTTP_NOT_OK);
        default: broker_assert_fail("VornaBrokerLink::buildPostResultHandler", __LINE__);
    }
}

bool is_hello_answer(const iVornaBrokerResponse& answer) {
    return dynamic_cast<const VornaBrokerHelloResponseV21*>(&answer) != nullptr ||
           dynamic_cast<const VornaBrokerHelloResponseV22*>(&answer) != nullptr;
}

}  // namespace

std::string normalise_product_version(std::string_view version) {
    std::string out;
    size_t start = 0;
    while (start < version.size()) {
        size_t dot = version.find('.', start);
        size_t end = dot == std::string_view::npos ? version.size() : dot + 1;
        std::string_view part = version.substr(start, end - start);
        size_t firstNonZero = part.find_first_not_of('0');
        part = firstNonZero == std::string_view::npos ? std::string_view{} : part.substr(firstNonZero);
        if (part.empty() || part == ".") {
            out += '0';
        }
        out += part;
        start = end;
    }
    return out;
}

VornaBrokerLink::VornaBrokerLink(std::unique_ptr<XmlLogger> logger,
                                 std::shared_ptr<broker_link::iHttpsXmlClient> transport,
                                 std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator,
                                 std::unique_ptr<broker_link::CertificateImporter> importer)
    : importer_(std::move(importer)), logger_(std::move(logger)), transport_(std::move(transport)),
      validator_(std::move(validator)) {
    transport_->set_cipher_lists(broker_link::kVornaTls12CipherList, broker_link::kVornaTls13Suites);
}

VornaBrokerLink::~VornaBrokerLink() = default;  // the key cache wipes its key and data itself

bool VornaBrokerLink::connect_to_broker(const std::string& address, const std::string& productName,
                                        const std::string& productVersion, const std::string& platform,
                                        const std::string& locale, const std::string& timeZone, bool connectSecurely,
                                        ConnectCallback callback) {
    if (productName.empty() || productVersion.empty() || platform.empty() || locale.empty()) {
        callback(BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE), CertResult());
        return false;
    }
    try {
        productName_ = productName;
        productVersion_ = normalise_product_version(productVersion);
        platform_ = platform;
        locale_ = locale;
        timeZone_ = timeZone.empty() ? get_timezone_windows() : timeZone;
        Security::cX509_CERT_CHAIN caList = importer_ ? importer_->import_ca_certificates() : Security::cX509_CERT_CHAIN();
        transport_->connect(
            address, connectSecurely, caList,
            [this, callback](ConnectResult result) { handle_connect_to_broker(std::move(result), callback); },
            [this](bool preverified, X509_STORE_CTX* context, broker_link::cert_validation::CertValidatorState& state) {
                return validator_->verify(preverified, context, state);
            },
            {}, kConnectTimeoutMs, "443");
    } catch (const std::exception& error) {
        // A port that is not a number, or a CA list that could not be read: the caller's input.
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, std::string("Failed to connect to broker: ") + error.what());
        callback(BrokerResult(BrokerResult::ERROR_CODE_INVALID_PARAMS, {}, kDetectedByClient, error.what()),
                 CertResult());
        return false;
    }
    return true;
}

void VornaBrokerLink::handle_connect_to_broker(ConnectResult result, const ConnectCallback& callback) {
    std::lock_guard lock(connectionMutex_);
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_connect_to_broker", __LINE__);
    }
    localHostName_ = transport_->get_local_host_name();
    localIpAddress_ = transport_->get_local_address();
    macAddress_ = get_local_mac_address(localIpAddress_);
    if (macAddress_.empty()) {
        macAddress_ = "00:00:00:00:00:00";
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, kBrokerLogFailureCode,
                          "broker protocoal: mac address is empty, reset to %s", macAddress_.c_str());
    }
    brokerIpAddress_ = transport_->get_remote_address();

    std::string logId = transport_->get_client_log_id();
    if (logId == kUnsetClientLogId) {
        logId = get_version1_uuid(macAddress_);
        transport_->set_client_log_id(logId);
        report_session_log_id(logId.c_str());
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "Client-Log-ID: %s", logId.c_str());

    const Code code = connect_code(result.code);
    CertResult certificates;
    if (code == BrokerResult::ERROR_CODE_NONE) {
        certificates.certificateChain = std::move(result.server_chain);
        certificates.connectSecurely = result.connect_securely;
    } else if (code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED ||
               code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE) {
        certificates = CertResult(std::move(result.cert_errors), std::move(result.server_chain), std::move(result.host),
                                  result.connect_securely);
    }
    callback(BrokerResult(code), std::move(certificates));
}

void VornaBrokerLink::disconnect_from_broker() {
    std::lock_guard lock(connectionMutex_);
    transport_->disconnect();
    localIpAddress_.clear();
    macAddress_.clear();
}

void VornaBrokerLink::enable_protocol(std::string_view name) {
    if (std::find(enabledProtocols_.begin(), enabledProtocols_.end(), name) == enabledProtocols_.end()) {
        enabledProtocols_.emplace_back(name);
    }
}

void VornaBrokerLink::run_until_done(bool blocking) { transport_->run(blocking); }

void VornaBrokerLink::cancel() { transport_->cancel(); }

bool VornaBrokerLink::has_broker_capability(std::string_view name) const {
    return std::find(capabilities_.begin(), capabilities_.end(), name) != capabilities_.end();
}

void VornaBrokerLink::get_authentication_configuration(const AuthCallback& callback) const {
    callback(lastAuthResult_, lastAuth_);
}

// ---- hello --------------------------------------------------------------------------------

void VornaBrokerLink::send_hello(const VariableMap& variables, HelloCallback callback) {
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), HelloResult(), cAUTH_RESULT());
    };
    try {
        HelloClientInfo info{productName_, productVersion_, platform_,  locale_, localHostName_,
                             macAddress_,  brokerIpAddress_, transport_->get_host_name()};
        VornaBrokerHelloRequest request(get_request_version(), std::move(info), variables, oauthEnabled_,
                                        smartCardEnabled_);
        SecureString text = request.buildXmlMessage();
        ResponseHandler onResponse = [this, callback](const BrokerResponseDocument& document) {
            handle_hello_resp(document, callback);
        };
        transport_->clear_cookies();  // every hello starts a fresh broker session
        post_request(std::string(text.begin(), text.end()), std::move(onResponse), std::move(onError),
                     kHelloTimeoutMs);
    } catch (const std::exception& error) {
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, std::string("Failed to send hello: ") + error.what());
        onError(BrokerResult(BrokerResult::ERROR_CODE_INVALID_PARAMS, {}, kDetectedByClient, error.what()));
    }
}

void VornaBrokerLink::handle_hello_resp(const BrokerResponseDocument& document, const HelloCallback& callback) {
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
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, std::string("Failed to process hello response: ") + error.what());
        onError(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, {}, kDetectedByClient, error.what()));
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
    const bool wants22 = response.version() > kVersion21;
    if (wants22 ? v22 == nullptr : v21 == nullptr) {
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode,
                 wants22 ? "Failed to cast response to hello response VBP 2.2"
                         : "Failed to cast response to hello response VBP 2.1");
        onError(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
        return std::nullopt;
    }
    HelloResult hello = v22 != nullptr ? v22->getHelloResult() : v21->getHelloResult();
    const AuthenticationOptions& next = v22 != nullptr ? v22->nextAuthentication() : v21->nextAuthentication();
    versions_.set_negotiated_version(response.version());
    capabilities_ = v22 != nullptr ? v22->caps() : v21->caps();
    std::tie(lastAuthResult_, lastAuth_) = next.to_auth_result(oauthEnabled_, VariableMap());
    if (v22 != nullptr) {
        std::unique_ptr<SessionCertificateKey> key = load_session_certificate_key(v22->sessionCertificates());
        brokerCertificate_.reset(key && key->certificate ? key->certificate.release() : nullptr);
        try {
            renew_credential_keys();
        } catch (const std::exception& error) {
            // Without a key no 2.2 credential can be protected: the hello fails as a system failure.
            log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, std::string("Failed to make credential key: ") + error.what());
            onError(BrokerResult(BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE, {}, kDetectedByClient, error.what()));
            return std::nullopt;
        }
    }
    return hello;
}

void VornaBrokerLink::renew_credential_keys() {
    crypto::AesKey key = crypto::generate_aes_key();
    credentialKeys_.reset();  // wipes the old key and data
    credentialKeys_.emplace(key);
}

void VornaBrokerLink::check_locale(const std::string& brokerLocale) const {
    const std::string client = lower_copy(locale_);
    const std::string broker = lower_copy(brokerLocale);
    if (client != broker) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Locale mismatch: client locale = %s broker locale = %s", client.c_str(), broker.c_str());
    }
}

// ---- versions -----------------------------------------------------------------------------

bool VornaBrokerLink::accept_response_version(const iVornaBrokerResponse& answer, const ErrorHandler& onError) {
    const std::string answerVersion = version_text(answer.version());
    if (auto negotiated = versions_.get_negotiated_version()) {
        if (answer.version() == *negotiated) {
            broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                              "Broker response accepted: response version matches negotiated version: %s",
                              answerVersion.c_str());
            return true;
        }
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Broker response rejected: response version does not match negotiated version %s",
                          answerVersion.c_str());
        onError(createUnexpectedVersionResult(answer.version(), *negotiated));
        return false;
    }
    if (is_hello_answer(answer)) {
        if (versions_.is_supported(answer.version())) {
            broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                              "Hello response accepted: Hello response has supported version: %s",
                              answerVersion.c_str());
            return true;
        }
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, "Broker response rejected: Protocol version unsupported");
        onError(createUnsupportedVersionResult(answer));
        return false;
    }
    log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, "Broker response rejected: No negotiated version found");
    onError(BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE));
    return false;
}

BrokerResult VornaBrokerLink::createUnsupportedVersionResult(const iVornaBrokerResponse& answer) const {
    const auto negotiated = versions_.get_negotiated_version();
    const Version current = negotiated ? *negotiated : versions_.get_highest_version();
    const bool isAllocation = dynamic_cast<const VornaBrokerAllocateResourceResponse*>(&answer) != nullptr;
    const auto* error = dynamic_cast<const VornaBrokerErrorResponse*>(&answer);
    const bool unsupportedVersionError = error != nullptr && error->resultId() == "ERR_UNSUPPORTED_VERSION";
    auto make = [](const char* line, const char* message, Code code) {
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, line);
        return BrokerResult(code, message);
    };
    constexpr const char* kAgentLine =
        "Brokering failed because the client requires VBP 2.2 but it is connecting to an agent which only supports "
        "VBP 2.1";
    if (current <= kVersion21 && !versions_.is_supported(kVersion22)) {
        return make("Brokering failed because client is using VBP 2.1 but it is connecting to one or more components "
                    "that requires VBP 2.2",
                    kUpgradeText,
                    isAllocation ? BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION
                                 : BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    }
    if (dynamic_cast<const VornaBrokerHelloResponseV21*>(&answer) != nullptr) {
        return make("Brokering failed because the client requires VBP 2.2 but it is connecting to a broker (or "
                    "directly connecting to an agent) which only supports VBP 2.1",
                    kLegacyComponentText, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    }
    if (isAllocation || (unsupportedVersionError && negotiated && *negotiated == kVersion22)) {
        return make(kAgentLine, kLegacyAgentText,
                    BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION);
    }
    if (unsupportedVersionError) {
        return make("Brokering failed because the client requires VBP 2.2 but it is connecting to a component which "
                    "only supports VBP 2.1",
                    kLegacyComponentText, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    }
    return make("Brokering failed unexpectedly. Please review the last broker response received in the logs.",
                kLegacyComponentText, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
}

BrokerResult VornaBrokerLink::createInvalidVersionResult(const std::string& versionText) {
    return BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
                        "Communication failed due to a brokering response received with an invalid version. Please "
                        "report this failure to your system administrator.",
                        kDetectedByClient,
                        "Connected to an endpoint which requested Vorna Broker Protocol " + versionText +
                            " but the client could not figure out how to parse that version.");
}

BrokerResult VornaBrokerLink::createUnexpectedVersionResult(const Version& answerVersion, const Version& negotiated) {
    return BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
                        "Communication failed due to a brokering response received with an unexpected version. "
                        "Please report this failure to your system administrator.",
                        kDetectedByClient,
                        "Negotiated Vorna Broker Protocol " + version_text(negotiated) +
                            " but the client subsequently received a response with the version " +
                            version_text(answerVersion));
}

BrokerResult VornaBrokerLink::createMalformedResponseResult(const ParsingError& error) {
    return BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE,
                        "Brokering failed due to a malformed response received from the broker. Please see the "
                        "client's logs for more details and report this failure to your system administrator.",
                        kDetectedByClient, error.message());
}

// ---- request and answer path --------------------------------------------------------------

void VornaBrokerLink::post_request(std::string text, ResponseHandler onResponse, ErrorHandler onError,
                                   std::int64_t timeoutMs) {
    broker_link::PostHandler handler = buildPostResultHandler(std::move(onResponse), std::move(onError));
    log_text(BROKER_LOG_INFO, 0, "Sending XML: -------------------------");
    if (auto document = BrokerResponseDocument::parse(text)) {
        log_document(**document);
    }
    transport_->post(kBrokerPath, std::move(text), std::move(handler), "text/xml", timeoutMs);
}

broker_link::PostHandler VornaBrokerLink::buildPostResultHandler(ResponseHandler onResponse, ErrorHandler onError) {
    return [this, onResponse = std::move(onResponse), onError = std::move(onError)](PostResult result) {
        if (result.code == broker_link::POST_RESULT_SUCCESS) {
            handle_response_body(result.body, onResponse, onError);
        } else {
            onError(post_failure(result));
        }
    };
}

void VornaBrokerLink::handle_response_body(const SecureString& body, const ResponseHandler& onResponse,
                                           const ErrorHandler& onError) {
    auto document = BrokerResponseDocument::parse(std::string_view(body.data(), body.size()));
    if (!document) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Failed to parse XML message: %s", document.error().c_str());
        onError(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
        return;
    }
    log_text(BROKER_LOG_INFO, 0, "Received XML: ------------------------");
    log_document(**document);
    onResponse(**document);
}

void VornaBrokerLink::log_document(const BrokerResponseDocument& document) const {
    if (logger_) {
        logger_->log(static_cast<const rapidxml::xml_document<char>&>(document.root()));
    }
}

bool VornaBrokerLink::check_response(const BrokerResponseResult& answer, const ErrorHandler& onError) {
    if (!answer) {
        handle_parsing_error(answer.error(), onError);
        return false;
    }
    if (const auto* error = dynamic_cast<const VornaBrokerErrorResponse*>(answer->get())) {
        handleErrorResponse(*error, onError);
        return false;
    }
    if (!*answer) {
        return false;
    }
    return accept_response_version(**answer, onError);
}

void VornaBrokerLink::handle_parsing_error(const ParsingError& error, const ErrorHandler& onError) {
    if (error.kind == ParsingError::Kind::InvalidAttributeValue && error.element == "vorna-client" &&
        error.attribute == "version") {
        onError(createInvalidVersionResult(error.value));
        return;
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Failed to parse xml response received by broker - %s", error.message().c_str());
    onError(createMalformedResponseResult(error));
}

void VornaBrokerLink::handleErrorResponse(const VornaBrokerErrorResponse& answer, const ErrorHandler& onError) {
    if (!onError) {
        broker_assert_fail("VornaBrokerLink::handleErrorResponse", __LINE__);
    }
    log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, answer.toString());
    if (!answer.resultStr()) {
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, "Failed to process <error-resp>: <result> missing <result-str>");
        onError(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
        return;
    }
    BrokerResult result(answer.getErrorCode(), *answer.resultStr(), answer.getDetectedBy(),
                        answer.errDetail().value_or(std::string()));
    if (result.code == BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION) {
        result = createUnsupportedVersionResult(answer);
        if (versions_.can_fall_back_to(kVersion21)) {
            versions_.set_negotiated_version(kVersion21);
        }
    }
    onError(std::move(result));
}

}  // namespace vorna::broker::client
