#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/api/client_library.h"
#include "core/api/vorna_client.h"
#include "core/api/vorna_client_log.h"
#include "core/runtime/event_log.h"
#include "core/runtime/event_log_testing.h"
#include "platform/known_folders_fake.h"
#include "testing/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ClientLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = folder_.str() + "/";
        // The default log folder is made even when another is named: keep it in the test's
        // folder too.
        folders_.set(vorna::platform::KnownFolder::LocalAppData, dir_ + "local");
    }
    void TearDown() override {
        vorna_client_log_exit();
        quil_event_log_set_assert_sleep(nullptr);
    }
    // Every regular file below the test's folder.
    std::vector<std::string> files() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            if (entry.is_regular_file()) found.push_back(entry.path().string());
        }
        return found;
    }
    vorna::testing::TempFolder folder_{"client_log_test"};
    std::string dir_;
    vorna::platform::FakeKnownFolders folders_;
    vorna::platform::ScopedProvider<vorna::platform::IKnownFolders> foldersInstalled_{folders_};
};

TEST_F(ClientLogTest, InitOpensAFileInTheFolderAndSetsTheFilterMode) {
    ASSERT_EQ(vorna_client_log_init("client_app", dir_.c_str(), 3), 0);
    EXPECT_EQ(vorna_client_log_level_get(), 3u);
    EXPECT_NE(vorna::api::libraryLogger(), nullptr);
    std::string path = vorna_client_log_file_path_get();
    EXPECT_EQ(path.rfind(dir_ + "client_app_", 0), 0u) << path;
    EXPECT_EQ(vorna_client_log(VORNA_CLIENT_LOG_SOURCE_CLIENT, 3, 0, "debug from the app"), 0);
    vorna_client_log_exit();
    std::string text = readFile(path);
    EXPECT_THAT(text, HasSubstr(" LVL:3 RC:   0          CLIENT :debug from the app\r\n"));
    EXPECT_THAT(text, HasSubstr("**** System Info"));
    EXPECT_THAT(text, HasSubstr("COMMON :Setting vorna.event_filter_mode to 3\r\n"));
}

