// Desktop list, desktop operations and desktop connection information. Lists and
// connection information are the caller's copies: they outlive the broker handle.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/api/broker_session.h"
#include "broker/api/connect_xml.h"
#include "broker/api/export_support.h"
#include "broker/api/variable_list.h"
#include "broker/runtime/secure_string.h"

struct vorna_broker_desktop_list {
    vorna::broker::client::cDESKTOP_LIST_RESULT entries;
};

struct vorna_broker_desktop_connection {
    vorna::broker::client::cDESKTOP_CONNECTION_RESULT connection;
};

namespace vorna::broker {
namespace {

using client::cDESKTOP_ENTRY;
using client::ConnectionCallback;

constexpr uint32_t kDefaultConnectSeconds = 180;
constexpr uint32_t kOneDaySeconds = 86400;
constexpr uint32_t kOneDayCode = 0xFFFF;

int32_t entryText(vorna_broker_desktop_list_t list, uint32_t index,
                  const std::string cDESKTOP_ENTRY::*member, char* buffer, uint32_t* length) {
    if (list == nullptr || index >= list->entries.size() || length == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return guard_export(
        [&] { return broker_text_out(list->entries[index].*member, buffer, length); });
}

std::string joinedProtocols(const cDESKTOP_ENTRY& entry) {
    std::string text;
    for (const std::string& protocol : entry.protocols) {
        if (!text.empty()) text += ',';
        text += protocol;
    }
    return text;
}

// An allocation waiting for a password hands its domains to the domain getters, where the
// caller looks for the domains to offer with that password.
ConnectionCallback storeConnection(BrokerSession& session) {
    return [&session](BrokerResult result, client::cDESKTOP_CONNECTION_RESULT connection) {
        if (result.code == BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH) {
            session.results().auth.domains = connection.pendingPasswordDomains;
        }
        session.results().connection = std::move(connection);
        session.storeResult(std::move(result));
    };
}

// Hands out a copy of the stored connection after a successful request.
int32_t connectionOut(BrokerSession& session, ErrorCode code,
                      vorna_broker_desktop_connection_t* out) {
    if (code != BrokerResult::ERROR_CODE_NONE) return converted(code);
    *out = std::make_unique<vorna_broker_desktop_connection>(
               vorna_broker_desktop_connection{session.results().connection})
               .release();
    return VORNA_BROKER_ERROR_NONE;
}

// The text of a text property, read where the information holds it (its values may be
// secrets: the gateway ticket, the connect tag, the session key of the connect XML), so that
// no unwiped copy is left behind. The connect XML is rendered into `rendered`. None for the
// byte property and unknown ids.
std::optional<std::string_view> propertyText(const client::cDESKTOP_CONNECTION_RESULT& info,
                                             uint32_t id, SecureString& rendered) {
    const client::cDESKTOP_TARGET& target = info.target;
    switch (id) {
        case VORNA_BROKER_PROPERTY_IP_ADDRESS:
            return target.ipAddress;
        case VORNA_BROKER_PROPERTY_HOSTNAME:
            return target.hostname;
        case VORNA_BROKER_PROPERTY_SNI:
            return target.sni;
        case VORNA_BROKER_PROPERTY_PORT:
            return target.port;
        case VORNA_BROKER_PROPERTY_SESSION_ID:
            return target.sessionId;
        case VORNA_BROKER_PROPERTY_CONNECT_TAG:
            return target.connectTag;
        case VORNA_BROKER_PROPERTY_GATEWAY_TICKET:
            return info.gatewayTicket.ticket;
        case VORNA_BROKER_PROPERTY_GT_CREATION_TIME:
            return info.gatewayTicket.creationTime;
        case VORNA_BROKER_PROPERTY_GT_EXPIRY_TIME:
            return info.gatewayTicket.expiryTime;
        case VORNA_BROKER_PROPERTY_PROTOCOL:
            return target.protocol;
        case VORNA_BROKER_PROPERTY_CONNECT_XML:
            rendered = render_connect_xml(target);
            return std::string_view(rendered.data(), rendered.size());
        default:
            return std::nullopt;
    }
}

}  // namespace
}  // namespace vorna::broker

using namespace vorna::broker;

// ---- desktop list ----

int32_t vorna_broker_request_desktop_list(vorna_broker_handle_t handle,
                                          vorna_broker_desktop_list_t* out) {
    if (handle == nullptr || out == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    BrokerSession& session = *session_of(handle);
    return guard_export([&] {
        const ErrorCode code = session.runRequest([&] {
            session.client()->send_get_desktop_list_request(
                [&session](BrokerResult result, client::cDESKTOP_LIST_RESULT desktops) {
                    session.results().desktops = std::move(desktops);
                    session.storeResult(std::move(result));
                });
        });
        if (code != BrokerResult::ERROR_CODE_NONE) return converted(code);
        *out = std::make_unique<vorna_broker_desktop_list>(
                   vorna_broker_desktop_list{session.results().desktops})
                   .release();
        return static_cast<int32_t>(VORNA_BROKER_ERROR_NONE);
    });
}

void vorna_broker_free_desktop_list(vorna_broker_desktop_list_t list) {
    std::unique_ptr<vorna_broker_desktop_list> owned(list);
}

int32_t vorna_broker_get_num_desktops(vorna_broker_desktop_list_t list, int32_t* count) {
    if (list == nullptr || count == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    *count = static_cast<int32_t>(list->entries.size());
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_get_desktop_name(vorna_broker_desktop_list_t list, uint32_t index,
                                      char* buffer, uint32_t* length) {
    return entryText(list, index, &cDESKTOP_ENTRY::name, buffer, length);
}

int32_t vorna_broker_get_desktop_id(vorna_broker_desktop_list_t list, uint32_t index, char* buffer,
                                    uint32_t* length) {
    return entryText(list, index, &cDESKTOP_ENTRY::id, buffer, length);
}

int32_t vorna_broker_get_desktop_type(vorna_broker_desktop_list_t list, uint32_t index,
                                      char* buffer, uint32_t* length) {
    return entryText(list, index, &cDESKTOP_ENTRY::type, buffer, length);
}

int32_t vorna_broker_get_desktop_state(vorna_broker_desktop_list_t list, uint32_t index,
                                       char* buffer, uint32_t* length) {
    return entryText(list, index, &cDESKTOP_ENTRY::state, buffer, length);
}

int32_t vorna_broker_get_desktop_health(vorna_broker_desktop_list_t list, uint32_t index,
                                        char* buffer, uint32_t* length) {
    return entryText(list, index, &cDESKTOP_ENTRY::health, buffer, length);
}

int32_t vorna_broker_get_broker_protocol_version(vorna_broker_desktop_list_t list, uint32_t index,
                                                 char* buffer, uint32_t* length) {
    return entryText(list, index, &cDESKTOP_ENTRY::brokerProtocolVersion, buffer, length);
}

int32_t vorna_broker_get_desktop_protocols(vorna_broker_desktop_list_t list, uint32_t index,
                                           char* buffer, uint32_t* length) {
    if (list == nullptr || index >= list->entries.size() || length == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    return guard_export(
        [&] { return broker_text_out(joinedProtocols(list->entries[index]), buffer, length); });
}

int32_t vorna_broker_get_desktop_operation_allowed(vorna_broker_desktop_list_t list, uint32_t index,
                                                   uint32_t operation, uint8_t* allowed) {
    if (list == nullptr || allowed == nullptr || index >= list->entries.size()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const auto& flags = list->entries[index].operationAllowed;
    if (operation >= flags.size()) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    *allowed = flags[operation] ? 1 : 0;
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_perform_desktop_operation(vorna_broker_handle_t handle, const char* desktop_id,
                                               uint32_t operation) {
    // The request writers have no text for other operations: refused before any traffic.
    if (handle == nullptr || desktop_id == nullptr || operation > VORNA_BROKER_DESKTOP_RESUME) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    BrokerSession& session = *session_of(handle);
    return guard_export([&] {
        return converted(session.runRequest([&] {
            session.client()->send_perform_desktop_operation(
                desktop_id, static_cast<client::eVORNA_BROKER_DESKTOP_CMD>(operation),
                [&session](BrokerResult result, client::eVORNA_BROKER_DESKTOP_CMD) {
                    session.storeResult(std::move(result));
                });
        }));
    });
}

// ---- desktop connection ----

int32_t vorna_broker_set_connect_to_desktop_timeout(vorna_broker_handle_t handle,
                                                    uint32_t seconds) {
    if (handle == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    const uint32_t low = seconds & 0xFFFF;
    session_of(handle)->settings().connectToDesktopTimeoutSeconds =
        low == 0             ? kDefaultConnectSeconds
        : low == kOneDayCode ? kOneDaySeconds
                             : low;
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_connect_to_desktop(vorna_broker_handle_t handle, const char* desktop_id,
                                        vorna_broker_variable_list_t variables,
                                        vorna_broker_desktop_connection_t* out) {
    if (handle == nullptr || desktop_id == nullptr || out == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    BrokerSession& session = *session_of(handle);
    return guard_export([&] {
        const VariableMap clientToAgent =
            variables != nullptr ? variables->variables : VariableMap{};
        const int64_t timeoutMs = int64_t{session.settings().connectToDesktopTimeoutSeconds} * 1000;
        const ErrorCode code = session.runRequest([&] {
            session.client()->send_connect_to_desktop(desktop_id, clientToAgent,
                                                      storeConnection(session), timeoutMs);
        });
        return connectionOut(session, code, out);
    });
}

int32_t vorna_broker_send_alloc_pending_password(vorna_broker_handle_t handle,
                                                 const char* user_name, const char* password,
                                                 const char* domain,
                                                 vorna_broker_desktop_connection_t* out) {
    if (handle == nullptr || user_name == nullptr || password == nullptr || domain == nullptr ||
        out == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    BrokerSession& session = *session_of(handle);
    return guard_export([&] {
        const ErrorCode code = session.runRequest([&] {
            session.client()->send_alloc_pending_password(user_name, password, domain,
                                                          storeConnection(session));
        });
        return connectionOut(session, code, out);
    });
}

void vorna_broker_free_desktop_connection_info(vorna_broker_desktop_connection_t info) {
    std::unique_ptr<vorna_broker_desktop_connection> owned(info);
}

int32_t vorna_broker_get_desktop_connection_property(vorna_broker_desktop_connection_t info,
                                                     uint32_t property, char* buffer,
                                                     uint32_t* length) {
    if (info == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    const bool ticketProperty = property >= VORNA_BROKER_PROPERTY_GATEWAY_TICKET &&
                                property <= VORNA_BROKER_PROPERTY_GT_EXPIRY_TIME;
    if (ticketProperty && !info->connection.gatewayTicket.present) {
        return VORNA_BROKER_ERROR_NO_PROPERTY;
    }
    if (property == VORNA_BROKER_PROPERTY_USE_BROKER_ADDRESS) {
        if (length == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
        // A buffer of no bytes is too short for the byte, as for any text.
        const bool tooShort = buffer != nullptr && *length < 1;
        if (buffer != nullptr && !tooShort) {
            *buffer = info->connection.target.useBrokerAddressAsTarget ? 1 : 0;
        }
        *length = 1;
        if (tooShort) return VORNA_BROKER_ERROR_WOULD_TRUNCATE;
        return VORNA_BROKER_ERROR_NONE;
    }
    return guard_export([&] {
        SecureString rendered;
        const std::optional<std::string_view> text =
            propertyText(info->connection, property, rendered);
        if (!text) {
            return static_cast<int32_t>(VORNA_BROKER_ERROR_INVALID_PARAMS);
        }
        return static_cast<int32_t>(broker_text_out(*text, buffer, length));
    });
}

int32_t vorna_broker_get_num_desktop_connection_agent_variables(
    vorna_broker_desktop_connection_t info, int32_t* count) {
    if (info == nullptr || count == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    *count = static_cast<int32_t>(info->connection.target.agentToClientVariables.size());
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_get_desktop_connection_agent_variable(vorna_broker_desktop_connection_t info,
                                                           uint32_t index, char* name,
                                                           uint32_t* name_length, char* value,
                                                           uint32_t* value_length) {
    if (info == nullptr) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    const VariableMap& variables = info->connection.target.agentToClientVariables;
    if (index >= variables.size()) return VORNA_BROKER_ERROR_INVALID_PARAMS;
    return guard_export([&] {
        return broker_variable_out(variables, index, name, name_length, value, value_length);
    });
}
