#include "client/app/desktop_layout.h"

#include <QByteArray>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "client/app/qt_text.h"

namespace vorna::app {
namespace {

constexpr std::array<std::pair<DesktopLayoutState, std::string_view>, 5> kStateNames{{
    {DesktopLayoutState::Uninitialized, "Uninitialized"},
    {DesktopLayoutState::Windowed, "Windowed"},
    {DesktopLayoutState::FullscreenOneMonitor, "FullscreenOneMonitor"},
    {DesktopLayoutState::FullscreenAllMonitors, "FullscreenAllMonitors"},
    {DesktopLayoutState::InTransition, "InTransition"},
}};

template <typename T>
std::optional<T> toField(const QString& text) {
    bool ok = false;
    if constexpr (std::is_signed_v<T>) {
        const qlonglong value = text.toLongLong(&ok);
        if (ok && value >= std::numeric_limits<T>::min() &&
            value <= std::numeric_limits<T>::max()) {
            return static_cast<T>(value);
        }
    } else {
        const qulonglong value = text.toULongLong(&ok);
        if (ok && value <= std::numeric_limits<T>::max()) {
            return static_cast<T>(value);
        }
    }
    return std::nullopt;
}

}  // namespace

DesktopLayoutState desktopLayoutStateFromName(std::string_view name) {
    for (const auto& [state, stateName] : kStateNames) {
        if (stateName == name) {
            return state;
        }
    }
    return DesktopLayoutState::Uninitialized;
}

std::string_view desktopLayoutStateName(int state) {
    for (const auto& [value, name] : kStateNames) {
        if (static_cast<int>(value) == state) {
            return name;
        }
    }
    return {};
}

bool isStorableDesktopLayoutState(DesktopLayoutState state) {
    return state == DesktopLayoutState::Windowed ||
           state == DesktopLayoutState::FullscreenOneMonitor ||
           state == DesktopLayoutState::FullscreenAllMonitors;
}

QStringList toStoredList(const SavedDesktopLayout& layout) {
    return {toQString(desktopLayoutStateName(layout.state)),
            QString::number(layout.monitorId),
            QString::number(layout.width),
            QString::number(layout.height),
            QString::number(layout.x),
            QString::number(layout.y)};
}

std::optional<SavedDesktopLayout> desktopLayoutFromStoredList(const QStringList& stored) {
    if (stored.size() < kStoredDesktopLayoutPlaces) {
        return std::nullopt;
    }
    const QByteArray name = stored[0].toUtf8();
    const DesktopLayoutState state =
        desktopLayoutStateFromName({name.constData(), size_t(name.size())});
    const auto monitorId = toField<uint8_t>(stored[1]);
    const auto width = toField<uint16_t>(stored[2]);
    const auto height = toField<uint16_t>(stored[3]);
    const auto x = toField<int16_t>(stored[4]);
    const auto y = toField<int16_t>(stored[5]);
    if (!isStorableDesktopLayoutState(state) || !monitorId || !width || !height || !x || !y) {
        return std::nullopt;
    }
    return SavedDesktopLayout{state, *monitorId, *width, *height, *x, *y};
}

}  // namespace vorna::app
