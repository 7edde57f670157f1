// libFuzzer target: the connection-information file as it may be found on disk, read through
// every reader of ConnectionHistory: the recent servers and domain log-in, the saved
// connections, the window state and the desktop layout. A damaged file gives fewer records or
// the defaults, never a crash, and never more records than the readers promise.
#include <QSettings>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "client/app/connection_history.h"
#include "client/app/settings_variant_check.h"
#include "testing/support/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A folder of this process's own, made once: parallel fuzzing jobs never share the file.
    static const vorna::testing::TempFolder folder("connection_history_fuzz");
    static const std::string path = folder.file("connections.ini").string();
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    // As the store does before it opens a file.
    vorna::app::dropUnreadableVariantLines(QString::fromStdString(path), {});
    auto file = std::make_shared<QSettings>(QString::fromStdString(path), QSettings::IniFormat);
    vorna::app::ConnectionHistoryHooks hooks;
    hooks.log = [](vorna::app::SettingsLogLevel, int, const std::string&) {};
    hooks.desktopResolution = [](uint32_t* width, uint32_t* height) {
        *width = 1920;
        *height = 1080;
        return true;
    };
    hooks.windowFrameHeight = [] { return 30; };
    vorna::app::ConnectionHistory history(file, hooks);
    if (history.getMruServers().size() > vorna::app::ConnectionHistory::kMaxMruServers)
        __builtin_trap();
    (void)history.getMruDomainLoginDetails();
    for (const vorna::app::SavedConnection& record : history.readSavedConnections()) {
        if (record.name.isEmpty() || record.name.front().isSpace()) __builtin_trap();
    }
    (void)history.getWindowState();
    (void)history.getDesktopLayout();
    return 0;
}
