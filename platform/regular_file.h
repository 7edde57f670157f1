// Reading a file that must be a regular one: a settings, certificate or key file, where a
// folder, a device or a named pipe in its place is not read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vorna::platform {

// A descriptor of the regular file at `path` opened for reading, with its status in `info`;
// -1 when it cannot be opened or is no regular file. The open does not wait: without
// O_NONBLOCK a named pipe nobody writes would hold it for ever.
inline int openRegularFileForReading(const char* path, struct stat& info) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Appends what is left of `fd` to `text`, up to its end; false when a read fails, with what
// was read before it appended.
inline bool readToEnd(int fd, std::string& text) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) return false;
        text.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace vorna::platform
