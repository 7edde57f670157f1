// The built tool changing a setting on a disk that is full or mounted read-only: the change is
// a failure the tool names, the settings file stays as it was for the next run, and the same
// change succeeds once the disk takes writes again.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/file_text.h"
#include "testing/support/small_disk.h"
#include "testing/support/temp_folder.h"
#include "tools/config/config_tool_run_testing.h"

namespace {

#ifdef SOLVANE_CLIENT_CONFIG_PATH

namespace fs = std::filesystem;

constexpr char kStored[] = "[General]\nspeed=5\nname=kept\n";

using vorna::testing::fileText;
using DiskToolRun = vorna::testing::FinishedRun;

class SettingsDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(userDir());
        fs::create_directories(home_.file("data"));
    }

    fs::path userDir() const { return home_.file("user"); }
    fs::path folder() const { return userDir() / "Quillmar"; }
    fs::path userFile() const { return folder() / "Quillmar Vorna Client.ini"; }

    // Run from the child that holds the small disk: the tool's log goes to a folder beside it.
    DiskToolRun run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), args.begin(), args.end());
        // Numbered by the child too: each case runs in a child of its own.
        const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(runs_++);
        return vorna::config_testing::runTool(argv, home_.path(), output_.path(), tag);
    }

    const std::string program_ = vorna::testing::builtFile(SOLVANE_CLIENT_CONFIG_PATH);
    vorna::testing::TempFolder home_{"settings_disk"};
    vorna::testing::TempFolder output_{"settings_disk_output"};
    int runs_ = 0;
};

TEST_F(SettingsDisk, AChangeOntoAFullOrReadOnlyDiskFailsAndKeepsTheFile) {
    const std::vector<std::vector<std::string>> changes{
        {"speed", "7"}, {"--rm", "name"}, {"--group", "Net", "port", "9"}};
    for (const vorna::testing::DiskBlock& c : vorna::testing::fullAndReadOnlyDisks()) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> wrong =
            vorna::testing::onSmallDisk(userDir(), 64 * 1024, [&]() -> std::string {
                fs::create_directories(folder());
                std::ofstream(userFile(), std::ios::binary) << kStored;
                if (!c.block(userDir())) return "the disk could not be blocked";
                std::string found;
                const std::string refused =
                    "Fatal error: Cannot write the settings file " + userFile().string() + "\n";
                for (const std::vector<std::string>& change : changes) {
                    const DiskToolRun outcome = run(change);
                    if (outcome.code != 1 || outcome.err != refused) {
                        found += change.front() + ": " + std::to_string(outcome.code.value_or(-1)) +
                                 " " + outcome.err + "; ";
                    }
                }
                if (fileText(userFile()) != kStored) {
                    found += "the file became: " + fileText(userFile()) + "; ";
                }
                if (const DiskToolRun read = run({"speed"}); read.out != "5\n") {
                    found += "the next run read " + read.out + read.err + "; ";
                }
                if (!c.release(userDir())) return found + "the disk could not be released";
                for (const std::vector<std::string>& change : changes) {
                    if (const DiskToolRun outcome = run(change); outcome.code != 0) {
                        found += change.front() + " with room: " + outcome.err + "; ";
                    }
                }
                if (run({"speed"}).out != "7\n" || run({"--group", "Net", "port"}).out != "9\n" ||
                    run({"name"}).out != "Key not found!\n") {
                    found +=
                        "the changes made with room did not all stick: " + fileText(userFile()) +
                        "; ";
                }
                std::vector<std::string> names;
                for (const auto& entry : fs::directory_iterator(folder())) {
                    names.push_back(entry.path().filename().string());
                }
                std::sort(names.begin(), names.end());
                // The connection file beside it is made by every run, as at a client's start.
                if (names != std::vector<std::string>{"Quillmar Vorna Client.ini",
                                                      "Vorna Client Connection Info.ini"}) {
                    for (const std::string& name : names) found += "[" + name + "] ";
                    found += "in the folder; ";
                }
                return found;
            });
        if (!wrong) GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(*wrong, "");
    }
}

// Room for the library's lock file and part of the new file: the disk fills up during the write.
TEST_F(SettingsDisk, AChangeTheDiskTakesOnlyInPartFailsAndKeepsTheFile) {
    const std::string note(6000, 'n');
    const std::optional<std::string> wrong =
        vorna::testing::onSmallDisk(userDir(), 64 * 1024, [&]() -> std::string {
            fs::create_directories(folder());
            std::ofstream(userFile(), std::ios::binary) << kStored;
            // The connection file the first run makes is there already, as at any later run.
            if (run({"speed"}).out != "5\n") return "the file could not be read";
            const std::string stored = fileText(userFile());
            if (!vorna::testing::fillDiskLeaving(userDir(), 8192)) return "no disk filled";
            std::string found;
            const DiskToolRun outcome = run({"note", note});
            if (outcome.code != 1 || outcome.err != "Fatal error: Cannot write the settings file " +
                                                        userFile().string() + "\n") {
                found += std::to_string(outcome.code.value_or(-1)) + " " + outcome.err + "; ";
            }
            if (fileText(userFile()) != stored) {
                found +=
                    "the file became " + std::to_string(fileText(userFile()).size()) + " bytes; ";
            }
            if (run({"note"}).out != "Key not found!\n" || run({"speed"}).out != "5\n") {
                found += "the next run read other values; ";
            }
            if (!vorna::testing::emptyDisk(userDir())) return found + "no room came back";
            if (run({"note", note}).code != 0 || run({"note"}).out != note + "\n") {
                found += "the change did not stick once there was room; ";
            }
            return found;
        });
    if (!wrong) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*wrong, "");
}

#endif

}  // namespace
