#include "client/app/settings_lock_cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace vorna::app
