// Session information, statistics and configuration exports: thin reads of values kept
// elsewhere and requests forwarded to the management system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/api/vorna_client.h"
#include "core/runtime/logger.h"
#include "core/runtime/vorna_export.h"

// Kinds of vorna_client_config_get_bool and vorna_client_config_set_bool.
enum : uint32_t {
    VORNA_CLIENT_CONFIG_AUTO_CORRECT_PRIMARY_ORIGIN = 0,
    VORNA_CLIENT_CONFIG_HW_H264 = 1,
    VORNA_CLIENT_CONFIG_DISPLAY_SCALING = 2,
    VORNA_CLIENT_CONFIG_RELATIVE_MOUSE = 3,
    VORNA_CLIENT_CONFIG_FLOOR_CONTROL = 4,  // can be set, not read
    VORNA_CLIENT_CONFIG_DIRECT_BYPASS = 5,
    VORNA_CLIENT_CONFIG_ASYNC_TARGET_DISCOVERY = 6,
};

// The result of a kind that cannot be read or set, or of a null output.
inline constexpr int32_t kVornaClientBadRequest = 3;

VORNA_EXPORT int32_t vorna_client_config_get_bool(uint32_t kind, uint8_t* value);
VORNA_EXPORT int32_t vorna_client_config_set_bool(uint32_t kind, uint32_t value);
// Kinds 0 connection type, 1 gateway region, 2 gateway host name. *length is in: the buffer's
// size, out: the text's length; a buffer of at least that length is zero-filled and gets the
// text, without a terminator when the text fills it; a shorter one is left alone.
VORNA_EXPORT int32_t vorna_client_session_info_get(uint32_t kind, char* buffer, uint32_t* length);
// 1 when the value was read, else 0 (the value then 0).
VORNA_EXPORT int32_t vorna_client_session_stats_get(uint32_t kind, uint32_t* value);
VORNA_EXPORT int32_t vorna_client_session_stats_ex_get(uint32_t kind, uint64_t* value);
VORNA_EXPORT int32_t vorna_client_performance_status_get(vorna_client_performance_status* status);
// 2 hardware-class encoders, 1 the software one, 0 none known.
VORNA_EXPORT int32_t vorna_client_encoder_type_get();
VORNA_EXPORT void vorna_client_pause();
VORNA_EXPORT void vorna_client_resume();
VORNA_EXPORT void vorna_client_reconnection_cancel();
VORNA_EXPORT int32_t vorna_client_collaboration_show_ui(int32_t display);
// address: 256 bytes.
VORNA_EXPORT int32_t vorna_client_local_ip_address_get(char* address);
VORNA_EXPORT int32_t vorna_client_vchan_plugin_path_set(const char* folder);
// Valid until the calling thread's next call (or its end); other threads' calls leave it alone.
VORNA_EXPORT const char* vorna_client_vchan_plugin_path_get();

namespace vorna::rtc {

class IConnection {
public:
    virtual ~IConnection() = default;
};

// This library has no WebRTC transport: both arguments are destroyed and nothing is made.
__attribute__((visibility("default"))) std::unique_ptr<IConnection> createConnection(
    std::string configuration, std::unique_ptr<vorna::logging::LoggerBase> logger);
__attribute__((visibility("default"))) bool isWebRTCProtocolSupported();

}  // namespace vorna::rtc
