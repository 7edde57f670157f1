#include "client/app/settings_lock_cleanup.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <string>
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

}  // namespace
}  // namespace vorna::app
