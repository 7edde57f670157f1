// What a program started in the middle of a file write would inherit. While it lives, a write
// that would take a file past a size fails (FileSizeLimit), and just before it fails the writing
// thread gets SIGXFSZ: its handler counts the descriptors of this process then open on a file
// under a folder without close-on-exec. So a test sees a writer's descriptors while the writer
// holds them, with no second thread and no timing.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "testing/support/file_size_limit.h"

namespace vorna::testing {

class InheritableFilesMidWrite {
public:
    InheritableFilesMidWrite(rlim_t bytes, const std::string& folder) : limit_(bytes) {
        std::strncpy(folder_, folder.c_str(), sizeof(folder_) - 1);
        folder_[sizeof(folder_) - 1] = '\0';
        most_ = -1;
        struct sigaction action {};
        action.sa_handler = &InheritableFilesMidWrite::look;
        sigemptyset(&action.sa_mask);
        sigaction(SIGXFSZ, &action, &previous_);
    }
    ~InheritableFilesMidWrite() { sigaction(SIGXFSZ, &previous_, nullptr); }
    InheritableFilesMidWrite(const InheritableFilesMidWrite&) = delete;
    InheritableFilesMidWrite& operator=(const InheritableFilesMidWrite&) = delete;

    // The most such descriptors seen at one write past the limit; -1 when no write reached it.
    int most() const { return most_; }

private:
    // "/proc/self/fd/<fd>" without the library's formatting, which a handler may not call.
    static void linkPath(int fd, char (&path)[32]) {
        static const char prefix[] = "/proc/self/fd/";
        std::memcpy(path, prefix, sizeof(prefix) - 1);
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + fd % 10);
            fd /= 10;
        } while (fd > 0);
        size_t at = sizeof(prefix) - 1;
        while (count > 0) path[at++] = digits[--count];
        path[at] = '\0';
    }

    static bool inheritableUnderFolder(int fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
        char path[32];
        linkPath(fd, path);
        char target[sizeof(folder_) + 64] = {};
        const ssize_t length = readlink(path, target, sizeof(target) - 1);
        const size_t folderLength = std::strlen(folder_);
        return length > static_cast<ssize_t>(folderLength) &&
               std::strncmp(target, folder_, folderLength) == 0 && target[folderLength] == '/';
    }

    // Only system calls here: the handler runs inside the write.
    static void look(int) {
        const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return;
        int count = 0;
        alignas(dirent64) char buffer[4096];  // getdents64 fills it with dirent64 records
        for (long got; (got = syscall(SYS_getdents64, listing, buffer, sizeof(buffer))) > 0;) {
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
                int fd = 0;
                for (const char* digit = entry->d_name; *digit != '\0'; ++digit) {
                    fd = fd * 10 + (*digit - '0');
                }
                if (fd != listing && inheritableUnderFolder(fd)) ++count;
            }
        }
        close(listing);
        if (count > most_) most_ = count;
    }

    FileSizeLimit limit_;  // first: the handler below replaces the action it sets
    struct sigaction previous_ {};
    static inline char folder_[4096] = {};
    static inline volatile sig_atomic_t most_ = -1;
};

}  // namespace vorna::testing
