// The user database's record of the process's own user, read with the reentrant lookup (the
// folders and the account are asked for from several threads, and getpwuid's one static record
// may be rewritten by another caller while this one copies from it). A record longer than the
// first buffer, as a directory service's may be, is read again into a larger one.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace vorna::platform {

struct OwnUserRecord {
    std::string name;
    std::string home;
};

// None when the database has no record of the user or it cannot be read; `error` then holds the
// lookup's error number (ENOENT for no record).
inline std::optional<OwnUserRecord> ownUserRecord(int* error = nullptr) {
    constexpr size_t kFirstRecordBytes = 16 * 1024;
    constexpr size_t kMaxRecordBytes = 1024 * 1024;
    std::vector<char> buffer(kFirstRecordBytes);
    passwd record{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < kMaxRecordBytes) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr) {
        if (error != nullptr) *error = rc != 0 ? rc : ENOENT;
        return std::nullopt;
    }
    return OwnUserRecord{found->pw_name != nullptr ? found->pw_name : "",
                         found->pw_dir != nullptr ? found->pw_dir : ""};
}

}  // namespace vorna::platform
