#include "client/app/deprecated_settings_api.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

#include "client/app/settings_test_support.h"

using namespace vorna::app;

namespace {

using NamedSettingsTest = settings_testing::SettingsTest;
using Level = SettingsLogLevel;

TEST_F(NamedSettingsTest, AbsentKeysGiveTheirDefaults) {
    SettingsManager store(options());
    struct Case {
        const char* what;
        bool value;
        bool expected;
    };
    const Case cases[] = {
        {"skip_desktop_list", store.getSkipDesktopList(), true},
        {"enable_direct_connect_only", store.getEnableDirectConnectOnly(), false},
        {"enable_zazezu_view", store.getEnableZazezuView(), false},
        {"enable_hardhost_direct_connect", store.getEnableHardhostDirectConnect(), true},
        {"start_windowed", store.getStartFullScreen(), false},
        {"show_usb_connection_warning", store.getShowUsbConnectionWarning(), true},
        {"remap_cmd_to_ctrl", store.getRemapCmdToCtrl(), true},
        {"mac_system_shortcut_capture", store.getMacSystemShortcutCapture(), true},
        {"mac_capture_all_keys", store.getMacCaptureAllKeys(), true},
        {"maintain_aspect_ratio", store.getMaintainAspectRatio(), false},
        {"force_native_resolution", store.getForceNativeResolution(), false},
        {"enable_high_perf_client", store.getEnableHighPerfClient(), false},
        {"frame pacing", store.getHighPerfClientFramePacing(), false},
        {"extra logging", store.getHighPerfClientExtraLogging(), false},
        {"high_perf_client_menu_enabled", store.getHighPerfClientMenuEnabled(), true},
        {"enable_scaling", store.getEnableScaling(), false},
        {"enable_soft_cursor", store.getEnableSoftCursor(), false},
        {"dpiAware", store.getDpiAware(), true},
        {"useQt", store.getUseQt(), false},
        {"use_deprecated_cursor_api", store.getUseDeprecatedCursorApi(), false},
        {"enable_high_perf_client_windowed_mode", store.getHighPerfClientWindowedMode(), false},
        {"stats overlay visible", store.isStatsOverlayVisible(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, c.expected) << c.what;
    }
    EXPECT_EQ(store.getSecurityMode(), -1);
    EXPECT_EQ(store.getMenuDropdownDelayMs(), 500);
    EXPECT_EQ(store.getNetworkLossNotificationDelayMs(), 1000);
    EXPECT_EQ(store.getHighPerfClientStatsOverlay(), 0u);
    EXPECT_EQ(store.getEnhancedAvsyncMode(), 1u);
    EXPECT_EQ(store.getHighPerfClientWindowModeResolution(), std::make_pair(1024, 768));
    EXPECT_EQ(store.getWindowedModePosition(), std::make_pair(50, 50));
    EXPECT_TRUE(store.getLocalTerminationBlackList().empty());
    EXPECT_EQ(store.getDeviceVendorAndModel(), DeviceIdentity("", ""));
    EXPECT_TRUE(logged(Level::Info, "Set enable HPC to: False"));
    EXPECT_TRUE(logged(Level::Info, "Enable enhanced A/V sync set to: enabled"));
}

TEST_F(NamedSettingsTest, SecurityModeOutsideZeroToTwoReadsAsUnset) {
    SettingsManager store(options());
    for (int stored : {0, 1, 2, 3, -2}) {
        store.userSettings()->setValue("security_mode", stored);
        const int expected = stored >= 0 && stored <= 2 ? stored : -1;
        EXPECT_EQ(store.getSecurityMode(), expected) << stored;
        EXPECT_EQ(store.getStoredSecurityMode(), expected) << stored;
    }
}

// A number of the file past the 32-bit range is out of every range these settings allow, as its
// text says, not its low 32 bits (1, 100, 5000) read as a setting in range.
TEST_F(NamedSettingsTest, NumbersPastThirtyTwoBitsInTheFileStayOutOfRange) {
    using Read = std::function<int64_t(const SettingsManager&)>;
    const Read securityMode = [](const SettingsManager& s) { return s.getSecurityMode(); };
    const Read dropdownDelay = [](const SettingsManager& s) { return s.getMenuDropdownDelayMs(); };
    const Read lossDelay = [](const SettingsManager& s) {
        return s.getNetworkLossNotificationDelayMs();
    };
    const Read directOnly = [](const SettingsManager& s) {
        return int64_t{s.getEnableDirectConnectOnly()};
    };
    const Read overlay = [](const SettingsManager& s) { return s.getHighPerfClientStatsOverlay(); };
    const Read paced = [](const SettingsManager& s) {
        return int64_t{s.getHighPerfClientDisplayIdToPaceManually().value_or(7)};
    };
    const Read avsync = [](const SettingsManager& s) { return s.getEnhancedAvsyncMode(); };
    const struct {
        const char* key;
        const char* text;
        const Read& read;
        int64_t expected;
    } cases[] = {
        {"security_mode", "1", securityMode, 1},
        {"security_mode", "4294967297", securityMode, -1},
        {"security_mode", "-4294967294", securityMode, -1},
        {"menu_dropdown_delay_ms", "4294967396", dropdownDelay, INT32_MAX},
        {"network_loss_notification_delay_ms", "5000", lossDelay, 5000},
        {"network_loss_notification_delay_ms", "4294972296", lossDelay, 1000},
        {"enable_direct_connect_only", "4294967296", directOnly, 1},
        {"enable_high_perf_client_stats_overlay", "4294967295", overlay, 4294967295},
        {"enable_high_perf_client_stats_overlay", "4294967298", overlay, 4294967295},
        {"enable_high_perf_client_stats_overlay", "18446744073709551618", overlay, 4294967295},
        {"enable_high_perf_client_stats_overlay", "-1", overlay, 0},
        {"high_perf_client_display_id_to_pace_manually", "4294967297", paced, 4294967295},
        {"enable_enhanced_avsync", "4294967296", avsync, 1},
    };
    for (const auto& c : cases) {
        writeRawIni(userFile(), std::string("[General]\n") + c.key + "=" + c.text + "\n");
        const SettingsManager store(options());
        EXPECT_EQ(c.read(store), c.expected) << c.key << "=" << c.text;
    }
    EXPECT_TRUE(logged(Level::Critical,
                       "Invalid time for network_loss_notification_delay_ms: 2147483647, using "
                       "default 1000 ms"));
}

TEST_F(NamedSettingsTest, IntegerFlagsFollowTheIntegerConversion) {
    SettingsManager store(options());
    store.userSettings()->setValue("remap_cmd_to_ctrl", "true");  // converts to 0
    store.userSettings()->setValue("enable_direct_connect_only", 7);
    EXPECT_FALSE(store.getRemapCmdToCtrl());
    EXPECT_TRUE(store.getEnableDirectConnectOnly());

    store.setShowUsbConnectionWarning(false);
    EXPECT_EQ(store.userSettings()->value("show_usb_connection_warning").toInt(), 0);
    EXPECT_FALSE(store.getShowUsbConnectionWarning());
}

TEST_F(NamedSettingsTest, StartFullScreenIsTheInverseOfStartWindowed) {
    {
        SettingsManager store(options());
        EXPECT_FALSE(store.getStartFullScreen());
        store.setStartFullScreen(true);
        EXPECT_TRUE(store.getStartFullScreen());
    }
    QSettings file(userFile(), QSettings::IniFormat);
    EXPECT_EQ(file.value("start_windowed").toString(), "0");
}

TEST_F(NamedSettingsTest, RunTimeOverridesWinAndPersistentWritesLeaveThemInPlace) {
    SettingsManager store(options());
    struct Case {
        const char* key;
        std::function<void(bool, bool)> set;
        std::function<bool()> get;
        const char* logTrue;
    };
    const Case cases[] = {
        {"enable_scaling", [&](bool v, bool p) { store.setEnableScaling(v, p); },
         [&] { return store.getEnableScaling(); }, "Enable scaling set to: \"True\" "},
        {"enable_soft_cursor", [&](bool v, bool p) { store.setEnableSoftCursor(v, p); },
         [&] { return store.getEnableSoftCursor(); }, "Enable soft cursot set to: \"True\" "},
        {"maintain_aspect_ratio", [&](bool v, bool p) { store.setMaintainAspectRatio(v, p); },
         [&] { return store.getMaintainAspectRatio(); }, "Set maintain aspect ratio to: \"True\" "},
        {"force_native_resolution", [&](bool v, bool p) { store.setForceNativeResolution(v, p); },
         [&] { return store.getForceNativeResolution(); },
         "Set force native resolution to: \"True\" "},
    };
    for (const auto& c : cases) {
        c.set(false, true);
        EXPECT_FALSE(c.get()) << c.key;
        c.set(true, false);
        EXPECT_TRUE(c.get()) << c.key;
        EXPECT_FALSE(store.userSettings()->value(c.key).toBool()) << c.key;
        c.set(false, true);
        EXPECT_EQ(store.userSettings()->value(c.key).toString(), "false") << c.key;
        EXPECT_TRUE(c.get()) << c.key << ": the override stays for the instance's life";
        EXPECT_TRUE(logged(Level::Info, c.logTrue)) << c.key;
    }
    EXPECT_TRUE(logged(Level::Info, "Enable scaling set to: \"False\" persistently"));
}

TEST_F(NamedSettingsTest, DesktopResolutionIsReadClampedAndValidated) {
    SettingsManager store(options());
    uint32_t w = 7, h = 7;
    store.userSettings()->setValue("desktop_resolution", QStringList{"5000", "3000"});
    EXPECT_TRUE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(3840u, 2160u));
    EXPECT_TRUE(logged(
        Level::Info,
        "Validate desktop resolution: Requested width of 5000 exceeds maximum, clamping to 3840"));
    EXPECT_TRUE(logged(
        Level::Info,
        "Validate desktop resolution: Requested height of 3000 exceeds maximum, clamping to 2160"));

    // At the limits exactly nothing is clamped, and nothing said about it.
    lines_.clear();
    store.userSettings()->setValue("desktop_resolution", QStringList{"3840", "2160"});
    EXPECT_TRUE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(3840u, 2160u));
    EXPECT_TRUE(lines_.empty());

