// What a program started while a reader has a file open would inherit. The file is a named
// pipe: a reader that opens it as it would open a regular file waits there for the writer
// here, reads the text it is given and then waits for the end of it, which the writer holds
// back until the reader's first read is done (the pipe's read event says so). In between, the
// writer counts this process's descriptors on the pipe that are not close-on-exec: so a test
// sees a reader's descriptor while the reader holds it, with no timing. A reader that refuses a
// named pipe (it wants a regular file) leaves none to see.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/support/open_descriptors.h"

namespace vorna::testing {

class InheritableWhileRead {
public:
    // Makes the named pipe `pipe` (in a folder without links on the way, as /proc names files)
    // and waits on another thread for a reader to open it; the reader then gets `text`, which
    // is not empty, goes into the pipe in one write (PIPE_BUF) and leaves the reader wanting
    // more (one that has read all it wants, or found what it looks for, may close before the
    // count).
    InheritableWhileRead(std::filesystem::path pipe, std::string text)
        : path_(std::move(pipe)), text_(std::move(text)) {
        if (text_.empty() || text_.size() > PIPE_BUF) {
            throw std::invalid_argument("the text is empty or too long for one write");
        }
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make the named pipe " + path_.string());
        }
        events_ = ::inotify_init1(IN_CLOEXEC);
        done_ = ::eventfd(0, EFD_CLOEXEC);
        if (events_ < 0 || done_ < 0 ||
            ::inotify_add_watch(events_, path_.c_str(), IN_ACCESS) < 0) {
            if (events_ >= 0) ::close(events_);
            if (done_ >= 0) ::close(done_);
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
            throw std::runtime_error("cannot watch the named pipe " + path_.string());
        }
        writer_ = std::thread([this] { serve(); });
    }

    ~InheritableWhileRead() {
        finish();
        ::close(events_);
        ::close(done_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    InheritableWhileRead(const InheritableWhileRead&) = delete;
    InheritableWhileRead& operator=(const InheritableWhileRead&) = delete;

    // Once the reader is done: the descriptors on the pipe that a program started while the
    // reader had it open would have inherited; 0 when the reader never held it open, -1 when
    // they could not be counted.
    int inheritableOnceRead() {
        finish();
        return inheritable_;
    }

    const std::filesystem::path& path() const { return path_; }

private:
    // A reader that never opened the pipe leaves the writer waiting in its open, and one that
    // closed it unread leaves it waiting for a read: a reader here, close-on-exec, lets the open
    // end, and the writer is told to wait no longer.
    void finish() {
        if (!writer_.joinable()) return;
        const int release = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::eventfd_write(done_, 1);
        writer_.join();
        if (release >= 0) ::close(release);
    }

    // Waits until the pipe has been read from; false when told to wait no longer first.
    bool awaitRead() const {
        alignas(inotify_event) char buffer[sizeof(inotify_event) + 256];
        for (;;) {
            pollfd watched[2] = {{events_, POLLIN, 0}, {done_, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if ((watched[0].revents & POLLIN) == 0) return false;
            const ssize_t n = ::read(events_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_ACCESS) != 0) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void serve() {
        // A reader that has closed again makes the write fail; it must not end the program.
        sigset_t pipes;
        sigemptyset(&pipes);
        sigaddset(&pipes, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipes, nullptr);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            inheritable_ = -1;
            return;
        }
        ssize_t written = 0;
        do {
            written = ::write(fd, text_.data(), text_.size());
        } while (written < 0 && errno == EINTR);
        // Written, the text waits for a reader that has the pipe open; a reader that has closed
        // it already made the write fail and holds nothing.
        if (written == static_cast<ssize_t>(text_.size()) && awaitRead()) {
            inheritable_ = inheritableDescriptorsOn(path_.string());
        }
        ::close(fd);
    }

    const std::filesystem::path path_;
    const std::string text_;
    int inheritable_ = 0;  // written by the writer before its end, read after the join
    int events_ = -1;      // the pipe's reads
    int done_ = -1;        // set when the reader is done
    std::thread writer_;
};

}  // namespace vorna::testing
