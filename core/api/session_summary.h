// The traffic summary logged when a session is torn down, from the session statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorna::api {

// What the session statistics know of a session's traffic. They count only what arrives, so
// the sent side reads as zero.
struct SessionTraffic {
    uint64_t bytesReceived = 0;
    uint32_t packetsReceived = 0;
    uint32_t packetsLost = 0;
};

// The statistics' figures, or none while they are not known.
std::optional<SessionTraffic> readSessionTraffic();

// "Session stats: ..." for a session that lasted `elapsedMs`; none when it lasted 0 ms.
std::optional<std::string> sessionSummaryText(uint64_t elapsedMs, const SessionTraffic& traffic);

}  // namespace vorna::api
