// The answers to authentication requests (authenticate-resp) and to a password change
// (update-password-resp), and their conversion into the pair the protocol client reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/protocol/authentication_options.h"
#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_result.h"

namespace vorna::broker {

class VornaBrokerAuthenticateResponse final : public iVornaBrokerResponse {
public:
    VornaBrokerAuthenticateResponse(const Version& version, std::string method,
                                    ResponseResult result,
                                    std::optional<AuthenticationOptions> nextAuthentication,
                                    std::optional<VariableMap> toClientVariables)
        : iVornaBrokerResponse(version),
          method_(std::move(method)),
          result_(std::move(result)),
          nextAuthentication_(std::move(nextAuthentication)),
          toClientVariables_(std::move(toClientVariables)) {}

    std::pair<client::BrokerResult, client::cAUTH_RESULT> to_auth_result(bool oauthEnabled) const;

    // The method of the request this answers, as the caller expected it.
    const std::string& method() const noexcept { return method_; }
    const ResponseResult& result() const noexcept { return result_; }
    const std::optional<AuthenticationOptions>& nextAuthentication() const noexcept {
        return nextAuthentication_;
    }
    const std::optional<VariableMap>& toClientVariables() const noexcept {
        return toClientVariables_;
    }

private:
    std::string method_;
    ResponseResult result_;
    std::optional<AuthenticationOptions> nextAuthentication_;
    std::optional<VariableMap> toClientVariables_;
};

class VornaBrokerUpdatePasswordResponse final : public iVornaBrokerResponse {
public:
    VornaBrokerUpdatePasswordResponse(const Version& version, ResponseResult result,
                                      std::optional<AuthenticationOptions> nextAuthentication)
        : iVornaBrokerResponse(version),
          result_(std::move(result)),
          nextAuthentication_(std::move(nextAuthentication)) {}

    std::pair<client::BrokerResult, client::cAUTH_RESULT> to_auth_result(bool oauthEnabled) const;

    const ResponseResult& result() const noexcept { return result_; }
    const std::optional<AuthenticationOptions>& nextAuthentication() const noexcept {
        return nextAuthentication_;
    }

private:
    ResponseResult result_;
    std::optional<AuthenticationOptions> nextAuthentication_;
};

BrokerResponseResult parse_authenticate_resp(const XmlNode& response,
                                             std::string_view expectedMethod,
                                             const Version& version);
BrokerResponseResult parse_update_password_resp(const XmlNode& response, const Version& version);

}  // namespace vorna::broker
