#include "client/app/settings_register.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "client/app/settings_manager.h"
#include "core/runtime/quil_result.h"
#include "platform/ascii_case.h"

namespace vorna::app {
namespace keys {
namespace {

template <typename T>
constexpr RegisterRow row(const RegisteredSetting<T>& setting) {
    if constexpr (std::is_same_v<T, bool>) {
        return {setting.group, setting.name, SettingKind::Bool};
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return {setting.group, setting.name, SettingKind::Int};
    } else {
        return {setting.group, setting.name, SettingKind::Text};
    }
}

}  // namespace

const RegisterRow kRegister[] = {
    row(kAlwaysFullscreen),
    row(kAudioSamplePath),
    row(kCaCertificateFolder),
    row(kCustomVersion),
    row(kCustomVersionUrl),
    row(kDebugWindow),
    row(kEnableAsynchronousTargetLocator),
    row(kEnableBrokeredDirectConnection),
    row(kEnableCapturePlayback),
    row(kEnableClientCheckingVersion),
    row(kEnableEgl),
    row(kEnableHardwareAcceleratedMode),
    row(kEnableHighDpiMode),
    row(kEnableHighPerfClient),
    row(kEnableInSessionToolbar),
    row(kEnableInSessionTranslations),
    row(kEnableKeyboardCaptureToggleFeature),
    row(kEnableKeyboardCaptureToggleShortcut),
    row(kEnableMirenTranslations),
    row(kEnableQtScaling),
    row(kEnableSmoothFramePacing),
    row(kEnableUsbPersistence),
    row(kEnableVulkanDebug),
    row(kHealthMonitorIncludeConnectionInfo),
    row(kHealthMonitorRefreshRate),
    row(kHealthMonitorUpdateInterval),
    row(kLanguageUi),
    row(kLoggingLevel),
    row(kMaxPendingRetry),
    row(kMaxEnabledAudioInputDevices),
    row(kMaxEnabledAudioOutputDevices),
    row(kProtocolsWebrtcEnabled),
    row(kQtScaling),
    row(kRenderer),
    row(kSecurityMode),
    row(kShowDeveloperOptions),
    row(kSmartcard),
    row(kToolbarMoveMode),
    row(kToolbarSyncDialogs),
    row(kUsbAutoForward),
    row(kVersion),
    row(kWithSnapshotEnabled),
    row(kRelativeMouseShortcut),
    row(kRelativeMouseIsVisible),
    row(kRelativeMouseShortcutEnabled),
    row(kDebugWindowShortcut),
    row(kDebugWindowShortcutEnabled),
    row(kUiStyle),
    row(kEnableVersion22),
    row(kRequireVersion22),
};
const size_t kRegisterSize = std::size(kRegister);

}  // namespace keys

namespace {

constexpr char kRestoreAudioContext[] = "Failed to initialize audio devices settings";
constexpr char kSaveAudioContext[] = "Failed to save audio devices settings";

bool holdsSlash(std::string_view text) {
    return text.find('/') != std::string_view::npos;
}

std::string withSuffix(std::string_view name, std::string_view suffix) {
    std::string joined(name);
    joined += suffix;
    return joined;
}

// The settings library writes a group named "general" in any letter case under the heading it
// writes "General" under, and a new start reads that heading back as "General" alone: the
// setting of such a desktop would become another's. Like a name with a slash, such a name has
// no key; "General" itself keeps its own.
bool mergedWithGeneralBySettingsLibrary(std::string_view group) {
    constexpr std::string_view kGeneral = "General";
    return group != kGeneral && platform::asciiEqualsIgnoringCase(group, kGeneral);
}

std::optional<SettingsKey> desktopKey(std::string_view desktopName) {
    if (holdsSlash(desktopName) || mergedWithGeneralBySettingsLibrary(desktopName)) {
        return std::nullopt;
    }
    return SettingsKey({desktopName}, keys::kRelativeMouseName);
}

// The settings library drops a key path's leading and trailing slashes and folds doubled ones,
// so such an id would name the key of another desktop's id ("/a" and "a//b" those of "a" and
// "a/b"). A single slash inside an id keeps a key of its own.
bool foldedBySettingsLibrary(std::string_view keyPath) {
    return keyPath.front() == '/' || keyPath.back() == '/' ||
           keyPath.find("//") != std::string_view::npos;
}

std::optional<SettingsKey> nicknameKey(std::string_view desktopId) {
    if (desktopId.empty() || foldedBySettingsLibrary(desktopId)) {
        return std::nullopt;
    }
    return SettingsKey({keys::kDesktopNicknamesGroup}, desktopId);
}

// The audio-device key, formed only after the checks; logs why it cannot be formed.
std::optional<SettingsKey> audioDevicesKey(const SettingsManager& store,
                                           std::string_view desktopName,
                                           std::string_view resourceId, const SettingsLogSink& log,
                                           const char* context) {
    if (readSetting(store, keys::kMaxEnabledAudioOutputDevices) == 0) {
        return std::nullopt;
    }
    const char* problem = nullptr;
    if (desktopName.empty() || resourceId.empty()) {
        problem = "desktopName or resourceId is empty";
    } else if (holdsSlash(desktopName) || holdsSlash(resourceId)) {
        problem = "desktopName or resourceId holds a slash";
    }
    if (problem != nullptr) {
        if (log) {
            log(SettingsLogLevel::Error, QUIL_ERR_FAILURE, std::string(context) + ": " + problem);
        }
        return std::nullopt;
    }
    return SettingsKey({keys::kAudioDevicesGroup, desktopName, resourceId},
                       keys::kAudioDevicesName);
}

}  // namespace

bool readSetting(const SettingsManager& store, const BoolSetting& setting) {
    return store.getBool(setting.key()).value_or(setting.absent);
}

int32_t readSetting(const SettingsManager& store, const IntSetting& setting) {
    return store.getInt(setting.key()).value_or(setting.absent);
}

std::string readSetting(const SettingsManager& store, const TextSetting& setting) {
    return store.getString(setting.key()).value_or(std::string(setting.absent));
}

void writeSetting(SettingsManager& store, const BoolSetting& setting, bool value) {
    store.setValue(setting.key(), value);
}

void writeSetting(SettingsManager& store, const IntSetting& setting, int32_t value) {
    store.setValue(setting.key(), value);
}

void writeSetting(SettingsManager& store, const TextSetting& setting, std::string_view value) {
    store.setValue(setting.key(), std::string(value));
}

std::string customVersion(const SettingsManager& store) {
    std::string version = readSetting(store, keys::kCustomVersion);
    return version.empty() ? std::string(keys::kCustomVersion.absent) : version;
}

std::string customVersionUrl(const SettingsManager& store) {
    std::string url = readSetting(store, keys::kCustomVersionUrl);
    return url.empty() ? std::string(keys::kCustomVersionUrl.absent) : url;
}

std::optional<int32_t> maxPendingRetry(const SettingsManager& store) {
    const int32_t limit = readSetting(store, keys::kMaxPendingRetry);
    return limit == 0 ? std::nullopt : std::optional<int32_t>(limit);
}

int32_t healthMonitorRefreshRate(const SettingsManager& store) {
    return std::max<int32_t>(1, readSetting(store, keys::kHealthMonitorRefreshRate));
}

int toolbarMoveMode(const SettingsManager& store) {
    const std::string mode =
        vorna::platform::asciiLowered(readSetting(store, keys::kToolbarMoveMode));
    if (mode == "independent") {
        return 0;
    }
    return mode == "singlewindow" ? 1 : 2;
}

std::string renderer(const SettingsManager& store, std::string_view firstSupported) {
    return store.getString(keys::kRenderer.key()).value_or(std::string(firstSupported));
}

int settingsPageRenderMode(const SettingsManager& store) {
    if (store.getBool(keys::kEnableHighPerfClient.key()).value_or(false)) {
        return 1;
    }
    const auto accelerated = store.getBool(keys::kEnableHardwareAcceleratedMode.key());
    return accelerated && !*accelerated ? 0 : 2;
}

void saveSettingsPageRenderMode(SettingsManager& store, int renderMode) {
    // Both stored as integers, the way the page has always written them.
    store.setValue(keys::kEnableHighPerfClient.key(), int32_t{renderMode == 1 ? 1 : 0});
    store.setValue(keys::kEnableHardwareAcceleratedMode.key(), int32_t{renderMode == 2 ? 1 : 0});
}

bool setFromSettingsPage(SettingsManager& store, std::string_view group, std::string_view name,
                         const QVariant& value) {
    try {
        const SettingsKey key = group.empty() ? SettingsKey(name) : SettingsKey({group}, name);
        if (value.type() == QVariant::Bool) {
            store.setValue(key, value.toBool());
            return true;
        }
        if (value.type() == QVariant::String) {
            store.setValue(key, value.toString().toStdString());
            return true;
        }
    } catch (const std::exception&) {
        // a name the store refuses is not stored either
    }
    return false;
}

std::string menuShortcutSequence(const SettingsManager& store, const MenuShortcut& shortcut) {
    try {
        const std::string enabledName = withSuffix(shortcut.name, keys::kShortcutEnabledSuffix);
        if (!store.getBool(SettingsKey({keys::kKeyboardShortcutsGroup}, enabledName))
                 .value_or(true)) {
            return std::string();
        }
        return store.getString(SettingsKey({keys::kKeyboardShortcutsGroup}, shortcut.name))
            .value_or(std::string(shortcut.defaultSequence));
    } catch (const std::exception&) {
        return std::string(shortcut.defaultSequence);
    }
}

bool menuShortcutVisible(const SettingsManager& store, const MenuShortcut& shortcut) {
    const std::string visibleName = withSuffix(shortcut.name, keys::kIsVisibleSuffix);
    return store.getBool(SettingsKey({keys::kKeyboardShortcutsGroup}, visibleName)).value_or(true);
}

void disableMenuShortcut(SettingsManager& store, const MenuShortcut& shortcut) {
    const std::string enabledName = withSuffix(shortcut.name, keys::kShortcutEnabledSuffix);
    store.setValue(SettingsKey({keys::kKeyboardShortcutsGroup}, enabledName), false);
}

std::string desktopNickname(const SettingsManager& store, std::string_view desktopId) {
    const auto key = nicknameKey(desktopId);
    return key ? store.getString(*key).value_or(std::string()) : std::string();
}

void setDesktopNickname(SettingsManager& store, std::string_view desktopId,
                        std::string_view nickname) {
    if (const auto key = nicknameKey(desktopId)) {
        store.setValue(*key, std::string(nickname));
    }
}

std::string desktopDisplayName(const SettingsManager& store, std::string_view desktopId,
                               std::string_view listedName) {
    std::string nickname = desktopNickname(store, desktopId);
    return nickname.empty() ? std::string(listedName) : nickname;
}

bool relativeMouseEnabled(const SettingsManager& store, std::string_view desktopName) {
    const auto key = desktopKey(desktopName);
    return key ? store.getBool(*key).value_or(false) : false;
}

void setRelativeMouseEnabled(SettingsManager& store, std::string_view desktopName, bool enabled) {
    if (const auto key = desktopKey(desktopName)) {
        store.setValue(*key, enabled);
    }
}

std::optional<std::string> restoreAudioDevices(const SettingsManager& store,
                                               std::string_view desktopName,
                                               std::string_view resourceId,
                                               const SettingsLogSink& log) {
    const auto key = audioDevicesKey(store, desktopName, resourceId, log, kRestoreAudioContext);
    if (!key) {
        return std::nullopt;
    }
    auto devices = store.getString(*key);
    if (devices && devices->size() > keys::kMaxAudioDeviceListChars) {
        devices->resize(keys::kMaxAudioDeviceListChars);
    }
    return devices;
}

void saveAudioDevices(SettingsManager& store, std::string_view desktopName,
                      std::string_view resourceId, std::string_view devices,
                      const SettingsLogSink& log) {
    const auto key = audioDevicesKey(store, desktopName, resourceId, log, kSaveAudioContext);
    if (!key) {
        return;
    }
    if (devices.empty()) {
        store.remove(*key);
    } else {
        store.setValue(*key, std::string(devices));
    }
}

}  // namespace vorna::app
