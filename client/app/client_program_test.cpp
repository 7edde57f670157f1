// The built program, run as a user runs it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "client/app/client_program.h"
#include "core/runtime/build_info.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/file_text.h"
#include "testing/support/temp_folder.h"

namespace vorna::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using vorna::testing::ChildProcess;

// The built client program (the define holds its path relative to this test program).
std::string clientProgram() {
    return vorna::testing::builtFile(VORNA_CLIENT_CLI_PATH);
}

// Copies the built client program into `folder` with the libraries it loads from its own folder
// (the build's links beside it followed), as it is installed.
void installClientIn(const std::filesystem::path& folder) {
    const std::filesystem::path built = std::filesystem::path(clientProgram()).parent_path();
    std::filesystem::create_directories(folder);
    for (const char* name : {"vorna_client_cli", "libvorna_core.so", "libbroker_link.so"}) {
        std::filesystem::copy_file(built / name, folder / name);
        std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
    }
}

using vorna::testing::fileText;

struct ProgramRun {
    int code = -1000;  // the exit status as the shell sees it
    std::string out;
    std::string err;
};

class ClientProgram : public ::testing::Test {
protected:
    ChildProcess::Options options() {
        ChildProcess::Options o;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
            std::filesystem::create_directories(home_.file(name));
            o.environment.push_back(std::string(name) + "=" + home_.file(name).string());
        }
        std::filesystem::create_directories(home_.file("registry"));
        o.environment.push_back("VORNA_REGISTRY_ROOT=" + home_.file("registry").string());
        o.environment.push_back("VORNA_SETTINGS_USER_DIR=" + home_.file("user").string());
        o.environment.push_back("VORNA_SETTINGS_SYSTEM_DIR=" + home_.file("system").string());
        o.errorFile = home_.file("stderr");
        o.blockedSignals = blockedSignals_;
        return o;
    }

    ProgramRun run(const std::vector<std::string>& given, const std::string& input = "",
                   const std::string& program = clientProgram()) {
        std::vector<std::string> arguments{program};
        arguments.insert(arguments.end(), given.begin(), given.end());
        std::filesystem::remove(home_.file("stderr"));
        ChildProcess child(arguments, options());
        EXPECT_TRUE(child.started());
        if (!input.empty()) {
            const std::string path = "/proc/" + std::to_string(child.pid()) + "/fd/0";
            std::ofstream(path) << input;
        }
        child.closeInput();
        ProgramRun result;
        const auto status = child.waitFor(60s);
        EXPECT_TRUE(status.has_value());
        result.out = child.output();
        if (status && WIFEXITED(*status)) result.code = WEXITSTATUS(*status);
        result.err = fileText(home_.file("stderr"));
        return result;
    }

    // The text of the program's log files.
    std::string logText() {
        std::string text;
        const std::filesystem::path folder =
            home_.file("XDG_DATA_HOME") / "Quillmar/VornaClient/logs";
        if (!std::filesystem::is_directory(folder)) return text;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            text += fileText(entry.path());
        }
        return text;
    }

    std::string userSettings() {
        return fileText(home_.file("user") / "Quillmar" / "Quillmar Vorna Client.ini");
    }

    static std::string golden(const std::string& name) {
        const char* source = std::getenv("VORNA_SOURCE_DIR");
        return fileText(std::string(source != nullptr ? source : ".") + "/testdata/client_app/" +
                        name);
    }

    vorna::testing::TempFolder home_{"vorna_cli"};
    std::vector<int> blockedSignals_;  // blocked in the program from its start
};

constexpr int kShellStartFailed = 255;  // -1 as the exit status