    // A number past 32 bits reads as the largest one, and is clamped like any other too large.
    lines_.clear();
    store.userSettings()->setValue("desktop_resolution", QStringList{"99999999999", "1080"});
    EXPECT_TRUE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(3840u, 1080u));
    EXPECT_TRUE(logged(Level::Info,
                       "Validate desktop resolution: Requested width of 4294967295 exceeds "
                       "maximum, clamping to 3840"));

    store.userSettings()->setValue("desktop_resolution", QStringList{"0", "1080"});
    EXPECT_FALSE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(0u, 1080u));

    store.userSettings()->setValue("desktop_resolution", "1920");
    EXPECT_FALSE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(0u, 0u));

    store.userSettings()->setValue("desktop_resolution", QStringList{" 1280x", "720"});
    EXPECT_TRUE(store.getDesktopResolution(nullptr, &h));
    EXPECT_EQ(h, 720u);
    EXPECT_TRUE(store.getDesktopResolution(&w, nullptr));
    EXPECT_EQ(w, 1280u);
}

TEST_F(NamedSettingsTest, PersistentResolutionIsWrittenOnlyWhenItDiffersFromTheEffectiveOne) {
    SettingsManager store(options());
    auto stored = [&] { return store.userSettings()->value("desktop_resolution").toStringList(); };

    store.setDesktopResolution(1920, 1080, true);
    EXPECT_EQ(stored(), (QStringList{"1920", "1080"}));
    EXPECT_TRUE(logged(Level::Info, "Desktop resolution set to: 1920 x 1080 persistently"));

    // Same as the stored value: nothing is written (a marker shows the file untouched).
    store.userSettings()->setValue("desktop_resolution", QStringList{"1920", "1080", "marker"});
    store.setDesktopResolution(1920, 1080, true);
    EXPECT_EQ(stored().size(), 3);

    store.userSettings()->setValue("desktop_resolution", QStringList{"1280", "720"});
    store.setDesktopResolution(1920, 1080, false);
    EXPECT_TRUE(logged(Level::Info, "Desktop resolution set to: 1920 x 1080 "));
    store.setDesktopResolution(1920, 1080, true);  // equal to the override: nothing written
    EXPECT_EQ(stored(), (QStringList{"1280", "720"}));
    store.setDesktopResolution(1920, 1200, true);  // only the height differs: written
    EXPECT_EQ(stored(), (QStringList{"1920", "1200"}));
}

