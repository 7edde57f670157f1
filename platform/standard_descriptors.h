// The standard input, output and error descriptors, kept taken for the life of a program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorna::platform {

// Where /dev/null cannot be opened (a confined root without it, no file left in the system):
// the reading end of a pipe whose writing end is closed again, which behaves the same for
// reads and writes. -1 when the system gives no pipe either.
inline int openEmptyInput() {
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    ::close(ends[1]);
    return ends[0];
}

// A program started with standard input, output or error closed hands those numbers to the
// next files it opens (its log, a settings file), and what it prints then lands in them while
// the run reads as a success. Each closed one is taken by /dev/null opened for reading only:
// reading it gives the end of the input, and writing fails as on the closed descriptor, so the
// program still sees and reports the output it could not deliver. Call first thing in main.
inline void reserveStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower numbers are all open, so this takes `fd`; kept open across exec, so that
        // programs started from here find it taken as well.
        int taken = ::open("/dev/null", O_RDONLY);
        if (taken < 0) taken = openEmptyInput();
        if (taken < 0) return;  // nothing left to take them with
        if (taken != fd) {
            ::close(taken);
            return;
        }
    }
}

}  // namespace vorna::platform
