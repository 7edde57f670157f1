// vorna_client_connect, vorna_client_connect_v2 and vorna_client_disconnect: checks on the
// application's thread, then the management system; failures are reported through the
// connection-state notification with a disconnect cause.
#include <cstring>
#include <string>

#include "core/api/connect_xml.h"
#include "core/api/sdk_client.h"
#include "core/api/vorna_client.h"
#include "core/runtime/event_log.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/idna.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"

namespace {

#define COMMON_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, level, code, __VA_ARGS__)
#define CLIENT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, level, code, __VA_ARGS__)

// Disconnect causes the connect exports report.
enum : uint32_t {
    kCauseNone = 0,
    kCauseTeardownTimeout = 1027,
    kCauseBrokerKeyUnusable = 1032,
    kCauseGatewaysFailed = 1045,
    kCauseDisconnectFailed = 1264,
    kCauseInvalidParameters = 1283,
    kCauseSessionInProgress = VORNA_CLIENT_CAUSE_SESSION_IN_PROGRESS,
};

constexpr size_t kServerNameSize = 256;

void report(vorna::api::SdkVornaClient& client, uint32_t cause) {
    vorna::api::notifyConnectionState(client.callbacks, cause);
}

// The management system's answer to a connect or a disconnect. One that a call below it ended
// by throwing (memory, a thread) changed nothing, and the application waits for the connection
// state: it hears of it with `cause`, as of a refusing result, before the export's guard takes
// the exception.
template <typename Call>
int32_t reportingThrows(vorna::api::SdkVornaClient& client, uint32_t cause, Call&& call) {
    try {
        return call();
    } catch (...) {
        report(client, cause);
        throw;
    }
}

// A refusal because a session is open or opening must not read as that session's failure.
uint32_t refusalCause(int32_t result, uint32_t otherwise) {
    return result == QUIL_ERR_BUSY ? kCauseSessionInProgress : otherwise;
}

// The text of a record field, or null when it is empty; false when the field has no terminator.
template <size_t N>
bool fieldText(const char (&field)[N], const char*& text) {
    const size_t length = strnlen(field, N);
    if (length == N) return false;
    text = length == 0 ? nullptr : field;
    return true;
}

// The server name: the record's, else vorna.default_target_sni, in its IDNA form when the
// conversion succeeds.
bool serverNameFor(const vorna_client_connect_record& record, std::string& name) {
    const size_t length = strnlen(record.sni, sizeof record.sni);
    if (length == sizeof record.sni) return false;
    if (length != 0) {
        name.assign(record.sni, length);
    } else {
        char fallback[kServerNameSize] = {};
        if (const int32_t result = quil_mgmt_env_get_string_by_name("vorna.default_target_sni",
                                                                    fallback, sizeof fallback);
            result != QUIL_OK) {
            // No fallback: the name stays empty, as when the variable is.
            CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, result, "Failed to get vorna.default_target_sni");
            fallback[0] = '\0';
        }
        name = fallback;
    }
    char converted[kServerNameSize] = {};
    uint64_t capacity = sizeof converted;
    if (const int32_t result = quil_util_hostname_to_idna(name.c_str(), &capacity, converted);
        result != QUIL_OK) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, result,
                   "Conversion of UTF-8 string, %s, from hostAPI.getTargetFQDN could not be "
                   "converted to punycode.",
                   name.c_str());
    } else {
        name = converted;
    }
    return true;
}

// True, after the report, when the PRI context refused the connect's broker session key.
bool brokerKeyRefused(vorna::api::SdkVornaClient& client,
                      const vorna::api::BrokerKeyChange& brokerKey) {
    if (brokerKey.result == QUIL_OK) return false;
    COMMON_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
               "Failed to set broker session key to PRI. err = %d", brokerKey.result);
    report(client, kCauseBrokerKeyUnusable);
    return true;
}

// `brokerKey`: the connect text's key, null for a connect record (the stored key stays).
int32_t connectRecord(vorna::api::SdkVornaClient& client, vorna::api::MgmtSys& mgmt,
                      const vorna_client_connect_record& record, bool brokered,
                      vorna::api::BrokerKeyChange* brokerKey = nullptr) {
    vorna::api::SessionConnectRequest request;
    std::string serverName;
    // A field without its terminator is refused, not cut into another value.
    if (!serverNameFor(record, serverName) || !fieldText(record.ip_address, request.address) ||
        !fieldText(record.port, request.portText) ||
        !fieldText(record.connect_tag, request.sessionTag)) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                   "vorna_client_connect: a connect record field is not terminated");
        report(client, kCauseNone);
        return QUIL_ERR_INVALID_ARG;
    }
    request.serverName = serverName.c_str();
    // The connect record carries no host certificate: the session checks the host the usual way.
    request.certificate = nullptr;
    request.certificateLength = 0;
    request.brokered = brokered;
    request.brokerKey = brokerKey;
    const int32_t result = reportingThrows(
        client, kCauseNone, [&] { return mgmt.quil_mgmt_sys_sess_connect(request); });
    if (brokerKey != nullptr && brokerKeyRefused(client, *brokerKey)) return result;
    if (result != QUIL_OK) {
        COMMON_LOG(QUIL_EVENT_LEVEL_ERROR, result, "%s: quil_mgmt_sys_sess_connect() failed",
                   "vorna_client_connect");
        report(client, refusalCause(result, kCauseNone));
    }
    return result;
}

