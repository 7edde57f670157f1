#include "client/app/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vorna::app {
namespace {

constexpr size_t kFirstRecordBytes = 16 * 1024;
constexpr size_t kMaxRecordBytes = 1024 * 1024;

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// The reentrant lookup: the settings store may be made on any thread.
std::optional<std::string> userDatabaseHome() {
    std::vector<char> buffer(kFirstRecordBytes);
    passwd record{};
    passwd* entry = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &entry)) ==
               ERANGE &&
           buffer.size() < kMaxRecordBytes) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || entry == nullptr || !isAbsolute(entry->pw_dir)) {
        return std::nullopt;
    }
    return std::string(entry->pw_dir);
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
