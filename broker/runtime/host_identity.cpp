#include "broker/runtime/host_identity.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "broker/runtime/broker_log.h"
#include "platform/network_adapters.h"
#include "platform/time_zone.h"

namespace vorna::broker {
namespace {

constexpr size_t kMaxHardwareAddressLength = 8;
constexpr size_t kMinMacGroups = 6;
constexpr size_t kMacTextLength = 17;  // six groups of two digits and five colons

std::string formatMac(const std::vector<uint8_t>& address) {
    const size_t groups = std::max(address.size(), kMinMacGroups);
    std::string text;
    text.reserve(groups * 3);
    for (size_t i = 0; i < groups; ++i) {
        char group[3];
        std::snprintf(group, sizeof group, "%02x", i < address.size() ? address[i] : 0);
        if (i != 0) {
            text += ':';
        }
        text += group;
    }
    return text;
}

// One value from the system's non-deterministic source; the clock only when that source
// is unavailable, so that no exception leaves a broker call.
uint32_t randomSeed() {
    try {
        std::random_device entropy;
        return entropy();
    } catch (...) {
        return static_cast<uint32_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
    }
}

}  // namespace

std::string get_local_mac_address(const std::string& ip) {
    if (ip == "127.0.0.1") {
        broker_log_printf(
            BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
            "get_local_mac_address() received loopback ip address, returning fallback");
        return kFallbackMacAddress;
    }

    std::vector<platform::NetworkAdapterInfo> list;
    if (const int error = platform::networkAdapters().listAdapters(list); error != 0) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "get_local_mac_address() GetAdaptersInfo() failed: %d", error);
        return kFallbackMacAddress;
    }

    for (const auto& adapter : list) {
        for (const auto& address : adapter.ipv4Addresses) {
            if (address != ip) {
                continue;
            }
            const size_t length = adapter.hardwareAddress.size();
            if (length > kMaxHardwareAddressLength) {
                broker_log_printf(
                    BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                    "get_local_mac_address() : adapter AddressLength %d exceeds max %d",
                    static_cast<int>(length), static_cast<int>(kMaxHardwareAddressLength));
                return kFallbackMacAddress;
            }
            std::string mac = formatMac(adapter.hardwareAddress);
            broker_log_printf(
                BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                "mac address from adapter: address is %s, adapter address length is %d bytes",
                mac.c_str(), static_cast<int>(length));
            return mac;
        }
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "get_local_mac_address() No adapter with IP %s", ip.c_str());
    return kFallbackMacAddress;
}

std::string get_version1_uuid(const std::string& mac) {
    if (mac.size() < kMacTextLength) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "get_version1_uuid(): local_mac %s is not sufficient (%d chars required)",
                          mac.c_str(), static_cast<int>(kMacTextLength));
        return {};
    }

    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const uint64_t time = static_cast<uint64_t>(
        std::chrono::duration_cast<Ticks>(seconds.time_since_epoch()).count());

    const uint32_t random = static_cast<uint32_t>(std::mt19937(randomSeed())());

    std::string node;
    node.reserve(12);
    for (size_t group = 0; group < kMinMacGroups; ++group) {
        node += mac.substr(group * 3, 2);
    }

    char text[64];
    std::snprintf(text, sizeof text,
                  "%08" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "-%02" PRIx32 "%02" PRIx32 "-%s",
                  static_cast<uint32_t>(time & 0xFFFFFFFFu),
                  static_cast<uint32_t>((time >> 32) & 0xFFFFu),
                  static_cast<uint32_t>(((time >> 48) & 0x0FFFu) + 0x1000u),
                  ((random >> 8) & 0x3Fu) + 0x80u, random & 0xFFu, node.c_str());
    return text;
}

std::string get_timezone_windows() {
    std::optional<std::string> name = platform::timeZoneInfo().dynamicTimeZoneKeyName();
    if (!name) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "%s: Invalid timezone.",
                          "get_timezone_windows");
        return {};
    }
    return *name;
}

}  // namespace vorna::broker
