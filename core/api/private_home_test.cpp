// Every test of this program runs with a home of its own (testing/support/private_home.h):
// the exports open their log under its default name and folder when the application gives
// none, and that folder must be the test's, never the user's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/api/vorna_client.h"
#include "core/api/vorna_client_log.h"
#include "testing/support/private_home.h"

namespace {

const bool kPrivateHome = vorna::testing::installPrivateHomePerTest();

TEST(PrivateHome, ALogWithoutAFolderGoesIntoTheTestsOwnDataFolder) {
    ASSERT_TRUE(kPrivateHome);
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(vorna_client_log_init(nullptr, nullptr, 2), 0);
    const std::string path = vorna_client_log_file_path_get();
    vorna_client_log_exit();
    EXPECT_EQ(path.rfind(std::string(data) + "/", 0), 0u) << path;
}

TEST(PrivateHome, InitWithoutLogFieldsLogsIntoTheTestsOwnDataFolder) {
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data, nullptr);
    vorna_client_init_params params{};
    vorna_client_init(
        &params);  // this build has no session managers: the answer does not matter here
    const std::string path = vorna_client_log_file_path_get();
    vorna_client_exit();
    EXPECT_EQ(path.rfind(std::string(data) + "/", 0), 0u) << path;
}

}  // namespace
