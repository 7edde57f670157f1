#include "client/app/settings_lock_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/app/settings_key.h"
#include "client/app/settings_manager.h"
#include "client/app/settings_test_support.h"

namespace vorna::app {
namespace {

// The clean-up on its own, past the removal the store runs before its first read: an empty
// lock file that appears after that removal (its writer killed in between) is removed as well.
TEST(SettingsLockCleanup, AnEmptyLockFileNoWriterHoldsIsRemovedAfterTheOneSecondWait) {
    const QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString settings = home.path() + "/settings.ini";
    const QString lock = settings + ".lock";
    {
        QFile empty(lock);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    std::vector<std::string> logged;
    std::chrono::milliseconds waited{0};
    cleanUpSettingsLockFile(
        settings, [&](SettingsLogLevel, int, const std::string& text) { logged.push_back(text); },
        [&](std::chrono::milliseconds time) { waited += time; });
    EXPECT_FALSE(QFile::exists(lock));
    EXPECT_EQ(waited, std::chrono::seconds(1));
    EXPECT_EQ(logged, (std::vector<std::string>{"QT lock file [ " + lock.toStdString() +
                                                    " ] is found. Attempting to remove...",
                                                "QT lock file was successfully deleted"}));
}

// The empty lock file found goes during the wait (its writer was only slow), and another writer
// makes a new one it has not locked yet: that one is left to its writer, whose lock it is. Both
// clean-ups, the one before the first read and the one of a later start, leave it.
TEST(SettingsLockCleanup, AnEmptyLockFileMadeDuringTheWaitIsLeftToItsWriter) {
    using CleanUp = void (*)(const QString&, const SettingsLogSink&, const SettingsWait&);
    const struct {
        const char* name;
        CleanUp cleanUp;
    } cases[] = {{"before the first read", removeOwnerlessSettingsLockFile},
                 {"of a later start", cleanUpSettingsLockFile}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QString settings = home.path() + "/settings.ini";
        const QByteArray lock = QFile::encodeName(settings + ".lock");
        ASSERT_EQ(::close(::open(lock.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
        bool replaced = false;
        c.cleanUp(
            settings, [](SettingsLogLevel, int, const std::string&) {},
            [&](std::chrono::milliseconds) {
                if (replaced) return;  // the guard file's turn
                replaced = true;
                ASSERT_EQ(::unlink(lock.constData()), 0);
                ASSERT_EQ(::close(::open(lock.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
            });
        EXPECT_TRUE(replaced);
        EXPECT_TRUE(QFile::exists(QFile::decodeName(lock)));
    }
}

// Another process's write takes the library's lock and its lock file comes and goes while the
// store looks at it: one that comes between two looks is a live lock, no link that leads to no
// file (which ended the start-up with "Cannot lock the settings file").
TEST(SettingsLockFileProblem, ALockFileThatComesAndGoesMeanwhileIsNone) {
    const QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString lock = home.path() + "/settings.ini.lock";
    const QByteArray name = QFile::encodeName(lock);
    std::atomic<bool> stop{false};
    std::thread otherWriter([&] {
        while (!stop.load()) {
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(name.constData());
            }
        }
    });
    std::string problem;
    for (int i = 0; i < 200000 && problem.empty(); ++i) {
        problem = settingsLockFileProblem(lock);
    }
    stop = true;
    otherWriter.join();
    EXPECT_EQ(problem, "");
}

TEST(SettingsLockFileProblem, NamesWhatNeverLetsTheLockBeTaken) {
    const QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString lock = home.path() + "/settings.ini.lock";
    const QByteArray name = QFile::encodeName(lock);
    EXPECT_EQ(settingsLockFileProblem(lock), "");
    ASSERT_EQ(::symlink("nowhere", name.constData()), 0);
    EXPECT_EQ(settingsLockFileProblem(lock), "is a link that leads to no file");
    ASSERT_EQ(::unlink(name.constData()), 0);
    ASSERT_EQ(::mkdir(name.constData(), 0700), 0);
    EXPECT_EQ(settingsLockFileProblem(lock), "is a folder");
}

// The lock's problem as a process of another account (as root, of a real id of nobody's, which
// access() asks about) or of this one finds it; "(none)" when the look itself failed.
std::string lockFileProblemAsAnother(const QString& lock) {
    int answer[2];
    if (::pipe(answer) != 0) return "(none)";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        if (::geteuid() == 0 && ::setreuid(65534, 0) != 0) ::_exit(1);
        const std::string problem = settingsLockFileProblem(lock);
        const bool sent =
            ::write(answer[1], problem.data(), problem.size()) == ssize_t(problem.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(answer[1]);
    std::string problem;
    char buffer[256];
    for (ssize_t n; child > 0 && (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
        problem.append(buffer, size_t(n));
    }
    ::close(answer[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "(none)";
    }
    return problem;
}

// A lock file left in a folder its account cannot change (the folder made read-only, or one
// it may write but not enter) is never removed; a folder it may change holds none such.
TEST(SettingsLockFileProblem, NamesALockLeftInAFolderThatCannotBeWritten) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0755), 0);
    const QString folder = home.path() + "/settings";
    const QByteArray folderName = QFile::encodeName(folder);
    ASSERT_EQ(::mkdir(folderName.constData(), 0777), 0);
    ASSERT_EQ(::chmod(folderName.constData(), 0777), 0);
    const QString lock = folder + "/settings.ini.lock";
    {
        QFile left(lock);
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(lockFileProblemAsAnother(lock), "");
    ASSERT_EQ(::chmod(folderName.constData(), 0555), 0);
    EXPECT_EQ(lockFileProblemAsAnother(lock),
              "cannot be removed from a folder that cannot be written");
    if (::geteuid() == 0) {  // only root looks into a folder it cannot enter
        ASSERT_EQ(::chmod(folderName.constData(), 0666), 0);
        EXPECT_EQ(lockFileProblemAsAnother(lock),
                  "cannot be removed from a folder that cannot be written");
    }
    ASSERT_EQ(::chmod(folderName.constData(), 0700), 0);
}

// ---- the store's own clean-up of its lock files --------------------------------------------

using SettingsStoreLocks = settings_testing::SettingsTest;

// A lock left by a killed process that had this process's id (ids come round again; a program
// in a container often starts with the same one) names this process to the library, which
// takes it for a live writer's until it is 30 seconds old. Nobody holds it: it is removed before
// the first read, and the check of the stored values and the writes take the lock at once.
TEST_F(SettingsStoreLocks, LockLeftUnderThisProcesssIdIsRemovedBeforeTheFirstRead) {
    writeRawIni(userFile(), "[General]\nspeed=5\n");
    QByteArray content;  // as the library writes it for this process
    {
        const QString probe = home_.path() + "/probe.lock";
        QLockFile mine(probe);
        ASSERT_TRUE(mine.tryLock(0));
        QFile written(probe);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        content = written.readAll();
    }
    const QString userLock = userLockFile();
    {
        QFile left(userLock);
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        ASSERT_EQ(left.write(content), content.size());
    }
    SettingsOptions o = options();
    o.lock = [](QLockFile& lock, const QString&) { return lock.tryLock(0); };
    SettingsManager store(o);
    ASSERT_FALSE(QFile::exists(userLock));
    EXPECT_TRUE(logged(SettingsLogLevel::Info, "QT lock file was successfully deleted"));
    EXPECT_FALSE(logged(SettingsLogLevel::Error, "Cannot lock the settings file " +
                                                     userFile().toStdString() +
                                                     " to check its stored values"));
    EXPECT_EQ(store.getInt(SettingsKey("speed")), 5);
    store.setValue(SettingsKey("speed"), 6);
    EXPECT_NO_THROW(store.writeUserFileNow());
    EXPECT_EQ(QSettings(userFile(), QSettings::IniFormat).value("speed").toInt(), 6);
}

// A lock this process holds is no left one, whatever it names.
TEST_F(SettingsStoreLocks, LockThisProcessHoldsStaysInPlace) {
    const QString userLock = userLockFile();
    QLockFile held(userLock);
    ASSERT_TRUE(held.tryLock(0));
    SettingsOptions o = options();
    o.lock = [](QLockFile& lock, const QString&) { return lock.tryLock(0); };
    { SettingsManager store(o); }
    EXPECT_TRUE(QFile::exists(userLock));
    EXPECT_FALSE(logged(SettingsLogLevel::Info, "QT lock file was successfully deleted"));
    held.unlock();
}

// A lock file names its owner as the library writes it: the process id on the first line and
// the host on the third, read up to a NUL as the library reads it. A number with more after it,
// another id or host, or a text cut before the host names nobody.
TEST(SettingsLockOwner, TheFirstAndThirdLinesNameTheOwner) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        bool names;
    } cases[] = {
        {"4242\nvorna_client_cli\nhost.example\n"sv, true},
        {"4242\nvorna_client_cli\nhost.example"sv, true},
        {"4242\n\nhost.example\nmore\n"sv, true},
        {"4243\nvorna_client_cli\nhost.example\n"sv, false},
        {"4242x\nvorna_client_cli\nhost.example\n"sv, false},
        {"4242\nvorna_client_cli\nother.example\n"sv, false},
        {"4242\nvorna_client_cli\nhost.example\0more\n"sv, true},
        {"4242\nvorna_client_cli\n"sv, false},
        {""sv, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(lockFileNamesOwner(c.text, 4242, QStringLiteral("host.example")), c.names);
    }
}

}  // namespace
}  // namespace vorna::app
