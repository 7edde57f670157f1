#pragma once
// Where the settings store's messages go; the application wires it to its logger.

#include <functional>
#include <string>

namespace vorna::app {

enum class SettingsLogLevel { Debug, Info, Error, Critical };

using SettingsLogSink =
    std::function<void(SettingsLogLevel level, int resultCode, const std::string& text)>;

// Writes one message into the core library's event log, in the client's category; dropped
// while that log is closed.
void logSettingsToCore(SettingsLogLevel level, int resultCode, const std::string& text);

}  // namespace vorna::app
