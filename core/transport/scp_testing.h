// Test equipment for SCP: an endpoint that owns an SCP instance over flat memory buffers,
// records what it sends and the events its channels report, and a fixture that runs the
// real-time layer and the virtual timers on the test clock.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/scp.h"
#include "core/transport/vtimer.h"
#include "testing/support/eventually.h"

namespace vorna::testing {

// One channel event as the channel callback saw it.
struct ScpEvent {
    uint32_t channel;
    uint32_t mask;
    uint32_t apdu_length;       // with QUIL_SCP_EVENT_APDU_COMPLETE
    std::vector<uint8_t> apdu;  // read from inside the callback when asked to
    bool operator==(const ScpEvent&) const = default;
};

// An SCP instance whose buffers are flat heap blocks. Every pointer SCP asks for is checked
// against the block it belongs to; what SCP sends is copied into the outbox.
class ScpEndpoint {
public:
    ScpEndpoint(bool client, uint8_t invite_retx, uint32_t max_apdu, uint32_t timeout_ms,
                uint32_t retx_ms, uint32_t mtu) {
        quil_scp_attr attr{};
        attr.client = client ? 1 : 0;
        attr.invite_retx = invite_retx;
        attr.max_apdu_size = max_apdu;
        attr.invite_timeout_ms = timeout_ms;
        attr.retx_period_ms = retx_ms;
        attr.rx_buf_free = &ScpEndpoint::rxFree;
        attr.rx_buf_free_arg = this;
        attr.rx_memcpy = &ScpEndpoint::copy;
        attr.rx_memcpy_arg = this;
        attr.wr_ptr_calc = &ScpEndpoint::writePointer;
        attr.wr_ptr_calc_arg = this;
        attr.rd_ptr_calc = &ScpEndpoint::readPointer;
        attr.rd_ptr_calc_arg = this;
        attr.tx_memcpy = &ScpEndpoint::copy;
        attr.tx_memcpy_arg = this;
        attr.buf_get = &ScpEndpoint::bufGet;
        attr.buf_get_arg = this;
        attr.seg_out = &ScpEndpoint::segOut;
        attr.seg_out_arg = this;
        EXPECT_EQ(quil_scp_create(&scp, &attr), QUIL_OK);
        EXPECT_EQ(quil_scp_mtu_set(scp, mtu), QUIL_OK);
    }
    ~ScpEndpoint() {
        EXPECT_EQ(quil_scp_destroy(scp), QUIL_OK);
        EXPECT_EQ(liveBuffers(), 0u) << "a buffer SCP was given was never released";
    }
    ScpEndpoint(const ScpEndpoint&) = delete;
    ScpEndpoint& operator=(const ScpEndpoint&) = delete;

    int32_t connect(uint32_t channel) {
        return quil_scp_sess_connect(scp, channel, &ScpEndpoint::onEvent, this);
    }
    quil_scp_state state(uint32_t channel) {
        quil_scp_state s = QUIL_SCP_STATE_READY;
        EXPECT_EQ(quil_scp_chan_state(scp, channel, &s), QUIL_OK);
        return s;
    }

    // Hands bytes to SCP as a received packet; a refused packet is released here, as an owner
    // does.
    int32_t receive(const std::vector<uint8_t>& bytes) {
        uint8_t* buffer = allocate(static_cast<uint32_t>(bytes.size()));
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
        const int32_t rc =
            quil_scp_rx_pkt_process(scp, buffer, static_cast<uint32_t>(bytes.size()));
        if (rc == QUIL_ERR_NOT_SUPPORTED) release(buffer);
        return rc;
    }

