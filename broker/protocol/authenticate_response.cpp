#include "broker/protocol/authenticate_response.h"

#include <array>

#include "broker/runtime/broker_log.h"

namespace vorna::broker {

namespace {

using client::BrokerResult;
using client::cAUTH_RESULT;
namespace auth_method = client::auth_method;
using Code = BrokerResult::eERROR_CODE;
using Outcome = std::pair<BrokerResult, cAUTH_RESULT>;

// A row of a result-id table: the failure code, or success with the method of the next step.
struct ResultRow {
    std::string_view resultId;
    Code code;
    std::int32_t methodOnSuccess = auth_method::kNone;
};

constexpr std::array<ResultRow, 4> kAuthenticateCommon{{
    {"AUTH_SUCCESSFUL_AND_COMPLETE", BrokerResult::ERROR_CODE_NONE, auth_method::kDone},
    {"AUTH_DONE_PREVIOUSLY", BrokerResult::ERROR_CODE_NONE, auth_method::kDone},
    {"AUTH_FAILED_USER_HAS_NO_RESOURCE", BrokerResult::ERROR_CODE_AUTH_USER_HAS_NO_RESOURCE},
    {"AUTH_FAILED_UNEXPECTED_METHOD", BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_REQUEST},
}};
constexpr std::string_view kAuthIncomplete = "AUTH_SUCCESSFUL_AND_INCOMPLETE";

struct MethodRow {
    std::string_view method;
    ResultRow row;
    bool onlyUpTo21 = false;
};

constexpr std::array<MethodRow, 13> kAuthenticateByMethod{{
    {"password",
     {"AUTH_FAILED_UNKNOWN_USERNAME_OR_PASSWORD",
      BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD}},
    {"password",
     {"AUTH_FAILED_EXPIRED_PASSWORD", BrokerResult::ERROR_CODE_NONE,
      auth_method::kPasswordExpired}},
    {"password", {"AUTH_FAILED_ACCESS_DENIED", BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED}},
    {"dialog",
     {"AUTH_FAILED_DIALOG_INVALID_USER_ENTRY",
      BrokerResult::ERROR_CODE_AUTH_DIALOG_INVALID_USER_ENTRY}},
    {"dialog",
     {"AUTH_FAILED_INVALID_FIELD_BUTTON_ID",
      BrokerResult::ERROR_CODE_AUTH_DIALOG_INVALID_FIELD_BUTTON_ID}},
    {"dialog",
     {"AUTH_FAILED_UNKNOWN_USERNAME_OR_PASSWORD",
      BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD}},
    {"smart-card",
     {"AUTH_FAILED_SMART_CARD_NOT_ACCEPTED",
      BrokerResult::ERROR_CODE_AUTH_SMART_CARD_NOT_ACCEPTED}},
    {"oidc-id", {"AUTH_FAILED_TOKEN_EXPIRED", BrokerResult::ERROR_CODE_AUTH_OAUTH_TOKEN_INVALID}},
    {"oidc-id", {"AUTH_FAILED_TOKEN_INVALID", BrokerResult::ERROR_CODE_AUTH_OAUTH_CODE_INVALID}},
    {"oidc-id",
     {"AUTH_FAILED_OAUTH_CODE_INVALID", BrokerResult::ERROR_CODE_AUTH_OAUTH_CODE_INVALID},
     true},
    {"oidc-id",
     {"AUTH_FAILED_OAUTH_TOKEN_INVALID", BrokerResult::ERROR_CODE_AUTH_OAUTH_TOKEN_INVALID},
     true},
    {"oidc-id",
     {"AUTH_FAILED_OAUTH_TOKEN_SCOPE", BrokerResult::ERROR_CODE_AUTH_FAILED_OAUTH_TOKEN_SCOPE},
     true},
    {"disclaimer",
     {"AUTH_FAILED_DISCLAIMER_REJECTED", BrokerResult::ERROR_CODE_AUTH_DISCLAIMER_REJECTED}},
}};

constexpr std::array<std::string_view, 5> kKnownMethods{"password", "dialog", "smart-card",
                                                        "oidc-id", "disclaimer"};

constexpr std::array<ResultRow, 7> kUpdatePassword{{
    {"PSWD_UPDATE_SUCCESSFUL_AUTH_COMPLETE", BrokerResult::ERROR_CODE_NONE, auth_method::kDone},
    {"PSWD_UPDATE_FAILED_UNKNOWN_USERNAME_OR_PASSWORD",
     BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD},
    {"PSWD_UPDATE_FAILED_WEAK_PASSWORD", BrokerResult::ERROR_CODE_AUTH_WEAK_PASSWORD},
    {"PSWD_UPDATE_FAILED_MAX_RETRIES_EXCEEDED", BrokerResult::ERROR_CODE_AUTH_MAX_RETRIES_EXCEEDED},
    {"PSWD_UPDATE_FAILED_ALREADY_AUTHENTICATED", BrokerResult::ERROR_CODE_NONE, auth_method::kDone},
    {"PSWD_UPDATE_FAILED_NOT_SUPPORTED", BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED},
    {"PSWD_UPDATE_FAILED_DC_ERROR", BrokerResult::ERROR_CODE_AUTH_DOMAIN_CONTROLLER_ERROR},
}};
constexpr std::string_view kPasswordIncomplete = "PSWD_UPDATE_SUCCESSFUL_AUTH_INCOMPLETE";

void logError(const char* text) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode, "%s",
                      text);
}

