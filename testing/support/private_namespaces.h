// Namespaces of a test's own (a network, a host name, mounts) for a forked child that sets them
// up with `ip`, sethostname or mount. Making them needs CAP_SYS_ADMIN: root has it; any other
// account gets it by making a user namespace first and becoming its root, which then may
// change what the namespaces made with it hold (but nothing of the machine's own).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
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

// The child's exit code when it could not make its namespace.
constexpr int kNoPrivateNamespace = 77;

inline void writeWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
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

// Runs `body` in a forked child with mounts of its own: `mountThere` changes them first
// (nothing of it reaches the machine's other processes, and what it mounts over is untouched).
// Nullopt when this machine lets no mount namespace be made or `mountThere` fails (the test
// skips), else what `body` returned ("" for nothing wrong), or a line saying how the child
// ended otherwise. The child runs on the test program's copy of memory: it must not wait for
// locks another thread of the test program held at the fork, and it leaves through _exit.
inline std::optional<std::string> withPrivateMounts(const std::function<bool()>& mountThere,
                                                    const std::function<std::string()>& body) {
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe for the child's report";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return "no child";
    }
    if (child == 0) {
        ::close(report[0]);
        // Private first: a mount made in a namespace whose mounts are shared would appear in
        // the machine's own.
        if (!enterPrivateNamespaces(CLONE_NEWNS) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mountThere()) {
            ::_exit(detail::kNoPrivateNamespace);
        }
        detail::writeWhole(report[1], body());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == detail::kNoPrivateNamespace) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return text + "\nthe child ended with status " + std::to_string(status);
    }
    return text;
}

}  // namespace vorna::testing
