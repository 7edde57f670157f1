// IAsyncFile over a file descriptor: a small writer thread of the file's own performs each
// write, so a slow or stalled disk holds up that thread and nobody else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/async_file.h"

namespace vorna::platform {
namespace {

class ThreadedAsyncFile final : public IAsyncFile {
public:
    explicit ThreadedAsyncFile(int fd) : fd_(fd) {
        // Appending must hold even when another process writes the same file.
        int flags = fcntl(fd_, F_GETFL);
        if (flags >= 0) {
            fcntl(fd_, F_SETFL, flags | O_APPEND);
        }
        worker_ = std::thread([this] { run(); });
    }

    ~ThreadedAsyncFile() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();  // lets the write in flight finish
        close(fd_);
    }

    ThreadedAsyncFile(const ThreadedAsyncFile&) = delete;
    ThreadedAsyncFile& operator=(const ThreadedAsyncFile&) = delete;

    AsyncWriteStatus startAppend(std::span<const std::span<const char>> pieces) override {
        {
            std::lock_guard lock(mutex_);
            if (status_ == AsyncWriteStatus::Pending) {
                return AsyncWriteStatus::Failed;
            }
            buffer_.clear();
            for (auto piece : pieces) {
                buffer_.append(piece.data(), piece.size());
            }
            status_ = AsyncWriteStatus::Pending;
        }
        wake_.notify_all();
        return AsyncWriteStatus::Pending;
    }

    AsyncWriteStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    AsyncWriteStatus waitFor(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, timeout, [this] { return status_ != AsyncWriteStatus::Pending; });
        return status_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || status_ == AsyncWriteStatus::Pending; });
            if (status_ != AsyncWriteStatus::Pending) {
                return;  // stopping with nothing in flight
            }
            // The caller cannot touch the buffer while the write is pending.
            lock.unlock();
            bool ok = writeAll(buffer_.data(), buffer_.size());
            lock.lock();
            status_ = ok ? AsyncWriteStatus::Completed : AsyncWriteStatus::Failed;
            done_.notify_all();
        }
    }

    bool writeAll(const char* data, size_t size) const {
        while (size > 0) {
            ssize_t n = write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    const int fd_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::string buffer_;
    AsyncWriteStatus status_ = AsyncWriteStatus::Completed;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<IAsyncFile> makeAsyncFile(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    try {
        return std::make_unique<ThreadedAsyncFile>(fd);
    } catch (const std::system_error&) {
        close(fd);
        return nullptr;
    }
}

}  // namespace vorna::platform
