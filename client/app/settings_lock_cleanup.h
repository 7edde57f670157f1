#pragma once
// Removal of lock files left next to the writable settings files by a process that died
// while writing them.

#include <QLockFile>
#include <QString>
#include <chrono>
#include <functional>

#include "client/app/settings_log.h"

namespace vorna::app {

using SettingsWait = std::function<void(std::chrono::milliseconds)>;
// Takes the lock of the settings file `file` before the check of its stored values rewrites
// it; true when it holds the lock.
using SettingsLockTry = std::function<bool(QLockFile& lock, const QString& file)>;

// Looks for "<file>.lock"; when found, waits one second (through `wait`) so a writer that is
// finishing can release it, then removes it only if its owner process is gone. A lock held by
// a live process is left alone.
void cleanUpSettingsLockFile(const QString& settingsFile, const SettingsLogSink& log,
                             const SettingsWait& wait);

// Runs `cleanUp` the first time it is called in the process; later callers wait for a running
// clean-up to finish and return.
void runLockCleanupOnce(const std::function<void()>& cleanUp);
void resetLockCleanupOnceForTests();

}  // namespace vorna::app
