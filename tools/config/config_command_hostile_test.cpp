// The configuration tool against hostile settings files, arguments and outputs: a refusal is
// a fatal error that names its cause and leaves the user's file as it was.
#include <gtest/gtest.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/support/descriptor_shortage.h"
#include "testing/support/refusing_output.h"
#include "tools/config/config_command.h"
#include "tools/config/config_tool_testing.h"

using namespace vorna;

namespace {

using tools::testing::Outcome;
using tools::testing::Sandbox;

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

// The arguments end at the first null entry, whatever count the caller gave: what follows it
// is not read.
TEST(ConfigToolHostileTest, ArgumentsEndAtTheFirstNullEntry) {
    Sandbox sandbox;
    const Outcome printed = sandbox.runRaw({"k", nullptr, "v"});
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.out, "Key not found!\n");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(sandbox.run({"--list"}).out, "[General]\n");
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

}  // namespace
