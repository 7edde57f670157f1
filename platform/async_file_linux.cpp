// IAsyncFile over a file descriptor: a small writer thread of the file's own performs each
// write, so a slow or stalled disk holds up that thread and nobody else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
            pieceEnds_.clear();
            for (auto piece : pieces) {
                buffer_.append(piece.data(), piece.size());
                pieceEnds_.push_back(buffer_.size());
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
            bool ok = writeAll();
            lock.lock();
            status_ = ok ? AsyncWriteStatus::Completed : AsyncWriteStatus::Failed;
            done_.notify_all();
        }
    }

    bool writeAll() const {
        size_t written = 0;
        while (written < buffer_.size()) {
            ssize_t n = write(fd_, buffer_.data() + written, buffer_.size() - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                takeBackCutPiece(written);
                return false;
            }
            written += static_cast<size_t>(n);
        }
        return true;
    }

    // A write that fails part-way (a full disk) leaves the file ending inside a piece, and
    // the next write would go on from there. The fragment is cut off again, unless another
    // writer has appended behind it.
    void takeBackCutPiece(size_t written) const {
        auto after = std::upper_bound(pieceEnds_.begin(), pieceEnds_.end(), written);
        size_t whole = after == pieceEnds_.begin() ? 0 : *std::prev(after);
        off_t cut = static_cast<off_t>(written - whole);
        if (cut == 0) {
            return;
        }
        struct stat st {};
        off_t end = lseek(fd_, 0, SEEK_CUR);
        if (end < cut || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != end) {
            return;
        }
        // Should the cut fail, the fragment stays: the write is reported failed either way.
        (void)!ftruncate(fd_, end - cut);
    }

    const int fd_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::string buffer_;
    std::vector<size_t> pieceEnds_;  // offset in buffer_ after each piece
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
    } catch (...) {
        close(fd);  // the descriptor is ours from the call on, whatever stops the writer
        throw;
    }
}

}  // namespace vorna::platform
