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
    explicit FileUpdateLock(const std::string& lockPath)
        : FileUpdateLock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600),
                         S_IFREG) {}

    // The lock of the folder `folder` itself, for updates of files in it that are replaced whole
    // by a rename: no lock file of their own need stand beside them. Held only on a folder of
    // this account; a link to one is followed, as the files' own paths follow it.
    static FileUpdateLock onFolder(const std::string& folder) {
        return FileUpdateLock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), S_IFDIR);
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
    FileUpdateLock(int fd, mode_t kind) : fd_(fd) {
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || (st.st_mode & S_IFMT) != kind || st.st_uid != ::geteuid()) {
            release();
            return;
        }
        int locked;
        do {
            locked = ::flock(fd_, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) release();
    }

    int fd_ = -1;
};

}  // namespace vorna::platform
