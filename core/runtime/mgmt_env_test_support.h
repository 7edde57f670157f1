// A started environment manager over a fake registry and a private settings folder, with the
// event log collected in memory and the real-time layer on the test clock.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "platform/known_folders_fake.h"
#include "platform/registry_fake.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_folder.h"

namespace mgmt_env_testing {

struct LogLine {
    std::string category;
    int32_t level;
    int32_t code;
    std::string message;
};

inline constexpr const char* kDefaultsKey =
    "SOFTWARE\\Quillmar\\Client\\Vorna\\vorna_admin_defaults";
inline constexpr const char* kPolicyDefaultsKey =
    "SOFTWARE\\Policies\\Quillmar\\Client\\Vorna\\vorna_admin_defaults";
inline constexpr const char* kAdminKey = "SOFTWARE\\Quillmar\\Client\\Vorna\\vorna_admin";
inline constexpr const char* kPolicyKey =
    "SOFTWARE\\Policies\\Quillmar\\Client\\Vorna\\vorna_admin";

class EnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = folder_.str();
        std::filesystem::create_directories(dir_ + "/local/Quillmar");
        std::filesystem::create_directories(dir_ + "/logs");
        folders_.set(vorna::platform::KnownFolder::LocalAppData, dir_ + "/local");
        folders_.set(vorna::platform::KnownFolder::Temp, dir_ + "/tmp");
        registry_.createKey("SOFTWARE\\Quillmar\\Client\\Vorna");
        registry_.createKey("SOFTWARE\\Policies\\Quillmar\\Client\\Vorna");

        quil_event_init_params p{};
        p.app_name = "mgmt_env_test";
        p.log_folder = logDir_.assign(dir_ + "/logs/").c_str();
        p.reopen = true;
        p.callback = [](const quil_event_log_record* r, void* context) {
            auto* self = static_cast<EnvTest*>(context);
            if (std::string(r->category_name) == "COMMON") return;  // the banner
            std::lock_guard lock(self->lock_);
            self->lines_.push_back({r->category_name, r->level, r->code, r->message});
        };
        p.callback_context = this;
        ASSERT_EQ(quil_event_init(&p), 0);
        ASSERT_EQ(quil_event_set_category_log_level(0, 4), QUIL_OK);
        quil_rtos_test_clock_install(nullptr);
        ASSERT_EQ(quil_rtos_init(), 0);
    }

    void TearDown() override {
        quil_mgmt_env_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
        quil_rtos_test_clock_reset();
        quil_event_log_exit();
    }

    // Starts the manager (loading the stores as they stand) and the layer's threads, and returns
    // once the monitoring thread's first polling pass is over: an edit made after the start is
    // then seen by the next pass, never half-written by the first.
    void start() {
        ASSERT_EQ(quil_mgmt_env_init(0), 0);
        ASSERT_EQ(quil_rtos_open(), 0);
        waitUntilMonitorSleeps();
    }

    // Returns once the monitoring thread is asleep between passes (its pass, if any, is over).
    static void waitUntilMonitorSleeps() {
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    }

    std::string settingsPath() const { return dir_ + "/local/Quillmar/vorna_client_settings.txt"; }

    void writeSettings(const std::string& text) {
        std::ofstream(settingsPath(), std::ios::binary | std::ios::trunc) << text;
    }

    // Every line logged so far (drains the log by closing it).
    std::vector<LogLine> lines() {
        quil_event_log_exit();
        std::lock_guard lock(lock_);
        return lines_;
    }

    bool logged(const std::string& message) {
        for (const auto& line : lines())
            if (line.message == message) return true;
        return false;
    }

    // Lets the monitoring thread, asleep between passes, run one more polling pass.
    void onePoll() {
        waitUntilMonitorSleeps();
        quil_rtos_test_clock_advance(500);
    }

    static bool eventually(const std::function<bool()>& condition) {
        return vorna::testing::eventually(condition);
    }

    vorna::testing::TempFolder folder_{"mgmt_env_test"};
    std::string dir_;
    std::string logDir_;
    vorna::platform::FakeRegistry registry_;
    vorna::platform::FakeKnownFolders folders_;
    vorna::platform::ScopedProvider<vorna::platform::IRegistry> registryScope_{registry_};
    vorna::platform::ScopedProvider<vorna::platform::IKnownFolders> foldersScope_{folders_};
    std::mutex lock_;
    std::vector<LogLine> lines_;
};

inline uint32_t u32(const char* name) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(quil_mgmt_env_get_uint32_by_name(name, &value), 0) << name;
    return value;
}

inline uint8_t u8(const char* name) {
    uint8_t value = 0xEE;
    EXPECT_EQ(quil_mgmt_env_get_uint8_by_name(name, &value), 0) << name;
    return value;
}

inline std::string text(const char* name) {
    char value[256] = {};
    EXPECT_EQ(quil_mgmt_env_get_string_by_name(name, value, sizeof value), 0) << name;
    return value;
}

}  // namespace mgmt_env_testing
