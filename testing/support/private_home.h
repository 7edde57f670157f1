// A private home for every test of a test program: HOME, the XDG base
// folders and TMPDIR point into a fresh folder while each test runs, and the folder is removed
// afterwards, so whatever a test starts (a log opened under its default name, settings written
// to the user's folders) writes only there, never into the real home.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {

// Gives each test its own home while it runs (see the top of this file).
class PrivateHomePerTest : public ::testing::EmptyTestEventListener {
public:
    static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                 "XDG_CACHE_HOME", "XDG_STATE_HOME"};

    void OnTestStart(const ::testing::TestInfo&) override {
        folder_.emplace("vorna_home");
        for (const char* name : kVariables) {
            const std::string path = folder_->file(name).string();
            std::filesystem::create_directories(path);
            env_.emplace_back(std::make_unique<ScopedEnv>(name, path.c_str()));
        }
        const std::string temp = folder_->file("TMPDIR").string();
        std::filesystem::create_directories(temp);
        env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", temp.c_str()));
        // The registry's key files too (the platform layer keeps them under this root).
        const std::string registry = folder_->file("registry").string();
        std::filesystem::create_directories(registry);
        env_.emplace_back(std::make_unique<ScopedEnv>("VORNA_REGISTRY_ROOT", registry.c_str()));
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        env_.clear();  // restores the variables
        folder_.reset();
    }

private:
    std::optional<TempFolder> folder_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Installs PrivateHomePerTest for the whole test program; call once, from a static initialiser
// of one of its files: `const bool installed = vorna::testing::installPrivateHomePerTest();`.
inline bool installPrivateHomePerTest() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PrivateHomePerTest);
    return true;
}

// Gives a child process `home` as its home: appends HOME and the XDG base folders inside it to
// `environment`, leaving out those it names already. HOME alone is not enough: whatever the
// child keeps under an XDG folder that the test's own environment sets would land there.
inline void addPrivateHome(std::vector<std::string>& environment,
                           const std::filesystem::path& home) {
    for (const std::string name : PrivateHomePerTest::kVariables) {
        const bool given =
            std::any_of(environment.begin(), environment.end(),
                        [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
        if (given) continue;
        const std::filesystem::path path = name == "HOME" ? home : home / name;
        std::filesystem::create_directories(path);
        environment.push_back(name + "=" + path.string());
    }
}

}  // namespace vorna::testing
