#include "platform/async_file_fake.h"

namespace vorna::platform {

AsyncWriteStatus FakeAsyncFile::startAppend(std::span<const std::span<const char>> pieces) {
    std::lock_guard lock(mutex_);
    if (status_ == AsyncWriteStatus::Pending) {
        return AsyncWriteStatus::Failed;
    }
    ++writesStarted_;
    if (failures_ > 0) {
        --failures_;
        status_ = AsyncWriteStatus::Failed;
        return status_;
    }
    std::string data;
    for (auto piece : pieces) {
        data.append(piece.data(), piece.size());
    }
    if (stalled_) {
        inFlight_ = std::move(data);
        status_ = AsyncWriteStatus::Pending;
    } else {
        contents_ += data;
        status_ = AsyncWriteStatus::Completed;
    }
    return status_;
}

AsyncWriteStatus FakeAsyncFile::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

AsyncWriteStatus FakeAsyncFile::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, timeout, [this] { return status_ != AsyncWriteStatus::Pending; });
    return status_;
}

void FakeAsyncFile::stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

void FakeAsyncFile::release() {
    {
        std::lock_guard lock(mutex_);
        stalled_ = false;
        if (status_ == AsyncWriteStatus::Pending) {
            contents_ += inFlight_;
            inFlight_.clear();
            status_ = AsyncWriteStatus::Completed;
        }
    }
    released_.notify_all();
}

void FakeAsyncFile::failNext(int count) {
    std::lock_guard lock(mutex_);
    failures_ = count;
}

std::string FakeAsyncFile::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

int FakeAsyncFile::writesStarted() const {
    std::lock_guard lock(mutex_);
    return writesStarted_;
}

}  // namespace vorna::platform