TEST_F(NamedSettingsTest, NetworkLossDelayIsLimited) {
    SettingsManager store(options());
    EXPECT_TRUE(store.setNetworkLossNotificationDelayMs(1195000));
    EXPECT_EQ(store.getNetworkLossNotificationDelayMs(), 1195000);
    EXPECT_FALSE(store.setNetworkLossNotificationDelayMs(1195001));
    EXPECT_TRUE(
        logged(Level::Critical, "Invalid time for network_loss_notification_delay_ms: 1195001"));
    EXPECT_EQ(store.userSettings()->value("network_loss_notification_delay_ms").toInt(), 1195000);
    for (int stored : {1195001, -1}) {
        store.userSettings()->setValue("network_loss_notification_delay_ms", stored);
        EXPECT_EQ(store.getNetworkLossNotificationDelayMs(), 1000);
    }
    EXPECT_TRUE(
        logged(Level::Critical,
               "Invalid time for network_loss_notification_delay_ms: -1, using default 1000 ms"));
    EXPECT_EQ(lines_.back().code, -501);
}

TEST_F(NamedSettingsTest, BlockListKeepsGoodEntriesAndLogsBadOnes) {
    SettingsManager store(options());
    store.userSettings()->setValue("localtermination_black_list", "46d,c52b  1234 0x1,zz 0X0a,5");
    const auto pairs = store.getLocalTerminationBlackList();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], VidPid(0x46d, 0xc52b));
    EXPECT_EQ(pairs[1], VidPid(0xa, 0x5));
    EXPECT_TRUE(logged(Level::Debug, "Local termination black list has 5 elements."));
    EXPECT_TRUE(logged(Level::Info, "local termination blacklisted for: VID 0x46d, PID 0xc52b"));
    EXPECT_TRUE(logged(Level::Info, "local termination blacklisted for: VID 0x0a, PID 0x05"));
    EXPECT_TRUE(
        logged(Level::Error, "Unable to parse the local termination blacklist: Malformed input"));
    EXPECT_TRUE(logged(Level::Error, "Unable to parse the local termination blacklist: stoul"));
    // One line per bad entry; the empty part between the two blanks is no entry.
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const auto& l) { return l.level == Level::Error; }),
              2);

    // Two blanks between two entries: three parts counted, the empty one dropped.
    lines_.clear();
    store.userSettings()->setValue("localtermination_black_list", "46d,c52b  1234");
    EXPECT_EQ(store.getLocalTerminationBlackList(), (std::vector<VidPid>{{0x46d, 0xc52b}}));
    EXPECT_TRUE(logged(Level::Debug, "Local termination black list has 3 elements."));
    EXPECT_TRUE(
        logged(Level::Error, "Unable to parse the local termination blacklist: Malformed input"));
    EXPECT_EQ(lines_.back().code, -500);
}

