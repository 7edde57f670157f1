#include "client/app/insession_menu.h"

#include <algorithm>
#include <utility>

namespace vorna::app::insession {
namespace {

// In the order the display window compares them.
constexpr std::array<std::pair<WindowCommand, std::string_view>, 4> kCommands{{
    {WindowCommand::FullScreenAll, command::kFullScreenAll},
    {WindowCommand::ExitFullScreen, command::kExitFullScreen},
    {WindowCommand::Disconnect, command::kDisconnect},
    {WindowCommand::MinimizeClient, command::kMinimizeClient},
}};

}  // namespace

const MenuEntry* findMenuEntry(std::string_view objectName) {
    const auto entry = std::find_if(kMenuEntries.begin(), kMenuEntries.end(),
                                    [&](const MenuEntry& e) { return e.objectName == objectName; });
    return entry == kMenuEntries.end() ? nullptr : &*entry;
}

std::string_view menuShortcut(std::string_view objectName, std::string_view fullScreenEntry) {
    const MenuEntry* entry = findMenuEntry(objectName);
    if (!entry) {
        return {};
    }
    switch (entry->rule) {
        case ShortcutRule::Fixed:
            return entry->shortcut;
        case ShortcutRule::FullScreenEntry:
            return objectName == fullScreenEntry ? entry->shortcut : std::string_view{};
        case ShortcutRule::None:
        case ShortcutRule::ByMenuCode:
            break;
    }
    return {};
}

std::optional<WindowCommand> windowCommandFromText(std::string_view text) {
    for (const auto& [command, name] : kCommands) {
        if (name == text) {
            return command;
        }
    }
    return std::nullopt;
}

std::string_view windowCommandText(WindowCommand command) {
    for (const auto& [value, name] : kCommands) {
        if (value == command) {
            return name;
        }
    }
    return {};
}

}  // namespace vorna::app::insession
