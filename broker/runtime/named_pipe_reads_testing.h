// What a program started while a reader holds its file would inherit, seen through a named pipe
// in the file's place. This thread keeps the pipe full and open for writing, so a reader that
// opens it stays in its reads until the pipe is closed, and room made in the pipe says the
// reader holds its descriptor at that moment: no timing, no second look.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "testing/support/open_descriptors.h"

namespace vorna::testing {

// Runs `read` on another thread with a named pipe made at `path` that holds `start` and then zero
// bytes up to its capacity, and counts the descriptors on the pipe a started program would
// inherit once `read` has taken bytes from it or has returned. The pipe is closed after the count,
// so a reader still in it sees its end. -1 when the pipe cannot be made or neither came within a
// minute.
template <typename Read>
int inheritableWhileReadingPipe(const std::string& path, const std::string& start, Read read) {
    if (::mkfifo(path.c_str(), 0600) != 0) return -1;
    std::error_code error;
    const std::string named = std::filesystem::canonical(path, error).string();
    // Open for reading too, so neither this open nor the reader's waits for the other end.
    const int pipe = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int returned = ::eventfd(0, EFD_CLOEXEC);
    if (error || pipe < 0 || returned < 0) {
        if (pipe >= 0) ::close(pipe);
        if (returned >= 0) ::close(returned);
        return -1;
    }
    bool filled = ::write(pipe, start.data(), start.size()) == static_cast<ssize_t>(start.size());
    const std::string zeros(4096, '\0');
    while (filled && ::write(pipe, zeros.data(), zeros.size()) > 0) {
    }
    std::thread reader([&] {
        read();
        ::eventfd_write(returned, 1);
    });
    pollfd events[2] = {{pipe, POLLOUT, 0}, {returned, POLLIN, 0}};
    const int inheritable =
        filled && ::poll(events, 2, 60 * 1000) > 0 ? inheritableDescriptorsOn(named) : -1;
    ::close(pipe);
    reader.join();
    ::close(returned);
    return inheritable;
}

}  // namespace vorna::testing
