#include <gtest/gtest.h>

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

TEST(InSessionDialogs, CollaborationParagraphIsWrappedInItsHtml) {
    const std::string html = dialog::collaborationAboutParagraph();
    EXPECT_EQ(html.rfind("<p style='line-height: 20px;'>With Solvane Collaboration", 0), 0u);
    EXPECT_TRUE(html.ends_with("in real time, from anywhere.</p>"));
}
