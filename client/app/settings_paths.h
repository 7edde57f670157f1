#pragma once
// Folders of the per-user and system-wide INI files.

#include <QString>

namespace vorna::app {

struct SettingsPaths {
    QString userDir;    // per-user files: <userDir>/Quillmar/<application>.ini
    QString systemDir;  // system-wide ("device") files: <systemDir>/Quillmar/<application>.ini
};

// Empty fields are filled from VORNA_SETTINGS_USER_DIR / VORNA_SETTINGS_SYSTEM_DIR, else from
// XDG_CONFIG_HOME when it is absolute (else ~/.config) and /etc/xdg. Throws std::runtime_error
// when the folder taken is named in bytes that are not UTF-8: the settings library could only
// name another folder.
SettingsPaths resolveSettingsPaths(SettingsPaths requested);

// Points the settings library's INI locations at the given folders (process-wide), ending any
// redirection of the system-wide one.
void applySettingsPaths(const SettingsPaths& paths);

// Points the library's system-wide INI location at `copy`, a copy of the folder `real` made for
// this run, until endSystemScopeRedirect(copy) points it back (unless a later call moved it on).
void redirectSystemScope(const QString& real, const QString& copy);
void endSystemScopeRedirect(const QString& copy);

// The file a path the library gives stands for: a file in a redirected copy is named by its
// place in the real folder, so that what is shown and logged names the files administrators edit.
QString realSettingsFileName(const QString& path);

// Makes the folder of a per-user file and each missing folder above it for the user alone,
// whatever the file-creation mask: the files keep the user's servers and user names, and a
// folder others could write would let them replace the settings read. Folders already there
// are left as they are. False when the folder is not there afterwards.
bool makeUserSettingsFolder(const QString& file);

// makeUserSettingsFolder, and an empty file in the file's place when there is none, made for
// the user alone: the library writes a new file as the mask allows, but keeps the mode of the
// file it replaces. A file (or anything else) already there is left as it is.
void makeUserSettingsFile(const QString& file);

}  // namespace vorna::app
