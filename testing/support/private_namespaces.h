// Namespaces of a test's own (a network, a host name) for a forked child that sets them up
// with `ip` and sethostname. Making them needs CAP_SYS_ADMIN: root has it; any other account
// gets it by making a user namespace first and becoming its root, which then may change what
// the namespaces made with it hold (but nothing of the machine's own).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace vorna::testing {

namespace detail {
inline bool writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}
}  // namespace detail

// Moves the calling process into new namespaces of the kinds in `flags` (CLONE_NEWNET,
// CLONE_NEWUTS, ...); false when this machine does not allow it. The process must have one
// thread, as a forked child has: the kernel makes no user namespace for one with more.
inline bool enterPrivateNamespaces(int flags) {
    if (::geteuid() == 0) return ::unshare(flags) == 0;
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | flags) != 0) return false;
    // The group map may be written only once setgroups is refused in the namespace.
    return detail::writeProcFile("/proc/self/setgroups", "deny") &&
           detail::writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") &&
           detail::writeProcFile("/proc/self/gid_map", "0 " + gid + " 1");
}

}  // namespace vorna::testing
