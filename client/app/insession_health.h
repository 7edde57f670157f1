#pragma once
// The toolbar's connection-health page: its texts, its level table and the thresholds that turn
// latency and packet loss into a level.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorna::app::insession::health {

inline constexpr std::string_view kTitle = "Solvane | Health";
inline constexpr std::string_view kDisplayLabel = "Display";

inline constexpr int32_t kGood = 0;
inline constexpr int32_t kFair = 1;
inline constexpr int32_t kPoor = 2;

inline constexpr std::string_view kDegradedWarning =
    "Latency and packet loss are affecting\nyour connection. If the situation persists,\n"
    "contact your system administrator.";

struct LevelTexts {
    int32_t level;
    std::string_view levelText;
    std::string_view warningText;  // empty: nothing to warn about
};

inline constexpr std::array<LevelTexts, 3> kLevels{{
    {kGood, "Good", {}},
    {kFair, "Fair", kDegradedWarning},
    {kPoor, "Poor", kDegradedWarning},
}};

// Empty for a number that is no level.
std::optional<LevelTexts> levelTexts(int32_t level);

struct Threshold {
    int32_t level;
    float packetLossBound;  // a float on purpose: 0.1f widened to double lies above 0.1
    int32_t latencyBound;
};

// Tried in order; the first row whose bounds both lie strictly above the measurements wins.
inline constexpr std::array<Threshold, 5> kThresholds{{
    {kGood, 0.25f, 50},
    {kFair, 0.5f, 50},
    {kGood, 0.1f, 100},
    {kFair, 0.25f, 100},
    {kFair, 0.1f, 150},
}};

// The level for the current latency and packet loss; kPoor when no row matches.
int32_t classify(int32_t latency, double packetLoss);

}  // namespace vorna::app::insession::health
