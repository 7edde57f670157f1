// A fixed adapter list (or a fixed error) for tests.
#pragma once

#include "platform/network_adapters.h"

namespace vorna::platform {

class FakeNetworkAdapters final : public INetworkAdapters {
public:
    std::vector<NetworkAdapterInfo> adapters;
    int error = 0;

    int listAdapters(std::vector<NetworkAdapterInfo>& out) const override {
        if (error != 0) {
            return error;
        }
        out = adapters;
        return 0;
    }
};

}  // namespace vorna::platform