// The global client object and its management system, read once: vorna_client_exit takes the
// management system away before the client object, at any moment for a callback that calls in
// meanwhile; the object itself stays alive until the exit has joined the library's threads.
struct RunningClient {
    vorna::api::SdkVornaClient* client = nullptr;
    vorna::api::MgmtSys* mgmt = nullptr;  // null: the exit has taken it (or no client)
};

RunningClient runningClient() {
    vorna::api::SdkVornaClient* client = vorna::api::globalClient();
    if (client == nullptr) return {};
    return {client, client->mgmtSys()};
}

// The running client while a connect may start a session: none once the exit has begun. The
// exit is looked at first: once it has begun, its management system is not to be touched.
RunningClient connectableClient() {
    vorna::api::SdkVornaClient* client = vorna::api::globalClient();
    if (client == nullptr || client->exiting.load()) return {};
    return runningClient();
}

int32_t connectWithRecord(const vorna_client_connect_record* record, uint32_t brokered) {
    const RunningClient running = connectableClient();
    if (running.mgmt == nullptr) return QUIL_ERR_NOT_INIT;
    if (record == nullptr) {
        report(*running.client, kCauseInvalidParameters);
        return QUIL_ERR_NULL_PTR;
    }
    return connectRecord(*running.client, *running.mgmt, *record, brokered != 0);
}

void connectWithText(const char* text, uint32_t length, uint32_t brokered) {
    const RunningClient running = connectableClient();
    if (running.mgmt == nullptr) return;
    vorna::api::SdkVornaClient* client = running.client;
    if (text == nullptr) {
        report(*client, kCauseInvalidParameters);
        return;
    }
    vorna::api::ConnectXml xml;
    switch (vorna::api::parseConnectXml(std::string_view(text, length), xml)) {
        case vorna::api::ConnectXmlStatus::ok:
            break;
        case vorna::api::ConnectXmlStatus::badBrokerKey:
            COMMON_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                       "Failed to base64 decode broker session key: %s", xml.error.c_str());
            report(*client, kCauseBrokerKeyUnusable);
            return;
        case vorna::api::ConnectXmlStatus::fieldTooLong:
            // Through gateways the target is not used: what it holds cannot stop the connect.
            if (xml.gatewayCount != 0) break;
            [[fallthrough]];
        case vorna::api::ConnectXmlStatus::malformed:
            COMMON_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG, "vorna_client_connect_v2: %s",
                       xml.error.c_str());
            report(*client, kCauseInvalidParameters);
            return;
    }
    if (xml.gatewayCount == 0 && !xml.target) {
        COMMON_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                   "vorna_client_connect_v2: the connect text has neither a target nor gateways");
        report(*client, kCauseInvalidParameters);
        return;
    }
    vorna::api::MgmtSys& mgmt = *running.mgmt;
    // The key (or its absence) replaces the stored one only with an accepted connect.
    vorna::api::BrokerKeyChange brokerKey{xml.brokerSessionKey};
    if (xml.gatewayCount != 0) {
        const bool keepDuplicates = mgmt.getAsyncTargetDiscovery() == 0;
        const int32_t result = reportingThrows(*client, kCauseGatewaysFailed, [&] {
            return mgmt.preconnectWithGateways(std::move(xml.gatewaysXml), keepDuplicates,
                                               brokerKey);
        });
        if (brokerKeyRefused(*client, brokerKey)) return;
        if (result != QUIL_OK) {
            COMMON_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                       "Connecting using one or more security gateways failed.");
            report(*client, refusalCause(result, kCauseGatewaysFailed));
        }
        return;
    }
    connectRecord(*client, mgmt, *xml.target, (brokered & 0xFFu) != 0, &brokerKey);
}

void disconnectSession() {
    const RunningClient running = runningClient();
    if (running.mgmt == nullptr ||
        !vorna::api::sessionIsUp(running.client->callbacks.state.load())) {
        return;
    }
    // A teardown that a call below it ended by throwing never began: the session goes on.
    const int32_t result = reportingThrows(*running.client, kCauseDisconnectFailed,
                                           [&] { return running.mgmt->teardownSession(); });
    if (result == QUIL_ERR_TIMEOUT) {
        report(*running.client, kCauseTeardownTimeout);
    } else if (result != QUIL_OK) {
        report(*running.client, kCauseDisconnectFailed);
    }
}

}  // namespace

int32_t vorna_client_connect(const vorna_client_connect_record* record, void*, void*,
                             uint32_t brokered) {
    return vorna::runtime::guardExport(__func__,
                                       [&] { return connectWithRecord(record, brokered); });
}

void vorna_client_connect_v2(const char* text, uint32_t length, uint32_t brokered) {
    vorna::runtime::guardExport(__func__, [&] { connectWithText(text, length, brokered); });
}

void vorna_client_disconnect() {
    vorna::runtime::guardExport(__func__, [] { disconnectSession(); });
}
