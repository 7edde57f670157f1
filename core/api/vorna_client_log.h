// Exports of the core library for the application's view of the event log, the API version
// and the negotiated-feature query.
#pragma once

#include <cstdint>

#include "core/runtime/vorna_export.h"

// Log sources of vorna_client_log and the event-log category each writes to.
enum vorna_client_log_source : uint32_t {
    VORNA_CLIENT_LOG_SOURCE_CLIENT = 0,   // CLIENT
    VORNA_CLIENT_LOG_SOURCE_VIDEO = 1,    // APP_VIDEO
    VORNA_CLIENT_LOG_SOURCE_AUDIO = 2,    // APP_AUDIO
    VORNA_CLIENT_LOG_SOURCE_USB = 3,      // APP_USB
    VORNA_CLIENT_LOG_SOURCE_KBMOUSE = 4,  // APP_KBMOUSE
    VORNA_CLIENT_LOG_SOURCE_BROKER = 5,   // BROKER
};

enum : int32_t {
    VORNA_CLIENT_LOG_REJECTED = 3,  // vorna_client_log: null text, unknown source or level
};

// Features of vorna_client_is_feature_enabled.
enum vorna_client_feature : uint32_t {
    VORNA_CLIENT_FEATURE_TOUCH_INPUT = 0,
    VORNA_CLIENT_FEATURE_KBMOUSE_CHANNEL_OPEN = 1,
    VORNA_CLIENT_FEATURE_RESERVED = 2,  // always false
    VORNA_CLIENT_FEATURE_RELATIVE_MOUSE = 3,
    VORNA_CLIENT_FEATURE_PEN_CONTROLLER = 4,
    VORNA_CLIENT_FEATURE_COLLABORATION = 5,
};

// Opens (or re-opens) the event log: a new file in the folder (null or empty: the default
// log folder) under the application name, then the filter mode 0..3. A name that makes the
// file's full name longer than 255 characters is refused (-500): the log stays as it was.
VORNA_EXPORT int32_t vorna_client_log_init(const char* app_name, const char* log_folder,
                                           uint32_t filter_mode);
VORNA_EXPORT void vorna_client_log_exit();
VORNA_EXPORT uint32_t vorna_client_log_level_get();
VORNA_EXPORT int32_t vorna_client_log_level_set(uint32_t filter_mode);
VORNA_EXPORT int32_t vorna_client_log_set_session_log_id(const char* session_log_id);
VORNA_EXPORT void vorna_client_reset_session_log_id();
// 0 when logged, 3 when rejected.
VORNA_EXPORT int32_t vorna_client_log(uint32_t source, int32_t level, int32_t code,
                                      const char* text);
// Logs the message and stops the process through the assertion routine.
VORNA_EXPORT void vorna_client_log_error_exit(const char* message, const char* function,
                                              int32_t line) __attribute__((noreturn));
VORNA_EXPORT int32_t vorna_core_api_version_get();
// 0 with *enabled set; -501 unknown feature; -502 null out pointer; or the capability
// query's error (-503 while the keyboard/mouse channel is not open).
VORNA_EXPORT int32_t vorna_client_is_feature_enabled(uint32_t feature, uint8_t* enabled);

// The full name of the current log file, owned by the event log. Exported under its
// decorated (C++) name, as applications have always linked it.
__attribute__((visibility("default"))) const char* vorna_client_log_file_path_get();
