#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "client/app/insession_dialog_texts.h"
#include "client/app/insession_health.h"
#include "client/app/insession_menu.h"
#include "client/app/signalling_names.h"

using namespace vorna::app;
using namespace vorna::app::insession;

TEST(SignallingNames, FortyDistinctNamesInDeclarationOrder) {
    std::set<std::string_view> distinct(signalling::kAllNames.begin(), signalling::kAllNames.end());
    EXPECT_EQ(distinct.size(), 40u);
    EXPECT_EQ(signalling::kAllNames.front(), "authentication-method");
    EXPECT_EQ(signalling::kAllNames[20], "state");
    EXPECT_EQ(signalling::kAllNames.back(), "invalid-configuration");
    EXPECT_NE(signalling::kState, "State");
    // One event type for both key directions; only the name tells them apart.
    EXPECT_EQ(signalling::kKeyboard, "keyboard");
    EXPECT_EQ(signalling::kKeyToggleDown, "keytoggledown");
    EXPECT_EQ(signalling::kKeyToggleUp, "keytoggleup");
    EXPECT_EQ(signalling::kCtrlAltDel, "ctrl-alt-del");
    EXPECT_EQ(signalling::kSignalingErrorPeerNotFound, "signaling-error-peer-not-found");
}

TEST(SignallingNames, EveryNameByteForByte) {
    const std::string_view expected[] = {
        "authentication-method",
        "authentication-data",
        "oauth-parameters",
        "hello",
        "hello-resp",
        "authenticate",
        "authenticate-resp",
        "get-turn-credentials",
        "get-turn-credentials-resp",
        "get-resources",
        "get-resources-resp",
        "get-resources-list",
        "allocate",
        "allocate-resp",
        "error",
        "auth-error",
        "webrtc-sdp",
        "webrtc-candidate",
        "initiate",
        "initiate-resp",
        "state",
        "resize",
        "heartbeat",
        "mouse",
        "mousemove",
        "mousedown",
        "mouseup",
        "scroll",
        "keyboard",
        "keytoggledown",
        "keytoggleup",
        "event",
        "ctrl-alt-del",
        "blur",
        "message-malformed",
        "signaling-error-peer-not-found",
        "kvm-authentication-error",
        "kvm-message-parsing-error",
        "unexpected-state-error",
        "invalid-configuration",
    };
    ASSERT_EQ(std::size(expected), signalling::kAllNames.size());
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(signalling::kAllNames[i], expected[i]) << i;
    }
    // The names the WebRTC view builds its input events from.
    EXPECT_EQ(signalling::kMouse, "mouse");
    EXPECT_EQ(signalling::kMouseMove, "mousemove");
    EXPECT_EQ(signalling::kMouseDown, "mousedown");
    EXPECT_EQ(signalling::kMouseUp, "mouseup");
    EXPECT_EQ(signalling::kScroll, "scroll");
    EXPECT_EQ(signalling::kEvent, "event");
}

TEST(InSessionMenu, TitlesAndMenuObjectNames) {
    EXPECT_EQ(menu::kConnectionTitle, "Connection");
    EXPECT_EQ(menu::kViewTitle, "&View");
    EXPECT_EQ(menu::kHealthTitle, "&Health");
    EXPECT_EQ(menu::kCollaborateTitle, "&Collaborate");
    EXPECT_EQ(menu::kFileObject, "menuFile");
    EXPECT_EQ(menu::kConnectionObject, "menuConnection");
    EXPECT_EQ(menu::kViewObject, "menuView");
    EXPECT_EQ(menu::kCollaborateObject, "menuCollaborate");
}

