// The settings store and the lock files next to its files: a stale one left by a writer that
// died is removed once, after a one-second wait; a live, held or foreign one stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "client/app/settings_constants.h"
#include "client/app/settings_manager.h"
#include "client/app/settings_test_support.h"
#include "testing/support/child_process.h"
#include "testing/support/descriptor_shortage.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"
#include "testing/support/user_record.h"

using namespace vorna::app;

namespace {

using vorna::app::settings_testing::SettingsTest;

TEST_F(SettingsTest, StaleLockFilesAreRemovedOnceWithAOneSecondWait) {
    const QString userLock = userLockFile();
    {
        // A lock left by a writer that died while holding it.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            QLockFile lock(userLock);
            QLockFile infoLock(infoFile() + ".lock");
            _exit(lock.tryLock(0) && infoLock.tryLock(0) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(QFile::exists(userLock));
    }
    { SettingsManager store(options()); }
    auto lines = texts();
    EXPECT_FALSE(QFile::exists(userLock));
    EXPECT_FALSE(QFile::exists(infoFile() + ".lock"));
    EXPECT_EQ(waited_, std::chrono::seconds(2));  // one second for each file
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "QT lock file was successfully deleted"), 2);

    // A second store in the process never looks again.
    QFile again(userLock);
    ASSERT_TRUE(again.open(QIODevice::WriteOnly));
    again.close();
    SettingsManager second(options());
    EXPECT_TRUE(QFile::exists(userLock));
    EXPECT_EQ(waited_, std::chrono::seconds(2));
}

TEST_F(SettingsTest, LockHeldByALiveProcessStaysInPlace) {
    const QString userLock = userLockFile();
    QLockFile held(userLock);
    ASSERT_TRUE(held.tryLock(0));
    { SettingsManager store(options()); }
    EXPECT_TRUE(QFile::exists(userLock));
    EXPECT_TRUE(
        logged(SettingsLogLevel::Info, "QT lock file [ " + userLock.toStdString() +
                                           " ] is held by a running process; left in place"));
    held.unlock();
}

// A store made without a log (its messages dropped) meets the lock of another process writing
// a settings file at that moment.
TEST_F(SettingsTest, LockFoundByAStoreWithoutALogStaysInPlace) {
    const QString userLock = userLockFile();
    QLockFile held(userLock);
    ASSERT_TRUE(held.tryLock(0));
    SettingsOptions withoutLog = options();
    withoutLog.log = {};
    EXPECT_NO_THROW({ SettingsManager store(withoutLog); });
    EXPECT_TRUE(QFile::exists(userLock));
    held.unlock();
}

// Whether the owner of another machine's lock still lives cannot be seen from here, and age
// never makes a lock stale: such a lock stays, however old.
TEST_F(SettingsTest, LockOfAnotherMachineStaysInPlaceHoweverOld) {
    const QString userLock = userLockOfAnotherMachine();
    {
        QFile lockFile(userLock);  // dated once written: a later write would date it again
        ASSERT_TRUE(lockFile.open(QIODevice::ReadOnly | QIODevice::Append));
        ASSERT_TRUE(lockFile.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                         QFileDevice::FileModificationTime));
    }
    { SettingsManager store(options()); }
    EXPECT_TRUE(QFile::exists(userLock));
    EXPECT_FALSE(logged(SettingsLogLevel::Info, "QT lock file was successfully deleted"));
}

TEST_F(SettingsTest, LockGoneAfterTheWaitWasDeletedByAnotherProcess) {
    const QString userLock = userLockFile();
    QFile stale(userLock);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SettingsOptions o = options();
    o.wait = [&](std::chrono::milliseconds) { QFile::remove(userLock); };  // its owner ends
    { SettingsManager store(o); }
    EXPECT_TRUE(
        logged(SettingsLogLevel::Info, "QT lock file was already deleted by another process"));
    EXPECT_FALSE(logged(SettingsLogLevel::Info, "QT lock file was successfully deleted"));
    EXPECT_FALSE(QFile::exists(userLock));
}

// A lock file that names its owner is no ownerless one, and is looked at again after the wait:
// gone by then, another process deleted it.
TEST_F(SettingsTest, ALockNamingItsOwnerGoneAfterTheWaitWasDeletedByAnotherProcess) {
    const QString userLock = userLockOfAnotherMachine();
    SettingsOptions o = options();
    o.wait = [&](std::chrono::milliseconds) { QFile::remove(userLock); };  // its owner ends
    { SettingsManager store(o); }
    const auto lines = texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "QT lock file was already deleted by another process"),
              1);
    EXPECT_FALSE(logged(SettingsLogLevel::Info, "QT lock file was successfully deleted"));
    EXPECT_FALSE(QFile::exists(userLock));
}