TEST_F(ClientLogTest, LevelSetForwardsToTheFilter) {
    ASSERT_EQ(vorna_client_log_init("client_app", dir_.c_str(), 2), 0);
    EXPECT_EQ(vorna_client_log_level_set(5), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(vorna_client_log_level_set(4), 0);
    EXPECT_EQ(vorna_client_log_level_get(), 3u);
    EXPECT_EQ(vorna_client_log_level_set(1), 0);
    EXPECT_EQ(vorna_client_log_level_get(), 1u);
}

TEST_F(ClientLogTest, SessionLogIdForwards) {
    ASSERT_EQ(vorna_client_log_init("client_app", dir_.c_str(), 2), 0);
    EXPECT_EQ(vorna_client_log_set_session_log_id("short"), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(vorna_client_log_set_session_log_id("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), 0);
    vorna_client_log(VORNA_CLIENT_LOG_SOURCE_BROKER, 0, 0, "with the id");
    ASSERT_TRUE(quil_event_log_wait_ring_empty(10000));
    vorna_client_reset_session_log_id();
    std::string path = vorna_client_log_file_path_get();
    vorna_client_log_exit();
    EXPECT_THAT(
        readFile(path),
        HasSubstr(
            "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee LVL:0 RC:   0          BROKER :with the id"));
}

TEST_F(ClientLogTest, SessionLogIdCannotForgeLines) {
    ASSERT_EQ(vorna_client_log_init("client_app", dir_.c_str(), 2), 0);
    // 36 bytes that would end the line and start a forged one.
    const std::string forged = "xy\r\n2026-01-01T00:00:00.000Z forged:";
    ASSERT_EQ(forged.size(), 36u);
    EXPECT_EQ(vorna_client_log_set_session_log_id(forged.c_str()), QUIL_ERR_INVALID_ARG);
    vorna_client_log(VORNA_CLIENT_LOG_SOURCE_CLIENT, 0, 0, "after the attempt");
    std::string path = vorna_client_log_file_path_get();
    vorna_client_log_exit();
    std::string text = readFile(path);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("forged:")));
    EXPECT_THAT(text, HasSubstr("00000000-0000-0000-0000-000000000000 LVL:0 RC:   0          "
                                "CLIENT :after the attempt"));
}

TEST_F(ClientLogTest, InitRefusesAnAppNameThatLeavesTheFolder) {
    const std::string logs = dir_ + "a/b/logs/";
    fs::create_directories(logs);
    for (const char* name : {"../../escape", "..", "x/y", "x\\y"}) {
        EXPECT_EQ(vorna_client_log_init(name, logs.c_str(), 2), QUIL_ERR_INVALID_ARG) << name;
    }
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(quil_event_is_initialized());
}

TEST_F(ClientLogTest, InitReportsALogFolderThatIsAFile) {
    const std::string plain = dir_ + "plain";
    std::ofstream(plain) << "x";
    EXPECT_EQ(vorna_client_log_init("client_app", plain.c_str(), 2), QUIL_ERR_FAILURE);
    EXPECT_FALSE(quil_event_is_initialized());
    EXPECT_EQ(files(), std::vector<std::string>{plain});  // nothing logged elsewhere
}

// The log file's full name holds at most 255 characters; a name that leaves it no room is
// refused up front rather than opening a log without a file.
TEST_F(ClientLogTest, InitMakesTheFileOrRefusesTheNameAroundTheLengthLimit) {
    ASSERT_EQ(vorna_client_log_init("n", dir_.c_str(), 2), 0);
    const size_t shortest = std::string(vorna_client_log_file_path_get()).size();
    ASSERT_GT(shortest, dir_.size() + 1);
    vorna_client_log_exit();
    // The longest name whose file name still fits: the folder and suffix stay the same.
    const size_t room = 255 - (shortest - 1);
    ASSERT_GT(room, 30u) << dir_;
    const size_t lengths[] = {1,   room - 1, room, room + 1, room + 10, room + 29,
                              200, 220,      221,  254,      255,       300};
    for (size_t length : lengths) {
        const std::string name(length, 'n');
        const int32_t result = vorna_client_log_init(name.c_str(), dir_.c_str(), 2);
        const std::string path = vorna_client_log_file_path_get();
        if (length <= room) {
            EXPECT_EQ(result, 0) << length;
            EXPECT_EQ(path.rfind(dir_ + name + "_", 0), 0u) << length << ": " << path;
            EXPECT_TRUE(fs::is_regular_file(path)) << length << ": " << path;
        } else {
            EXPECT_EQ(result, QUIL_ERR_FAILURE) << length << ": " << path;
            EXPECT_FALSE(quil_event_is_initialized()) << length;
        }
        vorna_client_log_exit();
    }
}

// A re-open refused for its name's length leaves the open log as it was: its file, its filter
// mode, and the lines written after the refusal still going there.
TEST_F(ClientLogTest, AReopenRefusedForItsLengthKeepsTheOpenLog) {
    ASSERT_EQ(vorna_client_log_init("first", dir_.c_str(), 3), 0);
    const std::string path = vorna_client_log_file_path_get();
    const std::string tooLong(300, 'n');
    EXPECT_EQ(vorna_client_log_init(tooLong.c_str(), dir_.c_str(), 1), QUIL_ERR_FAILURE);
    EXPECT_TRUE(quil_event_is_initialized());
    EXPECT_EQ(vorna_client_log_file_path_get(), path);
    EXPECT_EQ(vorna_client_log_level_get(), 3u);
    EXPECT_EQ(vorna_client_log(VORNA_CLIENT_LOG_SOURCE_CLIENT, 3, 0, "after the refusal"), 0);
    vorna_client_log_exit();
    EXPECT_THAT(readFile(path), HasSubstr("CLIENT :after the refusal\r\n"));
    EXPECT_EQ(files(), std::vector<std::string>{path});
}

struct LogCase {
    uint32_t source;
    int32_t level;
    bool nullText;
    int32_t result;
    const char* category;  // where it lands, or null
};

TEST_F(ClientLogTest, LogChecksSourceLevelAndText) {
    const LogCase cases[] = {
        {6, 2, false, 3, nullptr},       {0, 5, false, 3, nullptr},     {0, -1, false, 3, nullptr},
        {0, 2, true, 3, nullptr},        {5, 4, false, 0, "BROKER"},    {0, 0, false, 0, "CLIENT"},
        {1, 1, false, 0, "APP_VIDEO"},   {2, 1, false, 0, "APP_AUDIO"}, {3, 1, false, 0, "APP_USB"},
        {4, 1, false, 0, "APP_KBMOUSE"},
    };
    ASSERT_EQ(vorna_client_log_init("client_app", dir_.c_str(), 2), 0);
    ASSERT_EQ(quil_event_set_category_log_level(0, 4), QUIL_OK);
    int n = 0;
    for (const auto& c : cases) {
        std::string text = "case " + std::to_string(n++);
        EXPECT_EQ(vorna_client_log(c.source, c.level, -7, c.nullText ? nullptr : text.c_str()),
                  c.result)
            << text;
    }
    std::string path = vorna_client_log_file_path_get();
    vorna_client_log_exit();
    std::string file = readFile(path);
    n = 0;
    for (const auto& c : cases) {
        std::string text = " :case " + std::to_string(n++) + "\r\n";
        if (c.category == nullptr) {
            EXPECT_THAT(file, ::testing::Not(HasSubstr(text)));
        } else {
            char expected[128];
            std::snprintf(expected, sizeof expected, "LVL:%d RC:  -7 %15s%s", c.level, c.category,
                          text.c_str());
            EXPECT_THAT(file, HasSubstr(expected));
        }
    }
}

// An exit with no init before it (none, or a failed one) says so at level 1 and still ends the
// way every exit does: its banner, then the log stops.
TEST_F(ClientLogTest, AnExitWithoutInitSaysSoAndStopsTheLog) {
    ASSERT_EQ(vorna_client_log_init("client_app", dir_.c_str(), 2), 0);
    std::string path = vorna_client_log_file_path_get();
    vorna_client_exit();
    EXPECT_FALSE(quil_event_is_initialized());
    std::string file = readFile(path);
    const std::string unexpected =
        " LVL:1 RC:   0          CLIENT :Quillmar Module Name = Zo Solvane Vorna Client "
        "unexpected uninitialization\r\n";
    const std::string banner =
        "CLIENT :Quillmar Module Name = Zo Solvane Vorna Client Core SDK, External product version";
    const size_t unexpectedAt = file.find(unexpected);
    ASSERT_NE(unexpectedAt, std::string::npos) << file;
    const size_t bannerAt = file.find(banner, unexpectedAt);
    ASSERT_NE(bannerAt, std::string::npos) << file;
    EXPECT_NE(file.find(" exit\r\n", bannerAt), std::string::npos) << file;
    EXPECT_THAT(file, ::testing::Not(HasSubstr("exiting without disconnecting")));
}

TEST(ClientFeatureTest, FeatureQueryWithoutASession) {
    uint8_t enabled = 7;
    EXPECT_EQ(vorna_client_is_feature_enabled(2, &enabled), 0);
    EXPECT_EQ(enabled, 0);
    enabled = 7;
    EXPECT_EQ(vorna_client_is_feature_enabled(7, &enabled), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(vorna_client_is_feature_enabled(3, nullptr), QUIL_ERR_NULL_PTR);
    for (uint32_t feature : {0u, 1u, 3u, 4u}) {
        enabled = 7;
        EXPECT_EQ(vorna_client_is_feature_enabled(feature, &enabled), QUIL_ERR_NOT_INIT) << feature;
        EXPECT_EQ(enabled, 0);
    }
    enabled = 7;
    EXPECT_EQ(vorna_client_is_feature_enabled(5, &enabled), 0);
    EXPECT_EQ(enabled, 0);
}

TEST(ClientApiVersionTest, Is13) {
    EXPECT_EQ(vorna_core_api_version_get(), 13);
}

TEST_F(ClientLogTest, ErrorExitLogsTheMessageAndTheAssertion) {
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string dir = dir_;
    EXPECT_EXIT(
        {
            quil_event_log_set_assert_sleep([](uint32_t) {});
            vorna_client_log_init("exit_app", dir.c_str(), 2);
            vorna_client_log_error_exit("the application gives up", nullptr, 77);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        text += readFile(entry.path());
    }
    EXPECT_THAT(text, HasSubstr("RC:-500          ASSERT :the application gives up\r\n"));
    EXPECT_THAT(text, HasSubstr("ASSERT :============ Assert in function <unknown> at line number "
                                "77. ============\r\n"));
}

}  // namespace
