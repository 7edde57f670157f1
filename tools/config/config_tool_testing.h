// What the configuration tool's tests share: a run's outcome, and a settings home of its own.
#pragma once

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/config/config_command.h"

namespace vorna::tools::testing {

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// A fresh settings home for one row of a table.
class Sandbox {
public:
    Sandbox() { EXPECT_TRUE(home_.isValid()); }

    Outcome run(QStringList args) const { return run(std::move(args), options()); }

    Outcome run(QStringList args, const app::SettingsOptions& settings) const {
        args.prepend("solvane_client_config");
        std::ostringstream out, err;
        const int code = runConfigTool(args, settings, out, err);
        return {code, out.str(), err.str()};
    }

    // The program's arguments as raw bytes, the way the system hands them over.
    Outcome runRaw(std::vector<const char*> args,
                   const char* program = "solvane_client_config") const {
        args.insert(args.begin(), program);
        std::ostringstream out, err;
        const int code =
            runConfigTool(static_cast<int>(args.size()), args.data(), options(), out, err);
        return {code, out.str(), err.str()};
    }

    app::SettingsOptions options() const {
        app::SettingsOptions o;
        o.paths = {path("/user"), path("/system")};
        o.wait = [](std::chrono::milliseconds) {};
        return o;
    }

    QString path(const char* relative) const { return home_.path() + relative; }
    QString userFile() const { return path("/user/Quillmar/Quillmar Vorna Client.ini"); }

    void writeUserFile(const std::string& text) const {
        ASSERT_TRUE(QDir().mkpath(path("/user/Quillmar")));
        QFile file(userFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }

    std::string readUserFile() const {
        QFile file(userFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString()
                                              : std::string("<unreadable>");
    }

private:
    QTemporaryDir home_;
};

}  // namespace vorna::tools::testing
