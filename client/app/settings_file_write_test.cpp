#include "client/app/settings_file_write.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/support/file_size_limit.h"

namespace vorna::app {
namespace {

using vorna::testing::FileSizeLimit;

class SettingsFileWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    QString path() const { return home_.path() + "/settings.ini"; }
    QByteArray bytes() const {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }
    QStringList names() const {
        return QDir(home_.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // The file as a new start reads it: under another name, past this process's shared copy.
    QVariant readAfresh(const char* key) const {
        const QString copy = home_.path() + "/copy/settings.ini";
        QDir().mkpath(home_.path() + "/copy");
        QFile::remove(copy);
        if (!QFile::copy(path(), copy)) return QStringLiteral("(no file)");
        QSettings file(copy, QSettings::IniFormat);
        return file.value(key);
    }
    // A file larger than the library's lock file, which must still fit for a write to begin.
    void store() {
        QSettings file(path(), QSettings::IniFormat);
        file.setValue("kept", QString(300, 'k'));
        file.setValue("speed", 5);
        file.sync();
        ASSERT_EQ(file.status(), QSettings::NoError);
        stored_ = bytes();
    }

    // Another process (a handle of the file under another path) changes the file to the size
    // and stamp this handle saw; a write of this handle takes that change in.
    void expectAChangeUnderTheStampTheHandleSawTakenIn() {
        const QString alias = home_.path() + "/alias";
        ASSERT_TRUE(QFile::link(home_.path(), alias));
        QSettings otherProcess(alias + "/settings.ini", QSettings::IniFormat);
        ASSERT_EQ(otherProcess.value("speed").toInt(), 5);

        const QByteArray name = QFile::encodeName(path());
        struct stat seen {};
        ASSERT_EQ(::stat(name.constData(), &seen), 0);
        QByteArray changed = stored_;
        changed.replace("speed=5", "speed=6");
        {
            QFile replacement(path() + ".new");
            ASSERT_TRUE(replacement.open(QIODevice::WriteOnly));
            ASSERT_EQ(replacement.write(changed), changed.size());
        }
        ASSERT_EQ(::rename(QFile::encodeName(path() + ".new").constData(), name.constData()), 0);
        const timespec sameTick[2] = {{0, UTIME_OMIT}, seen.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, name.constData(), sameTick, 0), 0);

        otherProcess.setValue("note", "n");
        EXPECT_EQ(writeSettingsFileWhole(otherProcess), QSettings::NoError);
        EXPECT_EQ(readAfresh("speed").toInt(), 6);
        EXPECT_EQ(readAfresh("note").toString(), "n");
    }

    QTemporaryDir home_;
    QByteArray stored_;
};

// Keys of every shape the library writes (groups, arrays, names it escapes, lists, empty
// values) are read back whole: a write that reached the file is no failure.
TEST_F(SettingsFileWrite, AWholeWriteIsADoneWrite) {
    QSettings handle(path(), QSettings::IniFormat);
    handle.setValue("plain", "v");
    handle.setValue("Net/port", 9);
    handle.setValue("General/odd key=;#[x]", "a=b ; c");
    handle.setValue("list", QStringList{"a", "b, c"});
    handle.setValue("empty", QString());
    handle.setValue("unicode/ключ", QString::fromUtf8("значение"));
    // Two groups the library writes under one heading, which a new start reads as one.
    handle.setValue("General/k", 1);
    handle.setValue("general/k", 2);
    handle.setValue(" lead/[k", 3);
    handle.beginWriteArray("connection", 2);
    for (int i = 0; i < 2; ++i) {
        handle.setArrayIndex(i);
        handle.setValue("info", QStringList{"n", QString::number(i)});
    }
    handle.endArray();
    EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::NoError);
    EXPECT_EQ(readAfresh("Net/port").toInt(), 9);
    EXPECT_EQ(readAfresh("General/odd key=;#[x]").toString(), "a=b ; c");
    EXPECT_EQ(readAfresh("connection/2/info").toStringList(), (QStringList{"n", "1"}));
    EXPECT_EQ(names(), QStringList{"settings.ini"});
    // Nothing pending: nothing is written, and nothing fails.
    EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::NoError);
}

// A handle without a file of its own has nothing to write whole: its write is the library's,
// which says it cannot write one, and the change stays in the handle; no file appears.
TEST_F(SettingsFileWrite, AHandleWithoutAFileWritesNothing) {
    QSettings handle(QString(), QSettings::IniFormat);
    ASSERT_TRUE(handle.fileName().isEmpty());
    handle.setValue("plain", "v");
    EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::AccessError);
    EXPECT_EQ(handle.value("plain").toString(), "v");
    EXPECT_TRUE(names().isEmpty());
}

