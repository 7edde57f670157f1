#include "client/app/startup_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "client/app/extra_args_json.h"
#include "client/app/settings_test_support.h"

namespace vorna::app {
namespace {

using cmdline::OptionList;

class StartupSettingsTest : public settings_testing::SettingsTest {
protected:
    static OptionList parsed(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"vorna_client_cli"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        OptionList options(std::move(all));
        options.parse();
        return options;
    }
    static std::string token(const std::string& claims) {
        // Unsigned tokens are enough here: the signature is never looked at.
        const auto encode = [](const std::string& json) {
            static const char* alphabet =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
            std::string out;
            uint32_t buffer = 0;
            int bits = 0;
            for (unsigned char c : json) {
                buffer = (buffer << 8) | c;
                bits += 8;
                while (bits >= 6) {
                    bits -= 6;
                    out.push_back(alphabet[(buffer >> bits) & 0x3F]);
                }
            }
            if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 0x3F]);
            return out;
        };
        return encode(R"({"alg":"none"})") + "." + encode(claims) + ".";
    }
    static OptionList fromLink(const std::string& claims) {
        return parsed({"vorna://broker/connect?data=" + token(claims)});
    }
    std::optional<int32_t> storedInt(const char* name) {
        SettingsManager store(options());
        return store.getInt(SettingsKey({}, name));
    }
};

