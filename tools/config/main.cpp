// solvane_client_config: read, list, change and remove the client's settings.

#include <QCoreApplication>
#include <iostream>

#include "tools/config/config_command.h"

#ifdef VORNA_CONFIG_HAS_CORE_LOG
#include "core/api/vorna_client_log.h"
#include "core/runtime/event_log.h"
#endif

namespace {

vorna::app::SettingsLogSink coreLogSink() {
#ifdef VORNA_CONFIG_HAS_CORE_LOG
    return [](vorna::app::SettingsLogLevel level, int code, const std::string& text) {
        int32_t coreLevel = QUIL_EVENT_LEVEL_INFO;
        switch (level) {
            case vorna::app::SettingsLogLevel::Debug: coreLevel = QUIL_EVENT_LEVEL_DEBUG; break;
            case vorna::app::SettingsLogLevel::Info: coreLevel = QUIL_EVENT_LEVEL_INFO; break;
            case vorna::app::SettingsLogLevel::Error: coreLevel = QUIL_EVENT_LEVEL_ERROR; break;
            case vorna::app::SettingsLogLevel::Critical: coreLevel = QUIL_EVENT_LEVEL_CRITICAL; break;
        }
        vorna_client_log(VORNA_CLIENT_LOG_SOURCE_CLIENT, coreLevel, code, text.c_str());
    };
#else
    return {};
#endif
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);  // windowless
    vorna::app::SettingsOptions options;
    options.log = coreLogSink();
    return vorna::tools::runConfigTool(QCoreApplication::arguments(), options, std::cout, std::cerr);
}
