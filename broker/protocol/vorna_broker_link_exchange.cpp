// VornaBrokerLink: the path every request and answer takes (posting, transport outcomes,
// reading, error answers) and the version rule every answer passes.
#include <utility>

#include "broker/protocol/allocate_resource_response.h"
#include "broker/protocol/hello_response.h"
#include "broker/protocol/vorna_broker_link_internal.h"

namespace vorna::broker::client {
namespace {

using broker_link::PostResult;
using Code = BrokerResult::eERROR_CODE;
using link_detail::log_text;
using link_detail::version_text;

constexpr const char* kUpgradeText =
    "Connection failed due to incompatible software versions. Your Solvane client software needs "
    "to be upgraded.";
constexpr const char* kLegacyComponentText =
    "Connection failed due to incompatible software versions. Your Solvane client cannot connect "
    "to this legacy "
    "component. Please report this failure to your system administrator.";
constexpr const char* kLegacyAgentText =
    "Connection failed due to incompatible software versions. Your Solvane client cannot connect "
    "to this legacy "
    "agent. Please install the latest Solvane agent on this remote resource.";

bool is_hello_answer(const iVornaBrokerResponse& answer) {
    return dynamic_cast<const VornaBrokerHelloResponseV21*>(&answer) != nullptr ||
           dynamic_cast<const VornaBrokerHelloResponseV22*>(&answer) != nullptr;
}

}  // namespace

BrokerResult post_failure_result(const PostResult& result, const char* handler) {
    switch (result.code) {
        case broker_link::POST_RESULT_INVALID_PARAMS:
            return BrokerResult(BrokerResult::ERROR_CODE_INVALID_PARAMS);
        case broker_link::POST_RESULT_TIMEOUT:
            return BrokerResult(BrokerResult::ERROR_CODE_TIMEOUT);
        case broker_link::POST_RESULT_CANCELLED:
            return BrokerResult(BrokerResult::ERROR_CODE_CANCELLED);
        case broker_link::POST_RESULT_TLS_PROTOCOL_ERROR:
            return BrokerResult(BrokerResult::ERROR_CODE_TLS_PROTOCOL_ERROR, {}, {},
                                result.error_message);
        case broker_link::POST_RESULT_SOCKET_OR_SYS_FAILURE:
            return BrokerResult(BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE, {}, {},
                                result.error_message);
        case broker_link::POST_RESULT_MANGLED_RESPONSE:
            return BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
        case broker_link::POST_RESULT_NOT_HTTP_OK:
            return BrokerResult(BrokerResult::ERROR_CODE_HTTP_NOT_OK);
        default:
            broker_assert_fail(handler, __LINE__);
    }
}

// ---- versions -----------------------------------------------------------------------------

bool VornaBrokerLink::accept_response_version(const iVornaBrokerResponse& answer,
                                              const ErrorHandler& onError) {
    const std::string answerVersion = version_text(answer.version());
    if (auto negotiated = versions_.get_negotiated_version()) {
        if (answer.version() == *negotiated) {
            broker_log_printf(
                BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                "Broker response accepted: response version matches negotiated version: %s",
                answerVersion.c_str());
            return true;
        }
        broker_log_printf(
            BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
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
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode,
                 "Broker response rejected: Protocol version unsupported");
        onError(createUnsupportedVersionResult(answer));
        return false;
    }
    log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode,
             "Broker response rejected: No negotiated version found");
    onError(BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE));
    return false;
}