// Applies a table row: success carries the next method, a failure the broker's words.
Outcome applyRow(const ResultRow& row, const ResponseResult& result, cAUTH_RESULT working) {
    if (row.code == BrokerResult::ERROR_CODE_NONE) {
        working.method = row.methodOnSuccess;
        return {BrokerResult(BrokerResult::ERROR_CODE_NONE), std::move(working)};
    }
    return {to_broker_result(result.resultStr, row.code), std::move(working)};
}

Outcome mangledResponse(const char* logText) {
    logError(logText);
    return {BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE), cAUTH_RESULT{}};
}

// The next-authentication read; a fault there only shows when the result says incomplete.
std::optional<AuthenticationOptions> readNextAuthentication(const XmlNode& response,
                                                            const Version& version) {
    auto next = parse_next_authentication(response, version);
    if (!next) return std::nullopt;
    return std::move(*next);
}

}  // namespace

std::pair<BrokerResult, cAUTH_RESULT> VornaBrokerAuthenticateResponse::to_auth_result(
    bool oauthEnabled) const {
    cAUTH_RESULT working;
    if (toClientVariables_) working.toClientVariables = *toClientVariables_;

    if (result_.resultId == kAuthIncomplete) {
        if (!nextAuthentication_) {
            return mangledResponse(
                "Failed to process authentication response: missing next authentication method");
        }
        return nextAuthentication_->to_auth_result(oauthEnabled,
                                                   toClientVariables_.value_or(VariableMap{}));
    }
    for (const ResultRow& row : kAuthenticateCommon) {
        if (result_.resultId == row.resultId) return applyRow(row, result_, std::move(working));
    }

    bool knownMethod = false;
    for (const std::string_view method : kKnownMethods)
        knownMethod = knownMethod || method_ == method;
    if (!knownMethod) {
        broker_log_printf(
            BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
            "Failed to process authentication response: unrecognized authentication method "
            "attribute: %s.",
            method_.c_str());
        return {BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE,
                             result_.resultStr.value_or("")),
                std::move(working)};
    }
    for (const MethodRow& entry : kAuthenticateByMethod) {
        if (entry.method != method_ || entry.row.resultId != result_.resultId) continue;
        if (entry.onlyUpTo21 && version().usesV22Forms()) continue;
        return applyRow(entry.row, result_, std::move(working));
    }
    logError("Failed to process authentication response: result id unrecognized by the client");
    return {BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, result_.resultStr.value_or("")),
            std::move(working)};
}

std::pair<BrokerResult, cAUTH_RESULT> VornaBrokerUpdatePasswordResponse::to_auth_result(
    bool oauthEnabled) const {
    if (result_.resultId == kPasswordIncomplete) {
        if (!nextAuthentication_) {
            return mangledResponse(
                "Failed to process update password response: missing next authentication method");
        }
        return nextAuthentication_->to_auth_result(oauthEnabled, VariableMap{});
    }
    for (const ResultRow& row : kUpdatePassword) {
        if (result_.resultId == row.resultId) return applyRow(row, result_, cAUTH_RESULT{});
    }
    logError("Failed to process update password response: result id unrecognized by the client");
    return {BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, result_.resultStr.value_or("")),
            cAUTH_RESULT{}};
}

BrokerResponseResult parse_authenticate_resp(const XmlNode& response,
                                             std::string_view expectedMethod,
                                             const Version& version) {
    if (const auto method = attribute_value(response, "method");
        method && *method != expectedMethod) {
        const std::string expected(expectedMethod);
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Received authenticate response with unexpected method attribute value: "
                          "%s. Expected: %s",
                          method->c_str(), expected.c_str());
        if (version.usesV22Forms()) {
            return makeParsingFailure(
                ParsingError::invalidAttributeValue("authenticate-resp", "method", *method));
        }
    }
    auto result = parse_result(response);
    if (!result) return makeParsingFailure(std::move(result.error()));
    auto next = readNextAuthentication(response, version);
    auto variables = parse_variables("to-client-variables", response);
    if (!variables) return makeParsingFailure(std::move(variables.error()));
    return std::make_unique<VornaBrokerAuthenticateResponse>(version, std::string(expectedMethod),
                                                             std::move(*result), std::move(next),
                                                             std::move(*variables));
}

BrokerResponseResult parse_update_password_resp(const XmlNode& response, const Version& version) {
    auto result = parse_result(response);
    if (!result) return makeParsingFailure(std::move(result.error()));
    return std::make_unique<VornaBrokerUpdatePasswordResponse>(
        version, std::move(*result), readNextAuthentication(response, version));
}

}  // namespace vorna::broker
