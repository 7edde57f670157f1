// Network adapters and their IPv4 addresses: what the Windows IP Helper call
// GetAdaptersInfo reports. Linux reads the interface list with getifaddrs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorna::platform {

struct NetworkAdapterInfo {
    std::string name;
    std::vector<uint8_t> hardwareAddress;    // as long as the link layer says (6 for Ethernet)
    std::vector<std::string> ipv4Addresses;  // dotted text, in the order the system lists them
};

class INetworkAdapters {
public:
    virtual ~INetworkAdapters() = default;

    // Fills `adapters` in the system's order; gives 0, or the system's error number.
    virtual int listAdapters(std::vector<NetworkAdapterInfo>& adapters) const = 0;
};

// The machine's own adapters.
INetworkAdapters& systemNetworkAdapters();

// A fixed list (or a fixed error) for tests.
class FakeNetworkAdapters final : public INetworkAdapters {
public:
    std::vector<NetworkAdapterInfo> adapters;
    int error = 0;

    int listAdapters(std::vector<NetworkAdapterInfo>& out) const override
    {
        if (error != 0) {
            return error;
        }
        out = adapters;
        return 0;
    }
};

}  // namespace vorna::platform