// Read in 64 bits, -ffffffffffffffff would come out as 1.
TEST_F(NamedSettingsTest, BlockListRefusesNegativeNumbers) {
    SettingsManager store(options());
    store.userSettings()->setValue(
        "localtermination_black_list",
        "-ffffffffffffffff,c52b 46d,-fffffffffffffffe  -ffffffff00000001,2 -1,2 46d,c52b");
    EXPECT_EQ(store.getLocalTerminationBlackList(), (std::vector<VidPid>{{0x46d, 0xc52b}}));
}

TEST_F(NamedSettingsTest, BlockListTakesTheWholeThirtyTwoBitRange) {
    SettingsManager store(options());
    store.userSettings()->setValue("localtermination_black_list",
                                   "ffffffff,0 0,FFFFFFFF 100000000,1");
    EXPECT_EQ(store.getLocalTerminationBlackList(),
              (std::vector<VidPid>{{0xffffffffu, 0}, {0, 0xffffffffu}}));
}

TEST_F(NamedSettingsTest, BlockListWrittenByHandWithoutQuotesIsReadWhole) {
    writeRawIni(userFile(), "[General]\nlocaltermination_black_list=46d,c52b 1,2\n");
    SettingsManager store(options());
    EXPECT_EQ(store.getLocalTerminationBlackList(), (std::vector<VidPid>{{0x46d, 0xc52b}, {1, 2}}));
    store.userSettings()->setValue("localtermination_black_list", "1,2,3 123456789,1");
    EXPECT_TRUE(store.getLocalTerminationBlackList().empty()) << "three fields; a VID past 32 bits";
}

