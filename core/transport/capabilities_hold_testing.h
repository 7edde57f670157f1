// Test equipment for the data manager's threads: a capabilities reader that holds the first
// thread reading the capabilities (the pass resetting the connection reads them) until the
// test lets it go. Fits the connection's hook and the session's reader alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/transport/data_manager.h"

namespace vorna::testing {

class CapabilitiesHold {
public:
    CapabilitiesHold() { instance_ = this; }
    ~CapabilitiesHold() {
        release();
        instance_ = nullptr;
    }
    CapabilitiesHold(const CapabilitiesHold&) = delete;
    CapabilitiesHold& operator=(const CapabilitiesHold&) = delete;

    // The reader to install; reads nothing (no media channel runs).
    static void reach(void*, vorna_media_capabilities*) {
        CapabilitiesHold* self = instance_;
        if (self == nullptr) return;
        std::unique_lock lock(self->mutex_);
        if (self->reached_) return;
        self->reached_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [self] { return self->released_; });
    }

    bool waitReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static inline CapabilitiesHold* instance_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

}  // namespace vorna::testing