TEST_F(ClientProgram, HelpIsTheOptionTable) {
    const ProgramRun result = run({"--help", "--no-such-option"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, golden("help.txt"));
}

TEST_F(ClientProgram, VersionIsTheBuildsVersion) {
    const ProgramRun result = run({"-v"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, std::string("\nClient version is ") + kVornaProductVersion + "_" +
                              kVornaInternalVersion + "\n");
}

TEST_F(ClientProgram, HelpOrVersionThatCannotBeWrittenIsAFailure) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        ChildProcess::Options o = options();
        o.outputFile = "/dev/full";
        ChildProcess child({clientProgram(), option}, o);
        ASSERT_TRUE(child.started());
        child.closeInput();
        const auto status = child.waitFor(60s);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), kExitException);
        // The reason is named when the system still gives one at the end (not after a write
        // that already failed half-way through the long help).
        EXPECT_THAT(fileText(home_.file("stderr")), StartsWith("Cannot write the output"));
        std::filesystem::remove(home_.file("stderr"));
    }
}

// Started with its standard input and output closed (and error too), the program must not
// hand those numbers to the files it opens: its log would take the output, and the run would
// end as a success though nothing reached the caller.
TEST_F(ClientProgram, OutputWithTheStandardDescriptorsClosedIsAFailureNotALogEntry) {
    struct Case {
        const char* option;
        const char* closing;
        const char* output;  // what the option prints, never to be found in the log
    };
    for (const Case& c : {Case{"--version", "<&- >&-", "Client version is"},
                          Case{"--help", "<&- >&-", "Program options are"},
                          Case{"--version", "<&- >&- 2>&-", "Client version is"}}) {
        SCOPED_TRACE(std::string(c.option) + " " + c.closing);
        std::filesystem::remove_all(home_.file("XDG_DATA_HOME"));
        const ProgramRun result =
            run({"-c", std::string("exec \"$0\" \"$1\" ") + c.closing, clientProgram(), c.option},
                "", "sh");
        EXPECT_EQ(result.code, kExitException);
        if (std::string(c.closing).find("2>&-") == std::string::npos) {
            EXPECT_THAT(result.err, StartsWith("Cannot write the output"));
        }
        const std::string logs = logText();
        EXPECT_THAT(logs, HasSubstr("is starting up"));  // the log was written
        EXPECT_THAT(logs, Not(HasSubstr(c.output)));
    }
}

