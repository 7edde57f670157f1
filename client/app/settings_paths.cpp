#include "client/app/settings_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/app/user_home.h"

namespace vorna::app {
namespace {

// A folder's name as the settings library takes it: text. Bytes that are not UTF-8 (a folder
// made under a Latin-1 locale) become replacement characters, and the text names another
// folder, where the settings would be kept without a word: such a folder is refused.
QString folderName(const QByteArray& bytes, const char* from) {
    QString folder = QFile::decodeName(bytes);
    if (QFile::encodeName(folder) != bytes) {
        throw std::runtime_error("Cannot keep the settings in " + folder.toStdString() + " (from " +
                                 from + "): its name is not UTF-8");
    }
    return folder;
}

QString fromEnvironment(const char* name) {
    return folderName(qgetenv(name), name);
}

// A relative XDG folder is invalid and ignored: it would depend on the working folder.
QString absoluteFromEnvironment(const char* name) {
    const QByteArray folder = qgetenv(name);
    return folder.startsWith('/') ? folderName(folder, name) : QString();
}

// The folder the user's files go under: the library's home folder is the root folder when HOME
// is unset or empty, and the working folder's when it is relative.
QString homeFolder() {
    if (const std::optional<std::string> home = userHomeFolder()) {
        return QDir::cleanPath(folderName(QByteArray(home->c_str()), "the home folder"));
    }
    return QDir::homePath();
}

// The location is process-wide, so are the copies standing in for the system-wide folder.
struct Redirects {
    std::mutex mutex;
    std::vector<std::pair<QString, QString>> copies;  // copy, real
    QString current;                                  // the copy the library reads now, if any
};

Redirects& redirects() {
    static Redirects instance;
    return instance;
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
        requested.userDir = homeFolder() + QStringLiteral("/.config");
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
    Redirects& r = redirects();
    const std::lock_guard<std::mutex> guard(r.mutex);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, paths.userDir);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, paths.systemDir);
    r.current.clear();
}

void redirectSystemScope(const QString& real, const QString& copy) {
    Redirects& r = redirects();
    const std::lock_guard<std::mutex> guard(r.mutex);
    r.copies.emplace_back(copy, real);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, copy);
    r.current = copy;
}

void endSystemScopeRedirect(const QString& copy) {
    Redirects& r = redirects();
    const std::lock_guard<std::mutex> guard(r.mutex);
    const auto found = std::find_if(r.copies.begin(), r.copies.end(),
                                    [&](const auto& entry) { return entry.first == copy; });
    if (found == r.copies.end()) {
        return;
    }
    if (r.current == copy) {
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, found->second);
        r.current.clear();
    }
    r.copies.erase(found);
}

QString realSettingsFileName(const QString& path) {
    Redirects& r = redirects();
    const std::lock_guard<std::mutex> guard(r.mutex);
    for (const auto& [copy, real] : r.copies) {
        if (path.startsWith(copy + '/')) {
            return real + path.mid(copy.size());
        }
    }
    return path;
}

bool makeUserSettingsFolder(const QString& file) {
    const QString folder = QFileInfo(file).absolutePath();
    for (qsizetype slash = folder.indexOf('/', 1);; slash = folder.indexOf('/', slash + 1)) {
        const QByteArray step = QFile::encodeName(slash < 0 ? folder : folder.left(slash));
        // A failure (a step already there among them) is judged by the folder at the end.
        ::mkdir(step.constData(), 0700);
        if (slash < 0) break;
    }
    return QFileInfo(folder).isDir();
}

void makeUserSettingsFile(const QString& file) {
    if (!makeUserSettingsFolder(file)) return;
    const QByteArray name = QFile::encodeName(file);
    // Exclusive and not through a link: whatever is there already stays untouched.
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace vorna::app
