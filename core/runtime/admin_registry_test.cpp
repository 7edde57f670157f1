#include "core/runtime/admin_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/runtime/event_log.h"
#include "platform/registry.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace vorna::platform;

constexpr auto kRefusal =
    "Registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmar\\Client\\Vorna refused: an account "
    "other than root or this one may change it";

// The product key with settings a local user would like to choose for others (the media sent
// to this machine's loopback, the logs into a folder of theirs), in a registry of the test's own.
class PlantedProductKey : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(key_);
        std::ofstream(key_ / ".values") << "ForceTunnel = dword:1\nLogFolder = sz:/planted\n";
    }

    vorna::testing::EventLogCapture log_{QUIL_EVENT_CAT_MGMT_ENV};
    vorna::testing::TempFolder root_{"vorna-admin-registry"};
    const fs::path key_ = root_.file("HKEY_LOCAL_MACHINE/SOFTWARE/Quillmar/Client/Vorna");
    std::unique_ptr<IRegistry> registry_ = makeDirectoryRegistry(root_.str());
    ScopedProvider<IRegistry> installed_{*registry_};
};

TEST_F(PlantedProductKey, IsReadWhileOnlyAnAdministratorMayChangeIt) {
    EXPECT_EQ(quil_util_read_registry_dword("ForceTunnel", 0), 1u);
    EXPECT_EQ(vorna::runtime::readAdminRegistryString("LogFolder", 259), "/planted");
    EXPECT_EQ(quil_util_registry_key_exists("SOFTWARE\\Quillmar\\Client\\Vorna"), 1);
    EXPECT_TRUE(log_.closeAndFind("refused").empty());
}

// Every account may write it: none of its values is used, and each reading says why.
TEST_F(PlantedProductKey, IsRefusedAndReportedWhereEveryAccountMayChangeIt) {
    fs::permissions(key_, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(quil_util_read_registry_dword("ForceTunnel", 0), 0u);
    EXPECT_FALSE(vorna::runtime::readAdminRegistryString("LogFolder", 259));
    EXPECT_EQ(quil_util_registry_key_exists("SOFTWARE\\Quillmar\\Client\\Vorna"), 0);
    EXPECT_EQ(log_.closeAndFind(kRefusal).size(), 3u);
}

}  // namespace
