// In-memory IAsyncFile for tests: completes writes at once, or holds them while stalled so a
// test can show what the caller does while the disk does not answer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/async_file.h"

namespace vorna::platform {

class FakeAsyncFile final : public IAsyncFile {
public:
    AsyncWriteStatus startAppend(std::span<const std::span<const char>> pieces) override;
    AsyncWriteStatus status() const override;
    AsyncWriteStatus waitFor(std::chrono::milliseconds timeout) override;

    // While stalled every write stays pending; release() completes the one in flight.
    void stall();
    void release();
    // The next `count` writes fail at once and lose their data.
    void failNext(int count);

    std::string contents() const;
    int writesStarted() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::string contents_;
    std::string inFlight_;
    AsyncWriteStatus status_ = AsyncWriteStatus::Completed;
    bool stalled_ = false;
    int failures_ = 0;
    int writesStarted_ = 0;
};

}  // namespace vorna::platform
