#pragma once
// The register of settings read and written by key through the generic store operations:
// for each key its groups and name as stored, its kind and what readers use when it is absent,
// so that every reader and writer of one key agrees. All keys live in the user settings file.

#include <QVariant>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/app/broker_protocol_settings.h"
#include "client/app/page_settings_constants.h"
#include "client/app/settings_key.h"
#include "client/app/settings_log.h"
#include "core/runtime/build_info.h"

namespace vorna::app {

class SettingsManager;

enum class SettingKind { Bool, Int, Text };

// A key with one fixed group (empty: the top level) and the value its readers take when absent.
template <typename T>
struct RegisteredSetting {
    std::string_view group;
    std::string_view name;
    T absent;

    SettingsKey key() const {
        return group.empty() ? SettingsKey(name) : SettingsKey({group}, name);
    }
};
using BoolSetting = RegisteredSetting<bool>;
using IntSetting = RegisteredSetting<int32_t>;
using TextSetting = RegisteredSetting<std::string_view>;

// Typed reads with the register's default; the parent-group fall-back of the store applies.
bool readSetting(const SettingsManager& store, const BoolSetting& setting);
int32_t readSetting(const SettingsManager& store, const IntSetting& setting);
std::string readSetting(const SettingsManager& store, const TextSetting& setting);
void writeSetting(SettingsManager& store, const BoolSetting& setting, bool value);
void writeSetting(SettingsManager& store, const IntSetting& setting, int32_t value);
void writeSetting(SettingsManager& store, const TextSetting& setting, std::string_view value);

namespace keys {

inline constexpr char kKeyboardShortcutsGroup[] = "KeyboardShortcuts";
inline constexpr char kSessionEstablishmentViewGroup[] = "SessionEstablishmentView";
inline constexpr char kDesktopNicknamesGroup[] = "DesktopNicknames";
inline constexpr char kAudioDevicesGroup[] = "AudioDevices";

inline constexpr std::string_view kClientVersion = kVornaProductVersion;
// Where the version check looks when no address is configured.
inline constexpr char kBuiltInVersionUrl[] = "https://www.quillmar.com/vorna/client/version.json";

// Top level, sorted by name (letter case ignored). Names the settings pages also use come from
// their constants, and the broker-protocol keys from the broker-protocol settings.
inline constexpr BoolSetting kAlwaysFullscreen{"", "always_fullscreen", false};
inline constexpr TextSetting kAudioSamplePath{"", page_settings::kAudioSamplePath, ""};
inline constexpr TextSetting kCaCertificateFolder{"", "ca_certificate_folder", ""};
inline constexpr TextSetting kCustomVersion{"", "custom_version", kClientVersion};
inline constexpr TextSetting kCustomVersionUrl{"", "custom_version_url", kBuiltInVersionUrl};
inline constexpr BoolSetting kDebugWindow{"", page_settings::kDebugWindow,
                                          page_settings::kDebugWindowDefault};
inline constexpr BoolSetting kEnableAsynchronousTargetLocator{
    "", page_settings::kAsynchronousTargetLocator,
    page_settings::kAsynchronousTargetLocatorDefault};
inline constexpr BoolSetting kEnableBrokeredDirectConnection{
    "", page_settings::kBrokeredDirectConnection, page_settings::kBrokeredDirectConnectionDefault};
inline constexpr BoolSetting kEnableCapturePlayback{"", page_settings::kCaptureAudioPlayback,
                                                    page_settings::kCaptureAudioPlaybackDefault};
inline constexpr BoolSetting kEnableClientCheckingVersion{
    "", page_settings::kClientCheckingVersion, page_settings::kClientCheckingVersionDefault};
inline constexpr BoolSetting kEnableEgl{"", "enable_egl", false};
inline constexpr BoolSetting kEnableHardwareAcceleratedMode{"", "enable_hardware_accelerated_mode",
                                                            true};
inline constexpr BoolSetting kEnableHighDpiMode{"", page_settings::kHighDPIMode,
                                                page_settings::kHighDPIModeDefault};
inline constexpr BoolSetting kEnableHighPerfClient{"", "enable_high_perf_client", false};
inline constexpr BoolSetting kEnableInSessionToolbar{"", page_settings::kToolbar,
                                                     page_settings::kToolbarDefault};
inline constexpr BoolSetting kEnableInSessionTranslations{
    "", page_settings::kInSessionTranslations, page_settings::kInSessionTranslationsDefault};
inline constexpr BoolSetting kEnableKeyboardCaptureToggleFeature{
    "", page_settings::kKeyboardCaptureFeature, page_settings::kKeyboardCaptureFeatureDefault != 0};
inline constexpr BoolSetting kEnableKeyboardCaptureToggleShortcut{
    "", "enable_keyboard_capture_toggle_shortcut", true};
inline constexpr BoolSetting kEnableMirenTranslations{"", page_settings::kTranslations,
                                                      page_settings::kTranslationsDefault};
inline constexpr BoolSetting kEnableQtScaling{"", page_settings::kQtScaling,
                                              page_settings::kQtScalingDefault};
inline constexpr BoolSetting kEnableSmoothFramePacing{"", "enable_smooth_frame_pacing", false};
inline constexpr BoolSetting kEnableUsbPersistence{"", page_settings::kUsbPersistence,
                                                   page_settings::kUsbPersistenceDefault};
inline constexpr BoolSetting kEnableVulkanDebug{"", "enable_vulkan_debug", false};
inline constexpr BoolSetting kHealthMonitorIncludeConnectionInfo{
    "", page_settings::kHealthSessionInfo, page_settings::kHealthSessionInfoDefault};
inline constexpr IntSetting kHealthMonitorRefreshRate{"", "health_monitor_refresh_rate", 5};
inline constexpr IntSetting kHealthMonitorUpdateInterval{"", "health_monitor_update_interval",
                                                         1000};
inline constexpr TextSetting kLanguageUi{"", "language_ui", ""};
inline constexpr IntSetting kLoggingLevel{"", "logging_level", 2};
inline constexpr IntSetting kMaxPendingRetry{"", "max-pending-retry", 0};  // 0: no limit
inline constexpr IntSetting kMaxEnabledAudioInputDevices{
    "", page_settings::kMaxAudioInputDevices, page_settings::kMaxAudioInputDevicesDefault};
inline constexpr IntSetting kMaxEnabledAudioOutputDevices{
    "", page_settings::kMaxAudioOutputDevices, page_settings::kMaxAudioOutputDevicesDefault};
inline constexpr BoolSetting kProtocolsWebrtcEnabled{"", "protocols_webrtc_enabled", false};
inline constexpr BoolSetting kQtScaling{"", "qt_scaling", false};
inline constexpr TextSetting kRenderer{"", "renderer", ""};  // empty: the first supported renderer
inline constexpr IntSetting kSecurityMode{"", "security_mode",
                                          0};  // the named getter's default is -1
inline constexpr BoolSetting kShowDeveloperOptions{"", "show_developer_options", false};
inline constexpr BoolSetting kSmartcard{"", "smartcard", false};
inline constexpr TextSetting kToolbarMoveMode{"", "toolbar_move_mode", "seamless"};
inline constexpr BoolSetting kToolbarSyncDialogs{"", "toolbar_sync_dialogs", true};
inline constexpr BoolSetting kUsbAutoForward{"", "usb_auto_forward", false};
inline constexpr IntSetting kVersion{"", "Version", 0};  // anything but 1 asks for the update
inline constexpr BoolSetting kWithSnapshotEnabled{"", "with-snapshot-enabled", false};

// In fixed groups.
inline constexpr TextSetting kRelativeMouseShortcut{kKeyboardShortcutsGroup, "RelativeMouse",
                                                    "CTRL+ALT+R"};
inline constexpr BoolSetting kRelativeMouseIsVisible{kKeyboardShortcutsGroup,
                                                     "RelativeMouseIsVisible", true};
inline constexpr BoolSetting kRelativeMouseShortcutEnabled{kKeyboardShortcutsGroup,
                                                           "RelativeMouseShortcutEnabled", true};
inline constexpr TextSetting kDebugWindowShortcut{kKeyboardShortcutsGroup, "debug_window",
                                                  "CTRL+ALT+H"};
inline constexpr BoolSetting kDebugWindowShortcutEnabled{kKeyboardShortcutsGroup,
                                                         "debug_windowShortcutEnabled", true};
inline constexpr TextSetting kUiStyle{kSessionEstablishmentViewGroup, "ui", "miren"};
inline constexpr BoolSetting kEnableVersion22{broker_protocol::kGroup,
                                              broker_protocol::kEnableVersion22Name,
                                              broker_protocol::kEnableVersion22Default};
inline constexpr BoolSetting kRequireVersion22{broker_protocol::kGroup,
                                               broker_protocol::kRequireVersion22Name,
                                               broker_protocol::kRequireVersion22Default};

inline constexpr char kShortcutEnabledSuffix[] = "ShortcutEnabled";
inline constexpr char kIsVisibleSuffix[] = "IsVisible";
inline constexpr char kAudioDevicesName[] = "devices";
inline constexpr char kRelativeMouseName[] = "RelativeMouse";
inline constexpr size_t kMaxAudioDeviceListChars = 2047;

// One row per fixed key, for listing and checking the register as a whole.
struct RegisterRow {
    std::string_view group;
    std::string_view name;
    SettingKind kind;
};
extern const RegisterRow kRegister[];
extern const size_t kRegisterSize;

}  // namespace keys

// --- values with a rule beyond their default ------------------------------------------------

// custom_version / custom_version_url: an empty text counts as absent.
std::string customVersion(const SettingsManager& store);
std::string customVersionUrl(const SettingsManager& store);
// max-pending-retry: empty when there is no limit (absent or 0).
std::optional<int32_t> maxPendingRetry(const SettingsManager& store);
// health_monitor_refresh_rate: samples kept per series, at least one.
int32_t healthMonitorRefreshRate(const SettingsManager& store);
// toolbar_move_mode, lower-cased: "independent" 0, "singlewindow" 1, anything else 2.
int toolbarMoveMode(const SettingsManager& store);
// renderer: the stored name, or the first supported one when absent.
std::string renderer(const SettingsManager& store, std::string_view firstSupported);

// --- the settings page ----------------------------------------------------------------------

// 1 when the high-performance client is on; else 0 when hardware acceleration is stored off;
// else 2.
int settingsPageRenderMode(const SettingsManager& store);
void saveSettingsPageRenderMode(SettingsManager& store, int renderMode);
// The page's generic write: a boolean is stored as a boolean and a text as a text; any other
// kind is not stored and gives false.
bool setFromSettingsPage(SettingsManager& store, std::string_view group, std::string_view name,
                         const QVariant& value);

// --- menu shortcuts -------------------------------------------------------------------------

struct MenuShortcut {
    std::string_view name;             // "RelativeMouse" or "debug_window"
    std::string_view defaultSequence;  // portable text form of the key sequence
};
inline constexpr MenuShortcut kRelativeMouseMenuShortcut{"RelativeMouse", "CTRL+ALT+R"};
inline constexpr MenuShortcut kDebugWindowMenuShortcut{"debug_window", "CTRL+ALT+H"};

// The key sequence text of a menu entry: empty when its shortcut is disabled, the stored text,
// else the default; the default also when reading fails.
std::string menuShortcutSequence(const SettingsManager& store, const MenuShortcut& shortcut);
bool menuShortcutVisible(const SettingsManager& store, const MenuShortcut& shortcut);
void disableMenuShortcut(SettingsManager& store, const MenuShortcut& shortcut);

// --- per-desktop keys -----------------------------------------------------------------------

// The nickname of a desktop (empty: none).
std::string desktopNickname(const SettingsManager& store, std::string_view desktopId);
void setDesktopNickname(SettingsManager& store, std::string_view desktopId,
                        std::string_view nickname);
// The name the connect-to-desktop state shows: the nickname, else the listed name.
std::string desktopDisplayName(const SettingsManager& store, std::string_view desktopId,
                               std::string_view listedName);

// Relative mouse per desktop; an empty desktop name is the top level. A name that cannot form
// a key (it holds a slash, or it is "general" in a letter case other than "General", which the
// settings library stores as "General") reads as off and is not written.
bool relativeMouseEnabled(const SettingsManager& store, std::string_view desktopName);
void setRelativeMouseEnabled(SettingsManager& store, std::string_view desktopName, bool enabled);

// The enabled audio devices of a desktop and session resource. Nothing is read or written
// unless max_enabled_audio_output_devices is non-zero, nor when a name is empty or holds a
// slash (logged as an error). The restore gives at most kMaxAudioDeviceListChars bytes (what
// the core's list buffer holds besides its terminator); saving an empty list removes the key.
std::optional<std::string> restoreAudioDevices(const SettingsManager& store,
                                               std::string_view desktopName,
                                               std::string_view resourceId,
                                               const SettingsLogSink& log);
void saveAudioDevices(SettingsManager& store, std::string_view desktopName,
                      std::string_view resourceId, std::string_view devices,
                      const SettingsLogSink& log);

}  // namespace vorna::app