TEST_F(ClientProgram, ParseFailureShowsTheOptionsAndEndsWithMinusOne) {
    const ProgramRun result = run({"--fullscreen", "-u", "alice", "--no-such-option"});
    EXPECT_EQ(result.code, kShellStartFailed);
    EXPECT_THAT(result.out,
                HasSubstr("\nParameter parsing Error: Unsupported / Invalid Options are: "));
    EXPECT_THAT(result.out, HasSubstr("--no-such-option"));
    EXPECT_THAT(result.out, HasSubstr("fullscreen            True Run in full-screen mode"));
    EXPECT_THAT(result.out, HasSubstr("username        ********"));
    EXPECT_THAT(result.out, HasSubstr("vorna_client is terminating\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("alice")));
}

TEST_F(ClientProgram, ALogThatCannotBeOpenedIsSaidOnTheOutputAndEndsWithMinusOne) {
    std::ofstream(home_.file("a-file")) << "not a folder";
    const std::string folder = home_.file("a-file").string() + "/logs";
    const ProgramRun result = run({"--log-prefix", "trial", "--log-folder", folder});
    EXPECT_EQ(result.code, kShellStartFailed);
    EXPECT_EQ(result.out, "Could not initialize log, prefix: trial folder: " + folder + "\n");
}

// A link's values reach the terminal when the options are shown: an escape sequence in them is
// shown, not obeyed.
TEST_F(ClientProgram, ParseFailureShowsTheControlCharactersOfALinkEscaped) {
    // {"alg":"none"} . {"dom":"D\u001b[31mRED","loc":"L\u001b]0;t\u0007"}
    const ProgramRun result =
        run({"vorna://Broker/connect?data=eyJhbGciOiJub25lIn0."
             "eyJkb20iOiJEXHUwMDFiWzMxbVJFRCIsImxvYyI6IkxcdTAwMWJdMDt0XHUwMDA3In0."});
    EXPECT_EQ(result.code, kShellStartFailed);
    EXPECT_THAT(result.out, HasSubstr("Value 'L\\x1b]0;t\\x07' does not meet constraint"));
    EXPECT_THAT(result.out, HasSubstr(" D\\x1b[31mRED DEPRECATED"));
    EXPECT_EQ(result.out.find_first_of("\x1b\x07"), std::string::npos) << result.out;
}

TEST_F(ClientProgram, ExtraOptionsOnStandardInput) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{}, "not json\n", 1, "Unable to parse extra JSON Arguments: Parse error at "},
        {{}, "", 1, "Unable to parse extra JSON Arguments: Parse error at 0: "},
        {{},
         R"({"--no-such":"x"})"
         "\n",
         kShellStartFailed,
         ""},
        {{"--no-such"},
         R"({"--desktop":"x"})"
         "\n",
         kShellStartFailed,
         ""},
        {{},
         R"({"flags":["--fullscreen"]})"
         "\n",
         kExitNoSessionViews,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> arguments{"--ask-extra-args-as-json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramRun result = run(arguments, c.line);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_THAT(result.out, StartsWith("Arguments should be specified with '-' prefixes"));
        EXPECT_THAT(result.out, HasSubstr("Please enter extra arguments (as JSON): "));
        if (!c.err.empty()) {
            EXPECT_THAT(result.err, StartsWith(c.err));
        }
    }
}

// A text option read as a number names the option and what is wrong with its value, not the
// conversion routine that refused it.
TEST_F(ClientProgram, ANumberOptionThatIsNoNumberIsNamed) {
    struct Case {
        const char* value;
        const char* err;
    };
    for (const Case& c :
         {Case{"yes", "The value of dev-options is not a whole number\n"},
          Case{"99999999999",
               "The value of dev-options lies outside -2147483648 to 2147483647\n"}}) {
        SCOPED_TRACE(c.value);
        const ProgramRun result = run({"--dev-options", c.value});
        EXPECT_EQ(result.code, kExitException);
        EXPECT_EQ(result.err, c.err);
    }
}

// The line's keys reach the terminal in the refusal: an escape sequence in one is shown, not
// obeyed.
TEST_F(ClientProgram, ExtraOptionsRefusalShowsTheControlCharactersOfAKeyEscaped) {
    const ProgramRun result = run({"--ask-extra-args-as-json"}, R"({"--x\u001b[2J\u0007":null})"
                                                                "\n");
    EXPECT_EQ(result.code, kExitException);
    EXPECT_EQ(result.err,
              "Unable to parse extra JSON Arguments: The value of --x\\x1b[2J\\x07 must be one of "
              "the supported JSON data type: string, boolean or number\n");
}

TEST_F(ClientProgram, WithoutSessionViewsItSaysSoAndEndsWithItsOwnCode) {
    const ProgramRun result = run({"--log-msg", "hello"});
    EXPECT_EQ(result.code, kExitNoSessionViews);
    EXPECT_THAT(result.err, HasSubstr("are not part of this build yet"));
    // The start-up ran: it stored what it always stores.
    EXPECT_THAT(userSettings(), HasSubstr("security_mode=1"));
    EXPECT_THAT(userSettings(), HasSubstr("Version=1"));
}

// What the start-up stores (the settings version, the security mode, ...) that cannot be
// written is named in the log, not lost without a word.
TEST_F(ClientProgram, SettingsTheStartUpCannotWriteAreNamedInTheLog) {
    std::ofstream(home_.file("user")) << "a file where the settings folder belongs\n";
    const ProgramRun result = run({});
    EXPECT_EQ(result.code, kExitNoSessionViews) << result.err;
    EXPECT_THAT(logText(), HasSubstr("Cannot write the settings file " +
                                     (home_.file("user") / "Quillmar").string()));
}

// Reading a named pipe waits until something writes into it: in a settings file's place it
// must end the start-up with a reason, not hold the program for ever.
TEST_F(ClientProgram, ANamedPipeInPlaceOfASettingsFileIsAFailureNotAHang) {
    const std::filesystem::path user = home_.file("user") / "Quillmar";
    const std::filesystem::path system = home_.file("system") / "Quillmar";
    for (const std::filesystem::path& file :
         {user / "Quillmar Vorna Client.ini", user / "Vorna Client Connection Info.ini",
          system / "Quillmar Vorna Client.ini", system / "device.ini",
          user.parent_path() / "Quillmar.ini"}) {
        SCOPED_TRACE(file.string());
        std::filesystem::create_directories(file.parent_path());
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        const ProgramRun result = run({"--version"});
        std::filesystem::remove(file);
        ASSERT_EQ(result.code, kExitException) << result.out << result.err;
        EXPECT_EQ(result.err, "Cannot read the settings file " + file.string() + "\n");
        EXPECT_THAT(result.out, Not(HasSubstr("Client version is")));
    }
}

// A device in a settings file's place, or a link to one (such as /dev/null or /dev/zero), is no
// file of settings: a reading device is read up to the library's limit of 2 GiB, and as root
// the start-up's writes replaced the device the link leads to with a file. The test makes a
// device of its own, which only root may do.
TEST_F(ClientProgram, ADeviceInPlaceOfASettingsFileIsAFailure) {
    const std::filesystem::path device = home_.file("zero");
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
        GTEST_SKIP() << "this account cannot make a device";
    }
    const std::filesystem::path user = home_.file("user") / "Quillmar";
    const std::filesystem::path system = home_.file("system") / "Quillmar";
    for (const std::filesystem::path& file :
         {user / "Quillmar Vorna Client.ini", user / "Vorna Client Connection Info.ini",
          system / "Quillmar Vorna Client.ini", system / "device.ini"}) {
        SCOPED_TRACE(file.string());
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::create_symlink(device, file);
        const ProgramRun result = run({});
        std::filesystem::remove(file);
        ASSERT_TRUE(std::filesystem::is_character_file(device));  // never replaced
        ASSERT_EQ(result.code, kExitException) << result.out << result.err;
        EXPECT_EQ(result.err, "Cannot read the settings file " + file.string() + "\n");
    }
}

// The settings library waits for ever to lock a file it writes when the lock file in the way is
// one it can neither read nor remove: the start-up must end with a reason instead.
TEST_F(ClientProgram, ALockFileTheLibraryCannotTakeOverIsAFailureNotAHang) {
    const std::filesystem::path user = home_.file("user") / "Quillmar";
    std::filesystem::create_directories(user);
    for (const char* name : {"Quillmar Vorna Client.ini", "Vorna Client Connection Info.ini"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path lock = user / (std::string(name) + ".lock");
        std::filesystem::create_directory(lock);
        const ProgramRun result = run({});
        std::filesystem::remove(lock);
        ASSERT_EQ(result.code, kExitException) << result.out << result.err;
        EXPECT_EQ(result.err, "Cannot lock the settings file " + (user / name).string() +
                                  ": its lock file is a folder\n");
    }
    // A named pipe would hold the library's read of it for ever, and a device such as /dev/zero
    // reads without end: neither is taken for a lock file.
    const std::filesystem::path file = user / "Quillmar Vorna Client.ini";
    const std::filesystem::path lock = user / "Quillmar Vorna Client.ini.lock";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    const ProgramRun pipe = run({});
    std::filesystem::remove(lock);
    ASSERT_EQ(pipe.code, kExitException) << pipe.out << pipe.err;
    EXPECT_EQ(pipe.err, "Cannot lock the settings file " + file.string() +
                            ": its lock file is a named pipe\n");
    std::filesystem::create_symlink("/dev/zero", lock);
    const ProgramRun device = run({});
    std::filesystem::remove(lock);
    ASSERT_EQ(device.code, kExitException) << device.out << device.err;
    EXPECT_EQ(device.err,
              "Cannot lock the settings file " + file.string() + ": its lock file is a device\n");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/zero"));  // never replaced
}

TEST_F(ClientProgram, LinkOptionsAreNotStored) {
    // {"alg":"none"} . {"sec":0,"maxret":4}
    const ProgramRun result =
        run({"vorna://Broker/connect?data=eyJhbGciOiJub25lIn0.eyJzZWMiOjAsIm1heHJldCI6NH0."});
    EXPECT_EQ(result.code, kExitNoSessionViews) << result.out << result.err;
    EXPECT_THAT(userSettings(), Not(HasSubstr("security_mode")));
    EXPECT_THAT(userSettings(), Not(HasSubstr("max-pending-retry")));
}

TEST_F(ClientProgram, OnlyAnOauthUriIsARedirect) {
    const ProgramRun redirect = run({"vorna://oauth/?code=C"});
    EXPECT_EQ(redirect.code, 0);
    EXPECT_THAT(redirect.err, Not(HasSubstr("not part of this build")));
    const ProgramRun connect = run({"vorna://oauthbroker/connect"});
    EXPECT_EQ(connect.code, kExitNoSessionViews);
}

// One line of the client's log as the event log writes it, without its time and session id.
std::string clientLogLine(int level, int code, const std::string& text) {
    return fmt::format("LVL:{} RC:{:>4} {:>15} :{}", level, code, "CLIENT", text);
}

// The start-up's own lines, each with the level and result code it is written at; every run
// starts from an empty settings folder and log folder.
TEST_F(ClientProgram, StartUpLinesCarryTheirLevelsAndCodes) {
    struct Line {
        int level;
        int code;
        std::string text;  // the start of the line's text
    };
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string userSettings;
        int exitCode;
        std::vector<Line> lines;
        std::vector<std::string> absent;
    };
    const std::string version = kVornaProductVersion + std::string("_") + kVornaInternalVersion;
    const std::string kVersionUpdate =
        "Expected version is different from the current version, will automatically update the "
        "config file";
    const Case cases[] = {
        {"first start",
         {"--log-msg", "hello", "vorna://Broker1/"},
         "",
         kExitNoSessionViews,
         {{0, 0, "Zo Solvane Vorna Client:" + version + " is starting up"},
          {2, 0, "Built by "},
          {2, 0, "URI Parsing Warning: No 'data' passed as a query"},
          {0, 0, "LogMessage:hello"},
          {2, 0, kVersionUpdate},
          {2, 0, "Multiple audio devices feature is disabled for Vorna Client."}},
         {}},
        {"stored version, both audio maxima",
         {},
         "[General]\nVersion=1\nmax_enabled_audio_output_devices=2\n"
         "max_enabled_audio_input_devices=1\n",
         kExitNoSessionViews,
         {{2, 0, "Multiple audio devices feature is enabled for Vorna Client."}},
         {kVersionUpdate, "LogMessage:"}},
        {"an audio maximum of 256 is 0 in 8 bits",
         {},
         "[General]\nmax_enabled_audio_output_devices=256\nmax_enabled_audio_input_devices=1\n",
         kExitNoSessionViews,
         {{2, 0, "Multiple audio devices feature is disabled for Vorna Client."}},
         {}},
        {"redirect hand-over",
         {"vorna://oauth/?code=C"},
         "",
         0,
         {{1, -500, "OAuth redirect uri detected but failed IPC: "}},
         {"URI Parsing Warning", "Multiple audio devices"}},
        {"link error",
         {"vorna://broker/other"},
         "",
         kShellStartFailed,
         {{1, 0, "URI Parsing Error: Expected '/connect' but received: '/other'"},
          {0, 0, "vorna_client is terminating"}},
         {kVersionUpdate}},
        {"promiscuous level",
         {"--log-level", "promiscuous"},
         "",
         kExitNoSessionViews,
         {{0, 3, "Invalid Log Level: promiscuous - ignoring"}},
         {}},
    };
    const std::filesystem::path settingsFolder = home_.file("user") / "Quillmar";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home_.file("user"));
        std::filesystem::remove_all(home_.file("XDG_DATA_HOME") / "Quillmar");
        if (!c.userSettings.empty()) {
            std::filesystem::create_directories(settingsFolder);
            std::ofstream(settingsFolder / "Quillmar Vorna Client.ini") << c.userSettings;
        }
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.code, c.exitCode) << result.out << result.err;
        const std::string logs = logText();
        for (const Line& line : c.lines) {
            EXPECT_THAT(logs, HasSubstr(clientLogLine(line.level, line.code, line.text))) << logs;
        }
        for (const std::string& text : c.absent) {
            EXPECT_THAT(logs, Not(HasSubstr(text)));
        }
    }
}

