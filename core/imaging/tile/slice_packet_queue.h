// The slice packet queue: takes the received packets of the imaging data channel one slice
// at a time and hands them to a decoder's packet manager; posts the slice-ready message that
// wakes the decoder side.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/imaging/tile/imaging_channel.h"
#include "core/imaging/tile/slice_packet.h"

struct quil_desc;

namespace vorna::imaging::tile {

class SlicePacketQueue final : public ISlicePacketSource {
public:
    static constexpr uint32_t kMaxPackets = 1024;

    explicit SlicePacketQueue(IImagingDataChannel& channel);
    ~SlicePacketQueue() override;
    SlicePacketQueue(const SlicePacketQueue&) = delete;
    SlicePacketQueue& operator=(const SlicePacketQueue&) = delete;

    // Where slice-ready messages go (the message is copied); with registerCallback the queue
    // also signals itself for every packet the channel receives.
    void attach(ISliceReadyPoster* poster, const void* message, uint32_t length,
                bool registerCallback);

    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    // With nothing received yet it waits, without holding the lock, until a packet arrives
    // (signalSliceReady); after stopWaiting() an empty channel gives null at once.
    SlicePacket* nextPacket(SliceTicket* ticket) override;
    void freePackets(void* handle) override;

    // For every received packet: posts a slice-ready message, and again those whose posting
    // failed before; wakes a reception waiting for packets.
    void signalSliceReady();
    // Ends every wait for packets, now and later (shutdown, and tests that must not wait).
    void stopWaiting();

    uint32_t availableSlices() { return channel_.queueInfo().receive_used; }
    uint32_t transmitQueueUsed() { return channel_.queueInfo().transmit_used; }
    // Records of the current slice while some are unread, else 0.
    uint32_t unreadPacketCount();
    uint32_t pendingMessages() const { return pending_; }

private:
    bool loadSlice(std::unique_lock<std::mutex>& held);
    void fillRecords(quil_desc* first);

    IImagingDataChannel& channel_;
    std::mutex mutex_;  // held for the whole reception of one slice
    std::array<SlicePacket, kMaxPackets> packets_{};
    uint32_t packet_count_ = 0;
    uint32_t packet_cursor_ = 0;
    SliceTicket ticket_{};

    ISliceReadyPoster* poster_ = nullptr;
    std::vector<uint8_t> message_;
    uint32_t pending_ = 0;  // ready messages still to post
    bool rx_registered_ = false;

    std::mutex arrival_mutex_;
    std::condition_variable arrival_;
    uint64_t arrivals_ = 0;
    bool stopped_ = false;
};

}  // namespace vorna::imaging::tile
