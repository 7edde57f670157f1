// Broker-protocol versions as the interface names them: 0x0200, 0x0201 and 0x0202.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "broker/protocol/broker_link_interface.h"
#include "broker/protocol/version.h"

namespace vorna::broker {

inline constexpr int32_t kVersionCode20 = 0x0200;
inline constexpr int32_t kVersionCode21 = 0x0201;
inline constexpr int32_t kVersionCode22 = 0x0202;
// What a version without a code of its own reads back as.
inline constexpr int32_t kUnknownVersionCode = 0xFFFF;

int32_t version_code_of(const Version& version);
std::optional<Version> version_of_code(int32_t code);

// The Vorna broker-protocol client's supported list; empty for any other client.
std::vector<Version> supported_versions_of(const client::iBrokerLink* client);

}  // namespace vorna::broker