TEST_F(ClientProgram, ConfigRunsTheSettingsTool) {
    const std::string tool =
        std::filesystem::path(clientProgram()).parent_path() / "solvane_client_config";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--list"}}) {
        const ProgramRun direct = run(arguments, "", tool);
        std::vector<std::string> forwarded{"config"};
        forwarded.insert(forwarded.end(), arguments.begin(), arguments.end());
        const ProgramRun viaClient = run(forwarded);
        EXPECT_EQ(viaClient.code, direct.code);
        EXPECT_EQ(viaClient.out, direct.out);
    }
    // Elsewhere "config" is an ordinary argument: a stray word here.
    EXPECT_EQ(run({"--fullscreen", "config"}).code, kShellStartFailed);
}

TEST_F(ClientProgram, ConfigWithoutTheSettingsToolIsAFailure) {
    // The program without the tool in its folder, as a broken installation leaves it.
    const std::filesystem::path lone = home_.file("lone") / "vorna_client_cli";
    installClientIn(lone.parent_path());
    const ProgramRun result = run({"config", "--group", "Net", "port", "443"}, "", lone.string());
    EXPECT_EQ(result.code, kShellStartFailed);
    EXPECT_THAT(result.err, StartsWith("Fatal error: Cannot start the settings tool " +
                                       (lone.parent_path() / "solvane_client_config").string()));
    EXPECT_THAT(userSettings(), Not(HasSubstr("443")));
}

