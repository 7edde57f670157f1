#include "core/imaging/tile/slice_packet_queue.h"

#include "core/runtime/desc.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::imaging::tile {

namespace {

bool lastOfSlice(const quil_desc* d) {
    return (d->flags & QUIL_DESC_FLAG_LAST) != 0;
}

// Bits 32-55: the low 24 bits of the descriptor's first word; bits 0-31: its second word.
uint64_t headerWordOf(const quil_desc* d) {
    return static_cast<uint64_t>(d->flags & 0x00FFFFFFu) << 32 | d->user_word;
}

}  // namespace

SlicePacketQueue::SlicePacketQueue(IImagingDataChannel& channel) : channel_(channel) {}

SlicePacketQueue::~SlicePacketQueue() {
    if (rx_registered_) channel_.deregisterReceiveCallback();
}

void SlicePacketQueue::attach(ISliceReadyPoster* poster, const void* message, uint32_t length,
                              bool registerCallback) {
    poster_ = poster;
    const auto* bytes = static_cast<const uint8_t*>(message);
    message_.assign(bytes, bytes + (bytes ? length : 0));
    pending_ = 0;
    if (registerCallback) {
        auto callback = [](void* self) {
            static_cast<SlicePacketQueue*>(self)->signalSliceReady();
        };
        rx_registered_ = channel_.registerReceiveCallback(callback, this) == QUIL_OK;
    }
}

void SlicePacketQueue::fillRecords(quil_desc* first) {
    ticket_ = SliceTicket{first, false};
    packet_count_ = 0;
    for (quil_desc* d = first; d != nullptr; d = lastOfSlice(d) ? nullptr : d->next) {
        if (packet_count_ == kMaxPackets) {
            ticket_.truncated = true;  // the records end here; the chain is freed whole
            break;
        }
        SlicePacket& record = packets_[packet_count_++];
        record.end = static_cast<uint32_t>(d->data_end - d->data_start);
        record.read_pos = 0;
        record.header_word = headerWordOf(d);
        record.buffer = d->data_start;
    }
    packet_cursor_ = 0;
}

// Receives the next slice. While the channel is empty it waits for an arrival with the queue
// unlocked, so signalling, queries and other decoders are never held up by the wait.
bool SlicePacketQueue::loadSlice(std::unique_lock<std::mutex>& held) {
    for (;;) {
        uint64_t seen;
        bool stopped;
        {
            std::lock_guard arrivals(arrival_mutex_);
            stopped = stopped_;
            seen = arrivals_;
        }
        uint8_t* buffer = nullptr;
        const int32_t result = channel_.receive(&buffer);
        if (result == QUIL_OK && buffer != nullptr) {
            quil_desc* first = nullptr;
            if (quil_desc_find(&first, buffer) != QUIL_OK || first == nullptr) {
                mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_IMG, QUIL_EVENT_LEVEL_ERROR,
                                        QUIL_ERR_NULL_PTR,
                                        "Slice packet queue: no descriptor owns buffer 0x%p",
                                        static_cast<void*>(buffer));
                continue;
            }
            fillRecords(first);
            return true;
        }
        if (result != QUIL_ERR_POOL_EMPTY) {
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_IMG, QUIL_EVENT_LEVEL_ERROR, result,
                                    "Slice packet queue: receive failed");
        }
        if (stopped) return false;
        held.unlock();
        {
            std::unique_lock arrivals(arrival_mutex_);
            arrival_.wait(arrivals, [&] { return stopped_ || arrivals_ != seen; });
        }
        held.lock();
        if (packet_count_ != 0) return true;  // never: a reception holds the lock throughout
    }
}

SlicePacket* SlicePacketQueue::nextPacket(SliceTicket* ticket) {
    std::unique_lock held(mutex_, std::adopt_lock);
    SlicePacket* packet = nullptr;
    if (packet_count_ == 0) ticket_ = SliceTicket{};  // no slice is held until one is loaded
    if (packet_count_ != 0 || loadSlice(held)) {
        if (packet_cursor_ == packet_count_) {
            packet_count_ = 0;
        } else {
            packet = &packets_[packet_cursor_++];
        }
    } else {
        // While this reception waited unlocked, another one may have loaded and used up a
        // slice; that slice's handle is the other reception's to release, not this one's.
        ticket_ = SliceTicket{};
    }
    if (ticket != nullptr) *ticket = ticket_;
    held.release();  // the caller keeps holding the lock
    return packet;
}

void SlicePacketQueue::freePackets(void* handle) {
    auto* chain = static_cast<quil_desc*>(handle);
    if (chain == nullptr || quil_desc_put(chain) != QUIL_OK) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_IMG, QUIL_EVENT_LEVEL_DEBUG, 0,
                                "FreePackets: Packets with slice handle 0x%p are not freed",
                                handle);
    }
}

uint32_t SlicePacketQueue::unreadPacketCount() {
    std::lock_guard held(mutex_);
    return packet_cursor_ < packet_count_ ? packet_count_ : 0;
}

void SlicePacketQueue::signalSliceReady() {
    {
        std::lock_guard arrivals(arrival_mutex_);
        ++arrivals_;
    }
    arrival_.notify_all();
    if (poster_ == nullptr) return;
    ++pending_;
    while (pending_ > 0) {
        const int32_t result =
            poster_->post(message_.data(), static_cast<uint32_t>(message_.size()));
        if (result != QUIL_OK) {
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, QUIL_EVENT_LEVEL_INFO, result,
                                    "Failed to queue SLICE_READY_EVENT (count = %d)",
                                    static_cast<int>(pending_));
            return;
        }
        --pending_;
    }
}

void SlicePacketQueue::stopWaiting() {
    {
        std::lock_guard arrivals(arrival_mutex_);
        stopped_ = true;
    }
    arrival_.notify_all();
}

}  // namespace vorna::imaging::tile
