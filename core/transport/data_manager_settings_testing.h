// Test equipment for tests of the process-wide data manager: a configuration store in a
// temporary folder holding the client's address, and the session record through which the
// data manager reads the test's session description. Made after the runtime and the socket
// layer are up, and dropped after the data manager's exit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/runtime/mgmt_env.h"
#include "core/transport/data_manager_api.h"
#include "platform/known_folders_fake.h"
#include "platform/registry_fake.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {

class DataManagerTestSettings {
public:
    explicit DataManagerTestSettings(quil_vsdp_session* vsdp) : vsdp_(vsdp) {
        const std::string root = folder_.str();
        std::filesystem::create_directories(root + "/local/Quillmar");
        folders_.set(vorna::platform::KnownFolder::LocalAppData, root + "/local");
        folders_.set(vorna::platform::KnownFolder::Temp, root + "/tmp");
        registry_.createKey("SOFTWARE\\Quillmar\\Client\\Vorna");
        EXPECT_EQ(quil_mgmt_env_init(0), 0);
        EXPECT_EQ(quil_mgmt_env_set_string_by_name("vorna.ip_address", 1, "127.0.0.1"), 0);
        quil_mgmt_vorna_data_session session{};
        session.context = this;
        session.vsdp = [](void* self) {
            return static_cast<DataManagerTestSettings*>(self)->vsdp_;
        };
        quil_mgmt_vorna_data_set_session(&session);
    }
    ~DataManagerTestSettings() {
        quil_mgmt_vorna_data_set_session(nullptr);
        quil_mgmt_env_exit();
    }
    DataManagerTestSettings(const DataManagerTestSettings&) = delete;
    DataManagerTestSettings& operator=(const DataManagerTestSettings&) = delete;

    vorna::platform::FakeRegistry& registry() { return registry_; }

private:
    quil_vsdp_session* vsdp_;
    TempFolder folder_{"data-manager-env"};
    vorna::platform::FakeKnownFolders folders_;
    vorna::platform::FakeRegistry registry_;
    vorna::platform::ScopedProvider<vorna::platform::IKnownFolders> folders_installed_{folders_};
    vorna::platform::ScopedProvider<vorna::platform::IRegistry> registry_installed_{registry_};
};

}  // namespace vorna::testing
