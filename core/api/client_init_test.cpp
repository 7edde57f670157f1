// How vorna_client_init comes by its event log: it opens one only when the application has not,
// and the log fields of its parameter block count only then.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/api/client_init_testing.h"
#include "core/api/mgmt_sys_impl.h"
#include "core/api/mgmt_sys_test_support.h"
#include "core/api/sdk_client.h"
#include "core/api/session_control_fake.h"
#include "core/api/vorna_client.h"
#include "core/api/vorna_client_log.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "platform/known_folders_fake.h"
#include "platform/provider.h"
#include "testing/support/temp_folder.h"

namespace vorna::api {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ClientInitLogTest : public testing::FakeSessionTest {
protected:
    void SetUp() override {
        // A log opened without a folder goes below the local application-data folder: the
        // test's own.
        folders_.set(platform::KnownFolder::LocalAppData, folder_.str() + "/local");
        setMgmtSysFactoryForTesting([this](const ClientStartup& startup) {
            MgmtSysWiring wiring{{}, [this](const ClientStartup&) {
                                     return std::make_unique<FakeSession>(session_);
                                 }};
            return std::make_unique<MgmtSysImpl>(startup, std::move(wiring));
        });
    }

    void TearDown() override {
        vorna_client_exit();
        vorna_client_log_exit();
        setMgmtSysFactoryForTesting({});
    }

    static void onLog(const vorna_client_log_record* record, void* context) {
        static_cast<ClientInitLogTest*>(context)->log_.add(record->message);
    }

    static std::string fileName(const std::string& path) {
        return std::filesystem::path(path).filename().string();
    }

    vorna::testing::TempFolder folder_{"client_init_test"};
    platform::FakeKnownFolders folders_;
    platform::ScopedProvider<platform::IKnownFolders> foldersInstalled_{folders_};
};

TEST_F(ClientInitLogTest, WithoutAnOpenLogOrLogFieldsTheLogIsTheSdksAtFilterMode2) {
    vorna_client_init_params params{};
    ASSERT_EQ(vorna_client_init(&params), 0);
    const std::string path = vorna_client_log_file_path_get();
    EXPECT_EQ(fileName(path).rfind("vorna_client_sdk_", 0), 0u) << path;
    EXPECT_EQ(vorna_client_log_level_get(), 2u);
}

// Log fields without a callback name the log and set its filter mode; with nothing to hand the
// lines to, the log keeps its file rather than drop every line.
TEST_F(ClientInitLogTest, LogFieldsWithoutACallbackKeepTheLogInAFileOfTheBlocksName) {
    auto params = testing::loggingInitParams("from_the_block", 3, nullptr, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    const std::string path = vorna_client_log_file_path_get();
    EXPECT_EQ(fileName(path).rfind("from_the_block_", 0), 0u) << path;
    EXPECT_EQ(vorna_client_log_level_get(), 3u);
    ASSERT_EQ(vorna_client_log(VORNA_CLIENT_LOG_SOURCE_CLIENT, 1, 0, "kept in the file"), 0);
    vorna_client_exit();  // stops the log: every line is written by then
    EXPECT_NE(readFile(path).find("CLIENT :kept in the file\r\n"), std::string::npos);
}

// A block's application name the log refuses (one that would leave the log folder) fails the
// init with no client and no log left open; an init with a usable name then starts.
TEST_F(ClientInitLogTest, AnApplicationNameTheLogRefusesFailsTheInitAndALaterOneStarts) {
    for (const char* name : {"../escape", "x/y"}) {
        auto params = testing::loggingInitParams(name, 2, nullptr, nullptr);
        EXPECT_EQ(vorna_client_init(&params), QUIL_ERR_FAILURE) << name;
        EXPECT_EQ(globalClient(), nullptr) << name;
        EXPECT_FALSE(quil_event_is_initialized()) << name;
    }
    auto params = testing::loggingInitParams("after_refusal", 2, nullptr, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    EXPECT_NE(globalClient(), nullptr);
    EXPECT_EQ(fileName(vorna_client_log_file_path_get()).rfind("after_refusal_", 0), 0u);
}

// The application's own log keeps its file and its filter mode, and the block's log callback
// is not installed: every line still goes to the file, none to the callback.
TEST_F(ClientInitLogTest, ALogOpenedBeforeInitIsKeptAndTheLogFieldsAreNotUsed) {
    const std::string dir = folder_.str() + "/";
    ASSERT_EQ(vorna_client_log_init("app_first", dir.c_str(), 1), 0);
    const std::string path = vorna_client_log_file_path_get();
    auto params = testing::loggingInitParams("from_the_block", 3, onLog, this);
    ASSERT_EQ(vorna_client_init(&params), 0);
    EXPECT_EQ(vorna_client_log_file_path_get(), path);
    EXPECT_EQ(fileName(path).rfind("app_first_", 0), 0u) << path;
    EXPECT_EQ(vorna_client_log_level_get(), 1u);
    ASSERT_EQ(vorna_client_log(VORNA_CLIENT_LOG_SOURCE_CLIENT, 1, 0, "after the init"), 0);
    vorna_client_exit();  // stops the log: every line is written by then
    EXPECT_NE(readFile(path).find("CLIENT :after the init\r\n"), std::string::npos);
    EXPECT_TRUE(log_.lines().empty()) << log_.allText();
}

}  // namespace
}  // namespace vorna::api