// What a writer killed after making and locking a lock file, before it wrote its owner into
// it, leaves: the file empty, with nobody holding its lock.
void leaveEmptyLockOfAKilledWriter(const QString& path) {
    vorna::testing::ChildProcess writer({"/bin/sh", "-c",
                                         "exec 9>\"$0\" && flock -n 9 && echo locked && read wait",
                                         path.toStdString()});
    ASSERT_TRUE(writer.waitForLine("locked", std::chrono::seconds(30)));
    writer.signal(SIGKILL);
    ASSERT_TRUE(writer.waitFor(std::chrono::seconds(30)));
    ASSERT_TRUE(QFile::exists(path));
}

// The library takes an empty lock file for a live writer's until it is 30 seconds old, and a
// start soon after the kill waited that long for it.
TEST_F(SettingsTest, EmptyLockFileOfAKilledWriterIsRemovedAfterTheOneSecondWait) {
    writeRawIni(userFile(), "[General]\nmru_connection_servers=a.example\n");
    const QString userLock = userFile() + ".lock";
    leaveEmptyLockOfAKilledWriter(userLock);
    { SettingsManager store(options()); }
    EXPECT_FALSE(QFile::exists(userLock));
    EXPECT_EQ(waited_, std::chrono::seconds(1));
    EXPECT_TRUE(logged(SettingsLogLevel::Info, "QT lock file was successfully deleted"));
    EXPECT_FALSE(logged(SettingsLogLevel::Error, "Cannot lock the settings file " +
                                                     userFile().toStdString() +
                                                     " to check its stored values"));
    EXPECT_EQ(QSettings(infoFile(), QSettings::IniFormat).value("mru_connection_servers"),
              QVariant(QStringLiteral("a.example")));
    EXPECT_FALSE(QSettings(userFile(), QSettings::IniFormat).contains("mru_connection_servers"));
}

// The library guards its removal of a dead owner's lock file with a second lock file beside it;
// a process killed while removing one leaves both, and the library removes neither until the
// empty guard is 30 seconds old.
TEST_F(SettingsTest, EmptyRemovalGuardOfAKilledWriterIsRemovedWithTheLockItGuarded) {
    writeRawIni(userFile(), "[General]\nmru_connection_servers=a.example\n");
    const QString userLock = userFile() + ".lock";
    {
        const pid_t child = fork();  // dies holding the lock: a dead owner's lock file
        ASSERT_GE(child, 0);
        if (child == 0) {
            QLockFile lock(userLock);
            _exit(lock.tryLock(0) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    leaveEmptyLockOfAKilledWriter(userLock + ".rmlock");
    { SettingsManager store(options()); }
    EXPECT_FALSE(QFile::exists(userLock + ".rmlock"));
    EXPECT_FALSE(QFile::exists(userLock));
    EXPECT_FALSE(logged(SettingsLogLevel::Error, "Cannot lock the settings file " +
                                                     userFile().toStdString() +
                                                     " to check its stored values"));
    EXPECT_FALSE(QSettings(userFile(), QSettings::IniFormat).contains("mru_connection_servers"));
}

// An empty lock file whose lock is held belongs to a writer that has just made it.
TEST_F(SettingsTest, EmptyLockFileWhoseLockIsHeldStaysInPlace) {
    QDir().mkpath(home_.path() + "/user/Quillmar");
    const QString userLock = userFile() + ".lock";
    const int writer = ::open(QFile::encodeName(userLock).constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    { SettingsManager store(options()); }
    EXPECT_TRUE(QFile::exists(userLock));
    EXPECT_FALSE(logged(SettingsLogLevel::Info, "QT lock file was successfully deleted"));
    ::close(writer);
}

TEST_F(SettingsTest, WithoutLockFilesOnlyTheBannerIsLogged) {
    SettingsManager store(options());
    auto lines = texts();
    // The named operations' own line first, then the store's banner and nothing else.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "enable_high_perf_client_windowed_mode = false");
    EXPECT_EQ(lines[1].rfind("Quillmar Module Name = Zo Solvane Vorna Client Session Base", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Loading application device settings from: ", 0), 0u);
}

}  // namespace
