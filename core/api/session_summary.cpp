#include "core/api/session_summary.h"

#include <cstdio>

#include "core/api/session_managers.h"
#include "core/runtime/c_numbers.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

// The share of `lost` in `lost + delivered`, in percent; 0 while nothing was delivered.
double lossPercent(uint64_t lost, uint64_t delivered) {
    if (delivered == 0) return 0.0;
    return 100.0 * static_cast<double>(lost) / (static_cast<double>(delivered) + lost);
}

}  // namespace

std::optional<SessionTraffic> readSessionTraffic(session::IDataTransport& data) {
    session::DataSessionTotals totals;
    if (data.getTotals(&totals) != QUIL_OK) return std::nullopt;
    return SessionTraffic{totals.bytesSent,       totals.bytesReceived, totals.packetsSent,
                          totals.packetsReceived, totals.packetsLostRx, totals.packetsLostTx};
}

std::optional<std::string> sessionSummaryText(uint64_t elapsedMs, const SessionTraffic& traffic) {
    if (elapsedMs == 0) return std::nullopt;
    // Bytes per millisecond times 8 / 1000 is Mbit/s.
    const double perMs = static_cast<double>(elapsedMs) * 1000.0;
    const double txMbps = static_cast<double>(traffic.bytesSent) * 8.0 / perMs;
    const double rxMbps = static_cast<double>(traffic.bytesReceived) * 8.0 / perMs;
    char text[160];
    quil_c_snprintf(text, sizeof text,
                    "Session stats: Average TX=%g average RX=%g (Mbps) Loss=%4.2f%%/%4.2f%% (R/T)",
                    txMbps, rxMbps, lossPercent(traffic.packetsLostRx, traffic.packetsReceived),
                    lossPercent(traffic.packetsLostTx, traffic.packetsSent));
    return std::string(text);
}

}  // namespace vorna::api
