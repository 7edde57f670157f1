// A folder on a disk of its own, a few kilobytes large, for tests of what a program does when
// its disk fills up or is mounted read-only. A forked child mounts a memory file system over the
// folder in a mount namespace of its own (nothing of it reaches the machine's other processes,
// and the folder's own files are untouched), and runs the test's code there. What the code
// finds wrong comes back as text; the mount and what was written on it go with the child.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/private_namespaces.h"

namespace vorna::testing {

// Fills the disk that holds `folder` with one file, `name` in it, until a write of a single
// byte finds no room; false when some other error stopped it first.
inline bool fillDisk(const std::filesystem::path& folder, const char* name = "filler") {
    const std::string path = (folder / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'f');
    int error = 0;
    for (size_t size = block.size(); error == 0;) {
        const ssize_t n = ::write(fd, block.data(), size);
        if (n < 0) {
            if (errno == ENOSPC && size > 1) {
                size = 1;  // the last pages: byte by byte
                continue;
            }
            error = errno;
        }
    }
    ::close(fd);
    return error == ENOSPC;
}

// Fills the disk as fillDisk does, then gives back `bytes` of the room (whole pages, as the
// memory file system counts it): a write larger than that fills the disk part-way through.
inline bool fillDiskLeaving(const std::filesystem::path& folder, off_t bytes,
                            const char* name = "filler") {
    if (!fillDisk(folder, name)) return false;
    const std::string path = (folder / name).string();
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size >= bytes &&
           ::truncate(path.c_str(), st.st_size - bytes) == 0;
}

// Gives back the room the filler took.
inline bool emptyDisk(const std::filesystem::path& folder, const char* name = "filler") {
    return ::unlink((folder / name).c_str()) == 0;
}

// Mounts the disk at `folder` again, read-only or writable.
inline bool remountDisk(const std::filesystem::path& folder, bool readOnly) {
    return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0),
                   nullptr) == 0;
}

// The two ways a disk stops taking writes, each with the step that makes it take them again.
struct DiskBlock {
    const char* name;
    bool (*block)(const std::filesystem::path& folder);
    bool (*release)(const std::filesystem::path& folder);
};

inline const std::vector<DiskBlock>& fullAndReadOnlyDisks() {
    static const std::vector<DiskBlock> blocks{
        {"full disk", [](const std::filesystem::path& f) { return fillDisk(f); },
         [](const std::filesystem::path& f) { return emptyDisk(f); }},
        {"read-only disk", [](const std::filesystem::path& f) { return remountDisk(f, true); },
         [](const std::filesystem::path& f) { return remountDisk(f, false); }},
    };
    return blocks;
}

// Runs `body` in a forked child with a disk of `bytes` mounted at `folder` (which must exist):
// nullopt when this machine lets no such disk be made (the test skips), else what `body`
// returned ("" for nothing wrong), or a line saying how the child ended otherwise. The child
// runs on the test program's copy of memory: it must not wait for locks another thread of the
// test program held at the fork, and it leaves through _exit.
inline std::optional<std::string> onSmallDisk(const std::filesystem::path& folder, size_t bytes,
                                              const std::function<std::string()>& body) {
    const std::string size = "size=" + std::to_string(bytes);
    return withPrivateMounts(
        [&] { return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) == 0; }, body);
}

}  // namespace vorna::testing