TEST_F(NamedSettingsTest, WindowModeResolutionAndPositionNeedExactlyTwoNumbers) {
    SettingsManager store(options());
    const std::pair<int, int> fallback(1024, 768);
    store.userSettings()->setValue("high_perf_client_window_mode_res", QStringList{"1920", "0"});
    EXPECT_EQ(store.getHighPerfClientWindowModeResolution(), fallback);
    store.userSettings()->setValue("high_perf_client_window_mode_res", "1920");
    EXPECT_EQ(store.getHighPerfClientWindowModeResolution(), fallback);
    store.userSettings()->setValue("high_perf_client_window_mode_res", QStringList{"0", "1080"});
    EXPECT_EQ(store.getHighPerfClientWindowModeResolution(), fallback);
    store.userSettings()->setValue("high_perf_client_window_mode_res", QStringList{"1920", "1080"});
    EXPECT_EQ(store.getHighPerfClientWindowModeResolution(), std::make_pair(1920, 1080));

    store.setWindowedModePosition(-10, 20);
    EXPECT_EQ(store.userSettings()->value("WindowedMode/pos").toStringList(),
              (QStringList{"-10", "20"}));
    EXPECT_EQ(store.getWindowedModePosition(), std::make_pair(-10, 20));
    store.userSettings()->setValue("WindowedMode/pos", QStringList{"1", "2", "3"});
    EXPECT_EQ(store.getWindowedModePosition(), std::make_pair(50, 50));
}

TEST_F(NamedSettingsTest, HighPerfSwitchesReadEitherKey) {
    SettingsManager store(options());
    store.userSettings()->setValue("enable_high_perf_client_frame_pacing", true);
    store.userSettings()->setValue("enable_native_opengl_extra_logging", true);
    EXPECT_TRUE(store.getHighPerfClientFramePacing());
    EXPECT_TRUE(store.getHighPerfClientExtraLogging());
    EXPECT_TRUE(logged(Level::Info, "Set enable HPC frame pacing to: True"));
    EXPECT_TRUE(logged(Level::Info, "Set enable HPC extra logging to: True"));

    store.userSettings()->setValue("enable_native_opengl_stats_overlay", 3);
    EXPECT_EQ(store.getHighPerfClientStatsOverlay(), 3u);
    store.userSettings()->setValue("enable_high_perf_client_stats_overlay", 2);
    EXPECT_EQ(store.getHighPerfClientStatsOverlay(), 2u);
    EXPECT_TRUE(logged(Level::Info, "Set enable HPC stats overlay to: 2"));
}

