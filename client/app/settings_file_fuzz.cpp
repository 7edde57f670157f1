// libFuzzer target: the client's general settings file as it may be found on disk (hand-edited,
// cut short, written by another version), read through the settings store and the start-up's
// decisions. The same bytes are also the read-only device file. Every reader gives a value in
// its documented range, or its default, never a crash; what the store writes back reads back.
// The settings library syncs every file it writes to the disk: a TMPDIR in memory (/dev/shm)
// runs this several times faster.
#include <QString>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "client/app/cmdline_options.h"
#include "client/app/settings_constants.h"
#include "client/app/settings_manager.h"
#include "client/app/startup_settings.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::app::SettingsKey;
using vorna::app::SettingsManager;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A folder of this process's own, made once, with HOME and XDG_CONFIG_HOME pointed into it so
// that nothing the readers look up leaves it.
const vorna::testing::TempFolder& scratch() {
    static const vorna::testing::TempFolder folder("settings_file_fuzz");
    static const bool environment = [] {
        setenv("HOME", folder.str().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder.path() / "xdg").c_str(), 1);
        return true;
    }();
    static_cast<void>(environment);
    return folder;
}

// Each input gets folders of its own: the settings library keeps what it read of a file per
// path and re-reads it only when its size or time changed, so a reused path could answer with
// the previous input.
struct RunFolders {
    std::filesystem::path root;
    vorna::app::SettingsOptions options;
};

