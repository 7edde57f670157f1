#pragma once
// The user's home folder, found as the core's event log finds it.

#include <optional>
#include <string>

namespace vorna::app {

// HOME when it is an absolute path, else the home the user database gives this user (an
// empty or relative HOME would name the root or the working folder); none when neither does.
std::optional<std::string> userHomeFolder();

}  // namespace vorna::app
