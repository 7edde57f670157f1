#include "client/app/settings_paths.h"

#include <QDir>
#include <QSettings>

namespace vorna::app {
namespace {

QString fromEnvironment(const char* name) {
    return qEnvironmentVariable(name);
}

// A relative XDG folder is invalid and ignored: it would depend on the working folder.
QString absoluteFromEnvironment(const char* name) {
    const QString folder = fromEnvironment(name);
    return QDir::isAbsolutePath(folder) ? folder : QString();
}

}  // namespace

SettingsPaths resolveSettingsPaths(SettingsPaths requested) {
    if (requested.userDir.isEmpty()) {
        requested.userDir = fromEnvironment("VORNA_SETTINGS_USER_DIR");
    }
    if (requested.userDir.isEmpty()) {
        requested.userDir = absoluteFromEnvironment("XDG_CONFIG_HOME");
    }
    if (requested.userDir.isEmpty()) {
        requested.userDir = QDir::homePath() + QStringLiteral("/.config");
    }
    if (requested.systemDir.isEmpty()) {
        requested.systemDir = fromEnvironment("VORNA_SETTINGS_SYSTEM_DIR");
    }
    if (requested.systemDir.isEmpty()) {
        requested.systemDir = QStringLiteral("/etc/xdg");
    }
    return requested;
}

void applySettingsPaths(const SettingsPaths& paths) {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, paths.userDir);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, paths.systemDir);
}

}  // namespace vorna::app
