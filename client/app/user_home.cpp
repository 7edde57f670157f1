#include "client/app/user_home.h"

#include <cstdlib>

#include "platform/own_user_record.h"

namespace vorna::app {
namespace {

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// The settings store may be made on any thread: the reentrant lookup.
std::optional<std::string> userDatabaseHome() {
    const std::optional<platform::OwnUserRecord> record = platform::ownUserRecord();
    if (!record || !isAbsolute(record->home.c_str())) return std::nullopt;
    return record->home;
}

}  // namespace

std::optional<std::string> userHomeFolder() {
    const char* home = std::getenv("HOME");
    if (isAbsolute(home)) {
        return std::string(home);
    }
    return userDatabaseHome();
}

}  // namespace vorna::app
