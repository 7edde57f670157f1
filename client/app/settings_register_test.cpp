#include "client/app/settings_register.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "client/app/settings_test_support.h"
#include "testing/support/user_locale.h"

using namespace vorna::app;

namespace {

using RegisterTest = settings_testing::SettingsTest;

TEST(SettingsRegisterTable, RowsAreUniqueValidKeysAndTheTopLevelIsSortedIgnoringCase) {
    std::set<std::pair<std::string, std::string>> seen;
    std::string previousTopLevel;
    for (size_t i = 0; i < keys::kRegisterSize; ++i) {
        const auto& row = keys::kRegister[i];
        EXPECT_TRUE(seen.emplace(std::string(row.group), std::string(row.name)).second) << row.name;
        EXPECT_NO_THROW(row.group.empty() ? SettingsKey(row.name)
                                          : SettingsKey({row.group}, row.name));
        if (row.group.empty()) {
            std::string lower(row.name);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            EXPECT_LT(previousTopLevel, lower);
            previousTopLevel = lower;
        }
    }
    EXPECT_EQ(keys::kRegisterSize, 50u);
}

// The kind of each row follows its setting's type: the settings tool checks values by it.
TEST(SettingsRegisterTable, RowKindsFollowTheSettingsTypes) {
    struct Case {
        std::string_view name;
        SettingKind kind;
    };
    const Case cases[] = {
        {"security_mode", SettingKind::Int}, {"max-pending-retry", SettingKind::Int},
        {"logging_level", SettingKind::Int}, {"qt_scaling", SettingKind::Bool},
        {"language_ui", SettingKind::Text},
    };
    for (const Case& c : cases) {
        const auto* end = keys::kRegister + keys::kRegisterSize;
        const auto* row = std::find_if(keys::kRegister, end, [&](const keys::RegisterRow& r) {
            return r.group.empty() && r.name == c.name;
        });
        ASSERT_NE(row, end) << c.name;
        EXPECT_EQ(row->kind, c.kind) << c.name;
    }
}

TEST_F(RegisterTest, AbsentKeysGiveTheRegisteredDefaults) {
    SettingsManager store(options());
    EXPECT_TRUE(readSetting(store, keys::kEnableHardwareAcceleratedMode));
    EXPECT_TRUE(readSetting(store, keys::kEnableKeyboardCaptureToggleFeature));
    EXPECT_TRUE(readSetting(store, keys::kToolbarSyncDialogs));
    EXPECT_FALSE(readSetting(store, keys::kQtScaling));
    EXPECT_EQ(readSetting(store, keys::kLoggingLevel), 2);
    EXPECT_EQ(readSetting(store, keys::kHealthMonitorUpdateInterval), 1000);
    EXPECT_EQ(readSetting(store, keys::kToolbarMoveMode), "seamless");
    EXPECT_EQ(readSetting(store, keys::kUiStyle), "miren");
    EXPECT_TRUE(readSetting(store, keys::kEnableVersion22));
    EXPECT_FALSE(readSetting(store, keys::kRequireVersion22));
    EXPECT_EQ(readSetting(store, keys::kSecurityMode), 0);
    EXPECT_EQ(store.getSecurityMode(), -1) << "the named getter keeps its own default";
    EXPECT_NE(readSetting(store, keys::kVersion), 1);
    EXPECT_EQ(customVersion(store), "25.03.0");
    EXPECT_EQ(customVersionUrl(store), keys::kBuiltInVersionUrl);
    EXPECT_EQ(maxPendingRetry(store), std::nullopt);
    EXPECT_EQ(healthMonitorRefreshRate(store), 5);
    EXPECT_EQ(toolbarMoveMode(store), 2);
    EXPECT_EQ(renderer(store, "vulkan"), "vulkan");
}

TEST_F(RegisterTest, StoredValuesAreConvertedByTheirReaders) {
    SettingsManager store(options());
    writeSetting(store, keys::kMaxEnabledAudioOutputDevices, 0);
    store.setValue(keys::kMaxEnabledAudioOutputDevices.key(),
                   std::string("2"));  // the page writes text
    EXPECT_EQ(readSetting(store, keys::kMaxEnabledAudioOutputDevices), 2);
    store.setValue(keys::kEnableHardwareAcceleratedMode.key(), int32_t{0});
    EXPECT_FALSE(readSetting(store, keys::kEnableHardwareAcceleratedMode));
    store.setValue(keys::kToolbarMoveMode.key(), "SingleWindow");
    EXPECT_EQ(toolbarMoveMode(store), 1);
    store.setValue(keys::kToolbarMoveMode.key(), "independent");
    EXPECT_EQ(toolbarMoveMode(store), 0);
    store.setValue(keys::kCustomVersion.key(), "");
    EXPECT_EQ(customVersion(store), "25.03.0");
    store.setValue(keys::kCustomVersion.key(), "26.1");
    EXPECT_EQ(customVersion(store), "26.1");
    store.setValue(keys::kCustomVersionUrl.key(), "https://versions.example/v");
    EXPECT_EQ(customVersionUrl(store), "https://versions.example/v");
    store.setValue(keys::kCustomVersionUrl.key(), "");
    EXPECT_EQ(customVersionUrl(store), keys::kBuiltInVersionUrl);
    writeSetting(store, keys::kMaxPendingRetry, 3);
    EXPECT_EQ(maxPendingRetry(store), 3);
    writeSetting(store, keys::kMaxPendingRetry, 0);
    EXPECT_EQ(maxPendingRetry(store), std::nullopt);
    writeSetting(store, keys::kMaxPendingRetry, -1);  // non-zero: a limit, however odd
    EXPECT_EQ(maxPendingRetry(store), -1);
    writeSetting(store, keys::kHealthMonitorRefreshRate, 0);
    EXPECT_EQ(healthMonitorRefreshRate(store), 1);
    writeSetting(store, keys::kRenderer, "opengl");
    EXPECT_EQ(renderer(store, "vulkan"), "opengl");
}

// The mode's names are read in any ASCII letter case in the user's locale as in "C": in Turkish
// the small letter of 'I' is not 'i'.
TEST_F(RegisterTest, ToolbarMoveModeNamesInAnyCaseInTheUserLocale) {
    vorna::testing::UserLocale locale("tr_TR.UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.why();
    SettingsManager store(options());
    store.setValue(keys::kToolbarMoveMode.key(), "SINGLEWINDOW");
    EXPECT_EQ(toolbarMoveMode(store), 1);
    store.setValue(keys::kToolbarMoveMode.key(), "Independent");
    EXPECT_EQ(toolbarMoveMode(store), 0);
    store.setValue(keys::kToolbarMoveMode.key(), "INDEPENDENT");
    EXPECT_EQ(toolbarMoveMode(store), 0);
}

TEST_F(RegisterTest, SettingsPageRenderModeFollowsBothKeys) {
    SettingsManager store(options());
    EXPECT_EQ(settingsPageRenderMode(store), 2);
    saveSettingsPageRenderMode(store, 0);
    EXPECT_EQ(store.userSettings()->value("enable_high_perf_client").toString(), "0");
    EXPECT_EQ(store.userSettings()->value("enable_hardware_accelerated_mode").toString(), "0");
    EXPECT_EQ(settingsPageRenderMode(store), 0);
    saveSettingsPageRenderMode(store, 1);
    EXPECT_EQ(settingsPageRenderMode(store), 1);
    EXPECT_TRUE(store.getEnableHighPerfClient()) << "the named getter sees the integer 1";
    saveSettingsPageRenderMode(store, 2);
    EXPECT_EQ(settingsPageRenderMode(store), 2);
}

TEST_F(RegisterTest, SettingsPageStoresOnlyBooleansAndTexts) {
    SettingsManager store(options());
    EXPECT_TRUE(setFromSettingsPage(store, "", "debug_window", QVariant(true)));
    EXPECT_TRUE(
        setFromSettingsPage(store, "SessionEstablishmentView", "ui", QVariant(QString("vuzid"))));
    EXPECT_FALSE(setFromSettingsPage(store, "", "logging_level", QVariant(3)));
    EXPECT_FALSE(setFromSettingsPage(store, "a/b", "x", QVariant(true)));
    EXPECT_TRUE(readSetting(store, keys::kDebugWindow));
    EXPECT_EQ(readSetting(store, keys::kUiStyle), "vuzid");
    EXPECT_EQ(readSetting(store, keys::kLoggingLevel), 2);
}

TEST_F(RegisterTest, MenuShortcutsFollowTheirSwitchesAndTheParentGroup) {
    SettingsManager store(options());
    EXPECT_EQ(menuShortcutSequence(store, kRelativeMouseMenuShortcut), "CTRL+ALT+R");
    EXPECT_TRUE(menuShortcutVisible(store, kRelativeMouseMenuShortcut));

    // Absent in its group, the top-level debug_window text is taken.
    store.setValue(SettingsKey("debug_window"), "CTRL+SHIFT+D");
    EXPECT_EQ(menuShortcutSequence(store, kDebugWindowMenuShortcut), "CTRL+SHIFT+D");

    writeSetting(store, keys::kRelativeMouseShortcut, "CTRL+M");
    EXPECT_EQ(menuShortcutSequence(store, kRelativeMouseMenuShortcut), "CTRL+M");
    disableMenuShortcut(store, kRelativeMouseMenuShortcut);
    EXPECT_FALSE(readSetting(store, keys::kRelativeMouseShortcutEnabled));
    EXPECT_EQ(menuShortcutSequence(store, kRelativeMouseMenuShortcut), "");

    writeSetting(store, keys::kRelativeMouseIsVisible, false);
    EXPECT_FALSE(menuShortcutVisible(store, kRelativeMouseMenuShortcut));
}

TEST_F(RegisterTest, NicknamesAndRelativeMousePerDesktop) {
    SettingsManager store(options());
    EXPECT_EQ(desktopDisplayName(store, "id-1", "Desk One"), "Desk One");
    setDesktopNickname(store, "id-1", "mine");
    EXPECT_EQ(desktopNickname(store, "id-1"), "mine");
    EXPECT_EQ(desktopDisplayName(store, "id-1", "Desk One"), "mine");
    setDesktopNickname(store, "id-1", "");
    EXPECT_EQ(desktopDisplayName(store, "id-1", "Desk One"), "Desk One");
    EXPECT_EQ(desktopDisplayName(store, "", ""), "");

    setRelativeMouseEnabled(store, "Desk One", true);
    EXPECT_TRUE(relativeMouseEnabled(store, "Desk One"));
    EXPECT_TRUE(store.userSettings()->value("Desk One/RelativeMouse").toBool());
    setRelativeMouseEnabled(store, "", true);  // the top-level key
    EXPECT_TRUE(store.userSettings()->value("RelativeMouse").toBool());
    setRelativeMouseEnabled(store, "a/b", true);
    EXPECT_FALSE(store.userSettings()->contains("a/b/RelativeMouse"));
    EXPECT_FALSE(relativeMouseEnabled(store, "a/b"));
}

// A broker's desktop ids are names of keys in one group: two different ids never share a
// nickname, and no id reaches a key outside the group, whatever slashes or blanks it holds.
TEST_F(RegisterTest, EachDesktopIdHasANicknameOfItsOwn) {
    const std::vector<std::string> ids = {"a",    "/a",   "a/",   "//a//", "a/b",
                                          "a//b", "/a/b", "a/b/", "/",     "//",
                                          " a",   "a ",   "a\\b", "a%2Fb", "pool/desk-1"};
    SettingsManager store(options());
    for (size_t i = 0; i < ids.size(); ++i) {
        setDesktopNickname(store, ids[i], "nick " + std::to_string(i));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string nickname = desktopNickname(store, ids[i]);
        EXPECT_TRUE(nickname.empty() || nickname == "nick " + std::to_string(i))
            << "'" << ids[i] << "' reads " << nickname;
    }
    // Plain ids, a single inner slash among them, keep their nicknames.
    for (const size_t i : {0u, 4u, 10u, 11u, 12u, 13u, 14u}) {
        EXPECT_EQ(desktopNickname(store, ids[i]), "nick " + std::to_string(i)) << ids[i];
    }
    const auto file = store.userSettings();
    for (const QString& key : file->allKeys()) {
        EXPECT_TRUE(key.startsWith(QLatin1String("DesktopNicknames/"))) << key.toStdString();
    }
}

// Desktop names are group names: one that looks like the file's top-level section, or like its
// escaped form, or differs only in blanks is a desktop of its own, also for a new start of the
// client, which reads the file from the disk. The settings library writes "general" in any
// other letter case as "General", which a new start reads back as "General": such a name keeps
// no setting, so that it takes none of another desktop's.
TEST_F(RegisterTest, EachDesktopNameHasARelativeMouseSettingOfItsOwn) {
    const struct {
        std::string name;
        bool kept;
    } desktops[] = {{"General", true},  {"general", false},  {"GENERAL", false},
                    {"%General", true}, {"[General]", true}, {" a", true},
                    {"a ", true},       {"a", true},         {"a=b;c#d", true}};
    const auto newStart = [this](size_t turn) {
        const std::filesystem::path copy =
            home_.path().toStdString() + "/start-" + std::to_string(turn);
        std::filesystem::create_directories(copy);
        std::filesystem::copy(home_.path().toStdString() + "/user", copy / "user",
                              std::filesystem::copy_options::recursive);
        SettingsOptions started = options();
        started.paths.userDir = QString::fromStdString((copy / "user").string());
        return std::make_unique<SettingsManager>(started);
    };
    for (size_t i = 0; i < std::size(desktops); ++i) {
        {
            SettingsManager store(options());
            setRelativeMouseEnabled(store, desktops[i].name, true);
            EXPECT_EQ(relativeMouseEnabled(store, desktops[i].name), desktops[i].kept);
        }
        const auto started = newStart(i);
        for (size_t j = 0; j < std::size(desktops); ++j) {
            EXPECT_EQ(relativeMouseEnabled(*started, desktops[j].name), desktops[j].kept && j <= i)
                << desktops[i].name << " / " << desktops[j].name;
        }
        EXPECT_FALSE(started->userSettings()->contains("RelativeMouse")) << desktops[i].name;
    }
}

TEST_F(RegisterTest, AudioDevicesNeedOutputDevicesAndBothNames) {
    SettingsManager store(options());
    const SettingsLogSink sink = options().log;
    saveAudioDevices(store, "Desk", "res-1", "speaker", sink);
    EXPECT_EQ(restoreAudioDevices(store, "Desk", "res-1", sink), std::nullopt)
        << "maximum absent: nothing saved";
    EXPECT_TRUE(lines_.empty() || lines_.back().level != SettingsLogLevel::Error);

    writeSetting(store, keys::kMaxEnabledAudioOutputDevices, 2);
    saveAudioDevices(store, "Desk", "res-1", "speaker", sink);
    EXPECT_EQ(store.userSettings()->value("AudioDevices/Desk/res-1/devices").toString(), "speaker");
    EXPECT_EQ(restoreAudioDevices(store, "Desk", "res-1", sink), "speaker");

    saveAudioDevices(store, "Desk", "res-1", std::string(3000, 'x'), sink);
    EXPECT_EQ(restoreAudioDevices(store, "Desk", "res-1", sink)->size(), 2047u);
    // A longer list written into the file by hand is cut to the same length.
    store.userSettings()->setValue("AudioDevices/Desk/res-1/devices", QString(3000, 'y'));
    EXPECT_EQ(restoreAudioDevices(store, "Desk", "res-1", sink), std::string(2047, 'y'));
    saveAudioDevices(store, "Desk", "res-1", "", sink);
    EXPECT_FALSE(store.userSettings()->contains("AudioDevices/Desk/res-1/devices"));

    saveAudioDevices(store, "", "res-1", "speaker", sink);
    EXPECT_TRUE(
        logged(SettingsLogLevel::Error,
               "Failed to save audio devices settings: desktopName or resourceId is empty"));
    EXPECT_EQ(lines_.back().code, -500);
    EXPECT_EQ(restoreAudioDevices(store, "Desk", "", sink), std::nullopt);
    EXPECT_TRUE(
        logged(SettingsLogLevel::Error,
               "Failed to initialize audio devices settings: desktopName or resourceId is empty"));
    saveAudioDevices(store, "Desk/2", "res-1", "speaker", sink);
    EXPECT_TRUE(
        logged(SettingsLogLevel::Error,
               "Failed to save audio devices settings: desktopName or resourceId holds a slash"));
    lines_.clear();
    EXPECT_EQ(restoreAudioDevices(store, "Desk", "res/1", sink), std::nullopt);
    EXPECT_TRUE(logged(
        SettingsLogLevel::Error,
        "Failed to initialize audio devices settings: desktopName or resourceId holds a slash"));
}

}  // namespace
