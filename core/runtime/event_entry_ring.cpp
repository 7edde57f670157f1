#include "core/runtime/event_entry_ring.h"

#include <cstddef>

namespace vorna::runtime {
namespace {

constexpr uint32_t kNone = EventEntryRing::kNodes;

constexpr uint32_t indexOf(uint64_t word) {
    return static_cast<uint32_t>(word);
}
constexpr uint32_t countOf(uint64_t word) {
    return static_cast<uint32_t>(word >> 32);
}
constexpr uint64_t makeWord(uint32_t index, uint32_t count) {
    return (static_cast<uint64_t>(count) << 32) | index;
}
// The word after a successful compare-and-swap from `old` to `index`.
constexpr uint64_t successor(uint64_t old, uint32_t index) {
    return makeWord(index, countOf(old) + 1);
}

}  // namespace

EventEntryRing::EventEntryRing() {
    reset();
}

void EventEntryRing::reset() {
    freeTop_.value.store(makeWord(kNone, 0), std::memory_order_relaxed);
    for (uint32_t i = 0; i < kNodes; ++i) {
        nodes_[i].link.store(makeWord(kNone, 0), std::memory_order_relaxed);
    }
    for (uint32_t i = kNodes; i-- > 0;) {
        pushFree(i);
    }
    uint32_t dummy = popFree();
    nodes_[dummy].link.store(makeWord(kNone, 0), std::memory_order_relaxed);
    head_.value.store(makeWord(dummy, 0), std::memory_order_relaxed);
    tail_.value.store(makeWord(dummy, 0), std::memory_order_release);
}

void EventEntryRing::pushFree(uint32_t node) {
    uint64_t top = freeTop_.value.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t link = nodes_[node].link.load(std::memory_order_relaxed);
        nodes_[node].link.store(makeWord(indexOf(top), countOf(link)), std::memory_order_relaxed);
        if (freeTop_.value.compare_exchange_weak(
                top, successor(top, node), std::memory_order_release, std::memory_order_relaxed)) {
            return;
        }
    }
}

uint32_t EventEntryRing::popFree() {
    uint64_t top = freeTop_.value.load(std::memory_order_acquire);
    for (;;) {
        uint32_t node = indexOf(top);
        if (node == kNone) {
            return kNone;
        }
        // The node may be taken by another producer meanwhile; its link is then stale, but the
        // counter of the top word makes the compare-and-swap below fail.
        uint32_t next = indexOf(nodes_[node].link.load(std::memory_order_relaxed));
        if (freeTop_.value.compare_exchange_weak(
                top, successor(top, next), std::memory_order_acquire, std::memory_order_acquire)) {
            return node;
        }
    }
}

quil_event_entry* EventEntryRing::reserve() {
    uint32_t node = popFree();
    return node == kNone ? nullptr : &nodes_[node].entry;
}

void EventEntryRing::publish(quil_event_entry* entry) {
    auto* holder = reinterpret_cast<Node*>(reinterpret_cast<char*>(entry) - offsetof(Node, entry));
    uint32_t node = static_cast<uint32_t>(holder - nodes_);
    uint64_t link = nodes_[node].link.load(std::memory_order_relaxed);
    nodes_[node].link.store(makeWord(kNone, countOf(link)), std::memory_order_relaxed);

    uint64_t tail;
    for (;;) {
        tail = tail_.value.load(std::memory_order_acquire);
        Node& last = nodes_[indexOf(tail)];
        uint64_t next = last.link.load(std::memory_order_acquire);
        if (tail != tail_.value.load(std::memory_order_acquire)) {
            continue;
        }
        if (indexOf(next) == kNone) {
            if (last.link.compare_exchange_weak(next, successor(next, node),
                                                std::memory_order_release,
                                                std::memory_order_relaxed)) {
                break;
            }
        } else {
            // Another producer linked its node but has not moved the tail yet: help it.
            tail_.value.compare_exchange_weak(tail, successor(tail, indexOf(next)),
                                              std::memory_order_release, std::memory_order_relaxed);
        }
    }
    tail_.value.compare_exchange_strong(tail, successor(tail, node), std::memory_order_release,
                                        std::memory_order_relaxed);
}

bool EventEntryRing::beginConsume(uint32_t* node) {
    for (;;) {
        uint64_t head = head_.value.load(std::memory_order_acquire);
        uint64_t tail = tail_.value.load(std::memory_order_acquire);
        uint64_t next = nodes_[indexOf(head)].link.load(std::memory_order_acquire);
        if (head != head_.value.load(std::memory_order_acquire)) {
            continue;
        }
        if (indexOf(next) == kNone) {
            return false;
        }
        if (indexOf(head) == indexOf(tail)) {
            // The tail lags behind a linked node: move it on before taking the head.
            tail_.value.compare_exchange_weak(tail, successor(tail, indexOf(next)),
                                              std::memory_order_release, std::memory_order_relaxed);
            continue;
        }
        consumedHead_ = head;
        *node = indexOf(next);
        return true;
    }
}

void EventEntryRing::endConsume() {
    // Only this consumer moves the head, so the compare-and-swap cannot fail; the node just
    // read becomes the new dummy and the old dummy goes back to the free stack.
    uint64_t head = consumedHead_;
    uint32_t next = indexOf(nodes_[indexOf(head)].link.load(std::memory_order_acquire));
    head_.value.compare_exchange_strong(head, successor(head, next), std::memory_order_acq_rel);
    pushFree(indexOf(consumedHead_));
}

bool EventEntryRing::empty() const {
    uint64_t head = head_.value.load(std::memory_order_acquire);
    return indexOf(nodes_[indexOf(head)].link.load(std::memory_order_acquire)) == kNone;
}

}  // namespace vorna::runtime
