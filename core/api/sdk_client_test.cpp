// The client factories by protocol name.
#include "core/api/sdk_client.h"

#include <gtest/gtest.h>

namespace vorna::api {
namespace {

TEST(SdkClientFactories, AProtocolWithoutAFactoryGetsNoClient) {
    EXPECT_EQ(createSdkClient("NoSuchProtocol", ClientStartup{}), nullptr);
    EXPECT_EQ(createSdkClient("", ClientStartup{}), nullptr);
    EXPECT_EQ(createSdkClient("vorna", ClientStartup{}), nullptr);  // names are exact
}

}  // namespace
}  // namespace vorna::api