// A caller that blocks the signal of a child's end hands that mask on through exec. The client
// still learns at once that the tool ended, whether it could not start or ran to its end,
// rather than waiting for a signal that never comes (or out the time limit).
TEST_F(ClientProgram, ConfigSeesTheToolEndWhenChildEndSignalsAreBlocked) {
    blockedSignals_ = {SIGCHLD};
    const std::filesystem::path lone = home_.file("lone") / "vorna_client_cli";
    installClientIn(lone.parent_path());
    const ProgramRun missing = run({"config", "--group", "Net", "port", "443"}, "", lone.string());
    EXPECT_EQ(missing.code, kShellStartFailed);
    EXPECT_THAT(missing.err, StartsWith("Fatal error: Cannot start the settings tool "));
    const ProgramRun set = run({"config", "--group", "Net", "port", "443"});
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.err, "");
    EXPECT_THAT(userSettings(), HasSubstr("443"));
}

// Installed in a folder whose name is not text in the locale's encoding, the client still finds
// the tool beside it, and hands it the arguments byte for byte.
TEST_F(ClientProgram, ConfigFindsTheSettingsToolInAFolderWhoseNameIsNotUtf8) {
    const std::filesystem::path folder = home_.file("installed\xff\xc3");
    installClientIn(folder);
    const std::filesystem::path tool =
        std::filesystem::path(clientProgram()).parent_path() / "solvane_client_config";
    std::filesystem::copy_file(tool, folder / "solvane_client_config");
    std::filesystem::permissions(folder / "solvane_client_config",
                                 std::filesystem::perms::owner_all);
    const std::string client = (folder / "vorna_client_cli").string();
    const ProgramRun set = run({"config", "--group", "Net", "proxy", "pr\xc3\xb8xy"}, "", client);
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.err, "");
    const ProgramRun read = run({"config", "--group", "Net", "proxy"}, "", client);
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out, "pr\xc3\xb8xy\n");
}

