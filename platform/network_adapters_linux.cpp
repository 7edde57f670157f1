#include "platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace vorna::platform {
namespace {

// IPv4 entries carry the address label ("eth0:1" for an alias); the adapter is "eth0".
NetworkAdapterInfo& adapterNamed(std::vector<NetworkAdapterInfo>& adapters, const char* label) {
    const std::string_view full(label);
    const std::string name(full.substr(0, full.find(':')));
    for (auto& adapter : adapters) {
        if (adapter.name == name) {
            return adapter;
        }
    }
    adapters.push_back(NetworkAdapterInfo{name, {}, {}, {}});
    return adapters.back();
}

class LinuxNetworkAdapters final : public INetworkAdapters {
public:
    int listAdapters(std::vector<NetworkAdapterInfo>& adapters) const override {
        ifaddrs* raw = nullptr;
        if (getifaddrs(&raw) != 0) {
            return errno != 0 ? errno : EIO;
        }
        std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

        adapters.clear();
        for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) {
                continue;
            }
            const int family = entry->ifa_addr->sa_family;
            if (family == AF_PACKET) {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                // glibc stores the whole link address behind sockaddr_ll, even past sll_addr[8].
                const uint8_t* bytes = link->sll_addr;
                adapterNamed(adapters, entry->ifa_name)
                    .hardwareAddress.assign(bytes, bytes + link->sll_halen);
            } else if (family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                char text[INET_ADDRSTRLEN] = {};
                if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                    adapterNamed(adapters, entry->ifa_name).ipv4Addresses.emplace_back(text);
                }
            } else if (family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                char text[INET6_ADDRSTRLEN] = {};
                if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
                    adapterNamed(adapters, entry->ifa_name).ipv6Addresses.emplace_back(text);
                }
            }
        }
        return 0;
    }
};

}  // namespace

template <>
INetworkAdapters& Provider<INetworkAdapters>::system() {
    static LinuxNetworkAdapters adapters;
    return adapters;
}

}  // namespace vorna::platform
