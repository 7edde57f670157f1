// The log exports: thin forwards to the event log, checked at the boundary; nothing thrown
// below them crosses it.
#include <exception>

#include "core/api/client_library.h"
#include "core/api/vorna_client_log.h"
#include "core/runtime/build_info.h"
#include "core/runtime/event_log.h"
#include "core/runtime/export_guard.h"

namespace {

constexpr int32_t kSourceCategories[] = {
    QUIL_EVENT_CAT_CLIENT,  QUIL_EVENT_CAT_APP_VIDEO,   QUIL_EVENT_CAT_APP_AUDIO,
    QUIL_EVENT_CAT_APP_USB, QUIL_EVENT_CAT_APP_KBMOUSE, QUIL_EVENT_CAT_BROKER,
};

}  // namespace

using vorna::runtime::guardExport;

int32_t vorna_client_log_init(const char* app_name, const char* log_folder, uint32_t filter_mode) {
    return guardExport(__func__, [&]() -> int32_t {
        quil_event_init_params params{};
        params.app_name = app_name;
        params.log_folder = log_folder;
        params.system_info = true;
        params.retention_days = vorna::api::kClientLogRetentionDays;
        params.reopen = true;
        int32_t result = quil_event_init(&params);
        if (result != QUIL_OK) {
            return result;
        }
        try {
            vorna::api::ensureLibraryLogger();
        } catch (const std::exception&) {
            return QUIL_ERR_NO_MEMORY;
        }
        return quil_event_set_filter_mode(filter_mode);
    });
}

void vorna_client_log_exit() {
    guardExport(__func__, [] { quil_event_log_exit(); });
}

// A failure reads as filter mode 0.
uint32_t vorna_client_log_level_get() {
    return guardExport(__func__, 0u, [] { return quil_event_get_filter_mode(); });
}

int32_t vorna_client_log_level_set(uint32_t filter_mode) {
    return guardExport(__func__, [&] { return quil_event_set_filter_mode(filter_mode); });
}

int32_t vorna_client_log_set_session_log_id(const char* session_log_id) {
    return guardExport(__func__, [&] { return quil_event_set_session_log_id(session_log_id); });
}

void vorna_client_reset_session_log_id() {
    guardExport(__func__, [] { quil_event_reset_session_log_id(); });
}

const char* vorna_client_log_file_path_get() {
    return guardExport(__func__, "", [] { return quil_event_get_log_file_path(); });
}

int32_t vorna_client_log(uint32_t source, int32_t level, int32_t code, const char* text) {
    return guardExport(__func__, [&]() -> int32_t {
        if (text == nullptr || source >= std::size(kSourceCategories) ||
            level < QUIL_EVENT_LEVEL_CRITICAL || level > QUIL_EVENT_LEVEL_PROMISCUOUS) {
            return VORNA_CLIENT_LOG_REJECTED;
        }
        mQUIL_EVENT_LOG_MESSAGE(kSourceCategories[source], level, code, "%s", text);
        return 0;
    });
}

void vorna_client_log_error_exit(const char* message, const char* function, int32_t line) {
    guardExport(__func__, [&] {
        if (message != nullptr) {
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_ASSERT, QUIL_EVENT_LEVEL_CRITICAL,
                                    QUIL_ERR_FAILURE, "%s", message);
        }
    });
    quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function != nullptr ? function : "<unknown>", line);
}

int32_t vorna_core_api_version_get() {
    return guardExport(__func__, [] { return kVornaCoreApiVersion; });
}
