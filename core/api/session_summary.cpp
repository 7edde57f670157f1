#include "core/api/session_summary.h"

#include <cstdio>

#include "core/api/mgmt_stat.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {

std::optional<SessionTraffic> readSessionTraffic() {
    SessionTraffic traffic;
    if (quil_mgmt_stat_ex_get_uint64(QUIL_MGMT_STAT_BYTES_RECEIVED, &traffic.bytesReceived) !=
            QUIL_OK ||
        quil_mgmt_stat_get_uint32(QUIL_MGMT_STAT_PACKETS_RECEIVED, &traffic.packetsReceived) !=
            QUIL_OK ||
        quil_mgmt_stat_get_uint32(QUIL_MGMT_STAT_PACKETS_LOST, &traffic.packetsLost) != QUIL_OK) {
        return std::nullopt;
    }
    return traffic;
}

std::optional<std::string> sessionSummaryText(uint64_t elapsedMs, const SessionTraffic& traffic) {
    if (elapsedMs == 0) return std::nullopt;
    const double rxMbps = static_cast<double>(traffic.bytesReceived) * 8.0 /
                          (static_cast<double>(elapsedMs) * 1000.0);
    const uint64_t expected = uint64_t{traffic.packetsReceived} + traffic.packetsLost;
    const double rxLossPercent =
        expected == 0 ? 0.0 : 100.0 * traffic.packetsLost / static_cast<double>(expected);
    char text[160];
    std::snprintf(text, sizeof text,
                  "Session stats: Average TX=%g average RX=%g (Mbps) Loss=%4.2f%%/%4.2f%% (R/T)",
                  0.0, rxMbps, rxLossPercent, 0.0);
    return std::string(text);
}

}  // namespace vorna::api
