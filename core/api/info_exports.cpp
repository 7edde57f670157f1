// Session information, statistics and configuration exports.
#include "core/api/info_exports.h"

#include <cstring>

#include "core/api/builtin_tables.h"
#include "core/api/client_callbacks.h"
#include "core/api/front_managers.h"
#include "core/api/mgmt_stat.h"
#include "core/api/per_thread_text.h"
#include "core/api/sdk_client.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

constexpr uint32_t kStandbyImageAndAudio = 3;
constexpr uint32_t kStandbyOff = 0;
constexpr int32_t kCancelByApplication = 1;
constexpr uint32_t kFirstUnknownStat = 7;

MgmtSys* mgmtSys() {
    SdkVornaClient* client = globalClient();
    return client != nullptr ? client->mgmtSys() : nullptr;
}

// -1 when the kind cannot be read.
int32_t readConfig(uint32_t kind) {
    switch (kind) {
        case VORNA_CLIENT_CONFIG_AUTO_CORRECT_PRIMARY_ORIGIN:
            return quil_mgmt_desktop_config_get_bool(kAutoCorrectPrimaryMonitorOrigin, false);
        case VORNA_CLIENT_CONFIG_HW_H264:
            return imagingManager().hardwareH264Setting();
        case VORNA_CLIENT_CONFIG_DISPLAY_SCALING:
            return quil_mgmt_desktop_config_get_bool(kDisplayScaling, false);
        case VORNA_CLIENT_CONFIG_RELATIVE_MOUSE:
            return kmpManager().isRelativeMouseEnabled();
        case VORNA_CLIENT_CONFIG_DIRECT_BYPASS:
            if (MgmtSys* sys = mgmtSys()) return sys->getDirectBypass() != 0;
            return -1;
        case VORNA_CLIENT_CONFIG_ASYNC_TARGET_DISCOVERY:
            if (MgmtSys* sys = mgmtSys()) return sys->getAsyncTargetDiscovery() != 0;
            return -1;
        default:
            return -1;
    }
}

bool writeConfig(uint32_t kind, bool value) {
    switch (kind) {
        case VORNA_CLIENT_CONFIG_AUTO_CORRECT_PRIMARY_ORIGIN:
            quil_mgmt_desktop_config_set_bool(kAutoCorrectPrimaryMonitorOrigin, value);
            return true;
        case VORNA_CLIENT_CONFIG_HW_H264:
            imagingManager().setHardwareH264(value);
            return true;
        case VORNA_CLIENT_CONFIG_DISPLAY_SCALING:
            quil_mgmt_desktop_config_set_bool(kDisplayScaling, value);
            return true;
        case VORNA_CLIENT_CONFIG_RELATIVE_MOUSE:
            kmpManager().setRelativeMouseEnabled(value);
            return true;
        case VORNA_CLIENT_CONFIG_FLOOR_CONTROL:
            kmpManager().setFloorControlEnabled(value);
            return true;
        case VORNA_CLIENT_CONFIG_DIRECT_BYPASS:
            if (MgmtSys* sys = mgmtSys()) sys->setDirectBypass(value);
            return true;
        case VORNA_CLIENT_CONFIG_ASYNC_TARGET_DISCOVERY:
            if (MgmtSys* sys = mgmtSys()) sys->setAsyncTargetDiscovery(value);
            return true;
        default:
            return false;
    }
}

// The text the plug-in folder export answers with, one per calling thread: another thread's
// call cannot free or overwrite the text a caller is still reading.
PerThreadText& pluginPathTexts() {
    static PerThreadText texts;
    return texts;
}

}  // namespace
}  // namespace vorna::api

using namespace vorna::api;

int32_t vorna_client_config_get_bool(uint32_t kind, uint8_t* value) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (value == nullptr) return kVornaClientBadRequest;
        const int32_t read = readConfig(kind);
        if (read < 0) return kVornaClientBadRequest;
        *value = static_cast<uint8_t>(read);
        return QUIL_OK;
    });
}

int32_t vorna_client_config_set_bool(uint32_t kind, uint32_t value) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        return writeConfig(kind, static_cast<uint8_t>(value) != 0) ? QUIL_OK
                                                                   : kVornaClientBadRequest;
    });
}

