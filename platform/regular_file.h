// Reading a file that must be a regular one: a settings, certificate or key file, where a
// folder, a device or a named pipe in its place is not read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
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

// Appends what is left of `fd` to `text`, up to its end or until `most` bytes are appended;
// false when a read fails, with what was read before it appended.
inline bool readUpTo(int fd, std::string& text, size_t most) {
    char chunk[4096];
    while (most > 0) {
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, most));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) return false;
        text.append(chunk, static_cast<size_t>(n));
        most -= static_cast<size_t>(n);
    }
    return true;
}

enum class RegularFileRead {
    Read,
    NotOpened,   // missing, not readable, or no regular file (a folder, a device, a named pipe)
    ReadFailed,  // the text holds what came before the failed read
};

// Appends the regular file at `path` to `text`, its first `most` bytes where it is longer. The
// descriptor is close-on-exec, so a program another thread starts meanwhile does not get it,
// and it is given back however the read ends, a throw for want of memory included.
inline RegularFileRead readRegularFileInto(const char* path, std::string& text,
                                           size_t most = SIZE_MAX) {
    struct stat info {};
    const int fd = openRegularFileForReading(path, info);
    if (fd < 0) return RegularFileRead::NotOpened;
    struct ClosedAtEnd {
        int fd;
        ~ClosedAtEnd() { ::close(fd); }
    } const closed{fd};
    return readUpTo(fd, text, most) ? RegularFileRead::Read : RegularFileRead::ReadFailed;
}

// The text of the regular file at `path`, its first `most` bytes where it is longer; nothing
// when it cannot be opened or is no regular file. A read that fails keeps what came before it,
// as a stream's would.
inline std::optional<std::string> readRegularFile(const char* path, size_t most = SIZE_MAX) {
    std::string text;
    if (readRegularFileInto(path, text, most) == RegularFileRead::NotOpened) return std::nullopt;
    return text;
}

}  // namespace vorna::platform