// Ended while the tool runs (asked to, or killed), the client must not leave the tool behind:
// no one would wait for it then, and its time limit would no longer hold.
TEST_F(ClientProgram, ConfigEndedEarlyTakesTheSettingsToolWithIt) {
    const std::filesystem::path folder = home_.file("installed");
    installClientIn(folder);
    // A tool that hangs: it names itself and waits.
    std::ofstream(folder / "solvane_client_config")
        << "#!/bin/sh\necho \"tool $$\"\nexec sleep 600\n";
    std::filesystem::permissions(folder / "solvane_client_config",
                                 std::filesystem::perms::owner_all);
    for (const int number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(number));
        ChildProcess child({(folder / "vorna_client_cli").string(), "config", "--list"}, options());
        ASSERT_TRUE(child.started());
        const std::optional<std::string> named = child.waitForLine("tool ", 30s);
        ASSERT_TRUE(named.has_value());
        const pid_t tool = static_cast<pid_t>(std::stoi(named->substr(5)));
        const int toolEnd = static_cast<int>(::syscall(SYS_pidfd_open, tool, 0));
        ASSERT_GE(toolEnd, 0);
        child.signal(number);
        const std::optional<int> status = child.waitFor(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status;
        pollfd ended{toolEnd, POLLIN, 0};
        const bool toolEnded = ::poll(&ended, 1, 30000) == 1;
        if (!toolEnded) ::kill(tool, SIGKILL);
        ::close(toolEnd);
        EXPECT_TRUE(toolEnded);
    }
}

