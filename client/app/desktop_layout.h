#pragma once
// The layout of the desktop window as the connection-information file keeps it, and the names
// under which its window states are stored.

#include <QStringList>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorna::app {

enum class DesktopLayoutState : int {
    Uninitialized = 0,
    Windowed = 1,
    FullscreenOneMonitor = 2,
    FullscreenAllMonitors = 3,
    InTransition = 4,
};

// The whole name must match, letter case included; an unknown name is Uninitialized.
DesktopLayoutState desktopLayoutStateFromName(std::string_view name);
// Empty for a number that names no state.
std::string_view desktopLayoutStateName(int state);
inline std::string_view desktopLayoutStateName(DesktopLayoutState state) {
    return desktopLayoutStateName(static_cast<int>(state));
}

// Only a settled window (windowed or full screen) is worth restoring.
bool isStorableDesktopLayoutState(DesktopLayoutState state);

struct SavedDesktopLayout {
    static constexpr uint16_t kDefaultWidth = 800;
    static constexpr uint16_t kDefaultHeight = 600;

    DesktopLayoutState state = DesktopLayoutState::Uninitialized;
    uint8_t monitorId = 0;
    uint16_t width = kDefaultWidth;
    uint16_t height = kDefaultHeight;
    int16_t x = 0;
    int16_t y = 0;

    bool operator==(const SavedDesktopLayout&) const = default;
};

inline constexpr int kStoredDesktopLayoutPlaces = 6;

// Stored form: state name, monitor, width, height, x, y.
QStringList toStoredList(const SavedDesktopLayout& layout);
// Empty for a list that is short, names a state that is not storable, or holds a number that
// does not fit its field.
std::optional<SavedDesktopLayout> desktopLayoutFromStoredList(const QStringList& stored);

}  // namespace vorna::app