TEST(InSessionMenu, EveryEntryHasItsTextAndShortcut) {
    struct Row {
        std::string_view objectName;
        std::string_view text;
        ShortcutRule rule;
        std::string_view shortcut;
    };
    using enum ShortcutRule;
    const Row rows[] = {
        {"menuItemAboutApplication", "", None, ""},
        {"menuItemQuitApplication", "", None, ""},
        {"menuItemSendCAD", "Send &CTRL-ALT-DEL", None, ""},
        {"menuItemDisconnect", "&Disconnect", Fixed, "Ctrl+Alt+F12"},
        {"menuItemUSBDevices", "USB Devices...", None, ""},
        {"menuItemAudioDevices", "Audio Devices...", None, ""},
        {"menuItemRelativeMouse", "&Relative Mouse", ByMenuCode, ""},
        {"menuItemKeyboardGrab", "Release Keyboard from Session", None, ""},
        {"menuItemTabletDisplay", "Tablet Monitor", None, ""},
        {"menuItemTabletOrientation", "Tablet Orientation Left-handed", None, ""},
        {"menuItemTabletForceProportions", "Tablet Force Proportions", None, ""},
        {"menuItemDetectMonitors", "&Detect Monitors", None, ""},
        {"menuItemLeaveFullScreen", "Leave &Fullscreen", Fixed, "Ctrl+Alt+Enter"},
        {"menuItemFullScreenOne", "Show Fullscreen One Monitor", FullScreenEntry, "Ctrl+Alt+Enter"},
        {"menuItemFullScreenAll", "Show Fullscreen All Monitors", FullScreenEntry,
         "Ctrl+Alt+Enter"},
        {"menuItemShowFullscreen", "Show &Fullscreen", FullScreenEntry, "Ctrl+Alt+Enter"},
        {"menuItemMinimizeClient", "Minimize &Client", Fixed, "Ctrl+Alt+M"},
        {"menuItemLaunchMissionControl", "", Fixed, ""},
        {"menuItemEnhancedAVSync", "Enhanced A/V Sync", None, ""},
        {"menuItemAboutCollaborationInvite", "&Invite to Collaborate", None, ""},
        {"menuItemAboutCollaboration", "About Collaboration", None, ""},
        {"menuItemHealth", "Connection Health", None, ""},
    };
    ASSERT_EQ(std::size(rows), kMenuEntries.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.objectName);
        EXPECT_EQ(kMenuEntries[i].objectName, row.objectName);
        EXPECT_EQ(kMenuEntries[i].text, row.text);
        EXPECT_EQ(kMenuEntries[i].rule, row.rule);
        EXPECT_EQ(kMenuEntries[i].shortcut, row.shortcut);
    }
    // The A/V entry's second text and why it may be disabled.
    EXPECT_EQ(itemText::kAvLock, "A/V Lock");
    EXPECT_EQ(itemText::kAvAwaitingNegotiation, "Awaiting protocol negotiation");
    EXPECT_EQ(itemText::kAvNotSupportedByCodec, "Not supported by current codec");
    EXPECT_EQ(itemText::kAvNotSupportedWithMultipleAudio,
              "Not supported with multiple audio devices");
}

TEST(InSessionMenu, EntriesAreUniqueAndFoundByObjectName) {
    std::set<std::string_view> names;
    for (const MenuEntry& entry : kMenuEntries) {
        EXPECT_TRUE(names.insert(entry.objectName).second) << entry.objectName;
        EXPECT_EQ(findMenuEntry(entry.objectName), &entry);
    }
    EXPECT_EQ(findMenuEntry("menuItemsendcad"), nullptr);
    EXPECT_EQ(findMenuEntry(item::kSendCad)->text, "Send &CTRL-ALT-DEL");
}

TEST(InSessionMenu, OnlyTheWindowsFullScreenEntryCarriesTheShortcut) {
    for (auto current : {item::kFullScreenOne, item::kFullScreenAll, item::kShowFullscreen}) {
        int carrying = 0;
        for (auto entry : {item::kFullScreenOne, item::kFullScreenAll, item::kShowFullscreen}) {
            const std::string_view shortcut = menuShortcut(entry, current);
            EXPECT_EQ(shortcut, entry == current ? "Ctrl+Alt+Enter" : "");
            carrying += !shortcut.empty();
        }
        EXPECT_EQ(carrying, 1);
        EXPECT_EQ(menuShortcut(item::kLeaveFullScreen, current), "Ctrl+Alt+Enter");
    }
    EXPECT_EQ(menuShortcut(item::kDisconnect, {}), "Ctrl+Alt+F12");
    EXPECT_EQ(menuShortcut(item::kMinimizeClient, {}), "Ctrl+Alt+M");
    EXPECT_EQ(menuShortcut(item::kLaunchMissionControl, {}), "");
    EXPECT_EQ(findMenuEntry(item::kLaunchMissionControl)->rule, ShortcutRule::Fixed);
    EXPECT_EQ(menuShortcut(item::kRelativeMouse, {}), "");
    EXPECT_EQ(menuShortcut("unknown", "unknown"), "");
}