int32_t vorna_client_session_info_get(uint32_t kind, char* buffer, uint32_t* length) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (length == nullptr) return kVornaClientBadRequest;
        MgmtSys* sys = mgmtSys();
        if (sys == nullptr) return QUIL_ERR_NOT_INIT;
        const std::string text = sys->getSessionInfo(static_cast<int32_t>(kind));
        if (buffer != nullptr && *length >= text.size()) {
            std::memset(buffer, 0, *length);
            std::memcpy(buffer, text.data(), text.size());
        }
        *length = static_cast<uint32_t>(text.size());
        return QUIL_OK;
    });
}

int32_t vorna_client_session_stats_get(uint32_t kind, uint32_t* value) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (value == nullptr) return 0;
        *value = 0;
        const uint32_t asked = kind < kFirstUnknownStat ? kind : kFirstUnknownStat;
        return quil_mgmt_stat_get_uint32(asked, value) == QUIL_OK ? 1 : 0;
    });
}

int32_t vorna_client_session_stats_ex_get(uint32_t kind, uint64_t* value) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (value == nullptr) return kVornaClientBadRequest;
        if (kind != QUIL_MGMT_STAT_BYTES_RECEIVED) return QUIL_ERR_FAILURE;
        return quil_mgmt_stat_ex_get_uint64(kind, value);
    });
}

int32_t vorna_client_performance_status_get(vorna_client_performance_status* status) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (status == nullptr) return QUIL_ERR_NULL_PTR;
        SdkVornaClient* client = globalClient();
        const uint32_t state =
            client != nullptr ? client->callbacks.state.load() : VORNA_CLIENT_UNCONNECTED;
        const vorna_client_performance_status current = currentPerformanceStatus(state);
        status->overall = current.overall;
        status->latency = current.latency;
        status->loss = current.loss;
        if (current.size != 0) status->size = current.size;
        return QUIL_OK;
    });
}

int32_t vorna_client_encoder_type_get() {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        switch (imagingManager().encoderType()) {
            case 1:
            case 2:
                return 2;
            case 3:
                return 1;
            default:
                return 0;
        }
    });
}

void vorna_client_pause() {
    vorna::runtime::guardExport(__func__, [&] {
        if (MgmtSys* sys = mgmtSys()) sys->requestStandby(kStandbyImageAndAudio);
    });
}

void vorna_client_resume() {
    vorna::runtime::guardExport(__func__, [&] {
        if (MgmtSys* sys = mgmtSys()) sys->requestStandby(kStandbyOff);
    });
}

void vorna_client_reconnection_cancel() {
    vorna::runtime::guardExport(__func__, [&] {
        if (MgmtSys* sys = mgmtSys()) sys->cancelReconnection(kCancelByApplication);
    });
}

int32_t vorna_client_collaboration_show_ui(int32_t display) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (display != 0) return kVornaClientBadRequest;
        if (MgmtSys* sys = mgmtSys()) sys->collaborationShowUi(0, 0, 0);
        return QUIL_OK;
    });
}

int32_t vorna_client_local_ip_address_get(char* address) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (address == nullptr) return QUIL_ERR_NULL_PTR;
        const std::array<char, 256> local = sessionServices().localAddress();
        std::memcpy(address, local.data(), local.size());
        return QUIL_OK;
    });
}

int32_t vorna_client_vchan_plugin_path_set(const char* folder) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        sessionServices().setPluginPath(folder);
        return QUIL_OK;
    });
}

const char* vorna_client_vchan_plugin_path_get() {
    return vorna::runtime::guardExport(__func__, "", [&]() -> const char* {
        return pluginPathTexts().set(globalClient() != nullptr ? sessionServices().pluginPath()
                                                               : std::string());
    });
}

namespace vorna::rtc {

std::unique_ptr<IConnection> createConnection(std::string configuration,
                                              std::unique_ptr<vorna::logging::LoggerBase> logger) {
    configuration.clear();
    logger.reset();
    return nullptr;
}

bool isWebRTCProtocolSupported() {
    return false;
}

}  // namespace vorna::rtc
