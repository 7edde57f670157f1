#pragma once
// Test fixture of the settings store: the three files in a temporary home, the log collected
// in memory and the lock-file wait counted instead of slept.

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/app/settings_manager.h"

namespace vorna::app::settings_testing {

// The file as the settings library reads it from the disk. A handle of a path this process
// already used is answered from what the library holds of that path, so the bytes are copied
// to a path of their own first.
inline std::shared_ptr<QSettings> readFromDisk(const QString& path) {
    static int copies = 0;
    const QString copy = path + QStringLiteral(".disk-copy-%1.ini").arg(copies++);
    EXPECT_TRUE(QFile::copy(path, copy)) << path.toStdString();
    return std::make_shared<QSettings>(copy, QSettings::IniFormat);
}

struct LogLine {
    SettingsLogLevel level;
    int code;
    std::string text;
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        resetLockCleanupOnceForTests();
    }

    SettingsOptions options(std::string productType = "debian") {
        SettingsOptions o;
        o.paths = {home_.path() + "/user", home_.path() + "/system"};
        o.log = [this](SettingsLogLevel l, int c, const std::string& t) {
            lines_.push_back({l, c, t});
        };
        o.wait = [this](std::chrono::milliseconds d) { waited_ += d; };
        o.productType = std::move(productType);
        return o;
    }

    static void writeIni(const QString& path, const QString& key, const QVariant& value) {
        QSettings file(path, QSettings::IniFormat);
        file.setValue(key, value);
    }

    // Writes raw INI text, the way an administrator edits the file.
    static void writeRawIni(const QString& path, const std::string& text) {
        QFile file(path);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }

    QString userFile() const { return home_.path() + "/user/Quillmar/Quillmar Vorna Client.ini"; }
    // The user file's lock file, its folder made.
    QString userLockFile() const {
        QDir().mkpath(home_.path() + "/user/Quillmar");
        return userFile() + ".lock";
    }
    // The user file's lock as the library writes it for a writer on another machine.
    QString userLockOfAnotherMachine() const {
        const QString path = userLockFile();
        QFile lockFile(path);
        EXPECT_TRUE(lockFile.open(QIODevice::WriteOnly));
        lockFile.write("4242\nvorna_client_cli\nanother-machine.example\n");
        return path;
    }
    QString infoFile() const {
        return home_.path() + "/user/Quillmar/Vorna Client Connection Info.ini";
    }
    QString systemFile(const char* app) const {
        return home_.path() + "/system/Quillmar/" + app + ".ini";
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines_) out.push_back(l.text);
        return out;
    }

    bool logged(SettingsLogLevel level, const std::string& text) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const LogLine& l) { return l.level == level && l.text == text; });
    }

    QTemporaryDir home_;
    std::vector<LogLine> lines_;
    std::chrono::milliseconds waited_{0};
};

}  // namespace vorna::app::settings_testing