TEST_F(NamedSettingsTest, OptionalHighPerfNumbersPreferTheNewerKeyWhenPresent) {
    SettingsManager store(options());
    EXPECT_EQ(store.getHighPerfClientDisplayIdToPaceManually(), std::nullopt);
    EXPECT_TRUE(logged(Level::Info, "HPC display id to pace manually not set."));
    store.userSettings()->setValue("native_opengl_display_id_to_pace_manually", 1);
    EXPECT_EQ(store.getHighPerfClientDisplayIdToPaceManually(), 1u);
    EXPECT_TRUE(logged(Level::Info, "HPC display id to pace manually set to: 1"));
    store.userSettings()->setValue("high_perf_client_display_id_to_pace_manually", "");
    EXPECT_EQ(store.getHighPerfClientDisplayIdToPaceManually(), 0u);

    store.userSettings()->setValue("native_opengl_frame_pacing_rate_override", 30);
    store.userSettings()->setValue("high_perf_client_frame_pacing_rate_override", 144);
    EXPECT_EQ(store.getHighPerfClientFramePacingRateOverride(), 144u);
    EXPECT_TRUE(logged(Level::Info, "HPC frame pacing rate override set to: 144"));
}

TEST_F(NamedSettingsTest, EnhancedAvsyncModeDependsOnTheHighPerfClient) {
    SettingsManager store(options());
    store.userSettings()->setValue("enable_enhanced_avsync", 7);
    EXPECT_EQ(store.getEnhancedAvsyncMode(), 1u);
    store.userSettings()->setValue("enable_high_perf_client", true);
    EXPECT_EQ(store.getEnhancedAvsyncMode(), 2u);
    store.userSettings()->setValue("enable_enhanced_avsync", 0);
    EXPECT_EQ(store.getEnhancedAvsyncMode(), 0u);
    EXPECT_TRUE(logged(Level::Info, "Enable enhanced A/V sync set to: disabled"));
}

// A derived store that changes two operations the others call through the virtual table.
class TunedStore : public SettingsManager {
public:
    using SettingsManager::SettingsManager;
    bool getEnableHighPerfClient() const override { return true; }
    bool validateDesktopResolution(uint32_t& width, uint32_t& height) const override {
        width = std::min(width, 1000u);
        height = std::min(height, 1000u);
        return true;
    }
};

TEST_F(NamedSettingsTest, OperationsCallTheirNeighboursVirtually) {
    TunedStore store(options());
    EXPECT_EQ(store.getEnhancedAvsyncMode(), 2u);
    store.setDesktopResolution(1920, 1080, false);
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(1000u, 1000u));
}

TEST_F(NamedSettingsTest, CoreVariablesComeFromTheCoreLookup) {
    SettingsOptions o = options();
    o.coreConfig = [](const char* name, uint32_t* value) {
        if (std::string(name) == "vorna.maximum_avsync_fps") {
            *value = 90;
            return 0;
        }
        return -503;
    };
    SettingsManager store(o);
    EXPECT_EQ(store.getMaximumAvsyncFps(), 90u);
    EXPECT_EQ(store.getMaximumAvsyncLatency(), std::nullopt);
    EXPECT_TRUE(logged(Level::Info, "HPC vorna.maximum_avsync_fps set to: 90"));
    EXPECT_TRUE(logged(Level::Info, "HPC vorna.maximum_avsync_latency not set."));
}

TEST_F(NamedSettingsTest, WithoutAStartedCoreTheVariablesAreNotSet) {
    SettingsManager store(options());
    EXPECT_EQ(store.getMaximumAvsyncFps(), std::nullopt);
}

