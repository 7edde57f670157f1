#include "client/app/insession_health.h"

namespace vorna::app::insession::health {

std::optional<LevelTexts> levelTexts(int32_t level) {
    for (const LevelTexts& texts : kLevels) {
        if (texts.level == level) {
            return texts;
        }
    }
    return std::nullopt;
}

int32_t classify(int32_t latency, double packetLoss) {
    for (const Threshold& row : kThresholds) {
        if (latency < row.latencyBound && packetLoss < static_cast<double>(row.packetLossBound)) {
            return row.level;
        }
    }
    return kPoor;
}

}  // namespace vorna::app::insession::health
