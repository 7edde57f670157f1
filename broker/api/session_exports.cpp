// Exports of the broker session: cancel and clearing, the supported broker-protocol
// versions, and the connection settings and certificate results.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "broker/api/broker_session.h"
#include "broker/api/export_support.h"
#include "broker/api/variable_list.h"
#include "broker/api/version_codes.h"
#include "broker/protocol/vorna_client_factory.h"
#include "broker/runtime/broker_log.h"
#include "broker/transport/certificate_importer.h"

namespace vorna::broker {
namespace {

constexpr const char* kUnsetClientLogId = "00000000-0000-0000-0000-000000000000";

// Only the Vorna broker-protocol client keeps a version list.
bool hasVersionList(const BrokerSession& session) {
    return session.client() != nullptr && client::vorna_supported_versions(*session.client());
}

// 0 for a stored verification error code, as the interface numbers them: the stored list
// has one code (12) the interface folds into its last one and shifts the codes after it.
int32_t publicCertificateError(int32_t stored) {
    if (stored >= 0 && stored <= 11) return stored;
    if (stored >= 13 && stored <= 24) return stored - 1;
    if (stored >= 25 && stored <= 28) return stored;
    return 29;
}

std::string joinedCodes(const int32_t* codes, uint64_t count) {
    std::string text;
    for (uint64_t i = 0; i < count; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<uint32_t>(codes[i]));
        text += (i == 0 ? "" : ", ") + std::string(code);
    }
    return text;
}

std::string joinedVersions(const std::vector<Version>& versions) {
    std::string text = "[";
    for (size_t i = 0; i < versions.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(versions[i].major) + "." +
                std::to_string(versions[i].minor) + "." + std::to_string(versions[i].patch);
    }
    return text + "]";
}

int32_t setSupportedVersions(BrokerSession& session, const int32_t* codes, uint64_t count) {
    if (!hasVersionList(session)) {
        return VORNA_BROKER_ERROR_INVALID_STATE;
    }
    bool refused = false;
    std::vector<Version> versions;
    for (uint64_t i = 0; i < count; ++i) {
        const std::optional<Version> version = version_of_code(codes[i]);
        if (!version) {
            broker_log_printf(
                BROKER_LOG_MODULE_GENERAL, BROKER_LOG_CRITICAL,
                VORNA_BROKER_ERROR_UNSUPPORTED_BROKER_VERSION,
                "Received an unsupported version of value 0x%04X, dropping the version",
                static_cast<uint32_t>(codes[i]));
            refused = true;
        } else {
            versions.push_back(*version);
        }
    }
    if (refused) {
        return VORNA_BROKER_ERROR_UNSUPPORTED_BROKER_VERSION;
    }
    try {
        client::set_vorna_supported_versions(*session.client(), versions);
    } catch (const std::system_error& refusal) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, refusal.code().value(),
                          "tried to set broker link versions to [%s] but failed for reason: %s",
                          joinedCodes(codes, count).c_str(), refusal.what());
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                      "Supported Vorna Broker Protocol updated to: %s",
                      joinedVersions(versions).c_str());
    return VORNA_BROKER_ERROR_NONE;
}

int32_t setCaStore(BrokerSession& session, const char* paths, uint32_t flags) {
    try {
        // The settings check themselves and refuse an inconsistent set with its text.
        const auto settings = broker_link::CertificateStoreSettings::from_flags(
            broker_link::split_certificate_paths(paths), flags);
        session.client()->certificate_importer().configure(settings);
    } catch (const std::invalid_argument& refusal) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Failed to set certificate storage settings: %s", refusal.what());
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return VORNA_BROKER_ERROR_NONE;
}

}  // namespace
}  // namespace vorna::broker

using namespace vorna::broker;

void vorna_broker_cancel(vorna_broker_handle_t handle) {
    if (handle != nullptr) {
        session_of(handle)->cancel();
    }
}

int32_t vorna_broker_clear_session(vorna_broker_handle_t handle) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export([&] { return converted(session_of(handle)->clearSession()); });
}

// ---- versions ----

int32_t vorna_broker_set_supported_versions(vorna_broker_handle_t handle, const int32_t* codes,
                                            uint64_t count) {
    if (handle == nullptr || codes == nullptr || count == 0) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return guard_export([&] { return setSupportedVersions(*session_of(handle), codes, count); });
}

