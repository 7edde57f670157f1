// The start-up with the neighbouring parts of the program a full build wires in: the redirect
// hand-over and the session views. Each run is a child process of its own (the start-up
// installs process-wide handlers and logs).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/client_program.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace vorna::app {
namespace {

// Views that say which address they were given and end with their own code: 40, or 41 for a
// hard host.
class ReportingViews final : public ISessionViews {
public:
    explicit ReportingViews(StartupChoices choices) : choices_(std::move(choices)) {}
    int run() override {
        std::cerr << "views for [" << choices_.connectionAddress << "]" << std::endl;
        return choices_.addressIsHardHost ? 41 : 40;
    }

private:
    StartupChoices choices_;
};

// Views whose run is `run`.
class FunctionViews final : public ISessionViews {
public:
    explicit FunctionViews(std::function<int()> run) : run_(std::move(run)) {}
    int run() override { return run_(); }

private:
    std::function<int()> run_;
};

class ClientProgramHooks : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    // Runs the start-up in this (child) process with `arguments` after the program's name and
    // ends the process with its exit code.
    [[noreturn]] static void runAndExit(const std::vector<std::string>& arguments,
                                        const StartupHooks& hooks) {
        std::vector<std::string> words{"vorna_client_cli"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::istringstream in;
        std::ostringstream out;
        std::exit(
            runClient(static_cast<int>(words.size()), argv.data(), hooks, {in, out, std::cerr}));
    }

    static StartupHooks viewsHooks() {
        StartupHooks hooks;
        hooks.makeSessionViews = [](const StartupChoices& choices) {
            return std::make_unique<ReportingViews>(choices);
        };
        return hooks;
    }

    // A folder of the test's own, made.
    std::string folder(const char* name) const {
        std::filesystem::create_directories(home_.file(name));
        return home_.file(name).string();
    }

    vorna::testing::TempFolder home_{"vorna_program_hooks"};
    vorna::testing::ScopedEnv homeEnv{"HOME", folder("home").c_str()};
    vorna::testing::ScopedEnv dataEnv{"XDG_DATA_HOME", folder("data").c_str()};
    vorna::testing::ScopedEnv configEnv{"XDG_CONFIG_HOME", folder("config").c_str()};
    vorna::testing::ScopedEnv registryEnv{"VORNA_REGISTRY_ROOT", folder("registry").c_str()};
    vorna::testing::ScopedEnv userEnv{"VORNA_SETTINGS_USER_DIR", folder("user").c_str()};
    vorna::testing::ScopedEnv systemEnv{"VORNA_SETTINGS_SYSTEM_DIR", folder("system").c_str()};
};

// The session views' exit code is the program's. A hard host is the address only without a
// broker, and is then marked as one.
TEST_F(ClientProgramHooks, TheViewsGetTheAddressAndTheirCodeEndsTheProgram) {
    const struct {
        std::vector<std::string> arguments;
        int code;
        const char* said;
    } cases[] = {
        {{"--hard-host", "hard.example"}, 41, "views for \\[hard.example\\]"},
        {{"--hard-host", "hard.example", "--connection-broker", "broker.example"},
         40,
         "views for \\[broker.example\\]"},
        {{}, 40, "views for \\[\\]"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(runAndExit(c.arguments, viewsHooks()), ::testing::ExitedWithCode(c.code),
                    c.said);
    }
}

// The scaling the settings ask for is on before the application is made: the views find it.
TEST_F(ClientProgramHooks, QtScalingTheSettingsAskForIsOnForTheViews) {
    StartupHooks hooks;
    hooks.makeSessionViews = [](const StartupChoices&) {
        return std::make_unique<FunctionViews>([] {
            const bool scaled = QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling) &&
                                QGuiApplication::highDpiScaleFactorRoundingPolicy() ==
                                    Qt::HighDpiScaleFactorRoundingPolicy::PassThrough;
            return scaled ? 43 : 44;
        });
    };
    EXPECT_EXIT(runAndExit({}, hooks), ::testing::ExitedWithCode(44), "");
    const std::filesystem::path settings = home_.file("user") / "Quillmar";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "Quillmar Vorna Client.ini") << "[General]\nqt_scaling=true\n";
    EXPECT_EXIT(runAndExit({}, hooks), ::testing::ExitedWithCode(43), "");
}

// A redirect the running client took ends the program with success; the hand-over gets the
// link as given.
TEST_F(ClientProgramHooks, ARedirectTheRunningClientTookIsASuccess) {
    StartupHooks hooks = viewsHooks();
    hooks.handOverRedirect = [](const std::string& uri) {
        std::cerr << "handed over [" << uri << "]" << std::endl;
        return std::string();
    };
    EXPECT_EXIT(runAndExit({"vorna://oauth/?code=C"}, hooks), ::testing::ExitedWithCode(0),
                "handed over \\[vorna://oauth/\\?code=C\\]");
}

}  // namespace
}  // namespace vorna::app