    // Takes what this endpoint sent so far.
    std::vector<std::vector<uint8_t>> takeSent() {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<uint8_t>> out(outbox_.begin(), outbox_.end());
        outbox_.clear();
        return out;
    }
    size_t sentCount() {
        std::lock_guard lock(mutex_);
        return outbox_.size();
    }
    // Returns once the outbox holds something or wake() was called, for a thread that
    // carries what this endpoint sends.
    void waitForSent() {
        std::unique_lock lock(mutex_);
        sent_.wait(lock, [this] { return !outbox_.empty() || woken_; });
    }
    // Ends every waitForSent(), now and later.
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        sent_.notify_all();
    }
    std::vector<ScpEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clearEvents() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    size_t liveBuffers() {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

    // Delivers everything `from` sent to `to`; the results of each packet's processing.
    static std::vector<int32_t> deliver(ScpEndpoint& from, ScpEndpoint& to) {
        std::vector<int32_t> results;
        for (const auto& packet : from.takeSent()) results.push_back(to.receive(packet));
        return results;
    }

    quil_scp_instance scp = nullptr;
    bool readInCallback = false;  // read each complete APDU from inside its event
    // Runs inside the owner's send of the next packet, after it was taken (once).
    std::function<void()> whileSending;
    // Runs inside the channel callback of the next event, after it was recorded (once).
    std::function<void(uint32_t channel, uint32_t mask)> whileReporting;

private:
    uint8_t* allocate(uint32_t size) {
        auto* data = new uint8_t[size == 0 ? 1 : size];
        std::lock_guard lock(mutex_);
        live_[data] = size;
        return data;
    }
    void release(void* buffer) {
        std::lock_guard lock(mutex_);
        const bool known = live_.erase(static_cast<uint8_t*>(buffer)) == 1;
        EXPECT_TRUE(known) << "released twice or never handed over";
        if (known) delete[] static_cast<uint8_t*>(buffer);
    }
    uint8_t* pointer(void* buffer, uint32_t offset) {
        std::lock_guard lock(mutex_);
        const auto found = live_.find(static_cast<uint8_t*>(buffer));
        if (found == live_.end()) {
            ADD_FAILURE() << "pointer into a buffer that is not live";
            return nullptr;
        }
        EXPECT_LE(offset, found->second) << "pointer past the end of a buffer";
        return found->first + offset;
    }
    uint32_t sizeOf(void* buffer) {
        std::lock_guard lock(mutex_);
        const auto found = live_.find(static_cast<uint8_t*>(buffer));
        return found == live_.end() ? 0 : found->second;
    }

    static ScpEndpoint& self(void* argument) { return *static_cast<ScpEndpoint*>(argument); }
    static void rxFree(void* argument, uint32_t, void* buffer) { self(argument).release(buffer); }
    static void copy(void*, uint32_t, uint8_t* dest, const uint8_t* source, uint32_t length) {
        std::memcpy(dest, source, length);
    }
    static void writePointer(void* argument, uint32_t, void* buffer, uint32_t offset,
                             uint8_t** out) {
        *out = self(argument).pointer(buffer, offset);
    }
    static void readPointer(void* argument, uint32_t, void* buffer, uint32_t offset,
                            const uint8_t** out) {
        *out = self(argument).pointer(buffer, offset);
    }
    static int32_t bufGet(void* argument, uint32_t, void** buffer, uint32_t size) {
        *buffer = self(argument).allocate(size);
        return QUIL_OK;
    }
    static void segOut(void* argument, uint32_t, void* buffer, uint32_t length) {
        ScpEndpoint& me = self(argument);
        EXPECT_EQ(me.sizeOf(buffer), length);
        auto* data = static_cast<uint8_t*>(buffer);
        {
            std::lock_guard lock(me.mutex_);
            me.outbox_.emplace_back(data, data + length);
        }
        me.sent_.notify_all();
        me.release(buffer);
        if (me.whileSending) std::exchange(me.whileSending, nullptr)();
    }
    static void onEvent(uint32_t channel, void* argument, uint32_t mask, void* pointer) {
        ScpEndpoint& me = self(argument);
        ScpEvent event{channel, mask, 0, {}};
        if (mask == QUIL_SCP_EVENT_APDU_COMPLETE) {
            event.apdu_length = *static_cast<uint32_t*>(pointer);
            if (me.readInCallback) {
                event.apdu.resize(event.apdu_length);
                uint32_t length = 0;
                uint32_t more = 0;
                EXPECT_EQ(quil_scp_data_receive(me.scp, channel, event.apdu.data(),
                                                event.apdu_length, &length, &more),
                          QUIL_OK);
                EXPECT_EQ(length, event.apdu_length);
                EXPECT_EQ(more, 0u);
            }
        }
        {
            std::lock_guard lock(me.mutex_);
            me.events_.push_back(std::move(event));
        }
        if (me.whileReporting) std::exchange(me.whileReporting, nullptr)(channel, mask);
    }

    std::mutex mutex_;
    std::condition_variable sent_;
    bool woken_ = false;
    std::map<uint8_t*, uint32_t> live_;  // buffer -> size
    std::deque<std::vector<uint8_t>> outbox_;
    std::vector<ScpEvent> events_;
};

// The real-time layer, the virtual timers and SCP on the test clock.
class ScpTimerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        quil_rtos_test_clock_install(nullptr);
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_vtimer_init(), QUIL_OK);
        ASSERT_EQ(quil_scp_init(), QUIL_OK);
    }
    void TearDown() override {
        quil_vtimer_test_set_callback_hook(nullptr);
        quil_scp_exit();
        quil_vtimer_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
        quil_rtos_test_clock_reset();
    }

    // Moves the test clock one 100 ms tick at a time, each served (callbacks run) before
    // the next.
    static void tick(uint32_t count = 1) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t served = quil_vtimer_test_ticks_served();
            quil_rtos_test_clock_advance(QUIL_VTIMER_TICK_MS);
            ASSERT_TRUE(quil_rtos_timer_test_settle());
            ASSERT_TRUE(eventually([&] { return quil_vtimer_test_ticks_served() == served + 1; }));
        }
    }
};

}  // namespace vorna::testing