int32_t vorna_broker_get_supported_versions_size(vorna_broker_handle_t handle, uint64_t* count) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    if (!hasVersionList(*session_of(handle))) return VORNA_BROKER_ERROR_INVALID_STATE;
    if (count == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    *count = supported_versions_of(session_of(handle)->client()).size();
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_get_supported_versions(vorna_broker_handle_t handle, int32_t* codes,
                                            uint64_t capacity) {
    if (handle == nullptr || codes == nullptr || capacity == 0) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    if (!hasVersionList(*session_of(handle))) return VORNA_BROKER_ERROR_INVALID_STATE;
    return guard_export([&] {
        const std::vector<Version> versions = supported_versions_of(session_of(handle)->client());
        for (uint64_t i = 0; i < capacity && i < versions.size(); ++i) {
            codes[i] = version_code_of(versions[i]);
        }
        return VORNA_BROKER_ERROR_NONE;
    });
}

// ---- settings ----

int32_t vorna_broker_set_broker_address(vorna_broker_handle_t handle, const char* address,
                                        const char* port) {
    if (handle == nullptr || address == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export([&] {
        session_of(handle)->setAddress(address, port);
        return VORNA_BROKER_ERROR_NONE;
    });
}

int32_t vorna_broker_set_broker_variant(vorna_broker_handle_t handle, int32_t variant) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    session_of(handle)->settings().variant = variant;
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_set_client_info(vorna_broker_handle_t handle, const char* product_name,
                                     const char* product_version, const char* platform) {
    if (handle == nullptr || product_name == nullptr || product_version == nullptr ||
        platform == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    BrokerSession& session = *session_of(handle);
    if (!session.hasProtocolClient()) return VORNA_BROKER_ERROR_INVALID_STATE;
    return guard_export([&] {
        session.settings().productName = product_name;
        session.settings().productVersion = product_version;
        session.settings().platform = platform;
        session.forgetHello();
        session.client()->set_client_log_id(kUnsetClientLogId);
        return VORNA_BROKER_ERROR_NONE;
    });
}

int32_t vorna_broker_set_locale(vorna_broker_handle_t handle, const char* locale) {
    if (handle == nullptr || locale == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export([&] {
        session_of(handle)->settings().locale = locale;
        session_of(handle)->forgetHello();
        return VORNA_BROKER_ERROR_NONE;
    });
}

int32_t vorna_broker_set_timezone(vorna_broker_handle_t handle, const char* timezone) {
    if (handle == nullptr || timezone == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export([&] {
        session_of(handle)->settings().timeZone = timezone;
        return VORNA_BROKER_ERROR_NONE;
    });
}

int32_t vorna_broker_set_hello_client_variables(vorna_broker_handle_t handle,
                                                vorna_broker_variable_list_t list) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export([&] {
        session_of(handle)->settings().helloVariables =
            list != nullptr ? list->variables : VariableMap{};
        return VORNA_BROKER_ERROR_NONE;
    });
}

int32_t vorna_broker_fail_if_unverified(vorna_broker_handle_t handle, int32_t fail) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    session_of(handle)->settings().failIfUnverified = fail != 0;
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_set_ca_store(vorna_broker_handle_t handle, const char* paths, uint32_t flags) {
    // No path lists none: the system stores alone are asked for with the flags that say so.
    if (handle == nullptr || !session_of(handle)->hasProtocolClient()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return guard_export([&] { return setCaStore(*session_of(handle), paths, flags); });
}

int32_t vorna_broker_set_client_certificate(vorna_broker_handle_t handle, const void* certificate,
                                            const void* private_key, int32_t size) {
    if (handle == nullptr || certificate == nullptr || private_key == nullptr || size == 0) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    // No connection of this library offers a client certificate of the caller's (the
    // smart-card log-on brings the card's own): say so rather than accept and drop it.
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Client certificates are not supported; the certificate was not stored.");
    return VORNA_BROKER_ERROR_NOT_IMPLEMENTED;
}

void vorna_broker_enable_ipv6(vorna_broker_handle_t handle, int32_t enabled) {
    if (handle != nullptr && session_of(handle)->hasProtocolClient()) {
        session_of(handle)->client()->enable_ipv6(enabled != 0);
    }
}

int32_t vorna_broker_enable_protocol(vorna_broker_handle_t handle, const char* name) {
    if (handle == nullptr || name == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    if (!session_of(handle)->hasProtocolClient()) return VORNA_BROKER_ERROR_INVALID_STATE;
    return guard_export([&] {
        session_of(handle)->client()->enable_protocol(name);
        return VORNA_BROKER_ERROR_NONE;
    });
}

// ---- certificate results ----

int32_t vorna_broker_get_num_certificates(vorna_broker_handle_t handle, int32_t* count) {
    if (handle == nullptr || count == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    *count =
        static_cast<int32_t>(session_of(handle)->results().certificate.certificateChain.size());
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_get_broker_certificate(vorna_broker_handle_t handle, uint32_t index,
                                            uint8_t* buffer, uint32_t* length) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    const auto& chain = session_of(handle)->results().certificate.certificateChain;
    if (index >= chain.size()) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    if (length == nullptr) return VORNA_BROKER_ERROR_WOULD_TRUNCATE;
    const std::string& der = chain.der(index);
    if (buffer == nullptr) {
        *length = static_cast<uint32_t>(der.size());
        return VORNA_BROKER_ERROR_NONE;
    }
    if (*length < der.size()) return VORNA_BROKER_ERROR_WOULD_TRUNCATE;
    std::copy(der.begin(), der.end(), buffer);
    *length = static_cast<uint32_t>(der.size());
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_get_certificate_error(vorna_broker_handle_t handle, uint32_t index,
                                           int32_t* error) {
    if (handle == nullptr || error == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    const auto& errors = session_of(handle)->results().certificate.certificateErrors;
    if (index >= errors.size()) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    *error = publicCertificateError(errors[index]);
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_get_resolved_broker_address(vorna_broker_handle_t handle, char* buffer,
                                                 uint32_t* length) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    if (!session_of(handle)->hasProtocolClient()) return VORNA_BROKER_ERROR_INVALID_STATE;
    return guard_export([&] {
        return broker_text_out(session_of(handle)->client()->resolved_broker_address(), buffer,
                               length);
    });
}
