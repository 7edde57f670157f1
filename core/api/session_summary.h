// The traffic summary logged when a session is torn down, from the data transport's totals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorna::session {
class IDataTransport;
}

namespace vorna::api {

// A session's media traffic as the data transport counts it.
struct SessionTraffic {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t packetsSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetsLostRx = 0;  // packets of the peer that never arrived
    uint64_t packetsLostTx = 0;  // packets sent that the peer reported lost
};

// The data transport's totals, or none while it cannot give them.
std::optional<SessionTraffic> readSessionTraffic(session::IDataTransport& data);

// "Session stats: ..." for a session that lasted `elapsedMs`; none when it lasted 0 ms.
std::optional<std::string> sessionSummaryText(uint64_t elapsedMs, const SessionTraffic& traffic);

}  // namespace vorna::api
