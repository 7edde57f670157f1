// The shipped programs and libraries copied together into one folder away from the build, as a
// package puts them, and run from other current folders: they must find one another beside
// themselves and depend neither on the tree they were built in nor on the current folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/e2e/loopback_host.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/private_home.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::builtFile;
using vorna::testing::ChildProcess;
using vorna::testing::e2eHasLine;
using vorna::testing::e2eLinesOf;
using vorna::testing::LoopbackTestHost;
using vorna::testing::TempFolder;

const bool kPrivateHome = vorna::testing::installPrivateHomePerTest();

constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr auto kSessionLimit = std::chrono::seconds(150);

const char kClient[] = "vorna_client_cli";
const char kLauncher[] = "vorna_client";
const char kConfigTool[] = "solvane_client_config";
const char kCoreLibrary[] = "libvorna_core.so";
const char kBrokerLibrary[] = "libbroker_link.so";
// An application of the core library: it loads the library by the path it is given.
const char kSessionWalk[] = "vorna_session_walk";

struct ShippedFile {
    const char* name;
    const char* built;  // relative to this program's folder
};

const ShippedFile kShippedFiles[] = {
    {kClient, VORNA_CLIENT_CLI_PATH},          {kLauncher, VORNA_CLIENT_PATH},
    {kConfigTool, SOLVANE_CLIENT_CONFIG_PATH}, {kCoreLibrary, VORNA_CORE_LIBRARY},
    {kBrokerLibrary, BROKER_LINK_LIBRARY},     {kSessionWalk, VORNA_SESSION_WALK},
};

bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string inner = std::filesystem::weakly_canonical(path).string() + "/";
    const std::string outer = std::filesystem::weakly_canonical(folder).string() + "/";
    return inner.rfind(outer, 0) == 0;
}

// Where the current folder of a run is.
enum class Cwd { Root, OwnFolder, RemovedFolder };

const char* nameOf(Cwd cwd) {
    switch (cwd) {
        case Cwd::Root:
            return "from /";
        case Cwd::OwnFolder:
            return "from a folder it may not write in";
        case Cwd::RemovedFolder:
            return "from a removed folder";
    }
    return "";
}

struct Outcome {
    int code = -1;  // the exit code; -1 when the run did not end normally in time
    std::string output;
};

class ShippedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_);
        for (const ShippedFile& file : kShippedFiles) {
            // Followed when they are links, as a package holds the files themselves.
            std::filesystem::copy_file(builtFile(file.built), folder_ / file.name);
        }
        makeUnwritableCwd();
    }

    // A current folder the programs may not write in.
    void makeUnwritableCwd() {
        std::filesystem::create_directories(cwd_);
        std::filesystem::permissions(
            cwd_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }

    std::filesystem::path shipped(const char* name) const { return folder_ / name; }

    // Runs the shipped `program` with `arguments` from the current folder `cwd`, its output
    // and error joined. With `hideBuild`, the source and build trees are empty folders to it.
    Outcome run(const char* program, const std::vector<std::string>& arguments, Cwd cwd,
                bool hideBuild = false, std::chrono::seconds limit = kRunLimit) {
        // $1 the folder to run in, $2 "removed" to remove it first, then the program and its
        // arguments.
        std::vector<std::string> argv = {
            "/bin/sh",
            "-c",
            "cd \"$1\" || exit 97; [ \"$2\" != removed ] || rmdir \"$PWD\" || exit 98; "
            "shift 2; exec \"$@\"",
            "sh",
            cwd == Cwd::Root ? "/" : cwd_.string(),
            cwd == Cwd::RemovedFolder ? "removed" : "kept",
            shipped(program).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (hideBuild) {
            const std::vector<std::string> hidden = {
                "unshare",
                "-rm",
                "/bin/sh",
                "-c",
                "mount -t tmpfs tmpfs \"$1\" && mount -t tmpfs tmpfs \"$2\" && shift 2 && "
                "exec \"$@\"",
                "sh",
                builtFile(VORNA_BUILD_TREE),
                builtFile(VORNA_SOURCE_TREE)};
            argv.insert(argv.begin(), hidden.begin(), hidden.end());
        }
        // A file, not a pipe: the session's log lines would fill a pipe nobody reads yet.
        ChildProcess::Options options;
        options.outputFile = root_.file("run.out");
        options.errorToOutput = true;
        std::filesystem::remove(options.outputFile);
        ChildProcess child(argv, options);
        Outcome outcome;
        const auto status = child.waitFor(limit);
        outcome.output = child.output();
        if (status && WIFEXITED(*status)) outcome.code = WEXITSTATUS(*status);
        if (cwd == Cwd::RemovedFolder) makeUnwritableCwd();
        return outcome;
    }

    // The version, the help, and a setting written and read back by the tool, through the
    // client's "config" and through the launcher, each from `cwd`.
    void runEverything(Cwd cwd, bool hideBuild) {
        struct Case {
            const char* program;
            std::vector<std::string> arguments;
            const char* expected;  // in the output
        };
        const Case cases[] = {
            {kClient, {"--version"}, "Client version is "},
            {kClient, {"--help"}, "Program options are:"},
            {kLauncher, {"--version"}, "Client version is "},
            {kConfigTool, {"shipped_folder_key", "a value"}, "to a value"},
            {kConfigTool, {"shipped_folder_key"}, "a value"},
            {kConfigTool, {"--list"}, "shipped_folder_key=a value"},
            {kClient, {"config", "shipped_folder_key"}, "a value"},
            {kLauncher, {"config", "--list"}, "shipped_folder_key=a value"},
        };
        for (const Case& c : cases) {
            std::string command = c.program;
            for (const std::string& argument : c.arguments) command += " " + argument;
            SCOPED_TRACE(command);
            const Outcome outcome = run(c.program, c.arguments, cwd, hideBuild);
            EXPECT_EQ(outcome.code, 0) << outcome.output;
            EXPECT_NE(outcome.output.find(c.expected), std::string::npos) << outcome.output;
            // Nothing is left in the current folder either.
            if (cwd == Cwd::OwnFolder) {
                EXPECT_TRUE(std::filesystem::is_empty(cwd_));
            }
        }
    }

    // A session through the shipped core library, from `cwd`, against the loopback test host:
    // active, one exchange on the control channel, and torn down.
    void runSession(Cwd cwd, bool hideBuild) {
        TempFolder hostFolder{"vorna_shipped_host"};
        LoopbackTestHost host;
        host.start(hostFolder);
        const Outcome outcome =
            run(kSessionWalk,
                {shipped(kCoreLibrary).string(), "127.0.0.1", host.port(), host.tag(), "localhost"},
                cwd, hideBuild, kSessionLimit);
        host.stop();
        EXPECT_EQ(outcome.code, 0) << outcome.output;
        const std::vector<std::string> lines = e2eLinesOf(outcome.output);
        for (const char* line : {"init 0", "walk active", "fcc answer 00a4040005766f726e61",
                                 "connection UNCONNECTED cause 768", "exit"}) {
            EXPECT_TRUE(e2eHasLine(lines, line)) << line << "\n" << outcome.output;
        }
    }

    TempFolder root_{"vorna_shipped"};
    const std::filesystem::path folder_ = root_.file("vorna");
    const std::filesystem::path cwd_ = root_.file("elsewhere");
};

// The dynamic loader's own account of where it finds each library a program needs.
TEST_F(ShippedFolder, ProgramsLoadTheLibrariesBesideThem) {
    struct Case {
        const char* program;
        std::vector<const char*> libraries;
    };
    const Case cases[] = {
        {kClient, {kCoreLibrary, kBrokerLibrary}},
        {kConfigTool, {kCoreLibrary}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ChildProcess::Options options;
        options.environment = {"LD_TRACE_LOADED_OBJECTS=1"};
        ChildProcess child({shipped(c.program).string()}, options);
        ASSERT_TRUE(child.waitFor(kRunLimit));
        const std::string listing = child.output();
        for (const char* library : c.libraries) {
            const std::string found =
                std::string(library) + " => " + shipped(library).string() + " (";
            EXPECT_NE(listing.find(found), std::string::npos) << listing;
        }
    }
}

TEST_F(ShippedFolder, RunFromAnyCurrentFolder) {
    for (const Cwd cwd : {Cwd::Root, Cwd::OwnFolder, Cwd::RemovedFolder}) {
        SCOPED_TRACE(nameOf(cwd));
        runEverything(cwd, false);
        runSession(cwd, false);
    }
}

// The same with nothing of the trees to be found: a private mount namespace lays empty folders
// over them.
TEST_F(ShippedFolder, RunWithTheBuildTreeOutOfReach) {
    if (vorna::testing::runCommand("unshare -rm true 2>&1").status != 0) {
        GTEST_SKIP() << "unshare -rm is not available";
    }
    for (const char* tree : {VORNA_BUILD_TREE, VORNA_SOURCE_TREE}) {
        if (isInside(root_.path(), builtFile(tree))) {
            GTEST_SKIP() << "the temporary folder is inside " << builtFile(tree);
        }
    }
    for (const Cwd cwd : {Cwd::Root, Cwd::OwnFolder, Cwd::RemovedFolder}) {
        SCOPED_TRACE(nameOf(cwd));
        runEverything(cwd, true);
        runSession(cwd, true);
    }
}

}  // namespace