// A first write cut short leaves no file, rather than half a file a new start would read.
TEST_F(SettingsFileWrite, AFirstWriteCutShortLeavesNoFile) {
    QSettings handle(path(), QSettings::IniFormat);
    handle.setValue("note", QString(2000, 'n'));
    {
        const FileSizeLimit fullDisk(500);
        EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::AccessError);
    }
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::NoError);
    EXPECT_EQ(readAfresh("note").toString().size(), 2000);
}

// A write cut short just past the end of a line, with the section's heading and a whole first
// key in the file, still lacks a key: a heading is no key.
TEST_F(SettingsFileWrite, AWriteCutShortAtTheEndOfALineIsAFailure) {
    QByteArray layout;
    {
        QSettings whole(home_.path() + "/whole.ini", QSettings::IniFormat);
        whole.setValue("a", QString(300, 'a'));
        whole.setValue("b", QString(300, 'b'));
        whole.sync();
        ASSERT_EQ(whole.status(), QSettings::NoError);
        QFile file(whole.fileName());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        layout = file.readAll();
    }
    ASSERT_TRUE(layout.startsWith("[General]\n"));
    // Past the heading and the first key's line: the file ends there with a line break.
    const qsizetype firstKeyEnd = layout.indexOf('\n', layout.indexOf('\n') + 1) + 1;
    ASSERT_GT(firstKeyEnd, 0);
    ASSERT_LT(firstKeyEnd, layout.size());
    QFile::remove(home_.path() + "/whole.ini");

    QSettings handle(path(), QSettings::IniFormat);
    handle.setValue("a", QString(300, 'a'));
    handle.setValue("b", QString(300, 'b'));
    {
        const FileSizeLimit fullDisk(static_cast<rlim_t>(firstKeyEnd));
        EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::AccessError);
    }
    EXPECT_FALSE(QFile::exists(path()));
}

// A file written by hand that does not end its last line is no write cut short: with nothing
// to write, it is left as it is and nothing fails.
TEST_F(SettingsFileWrite, AFileByHandWithoutAFinalLineBreakIsNoFailure) {
    const QByteArray byHand = "[General]\nspeed=5";
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(byHand), byHand.size());
    }
    QSettings handle(path(), QSettings::IniFormat);
    EXPECT_EQ(handle.value("speed").toInt(), 5);
    EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::NoError);
    EXPECT_EQ(bytes(), byHand);
    EXPECT_EQ(names(), QStringList{"settings.ini"});
}

// The write the library starts at the turn of the event loop after a change goes the same way:
// cut short, it keeps the stored file; the handle's end writes the change once there is room.
TEST_F(SettingsFileWrite, TheEventLoopsWriteKeepsTheFileAndTheChangeGoesOutLater) {
    int argc = 1;
    char name[] = "settings_file_write_test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    store();
    {
        WholeFileSettings handle(path(), QSettings::IniFormat);
        handle.setValue("note", QString(2000, 'n'));
        handle.remove("kept");
        {
            const FileSizeLimit fullDisk(static_cast<rlim_t>(stored_.size()));
            QCoreApplication::sendPostedEvents(&handle, QEvent::UpdateRequest);
        }
        EXPECT_EQ(bytes(), stored_);
        EXPECT_EQ(names(), QStringList{"settings.ini"});
    }
    EXPECT_EQ(readAfresh("note").toString().size(), 2000);
    EXPECT_FALSE(readAfresh("kept").isValid());
    EXPECT_EQ(readAfresh("speed").toInt(), 5);
}

// With room on the disk, the event loop's write puts the change into the file at once, before
// the handle goes.
TEST_F(SettingsFileWrite, TheEventLoopsWriteWithRoomWritesTheChangeAtOnce) {
    int argc = 1;
    char name[] = "settings_file_write_test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    store();
    WholeFileSettings handle(path(), QSettings::IniFormat);
    handle.setValue("note", QString("written"));
    QCoreApplication::sendPostedEvents(&handle, QEvent::UpdateRequest);
    EXPECT_EQ(readAfresh("note").toString(), "written");
    EXPECT_EQ(readAfresh("speed").toInt(), 5);
    EXPECT_EQ(names(), QStringList{"settings.ini"});
}

// A handle that goes while the disk still cannot take its changes drops them: the file stays
// as it was, with nothing beside it.
TEST_F(SettingsFileWrite, AHandleThatGoesOntoAFullDiskLeavesTheFileAsItWas) {
    store();
    {
        const FileSizeLimit fullDisk(static_cast<rlim_t>(stored_.size()));
        WholeFileSettings handle(path(), QSettings::IniFormat);
        handle.setValue("note", QString(2000, 'n'));
        EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::AccessError);
    }
    EXPECT_EQ(bytes(), stored_);
    EXPECT_EQ(names(), QStringList{"settings.ini"});
}

