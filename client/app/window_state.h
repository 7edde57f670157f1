#pragma once
// State of the in-session windows kept between runs: the primary screen, the tablet options and
// per display its A/V sync and tablet flags.

#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>

namespace vorna::app {

struct DisplayWindowState {
    bool enhancedAvSync = false;
    bool tabletDisplay = false;
    bool tabletInputLandscape = false;    // not stored per display: follows WindowState
    bool tabletForceProportions = false;  // not stored
    bool operator==(const DisplayWindowState&) const = default;
};

struct WindowState {
    int primaryScreenIndex = 0;
    bool tabletInputLandscape = false;
    bool tabletForceProportions = false;  // not stored
    std::map<int64_t, DisplayWindowState> displays;
    bool operator==(const WindowState&) const = default;
};

// Stored form: display count, primary screen index, tablet landscape, then per display its
// identifier, enhanced A/V sync and tablet display.
QStringList toStoredList(const WindowState& state);
// Empty when the list is too short to hold a state; trailing places that make no full display
// entry are ignored, and a later entry for the same display replaces an earlier one.
std::optional<WindowState> windowStateFromStoredList(const QStringList& stored);

}  // namespace vorna::app
