// The error-resp answer a broker may give to any request in place of the expected one.
#pragma once

#include <optional>
#include <string>

#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_result.h"

namespace vorna::broker {

class VornaBrokerErrorResponse final : public iVornaBrokerResponse {
public:
    VornaBrokerErrorResponse(const Version& version, ResponseResult result,
                             std::optional<std::string> detectedBy,
                             std::optional<std::string> errDetail);

    // The code the result id stands for; unknown ids are ERROR_CODE_PROTOCOL_GENERIC.
    client::BrokerResult::eERROR_CODE getErrorCode() const;
    // "Detected by " and the detected-by text, or "?" when the broker named nobody.
    std::string getDetectedBy() const;
    // One line for the log.
    std::string toString() const;

    const std::optional<std::string>& resultStr() const noexcept { return result_.resultStr; }
    const std::string& resultId() const noexcept { return result_.resultId; }
    const std::optional<std::string>& detectedBy() const noexcept { return detectedBy_; }
    const std::optional<std::string>& errDetail() const noexcept { return errDetail_; }

private:
    ResponseResult result_;
    std::optional<std::string> detectedBy_;
    std::optional<std::string> errDetail_;
};

BrokerResponseResult parse_error_resp(const XmlNode& response, const Version& version);

}  // namespace vorna::broker