// The tool refuses bytes that are not UTF-8 rather than store something else; the way to it
// through the client must not turn them into replacement characters that it then stores.
TEST_F(ClientProgram, ConfigRefusesAnArgumentThatIsNotUtf8AsTheToolDoes) {
    const std::string tool =
        std::filesystem::path(clientProgram()).parent_path() / "solvane_client_config";
    // A byte that starts no sequence, and a sequence cut short at the end of the argument.
    for (const char* value : {"a\xff"
                              "b",
                              "a\xc3"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(value)));
        const std::vector<std::string> arguments{"--group", "Net", "proxy", value};
        const ProgramRun direct = run(arguments, "", tool);
        std::vector<std::string> forwarded{"config"};
        forwarded.insert(forwarded.end(), arguments.begin(), arguments.end());
        const ProgramRun viaClient = run(forwarded);
        EXPECT_EQ(direct.code, 1);
        EXPECT_EQ(direct.err, "Fatal error: Argument 4 is not UTF-8 text\n");
        EXPECT_EQ(viaClient.code, direct.code);
        EXPECT_EQ(viaClient.out, direct.out);
        EXPECT_EQ(viaClient.err, direct.err);
        EXPECT_THAT(userSettings(), Not(HasSubstr("proxy")));
    }
}

// A caller may hand on standard input with O_NONBLOCK set (its end of the pipe made so, or a
// terminal another program left so): the extra arguments are still waited for, not read as
// none at all.
TEST_F(ClientProgram, ExtraArgumentsAreWaitedForOnANonBlockingInput) {
    ChildProcess::Options nonBlocking = options();
    nonBlocking.nonBlockingInput = true;
    ChildProcess child({clientProgram(), "--ask-extra-args-as-json"}, nonBlocking);
    ASSERT_TRUE(child.waitForOutput("Please enter extra arguments (as JSON): ", 30s));
    // By the time the client sleeps after the prompt, it has read its input or waits for it.
    ASSERT_TRUE(vorna::testing::eventually(
        [&] { return !child.running() || vorna::testing::mainThreadSleeps(child.pid()); }, 30s));
    ASSERT_TRUE(child.running()) << "the client did not wait for its input";
    ASSERT_TRUE(child.writeInput("{\"flags\":[\"--fullscreen\"]}\n"));
    child.closeInput();
    const std::optional<int> status = child.waitFor(30s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), kExitNoSessionViews) << fileText(home_.file("stderr"));
}

TEST_F(ClientProgram, PasswordIsHiddenFromTheArgumentListWhileItRuns) {
    ChildProcess child({clientProgram(), "--password", "hunter2", "--port", "4173", "--log-prefix",
                        "pfx", "--ask-extra-args-as-json"},
                       options());
    ASSERT_TRUE(child.waitForOutput("Please enter extra arguments (as JSON): ", 30s));
    std::string cmdline = fileText("/proc/" + std::to_string(child.pid()) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_THAT(cmdline, Not(HasSubstr("hunter2")));
    EXPECT_THAT(cmdline, HasSubstr("--password ******* --port 4173 --log-prefix pfx "));
    child.closeInput();
    EXPECT_TRUE(child.waitFor(30s).has_value());
}

}  // namespace
}  // namespace vorna::app
