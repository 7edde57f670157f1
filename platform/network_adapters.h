// Network adapters and their IPv4 and IPv6 unicast addresses: what the Windows IP Helper calls
// GetAdaptersInfo and GetAdaptersAddresses report. Linux reads the interface list with
// getifaddrs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/provider.h"

namespace vorna::platform {

struct NetworkAdapterInfo {
    std::string name;
    std::vector<uint8_t> hardwareAddress;      // as long as the link layer says (6 for Ethernet)
    std::vector<std::string> ipv4Addresses;    // dotted text, in the order the system lists them
    std::vector<std::string> ipv6Addresses{};  // text as inet_ntop writes it, in the same order
};

class INetworkAdapters {
public:
    virtual ~INetworkAdapters() = default;

    // Fills `adapters` in the system's order; gives 0, or the system's error number.
    virtual int listAdapters(std::vector<NetworkAdapterInfo>& adapters) const = 0;
};

template <>
INetworkAdapters& Provider<INetworkAdapters>::system();

inline INetworkAdapters& networkAdapters() {
    return Provider<INetworkAdapters>::get();
}

}  // namespace vorna::platform
