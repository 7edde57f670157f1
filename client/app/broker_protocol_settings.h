#pragma once
// Settings that choose which broker protocol versions the client offers, and the version it
// reports to the broker.

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/app/settings_key.h"

namespace vorna::app {

class SettingsManager;

namespace broker_protocol {

inline constexpr std::string_view kGroup = "Vorna_Broker_Protocol";
inline constexpr std::string_view kEnableVersion22Name = "enable_version_2_2";
inline constexpr std::string_view kRequireVersion22Name = "require_version_2_2";
inline constexpr bool kEnableVersion22Default = true;
inline constexpr bool kRequireVersion22Default = false;

inline const SettingsKey kEnableVersion22Key{{kGroup}, kEnableVersion22Name};
inline const SettingsKey kRequireVersion22Key{{kGroup}, kRequireVersion22Name};

// The version the client states in its client information.
inline constexpr std::string_view kVersionText = "2.1";

inline constexpr int32_t kVersion21 = 0x0201;
inline constexpr int32_t kVersion22 = 0x0202;

struct Version22Flags {
    bool enabled = kEnableVersion22Default;
    bool required = kRequireVersion22Default;
};

// Absent keys take their defaults.
Version22Flags readVersion22Flags(const SettingsManager& settings);

// The versions to offer: `given` plus 2.2 when enabled; when 2.2 is also required, nothing at
// or below 2.1 stays. The order of the kept versions is preserved.
std::vector<int32_t> offeredVersions(std::vector<int32_t> given, const Version22Flags& flags);

}  // namespace broker_protocol
}  // namespace vorna::app
