// The desktop settings table behind the exported configuration booleans: a process-wide map
// from a setting name to an empty or boolean value, there from the moment the library loads.
#pragma once

#include <string>
#include <variant>

namespace vorna::api {

using DesktopSettingValue = std::variant<std::monostate, bool>;

inline constexpr char kAutoCorrectPrimaryMonitorOrigin[] =
    "desktop.AutoCorrectPrimaryMonitorOrigin";
inline constexpr char kDisplayScaling[] = "desktop.DisplayScaling";

// The stored value of `name`, or `fallback` when the table has no such name.
DesktopSettingValue quil_mgmt_desktop_config_get(const std::string& name,
                                                 const DesktopSettingValue& fallback);
// Stores the value (adding the name when absent) and logs the change. A value without an
// alternative throws std::logic_error.
void quil_mgmt_desktop_config_set(const std::string& name, const DesktopSettingValue& value);

// The boolean forms the exports use: an empty value reads as false.
bool quil_mgmt_desktop_config_get_bool(const std::string& name, bool fallback);
void quil_mgmt_desktop_config_set_bool(const std::string& name, bool value);

// Back to the table as loaded, for tests.
void resetDesktopSettingsForTesting();

}  // namespace vorna::api
