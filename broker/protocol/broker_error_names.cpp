#include "broker/protocol/broker_error_names.h"

#include <array>

namespace vorna::broker::client {

namespace {

constexpr const char* kUnknown = "UNKNOWN";

// By code, 0 to 62; nullptr where the code has no name text.
constexpr std::array<const char*, 63> kNames{
    "ERROR_CODE_NONE",
    "ERROR_CODE_INVALID_PARAMS",
    "ERROR_CODE_TIMEOUT",
    "ERROR_CODE_CANCELLED",
    "ERROR_CODE_NOT_AUTHENTICATED",
    "ERROR_CODE_INVALID_STATE",
    "ERROR_CODE_CONNECT_RESOLVE_FAILED",
    "ERROR_CODE_CONNECT_FAILED",
    "ERROR_CODE_CONNECT_REFUSED",
    "ERROR_CODE_CONNECT_TLS_HANDSHAKE_FAILED",
    "ERROR_CODE_TLS_PROTOCOL_ERROR",
    "ERROR_CODE_SOCKET_OR_SYS_FAILURE",
    "ERROR_CODE_HTTP_NOT_OK",
    "ERROR_CODE_NOT_IMPLEMENTED",
    "ERROR_CODE_CERTIFICATE_FAILED",
    "ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE",
    "ERROR_CODE_PROTOCOL_MANGLED_RESPONSE",
    "ERROR_CODE_PROTOCOL_MANGLED_REQUEST",
    "ERROR_CODE_PROTOCOL_MISSING_OPTIONAL_TAG",
    "ERROR_CODE_PROTOCOL_MISSING_CAPABILITY",
    "ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION",
    "ERROR_CODE_PROTOCOL_UNSUPPORTED_REQUEST",
    "ERROR_CODE_PROTOCOL_MISSING_SESSION",
    "ERROR_CODE_PROTOCOL_INVALID_SESSION",
    "ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED",
    "ERROR_CODE_PROTOCOL_BROKER_RESP_FAILED",
    "ERROR_CODE_PROTOCOL_AGENT_FAILED",
    "ERROR_CODE_PROTOCOL_GATEWAY_FAILED",
    "ERROR_CODE_PROTOCOL_CM_FAILED",
    "ERROR_CODE_PROTOCOL_GENERIC",
    "ERROR_CODE_AUTH_BLOCKED",
    "ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD",
    "ERROR_CODE_AUTH_USER_HAS_NO_RESOURCE",
    "ERROR_CODE_AUTH_FAILED_ACCESS_DENIED",
    "ERROR_CODE_AUTH_FAILED_EXPIRED_PASSWORD",
    "ERROR_CODE_AUTH_DISCLAIMER_REJECTED",
    "ERROR_CODE_AUTH_WEAK_PASSWORD",
    "ERROR_CODE_AUTH_MAX_RETRIES_EXCEEDED",
    "ERROR_CODE_AUTH_NOT_SUPPORTED",
    "ERROR_CODE_AUTH_DOMAIN_CONTROLLER_ERROR",
    "ERROR_CODE_AUTH_OAUTH_CODE_INVALID",
    "ERROR_CODE_AUTH_OAUTH_TOKEN_INVALID",
    "ERROR_CODE_AUTH_FAILED_OAUTH_TOKEN_SCOPE",
    "ERROR_CODE_AUTH_CERTIFICATE_REJECTED",
    nullptr,  // 44: dialog entry rejected
    nullptr,  // 45: dialog field or button id invalid
    nullptr,  // 46: smart card not accepted
    "ERROR_CODE_VM_LIST_NO_ENTITLEMENT",
    "ERROR_CODE_VM_LIST_NO_USER",
    "ERROR_CODE_CONNECT_DESKTOP_INVALID_PARAMETER",
    "ERROR_CODE_CONNECT_DESKTOP_NO_USER",
    nullptr,  // 51: unknown user name or password at allocation
    "ERROR_CODE_CONNECT_DESKTOP_NO_LICENSE",
    "ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED",
    nullptr,  // 54: allocation pending, try again
    nullptr,  // 55: desktop operation not supported
    nullptr,  // 56: desktop operation failed to execute
    "ERROR_CODE_SESSION_PROVISION_TIMEOUT",
    "ERROR_CODE_SESSION_PROVISION_SERVER_CONNECT_FAILED",
    nullptr,  // 59: the provisioner refused
    nullptr,  // 60: the allocation waits for a password
    "ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION",
    nullptr,  // 62: the broker session's own code
};

}  // namespace

const char* broker_error_code_name(BrokerResult::eERROR_CODE code) noexcept {
    const auto index = static_cast<std::size_t>(code);
    if (index >= kNames.size() || kNames[index] == nullptr) return kUnknown;
    return kNames[index];
}

}  // namespace vorna::broker::client