TEST_F(NamedSettingsTest, PlatformDefaultsSwitchOnTheHighPerfClientAndTheZazezuView) {
    SettingsManager store(options("wrlinux-graphics"));
    EXPECT_TRUE(store.getEnableHighPerfClient());
    EXPECT_TRUE(store.getEnableZazezuView());
    EXPECT_FALSE(store.getStartFullScreen());
    const auto lines = texts();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "OpenGL enabled by default for wrlinux-graphics");
    EXPECT_EQ(lines[1], "ZAzezu View Broker enabled by default for wrlinux-graphics");
    EXPECT_EQ(lines[2], "StartWindowed enabled by default for wrlinux-graphics");
    EXPECT_EQ(lines[3], "enable_high_perf_client_windowed_mode = false");

    store.userSettings()->setValue("enable_native_opengl", false);
    EXPECT_FALSE(store.getEnableHighPerfClient());
    SettingsManager kde(options("org.kde.Platform"));
    EXPECT_TRUE(kde.getEnableZazezuView());
    SettingsManager near(options("wrlinux"));
    EXPECT_FALSE(near.getEnableZazezuView());
}

TEST_F(NamedSettingsTest, DeviceIdentityComesFromTheReadOnlyDeviceFile) {
    writeIni(systemFile("device"), "device_vendor", "Acme");
    writeIni(systemFile("device"), "device_model", "T-100");
    SettingsManager store(options());
    EXPECT_EQ(store.getDeviceVendorAndModel(), DeviceIdentity("Acme", "T-100"));
}

// An administrator writes the device file by hand; the library reads an unquoted text with a
// comma as a list, and the identity must still be the text the file shows.
TEST_F(NamedSettingsTest, DeviceIdentityWrittenByHandWithACommaIsReadWhole) {
    writeRawIni(systemFile("device"),
                "[General]\ndevice_vendor=Acme, Inc.\ndevice_model=T-100, rev 2\n");
    SettingsManager store(options());
    EXPECT_EQ(store.getDeviceVendorAndModel(), DeviceIdentity("Acme, Inc.", "T-100, rev 2"));
}

TEST_F(NamedSettingsTest, StatsOverlayFlagToggles) {
    SettingsManager store(options());
    EXPECT_FALSE(store.toggleStatsOverlayVisible());
    EXPECT_FALSE(store.isStatsOverlayVisible());
    EXPECT_TRUE(store.toggleStatsOverlayVisible());
}

TEST_F(NamedSettingsTest, ConnectionHistoryOperationsReachTheConnectionFile) {
    SettingsManager store(options());
    DeprecatedSettingsAPI& named = store;
    EXPECT_TRUE(named.setMruServers({"a", "b"}));
    EXPECT_TRUE(named.setMruDomainLoginDetails({"user", "CORP"}));
    SavedConnection record;
    record.name = "office";
    record.serverAddress = "broker.example";
    record.kind = SavedConnection::Broker;
    named.writeSavedConnections({record});
    EXPECT_EQ(named.getMruServers(), (QStringList{"a", "b"}));
    EXPECT_EQ(named.getMruDomainLoginDetails(), std::make_pair(QString("user"), QString("CORP")));
    ASSERT_EQ(named.readSavedConnections().size(), 1u);
    EXPECT_EQ(named.readSavedConnections()[0].serverAddress, "broker.example");
    WindowState state;
    state.primaryScreenIndex = 1;
    state.displays[3] = {true, true, false, false};
    named.setWindowState(state);
    EXPECT_EQ(named.getWindowState(), state);
    QSettings info(infoFile(), QSettings::IniFormat);
    EXPECT_EQ(info.value("mru_connection_servers").toStringList(), (QStringList{"a", "b"}));
    EXPECT_EQ(info.value("window_state").toStringList(),
              (QStringList{"1", "1", "0", "3", "1", "1"}));
}

}  // namespace
