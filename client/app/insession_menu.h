#pragma once
// Menu vocabulary of the in-session display windows and the command names the toolbar sends
// them. The entry texts are fixed at build time: they stay untranslated whatever catalogue the
// program installs later.

#include <array>
#include <optional>
#include <string_view>

namespace vorna::app::insession {

namespace menu {
inline constexpr std::string_view kConnectionTitle = "Connection";
inline constexpr std::string_view kViewTitle = "&View";
inline constexpr std::string_view kHealthTitle = "&Health";
inline constexpr std::string_view kCollaborateTitle = "&Collaborate";

inline constexpr std::string_view kFileObject = "menuFile";
inline constexpr std::string_view kConnectionObject = "menuConnection";
inline constexpr std::string_view kViewObject = "menuView";
inline constexpr std::string_view kCollaborateObject = "menuCollaborate";
}  // namespace menu

// Object names of the menu entries.
namespace item {
inline constexpr std::string_view kAboutApplication = "menuItemAboutApplication";
inline constexpr std::string_view kQuitApplication = "menuItemQuitApplication";
inline constexpr std::string_view kSendCad = "menuItemSendCAD";
inline constexpr std::string_view kDisconnect = "menuItemDisconnect";
inline constexpr std::string_view kUsbDevices = "menuItemUSBDevices";
inline constexpr std::string_view kAudioDevices = "menuItemAudioDevices";
inline constexpr std::string_view kRelativeMouse = "menuItemRelativeMouse";
inline constexpr std::string_view kKeyboardGrab = "menuItemKeyboardGrab";
inline constexpr std::string_view kTabletDisplay = "menuItemTabletDisplay";
inline constexpr std::string_view kTabletOrientation = "menuItemTabletOrientation";
inline constexpr std::string_view kTabletForceProportions = "menuItemTabletForceProportions";
inline constexpr std::string_view kDetectMonitors = "menuItemDetectMonitors";
inline constexpr std::string_view kLeaveFullScreen = "menuItemLeaveFullScreen";
inline constexpr std::string_view kFullScreenOne = "menuItemFullScreenOne";
inline constexpr std::string_view kFullScreenAll = "menuItemFullScreenAll";
inline constexpr std::string_view kShowFullscreen = "menuItemShowFullscreen";
inline constexpr std::string_view kMinimizeClient = "menuItemMinimizeClient";
inline constexpr std::string_view kLaunchMissionControl = "menuItemLaunchMissionControl";
inline constexpr std::string_view kEnhancedAvSync = "menuItemEnhancedAVSync";
inline constexpr std::string_view kAboutCollaborationInvite = "menuItemAboutCollaborationInvite";
inline constexpr std::string_view kAboutCollaboration = "menuItemAboutCollaboration";
inline constexpr std::string_view kHealth = "menuItemHealth";
}  // namespace item

// Texts shown for the menu entries.
namespace itemText {
inline constexpr std::string_view kSendCad = "Send &CTRL-ALT-DEL";
inline constexpr std::string_view kDisconnect = "&Disconnect";
inline constexpr std::string_view kUsbDevices = "USB Devices...";
inline constexpr std::string_view kAudioDevices = "Audio Devices...";
inline constexpr std::string_view kRelativeMouse = "&Relative Mouse";
inline constexpr std::string_view kKeyboardGrab = "Release Keyboard from Session";
inline constexpr std::string_view kTabletDisplay = "Tablet Monitor";
inline constexpr std::string_view kTabletOrientation = "Tablet Orientation Left-handed";
inline constexpr std::string_view kTabletForceProportions = "Tablet Force Proportions";
inline constexpr std::string_view kDetectMonitors = "&Detect Monitors";
inline constexpr std::string_view kLeaveFullScreen = "Leave &Fullscreen";
inline constexpr std::string_view kFullScreenOne = "Show Fullscreen One Monitor";
inline constexpr std::string_view kFullScreenAll = "Show Fullscreen All Monitors";
inline constexpr std::string_view kShowFullscreen = "Show &Fullscreen";
inline constexpr std::string_view kMinimizeClient = "Minimize &Client";
inline constexpr std::string_view kEnhancedAvSync = "Enhanced A/V Sync";
inline constexpr std::string_view kAvLock = "A/V Lock";
inline constexpr std::string_view kAboutCollaborationInvite = "&Invite to Collaborate";
inline constexpr std::string_view kAboutCollaboration = "About Collaboration";
inline constexpr std::string_view kHealth = "Connection Health";

// Why the A/V entry is disabled.
inline constexpr std::string_view kAvAwaitingNegotiation = "Awaiting protocol negotiation";
inline constexpr std::string_view kAvNotSupportedByCodec = "Not supported by current codec";
inline constexpr std::string_view kAvNotSupportedWithMultipleAudio =
    "Not supported with multiple audio devices";
}  // namespace itemText

namespace shortcut {
inline constexpr std::string_view kDisconnect = "Ctrl+Alt+F12";
inline constexpr std::string_view kFullScreen = "Ctrl+Alt+Enter";
inline constexpr std::string_view kMinimizeClient = "Ctrl+Alt+M";
}  // namespace shortcut

// Where an entry's shortcut comes from.
enum class ShortcutRule {
    None,             // no shortcut
    Fixed,            // always `shortcut`, possibly empty on purpose
    FullScreenEntry,  // `shortcut` only on the entry that is the window's full-screen entry
    ByMenuCode,       // chosen by the menu code itself
};

struct MenuEntry {
    std::string_view objectName;
    std::string_view text;  // empty: given by the menu code
    ShortcutRule rule;
    std::string_view shortcut;
};

inline constexpr std::array<MenuEntry, 22> kMenuEntries{{
    {item::kAboutApplication, {}, ShortcutRule::None, {}},
    {item::kQuitApplication, {}, ShortcutRule::None, {}},
    {item::kSendCad, itemText::kSendCad, ShortcutRule::None, {}},
    {item::kDisconnect, itemText::kDisconnect, ShortcutRule::Fixed, shortcut::kDisconnect},
    {item::kUsbDevices, itemText::kUsbDevices, ShortcutRule::None, {}},
    {item::kAudioDevices, itemText::kAudioDevices, ShortcutRule::None, {}},
    {item::kRelativeMouse, itemText::kRelativeMouse, ShortcutRule::ByMenuCode, {}},
    {item::kKeyboardGrab, itemText::kKeyboardGrab, ShortcutRule::None, {}},
    {item::kTabletDisplay, itemText::kTabletDisplay, ShortcutRule::None, {}},
    {item::kTabletOrientation, itemText::kTabletOrientation, ShortcutRule::None, {}},
    {item::kTabletForceProportions, itemText::kTabletForceProportions, ShortcutRule::None, {}},
    {item::kDetectMonitors, itemText::kDetectMonitors, ShortcutRule::None, {}},
    {item::kLeaveFullScreen, itemText::kLeaveFullScreen, ShortcutRule::Fixed,
     shortcut::kFullScreen},
    {item::kFullScreenOne, itemText::kFullScreenOne, ShortcutRule::FullScreenEntry,
     shortcut::kFullScreen},
    {item::kFullScreenAll, itemText::kFullScreenAll, ShortcutRule::FullScreenEntry,
     shortcut::kFullScreen},
    {item::kShowFullscreen, itemText::kShowFullscreen, ShortcutRule::FullScreenEntry,
     shortcut::kFullScreen},
    {item::kMinimizeClient, itemText::kMinimizeClient, ShortcutRule::Fixed,
     shortcut::kMinimizeClient},
    {item::kLaunchMissionControl, {}, ShortcutRule::Fixed, {}},
    {item::kEnhancedAvSync, itemText::kEnhancedAvSync, ShortcutRule::None, {}},
    {item::kAboutCollaborationInvite, itemText::kAboutCollaborationInvite, ShortcutRule::None, {}},
    {item::kAboutCollaboration, itemText::kAboutCollaboration, ShortcutRule::None, {}},
    {item::kHealth, itemText::kHealth, ShortcutRule::None, {}},
}};

const MenuEntry* findMenuEntry(std::string_view objectName);

// The shortcut text the menu bar gives an entry when `fullScreenEntry` names the window's current
// full-screen entry; empty when the entry has none or the menu code chooses it.
std::string_view menuShortcut(std::string_view objectName, std::string_view fullScreenEntry);

// Commands the toolbar sends to a display window, matched exactly (letter case included).
enum class WindowCommand { FullScreenAll, ExitFullScreen, Disconnect, MinimizeClient };

namespace command {
inline constexpr std::string_view kFullScreenAll = "Full-screen All";
inline constexpr std::string_view kExitFullScreen = "Exit full-screen";
inline constexpr std::string_view kDisconnect = "Disconnect";
inline constexpr std::string_view kMinimizeClient = "Minimize Client";
// Logged with the command text when no command matches.
inline constexpr char kNotHandled[] = "Command {} not handled in DisplayWindow";
}  // namespace command

std::optional<WindowCommand> windowCommandFromText(std::string_view text);
std::string_view windowCommandText(WindowCommand command);

}  // namespace vorna::app::insession
