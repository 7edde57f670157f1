#include "client/app/settings_log.h"

#include "core/api/vorna_client_log.h"

namespace vorna::app {
namespace {

// Levels of vorna_client_log.
constexpr int32_t kCritical = 0;
constexpr int32_t kError = 1;
constexpr int32_t kInfo = 2;
constexpr int32_t kDebug = 3;

int32_t coreLevel(SettingsLogLevel level) {
    switch (level) {
        case SettingsLogLevel::Debug:
            return kDebug;
        case SettingsLogLevel::Info:
            return kInfo;
        case SettingsLogLevel::Error:
            return kError;
        case SettingsLogLevel::Critical:
            return kCritical;
    }
    return kInfo;
}

}  // namespace

void logSettingsToCore(SettingsLogLevel level, int resultCode, const std::string& text) {
    vorna_client_log(VORNA_CLIENT_LOG_SOURCE_CLIENT, coreLevel(level), resultCode, text.c_str());
}

}  // namespace vorna::app
