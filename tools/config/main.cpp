// solvane_client_config: read, list, change and remove the client's settings.

#include <QCoreApplication>
#include <iostream>

#include "client/app/settings_log.h"
#include "core/api/vorna_client_log.h"
#include "platform/standard_descriptors.h"
#include "tools/config/config_command.h"

namespace {

constexpr char kLogName[] = "solvane_client_config";
constexpr uint32_t kLogFilterMode = 2;  // errors and information

}  // namespace

int main(int argc, char** argv) {
    vorna::platform::reserveStandardDescriptors();  // before anything opens a file
    QCoreApplication application(argc, argv);       // windowless
    // Without a log the tool still does its work; its output is what callers read.
    static_cast<void>(vorna_client_log_init(kLogName, nullptr, kLogFilterMode));
    vorna::app::SettingsOptions options;
    options.log = vorna::app::logSettingsToCore;
    // The arguments as given, not as the locale decodes them: bytes that are not UTF-8 are refused.
    const int code = vorna::tools::runConfigTool(argc, argv, options, std::cout, std::cerr);
    vorna_client_log_exit();
    return code;
}
