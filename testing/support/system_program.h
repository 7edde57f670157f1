// Where a Debian tool the tests start lives. Daemons such as nginx are installed in /usr/sbin,
// which an ordinary account's PATH leaves out: a test found only by PATH would not start there.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vorna::testing {

// `name` as PATH finds it, else the copy in /usr/sbin or /sbin; `name` unchanged when there is
// none, so that starting it fails as it would have.
inline std::string systemProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "";
    while (!folders.empty()) {
        const size_t end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        if (!folder.empty() && ::access((std::string(folder) + "/" + name).c_str(), X_OK) == 0) {
            return name;
        }
        folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    }
    for (const char* folder : {"/usr/sbin/", "/sbin/"}) {
        const std::string candidate = folder + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

}  // namespace vorna::testing
