// A file written by appending writes that never block the caller: the platform's
// counterpart of a file opened for overlapped I/O with a completion event.
//
// One write is in flight at a time. The caller starts it, goes on with its work and later
// asks for the status (or waits for it with a time-out); the data are copied when the write
// starts, so the caller may reuse its buffers at once.
#pragma once

#include <chrono>
#include <memory>
#include <span>

namespace vorna::platform {

enum class AsyncWriteStatus {
    Completed,  // the last write reached the file (or no write was ever started)
    Pending,    // a write is in flight
    Failed,     // the last write failed, or a write was started while one was in flight
};

class IAsyncFile {
public:
    virtual ~IAsyncFile() = default;

    // Starts appending the pieces, in order, at the end of the file. Completed when the write
    // finished within the call, Pending while it runs, Failed when it failed at once. A write
    // that fails part-way leaves only the pieces that reached the file whole.
    virtual AsyncWriteStatus startAppend(std::span<const std::span<const char>> pieces) = 0;

    // State of the last write.
    virtual AsyncWriteStatus status() const = 0;

    // Waits at most `timeout` for the write in flight and returns the state afterwards.
    virtual AsyncWriteStatus waitFor(std::chrono::milliseconds timeout) = 0;
};

// Takes ownership of an open, writable file descriptor; writes go to its end. Null when the
// descriptor is negative or no writer can be started; std::bad_alloc when memory runs out. The
// descriptor is closed on every failure.
std::unique_ptr<IAsyncFile> makeAsyncFile(int fd);

}  // namespace vorna::platform
