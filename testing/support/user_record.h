// The user database as a forked child sees it: in a mount namespace of the child's own,
// /etc/passwd is replaced by a file holding one record, for the child's user, with the home
// folder and the comment field a test chooses. A long comment makes a record larger than the
// buffer a lookup first offers, as a directory service's records may be. The child's lookups
// read that file alone: the name service switch is set to the files, and a name service cache
// daemon's socket, if the machine has one, is out of the child's sight.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/private_namespaces.h"

namespace vorna::testing {

namespace detail {
// Where a name service cache daemon keeps its socket.
constexpr const char* kCacheDaemonFolder = "/var/run/nscd";

// Writes `text` into a new file `file` and mounts it over `target`.
inline bool writeFileOver(const std::string& file, const std::string& text, const char* target) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    writeWhole(fd, text);
    return ::close(fd) == 0 && ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}
}  // namespace detail

// Runs `body` in a forked child whose user database holds only its own user, with `home` and
// `comment`; the file is made in `folder`, which must exist. What comes back is as
// withPrivateMounts says: nullopt when this machine lets no such child be made.
inline std::optional<std::string> withOwnUserRecord(const std::filesystem::path& folder,
                                                    const std::string& home,
                                                    const std::string& comment,
                                                    const std::function<std::string()>& body) {
    // One lookup before the fork loads the database's modules in the test program, so the
    // child does not load them while another thread may hold the loader's lock.
    std::vector<char> buffer(64 * 1024);
    passwd record{};
    passwd* found = nullptr;
    static_cast<void>(::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found));
    const std::string records = (folder / "passwd").string();
    const std::string sources = (folder / "nsswitch.conf").string();
    return withPrivateMounts(
        [&] {
            // The user as the child's namespace names it.
            const std::string line = "vornatest:x:" + std::to_string(::getuid()) + ":" +
                                     std::to_string(::getgid()) + ":" + comment + ":" + home +
                                     ":/bin/sh\n";
            return detail::writeFileOver(records, line, "/etc/passwd") &&
                   detail::writeFileOver(sources, "passwd: files\n", "/etc/nsswitch.conf") &&
                   (::access(detail::kCacheDaemonFolder, F_OK) != 0 ||
                    ::mount("tmpfs", detail::kCacheDaemonFolder, "tmpfs", 0, nullptr) == 0);
        },
        body);
}

}  // namespace vorna::testing
