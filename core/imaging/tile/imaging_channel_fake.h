// In-memory stand-ins for the imaging data channel and the imaging manager's event queue.
// Slices pushed into the fake channel become descriptor chains of the runtime's large pool,
// as the transport delivers them: one packet per descriptor, the header word in the
// descriptor's low 24 flag bits and user word, the last packet ending the chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "core/imaging/tile/imaging_channel.h"
#include "core/runtime/desc.h"
#include "core/runtime/quil_result.h"

namespace vorna::imaging::tile::testing {

// The runtime's descriptor pools for one test.
class DescriptorPools {
public:
    explicit DescriptorPools(uint32_t large_count = 64) {
        const quil_desc_config config{60, 16, 1600, large_count};
        ok_ = quil_desc_init(&config) == QUIL_OK;
    }
    ~DescriptorPools() {
        quil_desc_exit();
        quil_desc_release_memory();
    }
    DescriptorPools(const DescriptorPools&) = delete;
    DescriptorPools& operator=(const DescriptorPools&) = delete;
    bool ok() const { return ok_; }
    static uint32_t freeLarge() {
        uint32_t count = 0;
        (void)quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &count);  // pools are up
        return count;
    }

private:
    bool ok_ = false;
};

class FakeImagingChannel final : public IImagingDataChannel {
public:
    ~FakeImagingChannel() override {
        for (uint8_t* buffer : slices_) {
            quil_desc* d = nullptr;
            if (quil_desc_find(&d, buffer) == QUIL_OK && d != nullptr) (void)quil_desc_put(d);
        }
    }

    // Queues one slice; false when the pool ran out.
    bool pushSlice(const std::vector<std::vector<uint8_t>>& packets, uint64_t header_word) {
        quil_desc* first = nullptr;
        quil_desc* previous = nullptr;
        for (const std::vector<uint8_t>& packet : packets) {
            quil_desc* d = nullptr;
            if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK || d == nullptr) {
                if (first != nullptr) (void)quil_desc_put(first);
                return false;
            }
            if (!packet.empty()) std::memcpy(d->data_start, packet.data(), packet.size());
            d->data_end = d->data_start + packet.size();
            d->flags =
                (d->flags & 0xFF000000u) | static_cast<uint32_t>(header_word >> 32 & 0xFFFFFF);
            d->user_word = static_cast<uint32_t>(header_word);
            if (previous != nullptr) {
                previous->flags &= ~QUIL_DESC_FLAG_LAST;
                previous->next = d;
            } else {
                first = d;
            }
            previous = d;
        }
        if (first == nullptr) return false;
        previous->flags |= QUIL_DESC_FLAG_LAST;
        std::lock_guard lock(mutex_);
        slices_.push_back(first->data_start);
        return true;
    }

    // Marks packet `index` (from 0) of the last queued slice as its last one while the chain
    // still links on to the packets after it.
    bool markLast(size_t index) {
        std::lock_guard lock(mutex_);
        quil_desc* d = nullptr;
        if (slices_.empty() || quil_desc_find(&d, slices_.back()) != QUIL_OK) return false;
        for (size_t i = 0; i < index && d != nullptr; ++i) d = d->next;
        if (d == nullptr) return false;
        d->flags |= QUIL_DESC_FLAG_LAST;
        return true;
    }

    int32_t receive(uint8_t** buffer) override {
        std::lock_guard lock(mutex_);
        ++receive_calls;
        if (const int32_t failure = receive_failure.load(); failure != QUIL_OK) return failure;
        if (slices_.empty()) return QUIL_ERR_POOL_EMPTY;
        *buffer = slices_.front();
        slices_.pop_front();
        return QUIL_OK;
    }
    ChannelQueueInfo queueInfo() override {
        std::lock_guard lock(mutex_);
        const auto waiting = static_cast<uint32_t>(slices_.size());
        const uint32_t sending = transmit_used;
        return {kQueueSlots - sending, sending, kQueueSlots - waiting, waiting};
    }
    int32_t registerReceiveCallback(ReceiveCallback callback, void* argument) override {
        if (callback == nullptr) return QUIL_ERR_INVALID_ARG;
        callback_ = callback;
        argument_ = argument;
        return QUIL_OK;
    }
    void deregisterReceiveCallback() override {
        callback_ = nullptr;
        argument_ = nullptr;
    }
    // What the transport does for each packet it receives.
    void deliverCallback() {
        if (callback_ != nullptr) callback_(argument_);
    }
    bool callbackRegistered() const { return callback_ != nullptr; }

    static constexpr uint32_t kQueueSlots = 64;  // each way
    std::atomic<uint32_t> receive_calls{0};
    std::atomic<uint32_t> transmit_used{0};  // slots the transmit queue holds
    // While set, what every reception gets in place of a slice (a transport that failed).
    std::atomic<int32_t> receive_failure{QUIL_OK};

private:
    std::mutex mutex_;
    std::deque<uint8_t*> slices_;
    ReceiveCallback callback_ = nullptr;
    void* argument_ = nullptr;
};

class FakeSliceReadyPoster final : public ISliceReadyPoster {
public:
    int32_t post(const void* message, uint32_t length) override {
        if (failures_left > 0) {
            --failures_left;
            return QUIL_ERR_TIMEOUT;
        }
        const auto* bytes = static_cast<const uint8_t*>(message);
        posted.emplace_back(bytes, bytes + length);
        return QUIL_OK;
    }
    uint32_t failures_left = 0;
    std::vector<std::vector<uint8_t>> posted;
};

}  // namespace vorna::imaging::tile::testing
