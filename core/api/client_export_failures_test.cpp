// An exception thrown below an export stops at the export: the application gets the export's
// error result (or, from a void export, nothing) and a log line, never an exception or a
// termination.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/client_init_testing.h"
#include "core/api/mgmt_sys.h"
#include "core/api/sdk_client.h"
#include "core/api/vorna_client.h"
#include "core/api/vorna_client_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

// A management system whose session calls throw whatever the test arms.
class ThrowingMgmtSys final : public MgmtSys {
public:
    explicit ThrowingMgmtSys(const std::function<void()>& raise) : raise_(raise) {}

    void setSessionEventCallback(SessionEventCallback) override {}
    void setReconnectingCallback(ReconnectingCallback) override {}
    void setCollaborationInfoCallback(CollaborationInfoCallback) override { raise(); }
    void collaborationShowUi(uint32_t, uint32_t, uint32_t) override {}
    void setDirectBypass(uint8_t) override {}
    void setAsyncTargetDiscovery(uint8_t) override {}
    uint8_t getDirectBypass() override { return 0; }
    uint8_t getAsyncTargetDiscovery() override { return 0; }
    std::string getSessionInfo(int32_t) override { return {}; }
    int32_t quil_mgmt_sys_sess_connect(const SessionConnectRequest&) override {
        raise();
        return QUIL_OK;
    }
    int32_t preconnectWithGateways(std::string, bool, BrokerKeyChange&) override {
        raise();
        return QUIL_OK;
    }
    int32_t teardownSession() override { return QUIL_OK; }
    void cancelReconnection(int32_t) override {}
    void requestStandby(int32_t) override {}
    bool isTearingDown() override { return false; }
    int32_t shutDown() override {
        raise();
        return QUIL_OK;
    }

private:
    void raise() {
        if (raise_) raise_();
    }
    const std::function<void()>& raise_;
};

struct ExportCase {
    const char* name;
    std::function<void()> raise;
    // Calls the export; a void export gives QUIL_OK.
    std::function<int32_t()> call;
    int32_t result;
    const char* logged;
};

int32_t connectRecord() {
    vorna_client_connect_record record{};
    std::strcpy(record.ip_address, "10.0.0.9");
    return vorna_client_connect(&record, nullptr, nullptr, 0);
}

int32_t connectGateways() {
    const std::string text = "<gateways><gateway><url>https://gw</url></gateway></gateways>";
    vorna_client_connect_v2(text.data(), static_cast<uint32_t>(text.size()), 0);
    return QUIL_OK;
}

int32_t registerCollaborationInfo() {
    return vorna_client_collaboration_info_callback_register([](bool, bool, uint32_t, void*) {},
                                                             nullptr);
}

int32_t exitLibrary() {
    vorna_client_exit();
    return QUIL_OK;
}

// A failing case is named, not dumped as bytes.
void PrintTo(const ExportCase& c, std::ostream* out) {
    *out << c.name;
}

const ExportCase kCases[] = {
    {"ConnectRunsOutOfMemory", [] { throw std::bad_alloc(); }, connectRecord, QUIL_ERR_NO_MEMORY,
     "vorna_client_connect: stopped by an exception: std::bad_alloc"},
    {"RegistrationMeetsAStandardException",
     [] { throw std::runtime_error("collaboration manager gone"); }, registerCollaborationInfo,
     QUIL_ERR_FAILURE,
     "vorna_client_collaboration_info_callback_register: stopped by an exception: collaboration "
     "manager gone"},
    {"ConnectTextMeetsAForeignException", [] { throw 7; }, connectGateways, QUIL_OK,
     "vorna_client_connect_v2: stopped by an exception: an exception of unknown type"},
    {"ExitMeetsAStandardException", [] { throw std::logic_error("module thread lost"); },
     exitLibrary, QUIL_OK, "vorna_client_exit: stopped by an exception: module thread lost"},
};

class ClientExportFailuresTest : public ::testing::TestWithParam<ExportCase> {
protected:
    void SetUp() override {
        setMgmtSysFactoryForTesting([this](const ClientStartup&) -> std::unique_ptr<MgmtSys> {
            return std::make_unique<ThrowingMgmtSys>(raise_);
        });
        auto params =
            vorna::api::testing::loggingInitParams("client_export_failures_test", 3, onLog, this);
        ASSERT_EQ(vorna_client_init(&params), QUIL_OK);
    }

    void TearDown() override {
        raise_ = nullptr;
        vorna_client_exit();
        vorna_client_log_exit();
        setMgmtSysFactoryForTesting({});
    }

    static void onLog(const vorna_client_log_record* record, void* context) {
        auto* self = static_cast<ClientExportFailuresTest*>(context);
        std::lock_guard lock(self->lock_);
        self->log_.emplace_back(record->message);
    }

    // Closes the log, which hands over every queued line, and returns the lines naming `what`.
    std::vector<std::string> closeLogAndFind(const std::string& what) {
        vorna_client_log_exit();
        std::lock_guard lock(lock_);
        std::vector<std::string> found;
        for (const std::string& line : log_) {
            if (line.find(what) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    std::function<void()> raise_;
    std::mutex lock_;
    std::vector<std::string> log_;
};

TEST_P(ClientExportFailuresTest, ExportReturnsItsErrorAndLogsTheException) {
    const ExportCase& c = GetParam();
    raise_ = c.raise;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(closeLogAndFind("stopped by an exception"), std::vector<std::string>{c.logged});
}

INSTANTIATE_TEST_SUITE_P(Callee, ClientExportFailuresTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna::api
