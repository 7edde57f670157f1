// The built tool run by an account that may not enter the folder of its settings file (a
// folder made by an administrator's run, say): that file is there, but cannot be read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"
#include "tools/config/config_tool_run_testing.h"

namespace {

#ifdef SOLVANE_CLIENT_CONFIG_PATH

using ToolRun = vorna::testing::FinishedRun;

class SettingsFolderAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // Root enters every folder, so as root the tool runs as nobody.
        if (::geteuid() == 0) {
            account_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            std::vector<std::string> probe = account_;
            probe.insert(probe.end(), {"test", "-x", program_});
            vorna::testing::ChildProcess check(probe);
            const std::optional<int> status = check.waitFor(std::chrono::seconds(30));
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
                GTEST_SKIP() << "nobody cannot run the tool here";
            }
        }
        ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);  // nobody may pass through
        std::filesystem::create_directories(folder());
        std::ofstream(folder() / "Quillmar Vorna Client.ini") << "[General]\nspeed=5\n";
    }
    void TearDown() override { ::chmod(folder().c_str(), 0700); }

    std::filesystem::path folder() const { return home_.file("user") / "Quillmar"; }
    std::string userFile() const { return (folder() / "Quillmar Vorna Client.ini").string(); }

    ToolRun run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = account_;
        argv.push_back(program_);
        argv.insert(argv.end(), args.begin(), args.end());
        return vorna::config_testing::runTool(argv, home_.path(), output_.path(),
                                              std::to_string(runs_++));
    }

    const std::string program_ = vorna::testing::builtFile(SOLVANE_CLIENT_CONFIG_PATH);
    std::vector<std::string> account_;
    vorna::testing::TempFolder home_{"settings_access"};
    vorna::testing::TempFolder output_{"settings_access_output"};
    int runs_ = 0;
};

// The listing and the value would tell a script that the user has no settings.
TEST_F(SettingsFolderAccess, AFolderThatCannotBeEnteredIsAFailureNotAnEmptyConfiguration) {
    ASSERT_EQ(::chmod(folder().c_str(), 0), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--list"}, {"--json", "--list"}, {"speed"}}) {
        SCOPED_TRACE(args.front());
        const ToolRun outcome = run(args);
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "Fatal error: Cannot read the settings file " + userFile() + "\n");
    }
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((folder() / "Quillmar Vorna Client.ini").c_str(), 0644), 0);
    EXPECT_EQ(run({"speed"}).out, "5\n");
}

// The tool cannot tell whether the setting is there, nor write the file: a removal that did
// nothing must not report that it is done.
TEST_F(SettingsFolderAccess, ChangesInAFolderThatCannotBeEnteredAreFailures) {
    ASSERT_EQ(::chmod(folder().c_str(), 0), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--rm", "speed"}, {"speed", "7"}}) {
        SCOPED_TRACE(args.front());
        const ToolRun outcome = run(args);
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.err, "Fatal error: Cannot write the settings file " + userFile() + "\n");
    }
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((folder() / "Quillmar Vorna Client.ini").c_str(), 0644), 0);
    EXPECT_EQ(run({"speed"}).out, "5\n");
}

#endif

}  // namespace
