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
#include <sstream>
#include <utility>
#include <vector>

#include "client/app/settings_lock_cleanup.h"
#include "testing/support/built_file.h"
#include "tools/config/config_tool_testing.h"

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

using vorna::tools::testing::Outcome;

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
