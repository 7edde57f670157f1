#include "tools/config/config_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "client/app/settings_lock_cleanup.h"
#include "testing/support/built_file.h"
#include "testing/support/descriptor_shortage.h"
#include "testing/support/refusing_output.h"

using namespace vorna;

namespace {

// The parser's help text asks the application object for the program name.
class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[22] = "solvane_client_config";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};
[[maybe_unused]] ::testing::Environment* const g_application =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

class ConfigToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        app::resetLockCleanupOnceForTests();
    }

    app::SettingsOptions options() const {
        app::SettingsOptions o;
        o.paths = {userDir(), systemDir()};
        o.wait = [](std::chrono::milliseconds) {};
        return o;
    }

    Outcome run(QStringList args) const {
        args.prepend("solvane_client_config");
        std::ostringstream out, err;
        const int code = tools::runConfigTool(args, options(), out, err);
        return {code, out.str(), err.str()};
    }

    QString userDir() const { return home_.path() + "/user"; }
    QString systemDir() const { return home_.path() + "/system"; }
    QString userFile() const { return userDir() + "/Quillmar/Quillmar Vorna Client.ini"; }

    QTemporaryDir home_;
};

TEST_F(ConfigToolTest, SetThenPrintUnderGroupsAndTopLevel) {
    Outcome set = run({"--group", "GENERAL", "speed", "5"});
    EXPECT_EQ(set.code, 0);
    EXPECT_EQ(set.out, "Set the value of GENERAL::speed to 5\n");
    EXPECT_EQ(run({"speed"}).out, "5\n");
    EXPECT_EQ(run({"--group", "general", "speed"}).out, "5\n");

    EXPECT_EQ(run({"--group", "Audio", "volume", "40", "ignored"}).out,
              "Set the value of Audio::volume to 40\n");
    EXPECT_EQ(run({"--group", "Audio", "volume"}).out, "40\n");
    // A key missing in its group is read from the top level.
    EXPECT_EQ(run({"--group", "Audio", "speed"}).out, "5\n");
    Outcome missing = run({"nothing"});
    EXPECT_EQ(missing.out, "Key not found!\n");
    EXPECT_EQ(missing.code, 0);
    EXPECT_EQ(run({"--json", "speed"}).out, "5\n");
}

TEST_F(ConfigToolTest, MalformedKeysEndWithAFatalError) {
    Outcome slash = run({"--group", "a/b", "k", "v"});
    EXPECT_EQ(slash.code, 1);
    EXPECT_EQ(slash.out, "Set the value of a/b::k to v\n");
    EXPECT_EQ(slash.err, "Fatal error: String should not have a slash\n");
    Outcome empty = run({""});
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.err, "Fatal error: String should not be empty\n");
    EXPECT_EQ(run({"--list"}).out, "[General]\n");  // nothing was stored
}

TEST_F(ConfigToolTest, ListingsInTextAndJson) {
    EXPECT_EQ(run({"-l"}).out, "[General]\n");
    EXPECT_EQ(run({"--json", "--list"}).out, "{\n}\n\n");
    run({"top", "1"});
    run({"--group", "Net", "port", "443"});
    EXPECT_EQ(run({"--list"}).out, "[General]\ntop=1\n\n[Net]\nport=443\n");
    EXPECT_EQ(run({"--json", "--disable-filter", "--list"}).out,
              "{\n    \"Net\": {\n        \"port\": \"443\"\n    },\n    \"top\": \"1\"\n}\n\n");
}

TEST_F(ConfigToolTest, PrecedenceRemoveThenListThenInfo) {
    run({"a", "1"});
    run({"b", "2"});
    Outcome removed = run({"-rm", "a", "--list", "b", "9"});
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(run({"a"}).out, "Key not found!\n");
    EXPECT_EQ(run({"b"}).out, "2\n");
    EXPECT_EQ(run({"--remove", "never-there"}).code, 0);

    // A listing comes before the settings files' names.
    EXPECT_EQ(run({"--info", "--list"}).out, "[General]\nb=2\n");

    Outcome listAndHelp = run({"--list", "--help"});
    EXPECT_EQ(listAndHelp.out.rfind("[General]\nb=2\n", 0), 0u);
    EXPECT_NE(listAndHelp.out.find("Usage:"), std::string::npos);

    Outcome info = run({"--info", "x"});
    const std::string user = userFile().toStdString();
    EXPECT_EQ(info.out, "Available sources from:\n\n  1. (user) " + user + "\n  2. (system) " +
                            systemDir().toStdString() +
                            "/Quillmar/Quillmar Vorna Client.ini\n\nWill write to: " + user + "\n");
}

TEST_F(ConfigToolTest, RemovalTakesGroupNamesAsTheyAre) {
    {
        QSettings file(userFile(), QSettings::IniFormat);
        file.setValue("a/b/k", "deep");
        file.setValue("k", "top");
        file.setValue("Net/p", "2");
    }
    Outcome removed = run({"--group", "a/b", "--rm", "k"});
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(run({"--group", "General", "-rm", "k"}).code, 0);
    // A key to remove may name its group path itself.
    EXPECT_EQ(run({"--rm", "Net/p"}).code, 0);
    QSettings file(userFile(), QSettings::IniFormat);
    EXPECT_FALSE(file.contains("Net/p"));
    EXPECT_FALSE(file.contains("a/b/k"));
    EXPECT_FALSE(file.contains("k"));
    // An empty key to remove falls through to the next command.
    EXPECT_EQ(run({"--rm", "", "--info"}).out.rfind("Available sources from:", 0), 0u);
}

