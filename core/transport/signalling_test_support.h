// What the tests of the two signalling layers (the TLS layer and the secure data channel above
// it) share: the test certificates, the real-time and socket layers running for each test, and
// the events the layer under test hands the test's callback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/transport/sock.h"
#include "core/transport/tls_test_fixtures.h"
#include "testing/support/eventually.h"

namespace vorna::transport::testing {

inline const TlsFixtures& fx() {
    return TlsFixtures::get();
}

// Stops the thread that calls the user's callback, inside the callback for one event, until
// release(): a test can fill the queue behind it.
class CallbackGate {
public:
    void holdAt(uint32_t event) {
        std::lock_guard lock(mutex_);
        holdAt_ = event;
    }
    // Waits (up to 30 s) until the thread is held.
    bool held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holdAt_ = 0;
        }
        changed_.notify_all();
    }
    // Called from the callback with its event: returns at once unless the gate holds it.
    void pass(uint32_t event) {
        std::unique_lock lock(mutex_);
        if (holdAt_ != event) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this, event] { return holdAt_ != event; });
        held_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t holdAt_ = 0;
    bool held_ = false;
};

// `Event` is what the test keeps of one callback; its `event` member is the event's number.
template <typename Event>
class SignallingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fx().ok) << "the test certificates could not be made";
        ASSERT_EQ(quil_rtos_init(), 0);
        ASSERT_EQ(quil_rtos_open(), 0);
        ASSERT_EQ(quil_sock_init(), 0);
    }
    // A fixture stops its own layer first, then calls this.
    void TearDown() override {
        quil_sock_exit();
        EXPECT_EQ(QUIL_OK, quil_rtos_exit());
    }

    void record(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t eventCount(uint32_t event) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const Event& e : events_) n += e.event == event;
        return n;
    }
    bool waitEvent(uint32_t event, size_t count = 1) {
        return vorna::testing::eventually([&] { return eventCount(event) >= count; },
                                          std::chrono::seconds(30));
    }

    std::mutex mutex_;  // guards events_ and whatever else the callbacks fill
    std::vector<Event> events_;
};

}  // namespace vorna::transport::testing
