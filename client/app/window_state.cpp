#include "client/app/window_state.h"

namespace vorna::app {
namespace {

constexpr int kHeaderPlaces = 3;
constexpr int kPlacesPerDisplay = 3;
// A stored state must describe at least one display (a header and one display's places); a
// shorter one, as a state with no displays is written, reads as the default state.
constexpr int kMinStoredPlaces = 6;

QString flagText(bool flag) {
    return flag ? QStringLiteral("1") : QStringLiteral("0");
}
bool flagFrom(const QString& text) {
    return text.toInt() != 0;
}

}  // namespace

QStringList toStoredList(const WindowState& state) {
    QStringList stored{QString::number(state.displays.size()),
                       QString::number(state.primaryScreenIndex),
                       flagText(state.tabletInputLandscape)};
    for (const auto& [id, display] : state.displays) {
        stored << QString::number(id) << flagText(display.enhancedAvSync)
               << flagText(display.tabletDisplay);
    }
    return stored;
}

std::optional<WindowState> windowStateFromStoredList(const QStringList& stored) {
    if (stored.size() < kMinStoredPlaces) {
        return std::nullopt;
    }
    // The stored display count is redundant with the entries that follow; the entries win.
    WindowState state;
    state.primaryScreenIndex = stored[1].toInt();
    state.tabletInputLandscape = flagFrom(stored[2]);
    for (int i = kHeaderPlaces; i + kPlacesPerDisplay <= stored.size(); i += kPlacesPerDisplay) {
        DisplayWindowState display;
        display.enhancedAvSync = flagFrom(stored[i + 1]);
        display.tabletDisplay = flagFrom(stored[i + 2]);
        display.tabletInputLandscape = state.tabletInputLandscape;
        state.displays[stored[i].toLongLong()] = display;
    }
    return state;
}

}  // namespace vorna::app