TEST(InSessionMenu, WindowCommandsMatchExactly) {
    for (auto command : {WindowCommand::FullScreenAll, WindowCommand::ExitFullScreen,
                         WindowCommand::Disconnect, WindowCommand::MinimizeClient}) {
        EXPECT_EQ(windowCommandFromText(windowCommandText(command)), command);
    }
    EXPECT_EQ(windowCommandText(WindowCommand::FullScreenAll), "Full-screen All");
    EXPECT_EQ(windowCommandText(WindowCommand::ExitFullScreen), "Exit full-screen");
    EXPECT_EQ(windowCommandFromText("disconnect"), std::nullopt);
    EXPECT_EQ(windowCommandFromText("Minimize client"), std::nullopt);
    EXPECT_EQ(windowCommandFromText(""), std::nullopt);
}

TEST(InSessionMenu, CommandsAreComparedInTheirOrder) {
    EXPECT_EQ(windowCommandText(WindowCommand::Disconnect), "Disconnect");
    EXPECT_EQ(windowCommandText(WindowCommand::MinimizeClient), "Minimize Client");
    EXPECT_STREQ(command::kNotHandled, "Command {} not handled in DisplayWindow");
    EXPECT_EQ(windowCommandFromText("full-screen all"), std::nullopt);
    EXPECT_EQ(windowCommandFromText("EXIT FULL-SCREEN"), std::nullopt);
}

TEST(InSessionHealth, ClassificationUsesStrictBoundsInRowOrder) {
    struct Case {
        int32_t latency;
        double packetLoss;
        int32_t level;
    };
    const Case cases[] = {
        {49, 0.3, health::kFair},   // row 2
        {49, 0.0, health::kGood},   // row 1
        {50, 0.0, health::kGood},   // row 3: the latency bound is strict
        {120, 0.1, health::kFair},  // row 5: 0.1f lies above the double 0.1
        {99, 0.2, health::kFair},   // row 4
        {99, 0.25, health::kPoor},  // 0.25 is held exactly, so no bound lies above it
        {150, 0.0, health::kPoor}, {10, 0.5, health::kPoor}, {-5, 0.0, health::kGood},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(health::classify(c.latency, c.packetLoss), c.level)
            << c.latency << ' ' << c.packetLoss;
    }
}

TEST(InSessionHealth, LevelTableHoldsEveryLevel) {
    EXPECT_EQ(health::levelTexts(health::kGood)->levelText, "Good");
    EXPECT_TRUE(health::levelTexts(health::kGood)->warningText.empty());
    EXPECT_EQ(health::levelTexts(health::kFair)->levelText, "Fair");
    EXPECT_EQ(health::levelTexts(health::kPoor)->levelText, "Poor");
    EXPECT_EQ(health::levelTexts(health::kPoor)->warningText,
              health::levelTexts(health::kFair)->warningText);
    EXPECT_EQ(health::kDegradedWarning,
              "Latency and packet loss are affecting\nyour connection. If the situation persists,\n"
              "contact your system administrator.");
    EXPECT_EQ(health::levelTexts(3), std::nullopt);
    for (const auto& row : health::kThresholds) {
        EXPECT_TRUE(health::levelTexts(row.level));
    }
}

TEST(InSessionHealth, PageAndThresholdTables) {
    EXPECT_EQ(health::kTitle, "Solvane | Health");
    EXPECT_EQ(health::kDisplayLabel, "Display");
    struct Row {
        int32_t level;
        float packetLoss;
        int32_t latency;
    };
    const Row rows[] = {
        {0, 0.25f, 50}, {1, 0.5f, 50}, {0, 0.1f, 100}, {1, 0.25f, 100}, {1, 0.1f, 150}};
    ASSERT_EQ(std::size(rows), health::kThresholds.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(health::kThresholds[i].level, rows[i].level) << i;
        EXPECT_EQ(health::kThresholds[i].packetLossBound, rows[i].packetLoss) << i;
        EXPECT_EQ(health::kThresholds[i].latencyBound, rows[i].latency) << i;
    }
}

TEST(InSessionDialogs, CollaborationParagraphIsWrappedInItsHtml) {
    const std::string html = dialog::collaborationAboutParagraph();
    EXPECT_EQ(html.rfind("<p style='line-height: 20px;'>With Solvane Collaboration", 0), 0u);
    EXPECT_TRUE(html.ends_with("in real time, from anywhere.</p>"));
    EXPECT_EQ(html,
              "<p style='line-height: 20px;'>With Solvane Collaboration you can invite co-workers "
              "to connect, collaborate and co-create, working together in a single remote "
              "workspace, in real time, from anywhere.</p>");
    EXPECT_EQ(dialog::kAudioTitle, "Solvane | Audio");
}