RunFolders makeRunFolders(const uint8_t* data, size_t size) {
    static uint64_t run = 0;
    RunFolders folders;
    folders.root = scratch().file("run" + std::to_string(run++));
    const std::filesystem::path user = folders.root / "user";
    const std::filesystem::path system = folders.root / "system";
    std::filesystem::create_directories(user / vorna::app::settings::kOrganization);
    std::filesystem::create_directories(system / vorna::app::settings::kOrganization);
    const auto write = [&](const std::filesystem::path& dir, const char* application) {
        std::ofstream out(
            dir / vorna::app::settings::kOrganization / (std::string(application) + ".ini"),
            std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    };
    write(user, vorna::app::settings::kUserApplication);
    write(system, vorna::app::settings::kDeviceApplication);

    folders.options.paths = {QString::fromStdString(user.string()),
                             QString::fromStdString(system.string())};
    folders.options.log = [](vorna::app::SettingsLogLevel, int, const std::string&) {};
    folders.options.wait = [](std::chrono::milliseconds) {};
    folders.options.productType = "debian";
    folders.options.coreConfig = [](const char*, uint32_t*) { return int32_t{-1}; };
    return folders;
}

vorna::cmdline::OptionList windowedCommandLine() {
    vorna::cmdline::OptionList options(std::vector<std::string>{"vorna_client_cli", "--windowed"});
    options.parse();
    return options;
}

// The named readers of the store, each within the range it promises.
void readNamedSettings(const SettingsManager& store) {
    namespace settings = vorna::app::settings;
    const int mode = store.getSecurityMode();
    check(mode >= settings::kSecurityModeUnset && mode <= settings::kMaxSecurityMode);
    uint32_t width = 0;
    uint32_t height = 0;
    if (store.getDesktopResolution(&width, &height)) {
        check(width > 0 && width <= settings::kMaxDesktopWidth);
        check(height > 0 && height <= settings::kMaxDesktopHeight);
    }
    const int delay = store.getNetworkLossNotificationDelayMs();
    check(delay >= 0 && static_cast<uint32_t>(delay) <= settings::kMaxNetworkLossDelayMs);
    const auto [windowWidth, windowHeight] = store.getHighPerfClientWindowModeResolution();
    check(windowWidth > 0 && windowHeight > 0);
    check(store.getEnhancedAvsyncMode() <= 2);

    static_cast<void>(store.getSkipDesktopList());
    static_cast<void>(store.getEnableDirectConnectOnly());
    static_cast<void>(store.getEnableZazezuView());
    static_cast<void>(store.getEnableHardhostDirectConnect());
    static_cast<void>(store.getStartFullScreen());
    static_cast<void>(store.getShowUsbConnectionWarning());
    static_cast<void>(store.getRemapCmdToCtrl());
    static_cast<void>(store.getMacSystemShortcutCapture());
    static_cast<void>(store.getMacCaptureAllKeys());
    static_cast<void>(store.getMenuDropdownDelayMs());
    static_cast<void>(store.getMaintainAspectRatio());
    static_cast<void>(store.getForceNativeResolution());
    static_cast<void>(store.getEnableScaling());
    static_cast<void>(store.getEnableSoftCursor());
    static_cast<void>(store.getHighPerfClientStatsOverlay());
    static_cast<void>(store.getHighPerfClientFramePacingRateOverride());
    static_cast<void>(store.getHighPerfClientDisplayIdToPaceManually());
    static_cast<void>(store.getHighPerfClientMenuEnabled());
    static_cast<void>(store.getDpiAware());
    static_cast<void>(store.getLocalTerminationBlackList());
    static_cast<void>(store.getUseQt());
    static_cast<void>(store.getUseDeprecatedCursorApi());
    static_cast<void>(store.getWindowedModePosition());
    static_cast<void>(store.getDeviceVendorAndModel());
}

// The generic readers: keys in nested groups fall back to their parents, and every key the
// store lists can be asked for.
void readByKey(const SettingsManager& store) {
    const SettingsKey nested({"KeyboardShortcuts", "Deeper"}, "RelativeMouseShortcutEnabled");
    static_cast<void>(store.getBool(nested));
    static_cast<void>(store.getInt(nested));
    static_cast<void>(store.getString(nested));
    for (const auto& [group, names] : store.listKeys()) {
        for (const std::string& name : names) {
            try {
                const SettingsKey key({group}, name);
                static_cast<void>(store.getString(key));
                static_cast<void>(store.getInt(key));
            } catch (const std::runtime_error&) {
                // A listed name the store cannot address as a key (empty, with a slash).
            }
        }
    }
}

struct StartupChoices {
    int32_t securityMode = 0;
    std::string locale;
};

// The start-up's decisions on a command line that sets none of them but the window mode.
StartupChoices decideStartup(SettingsManager& store) {
    static const vorna::cmdline::OptionList options = windowedCommandLine();
    const vorna::app::LogLevelChoice level = vorna::app::computeLogLevel(options, store);
    check(level.level >= 0 && level.level <= 3);
    vorna::app::applyDeveloperOptions(options, store);
    vorna::app::applyWindowMode(options, store);
    vorna::app::applySessionOverrides(options, store);
    StartupChoices choices;
    choices.securityMode = vorna::app::resolveSecurityMode(options, store);
    check(choices.securityMode >= 0 && choices.securityMode <= 2);
    vorna::app::applyInputAndRetrySettings(options, store);
    choices.locale = vorna::app::chooseUiLocale(options, store);
    check(!choices.locale.empty());
    vorna::app::applyTestModeSettings(options, store);
    return choices;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunFolders folders = makeRunFolders(data, size);
    vorna::app::resetLockCleanupOnceForTests();
    StartupChoices choices;
    bool written = false;
    {
        SettingsManager store(folders.options);
        readNamedSettings(store);
        readByKey(store);
        choices = decideStartup(store);
        store.updateConfigVersion();
        try {
            store.writeUserFileNow();
            written = true;
        } catch (const std::runtime_error&) {
            // A file the settings library cannot read as INI is reported, not rewritten.
        }
    }
    if (written) {
        // The choices the start-up stored are what the next start reads.
        SettingsManager again(folders.options);
        check(again.getStoredSecurityMode() == choices.securityMode);
        // The settings library writes a text holding a NUL as "@String(...)", which it does not
        // read back as an item of a list: such a locale reads as none at the next start, which
        // then chooses the default.
        if (choices.locale.find('\0') == std::string::npos) {
            check(again.getString(SettingsKey({}, "language_ui")) == choices.locale);
        }
        readNamedSettings(again);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folders.root, ignored);
    return 0;
}
