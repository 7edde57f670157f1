// How the broker clients describe this machine to a broker: the MAC address of the adapter
// that holds the connection's local address, a time-based client identifier, and the
// Windows name of the time zone. Failures are logged and give the fallback texts. The
// adapters and the time zone come from the platform layer (platform/network_adapters.h,
// platform/time_zone.h).
#pragma once

#include <string>

namespace vorna::broker {

inline constexpr const char* kFallbackMacAddress = "00:00:00:00:00:00";

// The MAC address ("0a:1b:2c:3d:4e:5f") of the first adapter holding the dotted IPv4
// address `ip`; kFallbackMacAddress for "127.0.0.1" or when no adapter holds it.
std::string get_local_mac_address(const std::string& ip);

// A version-1 shaped UUID: seconds since 1970 in 100 ns units as its time, 14 random bits
// as its clock sequence and the first six groups of `mac` as its node. Empty when `mac`
// has fewer than 17 characters.
std::string get_version1_uuid(const std::string& mac);

// The Windows time-zone key name in UTF-8 ("W. Europe Standard Time"); empty when the
// system's zone is invalid.
std::string get_timezone_windows();

}  // namespace vorna::broker