TEST_F(StartupSettingsTest, SecurityModeStoredWinsThenOptionThenOne) {
    struct Case {
        std::optional<int> stored;
        std::vector<std::string> arguments;
        int32_t mode;
    };
    const Case cases[] = {
        {std::nullopt, {}, 1},
        {std::nullopt, {"--security-mode", "2"}, 2},
        {std::nullopt, {"--security-mode", "-2"}, -2},
        {std::nullopt, {"--security-mode", "-1"}, 1},
        {std::nullopt, {"--security-mode", "5"}, 1},
        {std::nullopt, {"--security-mode", "-3"}, 1},  // below the lowest mode
        {0, {"--security-mode", "2"}, 0},
        {2, {}, 2},
        {7, {"--security-mode", "0"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        {
            SettingsManager store(options());
            if (c.stored) {
                store.setValue(SettingsKey({}, "security_mode"), *c.stored);
            } else {
                store.remove(SettingsKey({}, "security_mode"));
            }
        }
        SettingsManager store(options());
        EXPECT_EQ(resolveSecurityMode(parsed(c.arguments), store), c.mode);
        EXPECT_EQ(store.getInt(SettingsKey({}, "security_mode")), c.mode);
    }
}

// A link's options are not verified: they change this run, never the stored settings.
TEST_F(StartupSettingsTest, OptionsFromALinkAreNeverStored) {
    const OptionList linked =
        fromLink(R"({"sec":0,"nohot":true,"maxret":9,"full":true,"uaf":true})");
    ASSERT_TRUE(linked.givenByLink("security-mode"));
    {
        SettingsManager store(options());
        EXPECT_EQ(resolveSecurityMode(linked, store), 0);  // used for this run
        applyInputAndRetrySettings(linked, store);
        applyWindowMode(linked, store);
        applyDeveloperOptions(linked, store);
    }
    EXPECT_EQ(storedInt("security_mode"), std::nullopt);
    EXPECT_EQ(storedInt("max-pending-retry"), std::nullopt);
    SettingsManager store(options());
    EXPECT_EQ(store.getBool(SettingsKey({"KeyboardShortcuts"}, "RelativeMouseShortcutEnabled")),
              std::nullopt);
    EXPECT_EQ(store.getDesktopLayout().state, DesktopLayoutState::Uninitialized);
}

// The extra line on standard input may carry a link too: its options stay unstored as a
// link's on the command line do, while a value typed over a link's is the user's own.
TEST_F(StartupSettingsTest, ExtraLineKeepsALinksOptionsUnstoredAndStoresWhatItTyped) {
    const std::string link = "vorna://broker/connect?data=" + token(R"({"sec":0})");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string extraLine;
        int32_t mode;
        std::optional<int32_t> stored;
    };
    const Case cases[] = {
        {"link in the extra line", {}, R"({"flags":[")" + link + R"("]})", 0, std::nullopt},
        {"typed over the command line's link", {link}, R"({"--security-mode":2})", 2, 2},
        {"typed something else", {link}, R"({"--username":"alice"})", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SettingsManager store(options());
            store.remove(SettingsKey({}, "security_mode"));
        }
        OptionList given = parsed(c.arguments);
        std::istringstream in(c.extraLine + "\n");
        ASSERT_TRUE(given.readExtraArgs(in, cmdline::extraArgsFromJson));
        {
            SettingsManager store(options());
            EXPECT_EQ(resolveSecurityMode(given, store), c.mode);
        }
        EXPECT_EQ(storedInt("security_mode"), c.stored);
    }
}

TEST_F(StartupSettingsTest, TheSameOptionsOnTheCommandLineAreStored) {
    const OptionList given = parsed(
        {"--security-mode", "0", "--disable-hotkeys", "--max-pending-retry", "9", "--fullscreen"});
    {
        SettingsManager store(options());
        resolveSecurityMode(given, store);
        applyInputAndRetrySettings(given, store);
        applyWindowMode(given, store);
    }
    EXPECT_EQ(storedInt("security_mode"), 0);
    EXPECT_EQ(storedInt("max-pending-retry"), 9);
    SettingsManager store(options());
    EXPECT_EQ(store.getBool(SettingsKey({"KeyboardShortcuts"}, "RelativeMouseShortcutEnabled")),
              false);
    EXPECT_EQ(store.getDesktopLayout().state, DesktopLayoutState::FullscreenAllMonitors);
}

// Only one of the two switches chooses a mode; neither (or both) leaves the saved layout alone.
TEST_F(StartupSettingsTest, WindowModeNeedsExactlyOneOfItsSwitches) {
    for (const auto& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--windowed", "--fullscreen"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        SettingsManager store(options());
        applyWindowMode(parsed(arguments), store);
        EXPECT_FALSE(store.connectionInfoSettings()->contains("DesktopLayout"));
    }
    SettingsManager store(options());
    applyWindowMode(parsed({"--windowed"}), store);
    EXPECT_EQ(store.getDesktopLayout().state, DesktopLayoutState::Windowed);
}

TEST_F(StartupSettingsTest, TestModeTurnsSnapshotsOn) {
    const OptionList typed = parsed({"--ui-type", "test:4051"});
    {
        SettingsManager store(options());
        applyTestModeSettings(typed, store);
        EXPECT_EQ(store.getBool(SettingsKey({}, "with-snapshot-enabled")), true);
    }
    const UiType ui = readUiType("test:4051");
    EXPECT_TRUE(ui.testMode);
    EXPECT_EQ(ui.automationPort, "4051");
    EXPECT_FALSE(readUiType("tester").testMode);
    EXPECT_EQ(readUiType("test").automationPort, "");
}

TEST_F(StartupSettingsTest, DeveloperOptionsWriteTheCustomVersion) {
    {
        SettingsManager store(options());
        applyDeveloperOptions(parsed({"--custom-version", "9.9"}), store);
        // show_developer_options absent: nothing is written.
        EXPECT_EQ(store.getString(SettingsKey({}, "custom_version")), std::nullopt);
        applyDeveloperOptions(parsed({"--dev-options", "1", "--custom-version", "9.9",
                                      "--custom-version-url", "https://v"}),
                              store);
        EXPECT_EQ(store.getBool(SettingsKey({}, "show_developer_options")), true);
        EXPECT_EQ(store.getString(SettingsKey({}, "custom_version")), "9.9");
        EXPECT_EQ(store.getString(SettingsKey({}, "custom_version_url")), "https://v");
        applyDeveloperOptions(parsed({"--dev-options", "0", "--custom-version", "9.9"}), store);
        EXPECT_EQ(store.getString(SettingsKey({}, "custom_version")), "");
    }
}

TEST_F(StartupSettingsTest, LogLevelFromOptionSettingOrDefault) {
    SettingsManager store(options());
    EXPECT_EQ(computeLogLevel(parsed({}), store).level, 2);
    store.setValue(SettingsKey({}, "logging_level"), 3);
    EXPECT_EQ(computeLogLevel(parsed({}), store).level, 3);
    EXPECT_EQ(computeLogLevel(parsed({"-l", "error"}), store).level, 1);
    const LogLevelChoice promiscuous = computeLogLevel(parsed({"-l", "promiscuous"}), store);
    EXPECT_EQ(promiscuous.level, 2);
    EXPECT_EQ(promiscuous.message, "Invalid Log Level: promiscuous - ignoring");
    store.setValue(SettingsKey({}, "logging_level"), 9);
    EXPECT_EQ(computeLogLevel(parsed({}), store).message, "Invalid Log Level: Unset - ignoring");
    // The levels run from 0 to 3: below them is as invalid as above.
    store.setValue(SettingsKey({}, "logging_level"), 0);
    EXPECT_EQ(computeLogLevel(parsed({}), store).level, 0);
    store.setValue(SettingsKey({}, "logging_level"), -1);
    const LogLevelChoice negative = computeLogLevel(parsed({}), store);
    EXPECT_EQ(negative.level, 2);
    EXPECT_EQ(negative.message, "Invalid Log Level: Unset - ignoring");
    // A level past 32 bits is out of range too, not its low 32 bits (1).
    store.setValue(SettingsKey({}, "logging_level"), std::string("4294967297"));
    const LogLevelChoice wide = computeLogLevel(parsed({}), store);
    EXPECT_EQ(wide.level, 2);
    EXPECT_EQ(wide.message, "Invalid Log Level: Unset - ignoring");
}

TEST_F(StartupSettingsTest, UiLocaleFromOptionSettingOrSystem) {
    EXPECT_EQ(defaultUiLocale(QLocale(QLocale::German)), "de_DE");
    EXPECT_EQ(defaultUiLocale(QLocale(QLocale::Portuguese, QLocale::Brazil)), "pt_PT");
    EXPECT_EQ(defaultUiLocale(QLocale(QLocale::Russian)), "en_US");
    SettingsManager store(options());
    EXPECT_EQ(chooseUiLocale(parsed({"--locale", "ja"}), store), "ja");
    EXPECT_EQ(store.getString(SettingsKey({}, "language_ui")), std::nullopt);
    const std::string chosen = chooseUiLocale(parsed({}), store);
    EXPECT_EQ(store.getString(SettingsKey({}, "language_ui")), chosen);
    store.setValue(SettingsKey({}, "language_ui"), std::string("ko_KR"));
    EXPECT_EQ(chooseUiLocale(parsed({}), store), "ko_KR");
}

TEST_F(StartupSettingsTest, SwitchesNotGivenTurnTheirOverridesOff) {
    SettingsManager store(options());
    store.setEnableScaling(true, true);
    store.setMaintainAspectRatio(true, true);
    store.setForceNativeResolution(true, true);
    applySessionOverrides(parsed({"--set-host-resolution", "1280x720"}), store);
    EXPECT_FALSE(store.getEnableScaling());
    EXPECT_FALSE(store.getMaintainAspectRatio());
    EXPECT_FALSE(store.getForceNativeResolution());
    uint32_t width = 0, height = 0;
    store.getDesktopResolution(&width, &height);
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 720u);
}

}  // namespace
}  // namespace vorna::app
