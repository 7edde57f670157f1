// The client factories by protocol name.
#include "core/api/sdk_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace vorna::api {
namespace {

TEST(SdkClientFactories, AProtocolWithoutAFactoryGetsNoClient) {
    EXPECT_EQ(createSdkClient("NoSuchProtocol", ClientStartup{}), nullptr);
    EXPECT_EQ(createSdkClient("", ClientStartup{}), nullptr);
    EXPECT_EQ(createSdkClient("vorna", ClientStartup{}), nullptr);  // names are exact
}

// The failure a management system's start-up throws, told apart from any other exception.
struct StartUpFailure : std::runtime_error {
    StartUpFailure() : std::runtime_error("quil_pri_init failed") {}
};

// The registry lives as long as the process: each test registers names of its own.
TEST(SdkClientFactories, ALaterFactoryForARegisteredNameIsDropped) {
    int firstCalls = 0;
    int laterCalls = 0;
    registerSdkClientFactory("FactoryOrder", [&](const ClientStartup&) {
        ++firstCalls;
        return std::unique_ptr<SdkClient>();
    });
    registerSdkClientFactory("FactoryOrder", [&](const ClientStartup&) {
        ++laterCalls;
        return std::unique_ptr<SdkClient>();
    });
    EXPECT_EQ(createSdkClient("FactoryOrder", ClientStartup{}), nullptr);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(laterCalls, 0);
}

TEST(SdkClientFactories, AnEmptyFactoryThrowsAsABadCall) {
    registerSdkClientFactory("EmptyFactory", SdkClientFactory());
    EXPECT_THROW(createSdkClient("EmptyFactory", ClientStartup{}), std::bad_function_call);
}

// "Vorna" registered twice still has its one factory, which makes an SdkVornaClient: its
// constructor starts the management system, whose failure reaches the caller unchanged and
// leaves no client behind.
TEST(SdkClientFactories, TheVornaFactoryStartsTheManagementSystemAndPassesItsFailure) {
    int startUps = 0;
    ClientStartup seen;
    setMgmtSysFactoryForTesting([&](const ClientStartup& startup) -> std::unique_ptr<MgmtSys> {
        ++startUps;
        seen = startup;
        throw StartUpFailure();
    });
    registerVornaClientFactory();
    registerVornaClientFactory();
    ClientStartup startup;
    startup.usbDisabled = true;
    startup.audioMode = 2;
    startup.keyPath = "/keys/client.pem";
    EXPECT_THROW(createSdkClient("Vorna", startup), StartUpFailure);
    setMgmtSysFactoryForTesting({});
    EXPECT_EQ(startUps, 1);
    EXPECT_TRUE(seen.usbDisabled);
    EXPECT_EQ(seen.audioMode, 2u);
    EXPECT_EQ(seen.keyPath.value_or(""), "/keys/client.pem");
    EXPECT_EQ(globalClient(), nullptr);
}

}  // namespace
}  // namespace vorna::api
