#include "broker/protocol/error_response.h"

#include <array>
#include <string_view>
#include <utility>

namespace vorna::broker {

namespace {

using Code = client::BrokerResult::eERROR_CODE;

constexpr std::array<std::pair<std::string_view, Code>, 15> kErrorCodes{{
    {"ERR_INVALID_MSG_FORMAT", client::BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
    {"ERR_INVALID_MSG_ENVELOPE", client::BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
    {"ERR_INVALID_MISSING_MSG_CONTENT", client::BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
    {"ERR_INVALID_INVALID_MSG_CONTENT", client::BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
    {"ERR_MISSING_OPTIONAL_TAG", client::BrokerResult::ERROR_CODE_PROTOCOL_MISSING_OPTIONAL_TAG},
    {"ERR_MISSING_CAPABILITY", client::BrokerResult::ERROR_CODE_PROTOCOL_MISSING_CAPABILITY},
    {"ERR_UNSUPPORTED_VERSION", client::BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION},
    {"ERR_UNSUPPORTED_REQUEST", client::BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_REQUEST},
    {"ERR_MISSING_SESSION", client::BrokerResult::ERROR_CODE_PROTOCOL_MISSING_SESSION},
    {"ERR_INVALID_SESSION", client::BrokerResult::ERROR_CODE_PROTOCOL_INVALID_SESSION},
    {"ERR_BROKER_SYS_FAILED", client::BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED},
    {"ERR_BROKER_RESP_FAILED", client::BrokerResult::ERROR_CODE_PROTOCOL_BROKER_RESP_FAILED},
    {"ERR_VORNA_AGENT_FAILED", client::BrokerResult::ERROR_CODE_PROTOCOL_AGENT_FAILED},
    {"ERR_VORNA_GATEWAY_FAILED", client::BrokerResult::ERROR_CODE_PROTOCOL_GATEWAY_FAILED},
    {"ERR_CM_FAILED", client::BrokerResult::ERROR_CODE_PROTOCOL_CM_FAILED},
}};

}  // namespace

VornaBrokerErrorResponse::VornaBrokerErrorResponse(const Version& version, ResponseResult result,
                                                   std::optional<std::string> detectedBy,
                                                   std::optional<std::string> errDetail)
    : iVornaBrokerResponse(version),
      result_(std::move(result)),
      detectedBy_(std::move(detectedBy)),
      errDetail_(std::move(errDetail)) {}

client::BrokerResult::eERROR_CODE VornaBrokerErrorResponse::getErrorCode() const {
    for (const auto& [text, code] : kErrorCodes) {
        if (result_.resultId == text) return code;
    }
    return client::BrokerResult::ERROR_CODE_PROTOCOL_GENERIC;
}

std::string VornaBrokerErrorResponse::getDetectedBy() const {
    return "Detected by " + detectedBy_.value_or("?");
}

std::string VornaBrokerErrorResponse::toString() const {
    std::string text =
        result_.resultId + " " + getDetectedBy() + ": \"" + result_.resultStr.value_or("") + "\"";
    if (errDetail_ && !errDetail_->empty()) return text + " \"" + *errDetail_ + "\"";
    return text + " no further details";
}

BrokerResponseResult parse_error_resp(const XmlNode& response, const Version& version) {
    auto result = parse_result(response);
    if (!result) return makeParsingFailure(std::move(result.error()));
    return std::make_unique<VornaBrokerErrorResponse>(version, std::move(*result),
                                                      optional_child_text(response, "detected-by"),
                                                      optional_child_text(response, "err-detail"));
}

}  // namespace vorna::broker
