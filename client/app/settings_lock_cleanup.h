#pragma once
// Removal of lock files left next to the writable settings files by a process that died
// while writing them.

#include <QLockFile>
#include <QString>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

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

// Removes "<file>.lock", and the guard "<file>.lock.rmlock" the library makes while it removes a
// dead owner's lock file, when a writer killed after making it and before writing its owner into
// it left the file empty, or a killed writer that had this process's id left it naming this
// process, and nobody holds its lock: the library takes such a file for a live writer's until it
// is 30 seconds old, and every lock of the settings file waits that long for it. Waits one
// second first (through `wait`), so that a writer that has only just made the file holds its
// lock.
void removeOwnerlessSettingsLockFile(const QString& settingsFile, const SettingsLogSink& log,
                                     const SettingsWait& wait);

// Whether a lock file's text names the process `pid` on the machine `host` as its owner, as the
// library writes and reads it: the process id on the first line, the host name on the third (up
// to a NUL).
bool lockFileNamesOwner(std::string_view text, long long pid, const QString& host);

// What keeps the library's lock of a file the store writes from ever being taken at the lock file
// `lockPath`: the library waits for a lock file it finds to go, and one it can neither read nor
// remove never goes. Empty when nothing does (also where another process's lock comes or goes
// meanwhile).
std::string settingsLockFileProblem(const QString& lockPath);

// Runs `removal` the first time it is called in the process, before the store first reads the
// files: the lock taken for that read would wait for an ownerless lock file as well.
void runOwnerlessLockRemovalOnce(const std::function<void()>& removal);

// Runs `cleanUp` the first time it is called in the process; later callers wait for a running
// clean-up to finish and return.
void runLockCleanupOnce(const std::function<void()>& cleanUp);
void resetLockCleanupOnceForTests();

}  // namespace vorna::app
