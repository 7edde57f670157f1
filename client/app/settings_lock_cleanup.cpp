#include "client/app/settings_lock_cleanup.h"

#include <QFile>
#include <QLockFile>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include "core/runtime/quil_result.h"

namespace vorna::app {
namespace {

constexpr std::chrono::seconds kLockReleaseGrace{1};

std::mutex g_cleanupMutex;
bool g_cleanupDone = false;

std::string withPath(const char* before, const QString& path, const char* after) {
    return std::string(before) + path.toStdString() + after;
}

}  // namespace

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
        log(SettingsLogLevel::Info, QUIL_OK,
            withPath("QT lock file [ ", lockPath, " ] is found. Attempting to remove..."));
        wait(kLockReleaseGrace);

        if (!QFile::exists(lockPath)) {
            log(SettingsLogLevel::Info, QUIL_OK,
                "QT lock file was already deleted by another process");
            return;
        }
        // Age never makes the lock stale in practice (the longest stale time the library takes):
        // only a dead owner does.
        QLockFile lock(lockPath);
        lock.setStaleLockTime(std::numeric_limits<int>::max());
        if (lock.tryLock(0)) {
            lock.unlock();  // removes the file we just took over from the dead owner
            log(SettingsLogLevel::Info, QUIL_OK, "QT lock file was successfully deleted");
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

void runLockCleanupOnce(const std::function<void()>& cleanUp) {
    std::lock_guard<std::mutex> guard(g_cleanupMutex);
    if (g_cleanupDone) {
        return;
    }
    g_cleanupDone = true;
    cleanUp();
}

void resetLockCleanupOnceForTests() {
    std::lock_guard<std::mutex> guard(g_cleanupMutex);
    g_cleanupDone = false;
}

}  // namespace vorna::app
