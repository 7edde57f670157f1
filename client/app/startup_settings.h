#pragma once
// The start-up's decisions that read or write settings: log level, developer options, window
// mode, session overrides, security mode, hot-keys, retries and the interface language.
// Options that a connection URI or connect token set are not verified, so they act on this
// run only: none of them is ever written to the settings files.

#include <QLocale>
#include <cstdint>
#include <string>

#include "client/app/cmdline_options.h"
#include "client/app/settings_manager.h"

namespace vorna::app {

inline constexpr int32_t kDefaultLogLevel = 2;
inline constexpr int32_t kDefaultSecurityMode = 1;

struct LogLevelChoice {
    int32_t level = kDefaultLogLevel;
    std::string message;  // "Invalid Log Level: ... - ignoring" when the level was replaced
};

// The option log-level, else the setting logging_level, else 2; outside 0..3 gives 2.
LogLevelChoice computeLogLevel(const cmdline::OptionList& options, const SettingsManager& settings);

// Writes show_developer_options from dev-options, then custom_version and custom_version_url.
void applyDeveloperOptions(const cmdline::OptionList& options, SettingsManager& settings);

// The saved window layout's state follows exactly one of windowed / fullscreen.
void applyWindowMode(const cmdline::OptionList& options, SettingsManager& settings);

// Run-time overrides of scaling, aspect ratio, host resolution and native resolution.
void applySessionOverrides(const cmdline::OptionList& options, SettingsManager& settings);

// A stored 0, 1 or 2 wins; else the given option (-2..2 but not -1); else 1. The result is
// written back unless it came from a link.
int32_t resolveSecurityMode(const cmdline::OptionList& options, SettingsManager& settings);

// disable-hotkeys turns the relative-mouse shortcut off; max-pending-retry is stored.
void applyInputAndRetrySettings(const cmdline::OptionList& options, SettingsManager& settings);

struct UiType {
    bool testMode = false;
    std::string automationPort;  // the text after the first ':'
};
UiType readUiType(const std::string& uiType);

// "fr_FR", "de_DE", ... for the locale's language; "en_US" for any other.
std::string defaultUiLocale(const QLocale& locale = QLocale::system());
// The option, else language_ui, else the default (then written to language_ui).
std::string chooseUiLocale(const cmdline::OptionList& options, SettingsManager& settings);

// In test mode the views take snapshots; not stored when a link asked for test mode.
void applyTestModeSettings(const cmdline::OptionList& options, SettingsManager& settings);

}  // namespace vorna::app
