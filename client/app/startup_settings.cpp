#include "client/app/startup_settings.h"

#include <array>
#include <utility>

namespace vorna::app {
namespace {

const SettingsKey kLoggingLevel({}, "logging_level");
const SettingsKey kShowDeveloperOptions({}, "show_developer_options");
const SettingsKey kCustomVersion({}, "custom_version");
const SettingsKey kCustomVersionUrl({}, "custom_version_url");
const SettingsKey kSecurityMode({}, "security_mode");
const SettingsKey kMaxPendingRetry({}, "max-pending-retry");
const SettingsKey kRelativeMouseShortcut({"KeyboardShortcuts"}, "RelativeMouseShortcutEnabled");
const SettingsKey kLanguageUi({}, "language_ui");
const SettingsKey kWithSnapshot({}, "with-snapshot-enabled");

constexpr int32_t kHighestLogLevel = 3;  // 4 (promiscuous) is accepted by the option only
constexpr int32_t kNoSecurityMode = -1;

bool fromLink(const cmdline::OptionList& options, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (options.givenByLink(name)) return true;
    }
    return false;
}

}  // namespace

LogLevelChoice computeLogLevel(const cmdline::OptionList& options,
                               const SettingsManager& settings) {
    LogLevelChoice choice;
    const std::optional<int32_t> level = options.logLevel();
    choice.level = level ? *level : settings.getInt(kLoggingLevel).value_or(kDefaultLogLevel);
    if (choice.level < 0 || choice.level > kHighestLogLevel) {
        choice.message = "Invalid Log Level: " + options.logLevelText() + " - ignoring";
        choice.level = kDefaultLogLevel;
    }
    return choice;
}

void applyDeveloperOptions(const cmdline::OptionList& options, SettingsManager& settings) {
    if (fromLink(options, {"dev-options", "custom-version", "custom-version-url"})) return;
    std::string given;
    if (options.valueText("dev-options", given, true)) {
        settings.setValue(kShowDeveloperOptions, options.devOptions());
    }
    const std::optional<bool> show = settings.getBool(kShowDeveloperOptions);
    if (!show) return;
    settings.setValue(kCustomVersion, *show ? options.customVersion() : std::string());
    settings.setValue(kCustomVersionUrl, *show ? options.customVersionUrl() : std::string());
}

void applyWindowMode(const cmdline::OptionList& options, SettingsManager& settings) {
    if (options.windowed() == options.fullscreen()) return;
    if (fromLink(options, {"windowed", "fullscreen"})) return;
    SavedDesktopLayout layout = settings.getDesktopLayout();
    layout.state = options.windowed() ? DesktopLayoutState::Windowed
                                      : DesktopLayoutState::FullscreenAllMonitors;
    settings.saveDesktopLayout(layout);
}

void applySessionOverrides(const cmdline::OptionList& options, SettingsManager& settings) {
    settings.setEnableScaling(options.enableScaling(), false);
    settings.setMaintainAspectRatio(options.maintainAspectRatio(), false);
    const auto [width, height] = options.hostResolution();
    if (width != 0 || height != 0) {
        settings.setDesktopResolution(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                      false);
    }
    settings.setForceNativeResolution(options.forceNativeResolution(), false);
}

int32_t resolveSecurityMode(const cmdline::OptionList& options, SettingsManager& settings) {
    const int32_t stored = settings.getStoredSecurityMode();
    int32_t mode = kDefaultSecurityMode;
    int32_t given = kNoSecurityMode;
    bool fromOption = false;
    if (stored != kNoSecurityMode) {
        mode = stored;
    } else if (options.securityMode(given) && given >= -2 && given <= 2 &&
               given != kNoSecurityMode) {
        mode = given;
        fromOption = true;
    }
    if (!(fromOption && options.givenByLink("security-mode"))) {
        settings.setValue(kSecurityMode, mode);
    }
    return mode;
}

void applyInputAndRetrySettings(const cmdline::OptionList& options, SettingsManager& settings) {
    if (options.disableHotkeys() && !options.givenByLink("disable-hotkeys")) {
        settings.setValue(kRelativeMouseShortcut, false);
    }
    if (!options.givenByLink("max-pending-retry")) {
        settings.setValue(kMaxPendingRetry, options.maxPendingRetry());
    }
}

UiType readUiType(const std::string& uiType) {
    const size_t colon = uiType.find(':');
    UiType result;
    result.testMode = uiType.substr(0, colon) == "test";
    result.automationPort = colon == std::string::npos ? std::string() : uiType.substr(colon + 1);
    return result;
}

std::string defaultUiLocale(const QLocale& locale) {
    static constexpr std::array<std::pair<QLocale::Language, const char*>, 8> kLocales{{
        {QLocale::French, "fr_FR"},
        {QLocale::German, "de_DE"},
        {QLocale::Spanish, "es_ES"},
        {QLocale::Japanese, "ja_JP"},
        {QLocale::Chinese, "zh_CN"},
        {QLocale::Korean, "ko_KR"},
        {QLocale::Portuguese, "pt_PT"},
        {QLocale::Italian, "it_IT"},
    }};
    for (const auto& [language, code] : kLocales) {
        if (locale.language() == language) return code;
    }
    return "en_US";
}

std::string chooseUiLocale(const cmdline::OptionList& options, SettingsManager& settings) {
    if (!options.locale().empty()) return options.locale();
    const std::string stored = settings.getString(kLanguageUi).value_or(std::string());
    if (!stored.empty()) return stored;
    const std::string chosen = defaultUiLocale();
    settings.setValue(kLanguageUi, chosen);
    return chosen;
}

void applyTestModeSettings(const cmdline::OptionList& options, SettingsManager& settings) {
    if (readUiType(options.uiType()).testMode && !options.givenByLink("ui-type")) {
        settings.setValue(kWithSnapshot, true);
    }
}

}  // namespace vorna::app