// Another process's change of the file that this handle did not see: of the size and in the
// tick of the file system's clock of the file the handle read, or made between the library's
// read of the file and its look at the file's size and stamp (so that the handle holds the
// older text under the newer file's size and stamp). The write takes it in. The handle of
// another process is a handle of the file under another path (the library shares what it holds
// of a file among the handles of one path).
TEST_F(SettingsFileWrite, AWriteTakesInAChangeTheHandleTookForTheTextItHolds) {
    store();
    expectAChangeUnderTheStampTheHandleSawTakenIn();
}

// The stamp a millisecond earlier than the one the handle saw crosses into the second before
// when the handle's falls in a second's first millisecond, and is still a valid time in its
// second millisecond.
TEST_F(SettingsFileWrite, AChangeUnderAStampInASecondsFirstMillisecondsIsTakenIn) {
    const timespec stamps[] = {{1'700'000'000, 500'000}, {1'700'000'001, 1'500'000}};
    for (const timespec& stamp : stamps) {
        SCOPED_TRACE(stamp.tv_nsec);
        store();
        const timespec planted[2] = {{0, UTIME_OMIT}, stamp};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path()).constData(), planted, 0), 0);
        expectAChangeUnderTheStampTheHandleSawTakenIn();
        ASSERT_TRUE(QFile::remove(path()));
        ASSERT_TRUE(QFile::remove(home_.path() + "/alias"));
    }
}

// A write with nothing to write leaves the file as it was, its stamp too (to the nanosecond).
TEST_F(SettingsFileWrite, AWriteWithNothingToWriteLeavesTheStampAsItWas) {
    store();
    const QByteArray name = QFile::encodeName(path());
    const timespec planted[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.constData(), planted, 0), 0);
    QSettings handle(path(), QSettings::IniFormat);
    EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::NoError);
    struct stat st {};
    ASSERT_EQ(::stat(name.constData(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, planted[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, planted[1].tv_nsec);
    EXPECT_EQ(bytes(), stored_);
}

// A process killed during a write leaves the file's second name; the next write removes it.
// Names of running processes, of other files and of other forms stay.
TEST_F(SettingsFileWrite, AWriteRemovesTheSecondNamesLeftByProcessesThatEnded) {
    store();
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const QString left = QString("settings.ini.kept-%1-3").arg(ended);
    const QStringList staying = {
        QString("settings.ini.kept-%1-0").arg(::getppid()),
        QString("other.ini.kept-%1-0").arg(ended),
        QString("settings.ini.kept-%1-x").arg(ended),
        QString("settings.ini.kept-%1").arg(ended),
        QString("settings.ini.kept--%1-0").arg(ended),
        QString("settings.ini.kept-%1x0").arg(ended),
        QString("settings.ini.kept-%1-0x").arg(ended),
    };
    QStringList planted = staying;
    planted << left;
    for (const QString& second : planted) {
        const QByteArray link = QFile::encodeName(home_.path() + "/" + second);
        ASSERT_EQ(::link(QFile::encodeName(path()).constData(), link.constData()), 0)
            << link.constData();
    }
    QSettings handle(path(), QSettings::IniFormat);
    handle.setValue("speed", 6);
    EXPECT_EQ(writeSettingsFileWhole(handle), QSettings::NoError);
    QStringList expected = QStringList(staying) << "settings.ini";
    expected.sort();
    EXPECT_EQ(names(), expected);
}

// Second names left by a killed process that had this process's id (ids come round again, and
// a program in a container often starts with the same one) are left ones too: the write that
// the disk cuts short still has the file as it was to put back.
TEST_F(SettingsFileWrite, NamesLeftUnderThisProcesssIdDoNotCostTheFileItsCopy) {
    // A program of its own, whose writes start counting their second names afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            store();
            for (int made = 0; made < 4; ++made) {
                const QString left = path() + QString(".kept-%1-%2").arg(::getpid()).arg(made);
                if (::link(QFile::encodeName(path()).constData(),
                           QFile::encodeName(left).constData()) != 0) {
                    ::_exit(2);
                }
            }
            QSettings handle(path(), QSettings::IniFormat);
            handle.setValue("note", QString(2000, 'n'));
            QSettings::Status status = QSettings::NoError;
            {
                const FileSizeLimit fullDisk(static_cast<rlim_t>(stored_.size()));
                status = writeSettingsFileWhole(handle);
            }
            ::_exit(status == QSettings::AccessError && bytes() == stored_ ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorna::app
