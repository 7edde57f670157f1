#pragma once
// Folders of the per-user and system-wide INI files.

#include <QString>

namespace vorna::app {

struct SettingsPaths {
    QString userDir;    // per-user files: <userDir>/Quillmar/<application>.ini
    QString systemDir;  // system-wide ("device") files: <systemDir>/Quillmar/<application>.ini
};

// Empty fields are filled from VORNA_SETTINGS_USER_DIR / VORNA_SETTINGS_SYSTEM_DIR, else from
// XDG_CONFIG_HOME when it is absolute (else ~/.config) and /etc/xdg.
SettingsPaths resolveSettingsPaths(SettingsPaths requested);

// Points the settings library's INI locations at the given folders (process-wide).
void applySettingsPaths(const SettingsPaths& paths);

}  // namespace vorna::app
