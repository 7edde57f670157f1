#include "client/app/settings_lock_cleanup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSysInfo>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include "core/runtime/quil_result.h"
#include "platform/regular_file.h"

namespace vorna::app {
namespace {

constexpr std::chrono::seconds kLockReleaseGrace{1};

std::mutex g_cleanupMutex;
bool g_cleanupDone = false;
bool g_ownerlessRemovalDone = false;

void runOnce(bool& done, const std::function<void()>& step) {
    std::lock_guard<std::mutex> guard(g_cleanupMutex);
    if (done) {
        return;
    }
    done = true;
    step();
}

std::string withPath(const char* before, const QString& path, const char* after) {
    return std::string(before) + path.toStdString() + after;
}

constexpr char kLockFound[] = " ] is found. Attempting to remove...";
constexpr char kLockDeleted[] = "QT lock file was successfully deleted";
constexpr char kLockAlreadyDeleted[] = "QT lock file was already deleted by another process";

bool isEmptyFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_size == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The library locks a lock file just after it has made it and holds that lock until it removes
// the file, so an empty one whose lock is free has no writer left, if it is the file `found`
// before the wait: one made since (its inode number may be the old one's) can be a writer's
// that has not taken its lock yet. The file is removed while its lock is held, and only if its
// path still names it. With `emptyOnly` false, a file that holds its owner is removed too.
bool removeOwnerlessLockFile(const QString& lockPath, const struct stat& found,
                             bool emptyOnly = true) {
    const QByteArray name = QFile::encodeName(lockPath);
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat opened {};
    struct stat named {};
    const bool removed = ::fstat(fd, &opened) == 0 && sameFile(opened, found) &&
                         (emptyOnly ? isEmptyFile(opened) : S_ISREG(opened.st_mode)) &&
                         ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         ::lstat(name.constData(), &named) == 0 && sameFile(named, opened) &&
                         ::unlink(name.constData()) == 0;
    ::close(fd);
    return removed;
}

// The bytes of a lock file read for its owner: the library writes a line of each of a few
// fields.
constexpr size_t kLockOwnerBytes = 4096;

// Whether the lock file names this process on this machine as its owner. What is not a regular
// file (a named pipe put there since it was found would hold a read for ever) names nobody.
bool namesThisProcess(const QString& lockPath) {
    struct stat info {};
    const int fd =
        platform::openRegularFileForReading(QFile::encodeName(lockPath).constData(), info);
    if (fd < 0) return false;
    std::string text;
    const bool read = platform::readUpTo(fd, text, kLockOwnerBytes);
    ::close(fd);
    return read && lockFileNamesOwner(text, ::getpid(), QSysInfo::machineHostName());
}

// Before the first read no lock of this process is held, and the library takes one naming this
// process for a live writer's until it is 30 seconds old: one left by a killed process that had
// this process's id (ids come round again, and a program in a container often starts with the
// same one) is as ownerless as an empty one.
void removeIfOwnerless(const QString& lockPath, const SettingsLogSink& log,
                       const SettingsWait& wait) {
    struct stat status {};
    if (::lstat(QFile::encodeName(lockPath).constData(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        return;
    }
    const bool empty = isEmptyFile(status);
    if (!empty && !namesThisProcess(lockPath)) {
        return;
    }
    const auto info = [&log](const std::string& text) {
        if (log) log(SettingsLogLevel::Info, QUIL_OK, text);
    };
    info(withPath("QT lock file [ ", lockPath, kLockFound));
    wait(kLockReleaseGrace);
    if (removeOwnerlessLockFile(lockPath, status, empty)) {
        info(kLockDeleted);
    } else if (!QFile::exists(lockPath)) {
        info(kLockAlreadyDeleted);
    }
}

}  // namespace

void removeOwnerlessSettingsLockFile(const QString& settingsFile, const SettingsLogSink& log,
                                     const SettingsWait& wait) {
    const QString lockPath = settingsFile + QStringLiteral(".lock");
    removeIfOwnerless(lockPath, log, wait);
    // The library guards its removal of a dead owner's lock file with a lock file of its own.
    removeIfOwnerless(lockPath + QStringLiteral(".rmlock"), log, wait);
}

void cleanUpSettingsLockFile(const QString& settingsFile, const SettingsLogSink& sink,
                             const SettingsWait& wait) {
    // A store made without a log drops its messages; calling the empty sink would throw.
    const auto log = [&sink](SettingsLogLevel level, int code, const std::string& text) {
        if (sink) sink(level, code, text);
    };
    const QString lockPath = settingsFile + QStringLiteral(".lock");
    try {
        QFile probe(lockPath);
        if (!probe.open(QIODevice::ReadOnly)) {
            return;
        }
        probe.close();
        struct stat found {};
        (void)::lstat(QFile::encodeName(lockPath).constData(), &found);  // none: matches no file
        log(SettingsLogLevel::Info, QUIL_OK, withPath("QT lock file [ ", lockPath, kLockFound));
        wait(kLockReleaseGrace);

        if (!QFile::exists(lockPath)) {
            log(SettingsLogLevel::Info, QUIL_OK, kLockAlreadyDeleted);
            return;
        }
        if (removeOwnerlessLockFile(lockPath, found)) {
            log(SettingsLogLevel::Info, QUIL_OK, kLockDeleted);
            return;
        }
        // Age never makes the lock stale in practice (the longest stale time the library takes):
        // only a dead owner does.
        QLockFile lock(lockPath);
        lock.setStaleLockTime(std::numeric_limits<int>::max());
        if (lock.tryLock(0)) {
            lock.unlock();  // removes the file we just took over from the dead owner
            log(SettingsLogLevel::Info, QUIL_OK, kLockDeleted);
        } else if (lock.error() == QLockFile::LockFailedError) {
            log(SettingsLogLevel::Info, QUIL_OK,
                withPath("QT lock file [ ", lockPath,
                         " ] is held by a running process; left in place"));
        } else {
            log(SettingsLogLevel::Error, QUIL_ERR_FAILURE,
                withPath("QT lock file [ ", lockPath,
                         " ] cannot be removed. Please delete the file manually."));
        }
    } catch (const std::exception&) {
        log(SettingsLogLevel::Error, QUIL_ERR_FAILURE,
            withPath("QT lock file [ ", lockPath,
                     " ] cannot be removed. Please delete the file manually."));
    }
}

void runOwnerlessLockRemovalOnce(const std::function<void()>& removal) {
    runOnce(g_ownerlessRemovalDone, removal);
}

void runLockCleanupOnce(const std::function<void()>& cleanUp) {
    runOnce(g_cleanupDone, cleanUp);
}

void resetLockCleanupOnceForTests() {
    std::lock_guard<std::mutex> guard(g_cleanupMutex);
    g_cleanupDone = false;
    g_ownerlessRemovalDone = false;
}

bool lockFileNamesOwner(std::string_view text, long long pid, const QString& host) {
    const QList<QByteArray> lines =
        QByteArray(text.data(), static_cast<int>(text.size())).split('\n');
    bool number = false;
    // The host line as the library reads it, up to a NUL: what the library would take for this
    // process's lock is what is cleaned up.
    return lines.size() > 2 && lines[0].toLongLong(&number) == pid && number &&
           QString::fromUtf8(lines[2]) == host;
}

std::string settingsLockFileProblem(const QString& lockPath) {
    const QByteArray name = QFile::encodeName(lockPath);
    struct stat status {};
    if (::stat(name.constData(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return "is a folder";
        }
    } else if (::lstat(name.constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return "is a link that leads to no file";  // dangling, or a loop of links
    } else {
        return "";  // none there, or one another process's lock made since the look above
    }
    // One left behind in a folder made read-only (or on a read-only mount) stays for good.
    const QByteArray folder = QFile::encodeName(QFileInfo(lockPath).absolutePath());
    return ::access(folder.constData(), W_OK | X_OK) != 0
               ? "cannot be removed from a folder that cannot be written"
               : "";
}

}  // namespace vorna::app
