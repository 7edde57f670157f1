// The event log's entry ring: a multi-producer, single-consumer lock-free queue (Michael and
// Scott) over a fixed pool of 1025 cache-line aligned nodes. One node is always the queue's
// dummy, so at most 1024 entries are in flight; a producer that finds no free node drops its
// entry. Free nodes form a lock-free stack threaded through the same link words.
//
// A link word holds a node index (low half; 1025 means none) and a counter (high half) that
// every successful compare-and-swap on the word increments, so an index that was freed and
// reused between a read and a compare-and-swap is detected. The counter is 32 bits wide: a
// 16-bit one can wrap while a producer is preempted under load.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/runtime/event_log.h"

namespace vorna::runtime {

class EventEntryRing {
public:
    static constexpr uint32_t kNodes = 1025;
    static constexpr uint32_t kCapacity = kNodes - 1;

    EventEntryRing();
    EventEntryRing(const EventEntryRing&) = delete;
    EventEntryRing& operator=(const EventEntryRing&) = delete;

    // Producer side: reserve a free node, fill its entry in place, then publish it.
    // Null when every node is in flight.
    quil_event_entry* reserve();
    void publish(quil_event_entry* entry);

    // Consumer side (one thread at a time): hands the oldest entry to `use` in place and
    // frees its node afterwards. False when the ring is empty.
    template <typename Use>
    bool consume(Use&& use) {
        uint32_t node;
        if (!beginConsume(&node)) {
            return false;
        }
        use(nodes_[node].entry);
        endConsume();
        return true;
    }

    bool empty() const;

    // Forgets every queued entry (only while no producer or consumer runs).
    void reset();

private:
    struct alignas(64) Node {
        std::atomic<uint64_t> link;
        quil_event_entry entry;
    };
    static_assert(sizeof(Node) == 576, "nine cache lines per node");

    struct alignas(64) Word {
        std::atomic<uint64_t> value;
    };

    void pushFree(uint32_t node);
    uint32_t popFree();
    bool beginConsume(uint32_t* node);
    void endConsume();

    Node nodes_[kNodes];
    Word head_;
    Word tail_;
    Word freeTop_;
    uint64_t consumedHead_ = 0;  // head word read by beginConsume
};

}  // namespace vorna::runtime