TEST_F(ConfigToolTest, HelpVersionAndEmptyArguments) {
    Outcome none = run({});
    EXPECT_EQ(none.code, 0);
    EXPECT_NE(
        none.out.find("Used to create, update, remove, delete the Solvane Client configuration."),
        std::string::npos);
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "solvane_client_config 1.0\n");
    EXPECT_EQ(run({"--bogus", "--group"}).code, 0);

    std::ostringstream out, err;
    EXPECT_EQ(tools::runConfigTool({}, options(), out, err), 1);
}

// A fresh settings home for one row of a table.
class Sandbox {
public:
    Sandbox() { EXPECT_TRUE(home_.isValid()); }

    Outcome run(QStringList args) const { return run(std::move(args), options()); }

    Outcome run(QStringList args, const app::SettingsOptions& settings) const {
        args.prepend("solvane_client_config");
        std::ostringstream out, err;
        const int code = tools::runConfigTool(args, settings, out, err);
        return {code, out.str(), err.str()};
    }

    // The program's arguments as raw bytes, the way the system hands them over.
    Outcome runRaw(std::vector<const char*> args,
                   const char* program = "solvane_client_config") const {
        args.insert(args.begin(), program);
        std::ostringstream out, err;
        const int code =
            tools::runConfigTool(static_cast<int>(args.size()), args.data(), options(), out, err);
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

constexpr char kKeptFile[] = "[General]\nk=1\n\n[Net]\np=2\n";
constexpr char kMarkedFile[] =
    "\xEF\xBB\xBF"
    "a=1\n[Net]\nname=caf\xC3\xA9\n";
constexpr char kMarkedHeadingFile[] = "\xEF\xBB\xBF[General]\na=1\n[Net]\nname=caf\xC3\xA9\n";

struct HostileCase {
    const char* name;
    std::function<void(const Sandbox&)> prepare;
    QStringList args;
    const char* error;      // the start of the expected standard-error text after "Fatal error: "
    const char* fileAfter;  // the user file's text afterwards; nullptr: not checked
    bool needsNonRoot = false;  // the superuser writes through missing rights
};

TEST(ConfigToolHostileTest, RefusedCommandsEndWithAFatalErrorAndLeaveTheFileAsItWas) {
    const auto keptFile = [](const Sandbox& s) { s.writeUserFile(kKeptFile); };
    const auto handEdited = [](std::string text) {
        return [text](const Sandbox& s) { s.writeUserFile(text); };
    };
    const HostileCase cases[] = {
        {"key of one slash", keptFile, {"/", "v"}, "String should not have a slash", kKeptFile},
        {"key naming a nested group",
         keptFile,
         {"--group", "Net", "a/b", "v"},
         "String should not have a slash",
         kKeptFile},
        {"removing a slash", keptFile, {"--rm", "/"}, "A key of slashes alone", kKeptFile},
        {"removing two slashes", keptFile, {"--rm", "//"}, "A key of slashes alone", kKeptFile},
        {"removing a slash in a group",
         keptFile,
         {"--group", "Net", "--rm", "/"},
         "A key of slashes alone",
         kKeptFile},
        {"settings file replaced by a folder",
         [](const Sandbox& s) { ASSERT_TRUE(QDir().mkpath(s.userFile())); },
         {"speed", "7"},
         "Cannot write the settings file ",
         nullptr},
        {"settings folder path taken by a file",
         [](const Sandbox& s) {
             QFile blocker(s.path("/user"));
             ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
         },
         {"speed", "7"},
         "Cannot write the settings file ",
         nullptr},
        {"dangling symbolic link",
         [](const Sandbox& s) {
             ASSERT_TRUE(QDir().mkpath(s.path("/user/Quillmar")));
             ASSERT_TRUE(QFile::link(s.path("/elsewhere.ini"), s.userFile()));
         },
         {"speed", "7"},
         "The settings file ",
         nullptr},
        {"symbolic link to another file",
         [](const Sandbox& s) {
             ASSERT_TRUE(QDir().mkpath(s.path("/user/Quillmar")));
             QFile target(s.path("/elsewhere.ini"));
             ASSERT_TRUE(target.open(QIODevice::WriteOnly));
             target.write(kKeptFile);
             target.close();
             ASSERT_TRUE(QFile::link(s.path("/elsewhere.ini"), s.userFile()));
         },
         {"--rm", "k"},
         "The settings file ",
         kKeptFile},
        {"comment in a hand-edited file",
         handEdited("; set by the administrator\n[General]\nk=1\n"),
         {"x", "2"},
         "Refusing to rewrite ",
         "; set by the administrator\n[General]\nk=1\n"},
        {"comment after a value",
         handEdited("[General]\nk=1 ; why\n"),
         {"--rm", "k"},
         "Refusing to rewrite ",
         "[General]\nk=1 ; why\n"},
        {"unterminated quote",
         handEdited("[General]\na=\"x\nb=2\n"),
         {"c", "3"},
         "Refusing to rewrite ",
         "[General]\na=\"x\nb=2\n"},
        {"setting after a section heading",
         handEdited("[Net] p=2\n"),
         {"c", "3"},
         "Refusing to rewrite ",
         "[Net] p=2\n"},
        // Read as "/k", which no look-up reaches; a rewrite drops it beside the top-level "k".
        {"section heading without a name",
         handEdited("[General]\nk=0\n[]\nk=2\n"),
         {"c", "3"},
         "Refusing to rewrite ",
         "[General]\nk=0\n[]\nk=2\n"},
        {"line that is no setting",
         handEdited("[General]\njunk\nk=1\n"),
         {"c", "3"},
         "Refusing to rewrite ",
         "[General]\njunk\nk=1\n"},
        // Saved with the mark (as some Windows editors do): a rewrite would drop it, and the
        // [Net] value would read as "cafÃ©" from then on.
        {"byte-order mark before a setting",
         handEdited(kMarkedFile),
         {"speed", "7"},
         "Refusing to rewrite ",
         kMarkedFile},
        {"byte-order mark before a section heading",
         handEdited(kMarkedHeadingFile),
         {"--group", "Net", "--rm", "name"},
         "Refusing to rewrite ",
         kMarkedHeadingFile},
        {"read-only settings file",
         [](const Sandbox& s) {
             s.writeUserFile(kKeptFile);
             ASSERT_TRUE(QFile::setPermissions(s.userFile(), QFile::ReadOwner));
         },
         {"speed", "7"},
         "Cannot write the settings file ",
         kKeptFile,
         true},
        {"read-only settings folder",
         [](const Sandbox& s) {
             ASSERT_TRUE(QDir().mkpath(s.path("/user/Quillmar")));
             ASSERT_TRUE(QFile::setPermissions(s.path("/user/Quillmar"),
                                               QFile::ReadOwner | QFile::ExeOwner));
         },
         {"speed", "7"},
         "Cannot write the settings file ",
         nullptr,
         true},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && geteuid() == 0) {
            continue;
        }
        Sandbox sandbox;
        c.prepare(sandbox);
        const Outcome outcome = sandbox.run(c.args);
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.err.rfind(std::string("Fatal error: ") + c.error, 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        if (c.fileAfter) {
            EXPECT_EQ(sandbox.readUserFile(), c.fileAfter);
        }
        // Nothing is written through a link: a dangling one stays dangling.
        if (!c.fileAfter) {
            EXPECT_FALSE(QFile::exists(sandbox.path("/elsewhere.ini")));
        }
    }
}

// Of several lines the tool would not rewrite, the refusal names the first.
TEST(ConfigToolHostileTest, ARefusalNamesTheFirstLineItWouldNotRewrite) {
    Sandbox sandbox;
    sandbox.writeUserFile("[General]\njunk\nk=1 ; why\n");
    const Outcome outcome = sandbox.run({"c", "3"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "Fatal error: Refusing to rewrite " + sandbox.userFile().toStdString() +
                               " line 2 is neither a [section] nor a key=value line; edit the "
                               "file by hand\n");
}

// A change that never reached the file is no success, for a removal as for a set.
TEST(ConfigToolHostileTest, WriteFailureIsNamedAfterTheConfirmation) {
    struct Case {
        QStringList arguments;
        std::string out;
    };
    const Case cases[] = {
        {{"speed", "7"}, "Set the value of ::speed to 7\n"},
        {{"--remove", "speed"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        Sandbox sandbox;
        ASSERT_TRUE(QDir().mkpath(sandbox.userFile()));
        const Outcome outcome = sandbox.run(c.arguments);
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "Fatal error: Cannot write the settings file " +
                                   sandbox.userFile().toStdString() + "\n");
    }
}

// What the tool prints is what its callers read: output that went nowhere is a failure.
TEST(ConfigToolHostileTest, OutputThatCannotBeWrittenEndsWithAFatalError) {
    Sandbox sandbox;
    ASSERT_EQ(sandbox.run({"speed", "7"}).code, 0);
    for (const QStringList& args : std::vector<QStringList>{
             {"speed"}, {"--list"}, {"--json", "--list"}, {"--info"}, {"--version"}, {}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        vorna::testing::RefusingOutput out;
        std::ostringstream err;
        QStringList withName = args;
        withName.prepend("solvane_client_config");
        EXPECT_EQ(tools::runConfigTool(withName, sandbox.options(), out, err), 1);
        EXPECT_EQ(err.str().rfind("Fatal error: Cannot write the output", 0), 0u) << err.str();
    }
}

// Administrators' preset files are read as fall-backs but never written: a line there that
// the library cannot read says nothing about the write of the user's own file.
TEST(ConfigToolHostileTest, AnUnreadableLineInAPresetFileDoesNotFailTheWrite) {
    for (const char* preset :
         {"/system/Quillmar/Quillmar Vorna Client.ini", "/system/Quillmar.ini"}) {
        SCOPED_TRACE(preset);
        Sandbox sandbox;
        ASSERT_TRUE(QDir().mkpath(sandbox.path("/system/Quillmar")));
        QFile file(sandbox.path(preset));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General]\npreset=1\njunk\n");
        file.close();
        const Outcome set = sandbox.run({"speed", "7"});
        EXPECT_EQ(set.code, 0);
        EXPECT_EQ(set.err, "");
        const Outcome removed = sandbox.run({"--rm", "speed"});
        EXPECT_EQ(removed.code, 0);
        EXPECT_EQ(removed.err, "");
        EXPECT_EQ(sandbox.run({"preset"}).out, "1\n");
    }
}

// The recent-server list of an older client moves from the user file to the connection
// file; it leaves the user file only once the connection file holds it.
TEST(ConfigToolHostileTest, MovedHistoryIsKeptWhenItsNewFileCannotBeWritten) {
    const char* const commands[][2] = {{"--list", nullptr}, {"x", "2"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        Sandbox sandbox;
        sandbox.writeUserFile("[General]\nmru_connection_servers=a, b\nk=1\n");
        const QString connectionFile =
            sandbox.path("/user/Quillmar/Vorna Client Connection Info.ini");
        ASSERT_TRUE(QDir().mkpath(connectionFile));  // a folder in its place: never written
        QStringList args{command[0]};
        if (command[1]) args << command[1];
        EXPECT_EQ(sandbox.run(args).code, 0);
        EXPECT_NE(sandbox.readUserFile().find("mru_connection_servers=a, b\n"), std::string::npos)
            << sandbox.readUserFile();

        ASSERT_TRUE(QDir(connectionFile).removeRecursively());
        EXPECT_EQ(sandbox.run(args).code, 0);
        EXPECT_EQ(sandbox.readUserFile().find("mru_connection_servers"), std::string::npos)
            << sandbox.readUserFile();
        QSettings moved(connectionFile, QSettings::IniFormat);
        EXPECT_EQ(moved.value("mru_connection_servers").toStringList(), (QStringList{"a", "b"}));
    }
}

TEST(ConfigToolHostileTest, ArgumentsThatAreNotUtf8AreRefused) {
    const char* const invalid[] = {
        "k\xff\xfe",      // bytes that never occur in UTF-8
        "k\xc0\xaf",      // an overlong slash
        "k\xed\xa0\x80",  // a surrogate
        "k\xe2\x82",      // a sequence cut short
    };
    for (const char* key : invalid) {
        SCOPED_TRACE(::testing::PrintToString(key));
        Sandbox sandbox;
        const Outcome outcome = sandbox.runRaw({key, "v"});
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.err, "Fatal error: Argument 1 is not UTF-8 text\n");
        EXPECT_EQ(sandbox.runRaw({"--group", "Net", "k", key}).err,
                  "Fatal error: Argument 4 is not UTF-8 text\n");
        EXPECT_EQ(sandbox.run({"--list"}).out, "[General]\n");
    }
    Sandbox sandbox;
    ASSERT_EQ(sandbox.runRaw({"gr\xc3\xbc\xc3\x9f", "\xe2\x82\xac"}).code, 0);
    ASSERT_EQ(sandbox.runRaw({"gr\xc3\xbc\xc3\x9f"}).out, "\xe2\x82\xac\n");
}

// A byte-order mark at the start of an argument is a character of it, as anywhere else.
TEST(ConfigToolHostileTest, LeadingByteOrderMarkIsKept) {
    Sandbox sandbox;
    ASSERT_EQ(sandbox.runRaw({"\xef\xbb\xbfmarked", "\xef\xbb\xbfv"}).code, 0);
    EXPECT_EQ(sandbox.runRaw({"\xef\xbb\xbfmarked"}).out, "\xef\xbb\xbfv\n");
    EXPECT_EQ(sandbox.runRaw({"marked"}).out, "Key not found!\n");
    ASSERT_EQ(sandbox.runRaw({"marked", "plain"}).code, 0);
    EXPECT_NE(
        sandbox.run({"--json", "--list"}).out.find("\"\xef\xbb\xbfmarked\": \"\xef\xbb\xbfv\""),
        std::string::npos);
    // Removal names the marked key, not its look-alike without the mark.
    ASSERT_EQ(sandbox.runRaw({"--rm", "\xef\xbb\xbfmarked"}).code, 0);
    EXPECT_EQ(sandbox.runRaw({"\xef\xbb\xbfmarked"}).out, "Key not found!\n");
    EXPECT_EQ(sandbox.runRaw({"marked"}).out, "plain\n");
}

// A settings file that is there but cannot be read is no empty configuration: a listing or a
// value taken from it would tell a script that the user's settings are not there.
TEST(ConfigToolHostileTest, ReadingASettingsFileThatCannotBeReadIsAFailure) {
    struct Case {
        const char* name;
        std::function<void(const Sandbox&)> prepare;
        bool needsNonRoot;
    };
    const Case cases[] = {
        {"settings file replaced by a folder",
         [](const Sandbox& s) { ASSERT_TRUE(QDir().mkpath(s.userFile())); }, false},
        {"settings file without read rights",
         [](const Sandbox& s) {
             s.writeUserFile(kKeptFile);
             ASSERT_TRUE(QFile::setPermissions(s.userFile(), QFile::WriteOwner));
         },
         true},
    };
    for (const Case& c : cases) {
        for (const QStringList& args :
             std::vector<QStringList>{{"--list"}, {"--json", "--list"}, {"k"}}) {
            SCOPED_TRACE(std::string(c.name) + ": " + args.join(' ').toStdString());
            if (c.needsNonRoot && geteuid() == 0) {
                continue;
            }
            Sandbox sandbox;
            c.prepare(sandbox);
            const Outcome outcome = sandbox.run(args);
            EXPECT_EQ(outcome.code, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "Fatal error: Cannot read the settings file " +
                                       sandbox.userFile().toStdString() + "\n");
        }
    }
    // A file that is not there yet holds no settings: that is no failure.
    Sandbox fresh;
    EXPECT_EQ(fresh.run({"--list"}).code, 0);
    EXPECT_EQ(fresh.run({"k"}).out, "Key not found!\n");
}

// The settings library's own read of the user file can fail where the tool's look at it
// succeeds (the process out of descriptors for that moment): what the tool shows must then
// still be the user's settings, never the fall-back's or none; while descriptors stay short,
// the tool cannot read the file. The store checks each file under its lock before its handles
// read them, and logs once they have: descriptors run out from the last lock to that first log
// line, or to the end of the run.
TEST(ConfigToolHostileTest, AUserFileTheLibraryCouldNotReadIsReadAgain) {
    const std::pair<QStringList, const char*> cases[] = {
        {{"speed"}, "8\n"},
        {{"--list"}, "[General]\nspeed=8\n"},
        {{"--json", "--list"}, "{\n    \"speed\": \"8\"\n}\n\n"},
    };
    for (const auto& [args, shown] : cases) {
        for (const bool lasting : {false, true}) {
            SCOPED_TRACE(args.join(' ').toStdString() + (lasting ? ", lasting" : ", for a moment"));
            Sandbox sandbox;
            sandbox.writeUserFile("speed=8\n");
            const QString systemFile = sandbox.path("/system/Quillmar/Quillmar Vorna Client.ini");
            ASSERT_TRUE(QDir().mkpath(sandbox.path("/system/Quillmar")));
            QFile preset(systemFile);
            ASSERT_TRUE(preset.open(QIODevice::WriteOnly));
            preset.write("speed=3\n");
            preset.close();

            std::optional<vorna::testing::DescriptorShortage> shortage;
            bool shortageMade = false;
            app::SettingsOptions settings = sandbox.options();
            settings.lock = [&](QLockFile& lock, const QString& file) {
                if (file != systemFile) {
                    return lock.tryLock(0);
                }
                // The last file there is to check. Its lock is not taken: a descriptor closed later
                // would leave one to open.
                shortage.emplace();
                shortageMade = shortage->inPlace();
                return true;
            };
            settings.log = [&, lasting = lasting](app::SettingsLogLevel, int, const std::string&) {
                if (!lasting) shortage.reset();
            };
            const Outcome outcome = sandbox.run(args, settings);
            shortage.reset();
            ASSERT_TRUE(shortageMade);
            if (lasting) {
                EXPECT_EQ(outcome.code, 1);
                EXPECT_EQ(outcome.out, "");
                EXPECT_EQ(outcome.err, "Fatal error: Cannot read the settings file " +
                                           sandbox.userFile().toStdString() + "\n");
            } else {
                EXPECT_EQ(outcome.code, 0);
                EXPECT_EQ(outcome.err, "");
                EXPECT_EQ(outcome.out, shown);
            }
        }
    }
}

// The program path is only how the tool was started, never stored: a folder whose name is
// not UTF-8 must not stop every command.
TEST(ConfigToolHostileTest, AProgramPathThatIsNotUtf8IsNoHindrance) {
    Sandbox sandbox;
    const char* program = "/opt/caf\xe9/solvane_client_config";
    const Outcome set = sandbox.runRaw({"speed", "7"}, program);
    EXPECT_EQ(set.code, 0);
    EXPECT_EQ(set.err, "");
    EXPECT_EQ(sandbox.runRaw({"speed"}, program).out, "7\n");
    EXPECT_EQ(sandbox.runRaw({"k\xff", "v"}, program).err,
              "Fatal error: Argument 1 is not UTF-8 text\n");
}

TEST(ConfigToolHostileTest, ListingsSkipAndNameWhatTheyCannotRead) {
    Sandbox sandbox;
    sandbox.writeUserFile("[General]\n=v\nk=1\njunk\n\n[Net]\np=2\n");
    const std::string file = sandbox.userFile().toStdString();
    const std::string named =
        "Skipped the setting \"\" in [General]: String should not be empty\nSkipped " + file +
        " line 2 has a value without a key name\nSkipped " + file +
        " line 4 is neither a [section] nor a key=value line\n";
    const Outcome text = sandbox.run({"--list"});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, "[General]\nk=1\n\n[Net]\np=2\n");
    EXPECT_EQ(text.err, named);
    const Outcome json = sandbox.run({"--json", "--list"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out, "{\n    \"Net\": {\n        \"p\": \"2\"\n    },\n    \"k\": \"1\"\n}\n\n");
    EXPECT_EQ(json.err, named);
}

// The library reads a file saved with a byte-order mark as UTF-8 and the heading after it as
// a heading: the listing has nothing to name.
TEST(ConfigToolHostileTest, ListingReadsPastAByteOrderMark) {
    Sandbox sandbox;
    sandbox.writeUserFile(kMarkedHeadingFile);
    const Outcome text = sandbox.run({"--list"});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, "[General]\na=1\n\n[Net]\nname=caf\xC3\xA9\n");
    EXPECT_EQ(text.err, "");
}

// A group that holds only groups has no keys of its own: the text listing shows its heading,
// the JSON listing leaves it out.
TEST(ConfigToolHostileTest, JsonListingLeavesOutGroupsWithoutKeys) {
    Sandbox sandbox;
    sandbox.writeUserFile("[a/b]\nk=1\n");
    EXPECT_EQ(sandbox.run({"--list"}).out, "[General]\n\n[a]\n");
    const Outcome json = sandbox.run({"--json", "--list"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out, "{\n}\n\n");
    EXPECT_EQ(json.err, "");
}

// In JSON a group is a member of the top level: a top-level setting of the same name gives way.
TEST(ConfigToolHostileTest, JsonListingNamesATopLevelSettingHiddenByAGroup) {
    Sandbox sandbox;
    sandbox.writeUserFile("[General]\nNet=top\n\n[Net]\np=2\n");
    const Outcome text = sandbox.run({"--list"});
    EXPECT_EQ(text.out, "[General]\nNet=top\n\n[Net]\np=2\n");
    EXPECT_EQ(text.err, "");
    const Outcome json = sandbox.run({"--json", "--list"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out, "{\n    \"Net\": {\n        \"p\": \"2\"\n    }\n}\n\n");
    EXPECT_EQ(json.err,
              "Skipped the setting \"Net\" in [General]: the group of that name takes its place "
              "in the JSON listing\n");
}

// A caller's filter keeps the keys it hides out of both listings, in every group; the group
// headings stay.
TEST(ConfigToolHostileTest, ListingsLeaveOutTheKeysACallersFilterHides) {
    Sandbox sandbox;
    sandbox.writeUserFile("[General]\nk=1\nsecret=a\n\n[Net]\nsecret=b\np=2\n");
    const tools::KeyFilter hidesSecrets = [](std::string_view key) { return key == "secret"; };
    struct Listing {
        const char* name;
        tools::ListingFunction list;
        std::string expected;
    };
    const Listing listings[] = {
        {"text", [&](tools::ConfigCommand& c) { tools::dumpConfig(c, hidesSecrets); },
         "[General]\nk=1\n\n[Net]\np=2\n"},
        {"json", [&](tools::ConfigCommand& c) { tools::dumpConfigJson(c, hidesSecrets); },
         "{\n    \"Net\": {\n        \"p\": \"2\"\n    },\n    \"k\": \"1\"\n}\n\n"},
    };
    for (const Listing& listing : listings) {
        SCOPED_TRACE(listing.name);
        app::SettingsManager store(sandbox.options());
        std::ostringstream out, err;
        tools::ConfigCommand command(store, listing.list, {}, out, err);
        listing.list(command);
        EXPECT_EQ(out.str(), listing.expected);
        EXPECT_EQ(err.str(), "");
    }
}

// The names these refusals quote come from the file: an escape sequence in one is shown on
// the terminal, not obeyed.
TEST(ConfigToolHostileTest, RefusalsShowTheControlCharactersOfANameFromTheFile) {
    Sandbox sandbox;
    sandbox.writeUserFile("[General]\nN\x1b[2J=top\n\n[N\x1b[2J]\n=v\np=2\n");
    const std::string emptyKey =
        "Skipped the setting \"\" in [N\\x1b[2J]: String should not be empty\n";
    const std::string line =
        "Skipped " + sandbox.userFile().toStdString() + " line 5 has a value without a key name\n";
    EXPECT_EQ(sandbox.run({"--list"}).err, emptyKey + line);
    EXPECT_EQ(sandbox.run({"--json", "--list"}).err,
              emptyKey +
                  "Skipped the setting \"N\\x1b[2J\" in [General]: the group of that name takes "
                  "its place in the JSON listing\n" +
                  line);
}

#ifdef SOLVANE_CLIENT_CONFIG_PATH
// The built program (the define holds its path relative to this test program).
QString configProgram() {
    return QString::fromStdString(vorna::testing::builtFile(SOLVANE_CLIENT_CONFIG_PATH));
}

// The real program, read back by other INI and JSON readers.
class ConfigProgramTest : public ConfigToolTest {
protected:
    // The program with `args`; started through `launcher` (a program and its arguments, such
    // as setpriv's to change the account) when one is given.
    Outcome exec(const QStringList& args, QStringList launcher = {}) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VORNA_SETTINGS_USER_DIR", userDir());
        env.insert("VORNA_SETTINGS_SYSTEM_DIR", systemDir());
        env.insert("XDG_DATA_HOME", dataDir());  // the tool's log
        process.setProcessEnvironment(env);
        if (launcher.isEmpty()) {
            process.start(configProgram(), args);
        } else {
            const QString program = launcher.takeFirst();
            process.start(program, launcher + QStringList{configProgram()} + args);
        }
        EXPECT_TRUE(process.waitForFinished(30000));
        return {process.exitCode(), process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    // A settings file with something in its lock file's place: the file to lock, what is
    // written to it first (nullptr: left as it is), how the thing in the lock's place is made,
    // the reason the program gives (nullptr: the lock file is never waited for and the command
    // runs) and the command.
    struct LockFileCase {
        const char* name;
        QString file;
        const char* contents;
        int (*make)(const char* lock);
        const char* reason;
        QStringList args;
    };

    void expectLockFileOutcomes(const std::vector<LockFileCase>& cases) const {
        ASSERT_TRUE(QDir().mkpath(userDir() + "/Quillmar"));
        ASSERT_TRUE(QDir().mkpath(systemDir() + "/Quillmar"));
        for (const LockFileCase& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.contents) {
                QFile file(c.file);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(c.contents);
            }
            const QByteArray lock = QFile::encodeName(c.file + ".lock");
            ASSERT_EQ(c.make(lock.constData()), 0);
            const Outcome outcome = exec(c.args);
            ASSERT_EQ(::remove(lock.constData()), 0);
            if (c.reason) {
                EXPECT_EQ(outcome.code, 1);
                EXPECT_EQ(outcome.err, "Fatal error: Cannot lock the settings file " +
                                           c.file.toStdString() + ": its lock file " + c.reason +
                                           "\n");
            } else {
                EXPECT_EQ(outcome.code, 0);
                EXPECT_EQ(outcome.err, "");
            }
        }
    }

    QString dataDir() const { return home_.path() + "/data"; }

    // The text of the tool's log files.
    std::string logText() const {
        std::string text;
        const QDir logs(dataDir() + "/Quillmar/VornaClient/logs");
        for (const QString& name : logs.entryList({"solvane_client_config_*.txt"}, QDir::Files)) {
            QFile file(logs.filePath(name));
            if (file.open(QIODevice::ReadOnly)) {
                text += file.readAll().toStdString();
            }
        }
        return text;
    }

    static Outcome tool(const QString& program, const QStringList& args,
                        const QByteArray& input = {}) {
        QProcess process;
        process.start(program, args);
        if (!process.waitForStarted()) {
            return {-1, {}, {}};
        }
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(30000);
        return {process.exitCode(), process.readAllStandardOutput().toStdString(), {}};
    }
};

TEST_F(ConfigProgramTest, CrudiniReadsWhatTheProgramWrote) {
    ASSERT_EQ(exec({"--group", "Display", "mode", "full screen"}).code, 0);
    ASSERT_EQ(exec({"speed", "7"}).code, 0);
    Outcome grouped = tool("crudini", {"--get", userFile(), "Display", "mode"});
    if (grouped.code == -1) GTEST_SKIP() << "crudini is not installed";
    EXPECT_EQ(grouped.out, "full screen\n");
    EXPECT_EQ(tool("crudini", {"--get", userFile(), "General", "speed"}).out, "7\n");
}

TEST_F(ConfigProgramTest, JqAcceptsTheJsonListing) {
    exec({"--group", "Net", "port", "443"});
    exec({"quote", "say \"hi\""});
    Outcome listing = exec({"--json", "--list"});
    ASSERT_EQ(listing.code, 0);
    Outcome parsed =
        tool("jq", {"-r", ".Net.port, .quote"}, QByteArray::fromStdString(listing.out));
    if (parsed.code == -1) GTEST_SKIP() << "jq is not installed";
    EXPECT_EQ(parsed.code, 0);
    EXPECT_EQ(parsed.out, "443\nsay \"hi\"\n");
}

TEST_F(ConfigProgramTest, TheStoreLogsIntoTheCoreLog) {
    ASSERT_EQ(exec({"--info"}).code, 0);
    const std::string log = logText();
    EXPECT_NE(log.find("CLIENT :Quillmar Module Name = Zo Solvane Vorna Client Session Base"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CLIENT :Loading application device settings from: " +
                       systemDir().toStdString() + "/Quillmar/device.ini"),
              std::string::npos)
        << log;
}

TEST_F(ConfigProgramTest, CrudiniAndTheToolAgreeOnListsAndGroups) {
    ASSERT_EQ(exec({"--group", "KeyboardShortcuts", "RelativeMouse", "CTRL+ALT+M"}).code, 0);
    Outcome set = tool("crudini", {"--set", userFile(), "Net", "hosts", "\"a,b\""});
    if (set.code == -1) GTEST_SKIP() << "crudini is not installed";
    ASSERT_EQ(set.code, 0);
    EXPECT_EQ(tool("crudini", {"--get", userFile(), "KeyboardShortcuts", "RelativeMouse"}).out,
              "CTRL+ALT+M\n");
    EXPECT_EQ(exec({"--group", "Net", "hosts"}).out, "a,b\n");
    Outcome listing = exec({"--list"});
    EXPECT_NE(listing.out.find("[KeyboardShortcuts]\nRelativeMouse=CTRL+ALT+M\n"),
              std::string::npos)
        << listing.out;
}

TEST_F(ConfigProgramTest, TakesItsLogAndConfigurationLookUpsFromTheCoreLibrary) {
    Outcome imports = tool("nm", {"-D", "--undefined-only", configProgram()});
    if (imports.code == -1) GTEST_SKIP() << "nm is not installed";
    for (const char* name : {"vorna_client_log_init", "vorna_client_log", "vorna_client_log_exit",
                             "vorna_client_env_get_uint_by_name"}) {
        EXPECT_NE(imports.out.find(std::string(" ") + name + "\n"), std::string::npos) << name;
    }
}

TEST_F(ConfigProgramTest, AListingIntoAFullDiskIsAFailure) {
    ASSERT_EQ(exec({"speed", "7"}).code, 0);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VORNA_SETTINGS_USER_DIR", userDir());
    env.insert("VORNA_SETTINGS_SYSTEM_DIR", systemDir());
    env.insert("XDG_DATA_HOME", dataDir());
    process.setProcessEnvironment(env);
    process.setStandardOutputFile("/dev/full");
    process.start(configProgram(), {"--json", "--list"});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(process.readAllStandardError().toStdString(),
              "Fatal error: Cannot write the output: No space left on device\n");
}

// Started with its standard input and output closed, the tool must not hand those numbers to
// the files it opens: its log would take the listing, and the run would end as a success
// though nothing reached the caller.
TEST_F(ConfigProgramTest, OutputWithTheStandardDescriptorsClosedIsAFailureNotALogEntry) {
    ASSERT_EQ(exec({"speed", "7"}).code, 0);
    for (const QStringList& args : {QStringList{"--list"}, QStringList{"speed"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Outcome outcome = exec(args, {"sh", "-c", "exec \"$0\" \"$@\" <&- >&-"});
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.err, "Fatal error: Cannot write the output: Bad file descriptor\n");
        const std::string log = logText();
        EXPECT_NE(log.find("begins."), std::string::npos);  // the log was written
        EXPECT_EQ(log.find("speed=7"), std::string::npos) << log;
        EXPECT_EQ(log.find("\n7\n"), std::string::npos) << log;
    }
}

// The library's lock reads the lock file of a settings file it locks, and a named pipe there
// holds that read until something writes into the pipe: the program must end with a reason.
TEST_F(ConfigProgramTest, ANamedPipeInPlaceOfALockFileIsAFailureNotAHang) {
    const auto pipe = [](const char* lock) { return ::mkfifo(lock, 0600); };
    const QString connectionFile = userDir() + "/Quillmar/Vorna Client Connection Info.ini";
    const QString systemFile = systemDir() + "/Quillmar/Quillmar Vorna Client.ini";
    const char* const refused = "is a named pipe";
    expectLockFileOutcomes({
        {"user file not written yet", userFile(), nullptr, pipe, refused, {"speed", "7"}},
        {"connection file", connectionFile, nullptr, pipe, refused, {"--info"}},
        {"user file", userFile(), "[General]\nspeed=5\n", pipe, refused, {"--list"}},
        {"system-wide file", systemFile, "[General]\nspeed=3\n", pipe, refused, {"speed"}},
        {"system-wide file that is not there",
         systemDir() + "/Quillmar.ini",
         nullptr,
         pipe,
         nullptr,
         {"speed", "8"}},
    });
    // The command that no pipe stood in the way of was carried out.
    EXPECT_EQ(exec({"speed"}).out, "8\n");
}

// The library's lock waits for a lock file it finds to go, for as long as that takes: a folder
// in its place, or a link that leads to no file (or to itself), it can neither read nor remove,
// so every write of that settings file waited for ever, and so did --info and --list, which
// write what the store sets up. Only the files the store writes are locked that way.
TEST_F(ConfigProgramTest, ALockFileTheLibraryCannotTakeOverIsAFailureNotAHang) {
    const auto folder = [](const char* lock) { return ::mkdir(lock, 0700); };
    const QString connectionFile = userDir() + "/Quillmar/Vorna Client Connection Info.ini";
    const QString systemFile = systemDir() + "/Quillmar/Quillmar Vorna Client.ini";
    expectLockFileOutcomes({
        {"folder", userFile(), nullptr, folder, "is a folder", QStringList{"speed", "7"}},
        {"link to no file", userFile(), nullptr,
         [](const char* lock) { return ::symlink("/nonexistent/lock", lock); },
         "is a link that leads to no file", QStringList{"--rm", "speed"}},
        {"link to itself", userFile(), nullptr,
         [](const char* lock) { return ::symlink(lock, lock); }, "is a link that leads to no file",
         QStringList{"--list"}},
        {"folder beside the connection file", connectionFile, nullptr, folder, "is a folder",
         QStringList{"--info"}},
        {"folder beside the system-wide file", systemFile, "[General]\nspeed=3\n", folder, nullptr,
         QStringList{"speed", "8"}},
    });
    // The command that no lock file stood in the way of was carried out.
    EXPECT_EQ(exec({"speed"}).out, "8\n");
}

// The library reads a lock file it finds line by line, and a device there (one that reads as
// zeros without end, as /dev/zero does) is never done with. Only root may make a device.
TEST_F(ConfigProgramTest, ADeviceInPlaceOfALockFileIsAFailure) {
    ASSERT_TRUE(QDir().mkpath(userDir() + "/Quillmar"));
    const QByteArray lock = QFile::encodeName(userFile() + ".lock");
    if (::mknod(lock.constData(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
        GTEST_SKIP() << "this account cannot make a device";
    }
    const Outcome outcome = exec({"speed", "7"});
    ASSERT_EQ(::remove(lock.constData()), 0);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "Fatal error: Cannot lock the settings file " +
                               userFile().toStdString() + ": its lock file is a device\n");
}

// A lock file left behind (by a program that ended while writing) in a folder that can no
// longer be written, such as a home made read-only, is one the library can never remove, so
// every write waited for ever instead of failing. Root may write any folder, so as root the
// tool runs as nobody.
TEST_F(ConfigProgramTest, ALockFileInAFolderThatCannotBeWrittenIsAFailureNotAHang) {
    QStringList launcher;
    if (::geteuid() == 0) {
        launcher = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (QProcess::execute("setpriv",
                              launcher.mid(1) + QStringList{"test", "-x", configProgram()}) != 0) {
            GTEST_SKIP() << "nobody cannot run the tool here";
        }
    }
    const QString folder = userDir() + "/Quillmar";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(dataDir()));
    {
        QFile settings(userFile());
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nspeed=5\n");
        QFile lock(userFile() + ".lock");
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write("2147483647\nsolvane_client_config\nno-such-host\n");
        // Old enough to be stale at once: in a folder that can be written it is taken over.
        ASSERT_TRUE(lock.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-7200),
                                     QFileDevice::FileModificationTime));
    }
    if (!launcher.isEmpty()) {
        ASSERT_EQ(QProcess::execute("chown", {"-R", "65534:65534", home_.path()}), 0);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
    const Outcome outcome = exec({"speed", "7"}, launcher);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "Fatal error: Cannot lock the settings file " +
                               userFile().toStdString() +
                               ": its lock file cannot be removed from a folder that cannot be "
                               "written\n");
    ASSERT_TRUE(QFile::remove(userFile() + ".lock"));
    EXPECT_EQ(exec({"speed"}, launcher).out, "5\n");
}

TEST_F(ConfigProgramTest, FatalErrorExitsWithOne) {
    Outcome bad = exec({"--group", "x/y", "k"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "Fatal error: String should not have a slash\n");
}
#endif

}  // namespace
