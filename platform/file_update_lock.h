// An advisory lock on a lock file, held from a read of a shared file to the write that brings
// it up to date: two processes that each wrote back what they had read would drop what the
// other wrote meanwhile. The system lets the lock go when its process ends, however it ends.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vorna::platform {

class FileUpdateLock {
public:
    FileUpdateLock() = default;

    // Opens `lockPath` (made for the owner alone when missing; a link is not followed) and
    // waits for its lock. Not held when the file cannot be opened or locked, or is no file of
    // this account (whoever keeps it could hold our updates for ever): the caller's update
    // then goes on without it.
    explicit FileUpdateLock(const std::string& lockPath) {
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            release();
            return;
        }
        int locked;
        do {
            locked = ::flock(fd_, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) release();
    }

    FileUpdateLock(FileUpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileUpdateLock& operator=(FileUpdateLock&& other) noexcept {
        if (this != &other) {
            release();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileUpdateLock(const FileUpdateLock&) = delete;
    FileUpdateLock& operator=(const FileUpdateLock&) = delete;
    ~FileUpdateLock() { release(); }

    bool held() const { return fd_ >= 0; }

    // Closing the descriptor lets the lock go.
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

}  // namespace vorna::platform