BrokerResult VornaBrokerLink::createUnsupportedVersionResult(
    const iVornaBrokerResponse& answer) const {
    const auto negotiated = versions_.get_negotiated_version();
    const Version current = negotiated ? *negotiated : versions_.get_highest_version();
    const bool isAllocation =
        dynamic_cast<const VornaBrokerAllocateResourceResponse*>(&answer) != nullptr;
    const auto* error = dynamic_cast<const VornaBrokerErrorResponse*>(&answer);
    const bool unsupportedVersionError =
        error != nullptr && error->resultId() == "ERR_UNSUPPORTED_VERSION";
    auto make = [](const char* line, const char* message, Code code) {
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, line);
        return BrokerResult(code, message);
    };
    constexpr const char* kAgentLine =
        "Brokering failed because the client requires VBP 2.2 but it is connecting to an agent "
        "which only supports "
        "VBP 2.1";
    if (current <= kVersion21 && !versions_.is_supported(kVersion22)) {
        return make(
            "Brokering failed because client is using VBP 2.1 but it is connecting to one or more "
            "components "
            "that requires VBP 2.2",
            kUpgradeText,
            isAllocation
                ? BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION
                : BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    }
    if (dynamic_cast<const VornaBrokerHelloResponseV21*>(&answer) != nullptr) {
        return make(
            "Brokering failed because the client requires VBP 2.2 but it is connecting to a broker "
            "(or "
            "directly connecting to an agent) which only supports VBP 2.1",
            kLegacyComponentText, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    }
    if (isAllocation || (unsupportedVersionError && negotiated && *negotiated == kVersion22)) {
        return make(kAgentLine, kLegacyAgentText,
                    BrokerResult::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION);
    }
    if (unsupportedVersionError) {
        return make(
            "Brokering failed because the client requires VBP 2.2 but it is connecting to a "
            "component which "
            "only supports VBP 2.1",
            kLegacyComponentText, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
    }
    return make(
        "Brokering failed unexpectedly. Please review the last broker response received in the "
        "logs.",
        kLegacyComponentText, BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION);
}

BrokerResult VornaBrokerLink::createInvalidVersionResult(const std::string& versionText) {
    return BrokerResult(
        BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
        "Communication failed due to a brokering response received with an invalid version. Please "
        "report this failure to your system administrator.",
        kDetectedByClient,
        "Connected to an endpoint which requested Vorna Broker Protocol " + versionText +
            " but the client could not figure out how to parse that version.");
}

BrokerResult VornaBrokerLink::createUnexpectedVersionResult(const Version& answerVersion,
                                                            const Version& negotiated) {
    return BrokerResult(
        BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION,
        "Communication failed due to a brokering response received with an unexpected version. "
        "Please report this failure to your system administrator.",
        kDetectedByClient,
        "Negotiated Vorna Broker Protocol " + version_text(negotiated) +
            " but the client subsequently received a response with the version " +
            version_text(answerVersion));
}

BrokerResult VornaBrokerLink::createMalformedResponseResult(const ParsingError& error) {
    return BrokerResult(
        BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE,
        "Brokering failed due to a malformed response received from the broker. Please see the "
        "client's logs for more details and report this failure to your system administrator.",
        kDetectedByClient, error.message());
}

// ---- request and answer path --------------------------------------------------------------

void VornaBrokerLink::send_request(const char* operation, const RequestMaker& make,
                                   ResponseHandler onResponse, ErrorHandler onError,
                                   std::int64_t timeoutMs) {
    guarded_send(operation, onError, [&] {
        SecureString text = make()->buildXmlMessage();
        post_request(std::string(text.data(), text.size()), std::move(onResponse), onError,
                     timeoutMs);
        // `text` wipes itself; post_request's copy is wiped by the transport once framed.
    });
}

void VornaBrokerLink::post_request(std::string text, ResponseHandler onResponse,
                                   ErrorHandler onError, std::int64_t timeoutMs) {
    broker_link::PostHandler handler =
        buildPostResultHandler(std::move(onResponse), std::move(onError));
    log_text(BROKER_LOG_INFO, 0, "Sending XML: -------------------------");
    if (auto document = BrokerResponseDocument::parse(text)) {
        log_document(**document);
    }
    transport_->post(link_detail::kBrokerPath, std::move(text), std::move(handler), "text/xml",
                     timeoutMs);
}

broker_link::PostHandler VornaBrokerLink::buildPostResultHandler(ResponseHandler onResponse,
                                                                 ErrorHandler onError) {
    return [this, onResponse = std::move(onResponse),
            onError = std::move(onError)](PostResult result) {
        if (result.code == broker_link::POST_RESULT_SUCCESS) {
            handle_response_body(result.body, onResponse, onError);
        } else {
            onError(post_failure_result(result, "VornaBrokerLink::buildPostResultHandler"));
        }
    };
}

void VornaBrokerLink::handle_response_body(const SecureString& body,
                                           const ResponseHandler& onResponse,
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

bool VornaBrokerLink::take_answer(const BrokerResponseResult& answer, const ErrorHandler& onError,
                                  const std::function<void(const iVornaBrokerResponse&)>& take) {
    // Anything thrown here leaves through the I/O loop, which ends the operation with it.
    if (!check_response(answer, onError)) {
        return false;
    }
    take(**answer);
    return true;
}

bool VornaBrokerLink::check_response(const BrokerResponseResult& answer,
                                     const ErrorHandler& onError) {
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
    if (error.kind == ParsingError::Kind::InvalidAttributeValue &&
        error.element == "vorna-client" && error.attribute == "version") {
        onError(createInvalidVersionResult(error.value));
        return;
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Failed to parse xml response received by broker - %s",
                      error.message().c_str());
    onError(createMalformedResponseResult(error));
}

void VornaBrokerLink::handleErrorResponse(const VornaBrokerErrorResponse& answer,
                                          const ErrorHandler& onError) {
    if (!onError) {
        broker_assert_fail("VornaBrokerLink::handleErrorResponse", __LINE__);
    }
    log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode, answer.toString());
    if (!answer.resultStr()) {
        log_text(BROKER_LOG_ERROR, kBrokerLogFailureCode,
                 "Failed to process <error-resp>: <result> missing <result-str>");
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
