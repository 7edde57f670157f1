// The lock-free multi-producer, multi-consumer ring.
//
// Each slot carries a sequence number that says whose turn it is: a producer may fill the
// slot of position p once its sequence is 2p, and publishes it by setting 2p + 1; a consumer
// may read it once the sequence is 2p + 1, and hands it back by setting 2(p + depth), for
// the position of its next use. (With p + 1 for "published" and p + depth for "free", a ring
// of depth 1 could not tell an unread entry from a free slot.) Producers and consumers claim
// positions by compare-and-swap on one counter each. So entries become visible only once
// written, a slot is reused only after its reading is done, and a thread that stalls in the
// middle of a put or get holds up only the one slot it owns. Full and empty are judged on
// the claimed positions, so a stalled peer never makes a put report full (or a get empty)
// when it is not.
//
// Positions count entries since creation (64-bit, they never wrap in practice), so a thread
// that stalls between reading a position and its compare-and-swap can never succeed on a
// stale position that has come round again (the ABA problem of small rings).
#include "core/runtime/lockless_queue.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_log.h"

namespace {

struct Slot {
    std::atomic<uint64_t> sequence;
    // the entry follows
};

constexpr size_t kSlotHeader = sizeof(Slot);

std::atomic<quil_lockless_queue_stall_hook> g_put_stall_hook{nullptr};
std::atomic<void*> g_put_stall_context{nullptr};
std::atomic<quil_lockless_queue_stall_hook> g_put_claimed_hook{nullptr};
std::atomic<void*> g_put_claimed_context{nullptr};
std::atomic<quil_lockless_queue_stall_hook> g_get_waits_hook{nullptr};
std::atomic<void*> g_get_waits_context{nullptr};

void reach(const std::atomic<quil_lockless_queue_stall_hook>& hook,
           const std::atomic<void*>& context) {
    if (auto call = hook.load(std::memory_order_acquire)) {
        call(context.load(std::memory_order_relaxed));
    }
}

}  // namespace

struct alignas(64) quil_lockless_queue_s {
    uint32_t depth;
    uint32_t entry_size;
    size_t slot_stride;
    unsigned char* slots;
    alignas(64) std::atomic<uint64_t> write_position{0};
    alignas(64) std::atomic<uint64_t> read_position{0};
};

namespace {

// The slot's sequence when position may be filled; + 1 once its entry is published.
uint64_t freeTurn(uint64_t position) {
    return position * 2;
}

Slot* slotAt(quil_lockless_queue q, uint64_t position) {
    return reinterpret_cast<Slot*>(q->slots +
                                   static_cast<size_t>(position % q->depth) * q->slot_stride);
}

unsigned char* entryOf(Slot* slot) {
    return reinterpret_cast<unsigned char*>(slot) + kSlotHeader;
}

}  // namespace

int32_t quil_lockless_queue_create(const quil_lockless_queue_attr* attr,
                                   quil_lockless_queue* queue) {
    QUIL_RTOS_CHECK(
        attr != nullptr && queue != nullptr && attr->depth != 0 && attr->entry_size != 0,
        "quil_lockless_queue_create");
    size_t stride = (kSlotHeader + attr->entry_size + 7) / 8 * 8;
    size_t header = (sizeof(quil_lockless_queue_s) + 63) / 64 * 64;
    size_t bytes = (header + stride * attr->depth + 63) / 64 * 64;
    void* memory = std::aligned_alloc(64, bytes);
    QUIL_RTOS_CHECK(memory != nullptr, "quil_lockless_queue_create");
    std::memset(memory, 0, bytes);
    auto* q = new (memory) quil_lockless_queue_s;
    q->depth = attr->depth;
    q->entry_size = attr->entry_size;
    q->slot_stride = stride;
    q->slots = static_cast<unsigned char*>(memory) + header;
    for (uint32_t i = 0; i < attr->depth; ++i) {
        new (q->slots + stride * i) Slot{freeTurn(i)};
    }
    *queue = q;
    return QUIL_OK;
}

void quil_lockless_queue_delete(quil_lockless_queue queue) {
    if (queue == nullptr) return;
    queue->~quil_lockless_queue_s();
    std::free(queue);
}

int32_t quil_lockless_queue_put(quil_lockless_queue q, const void* entry) {
    uint64_t position = q->write_position.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        slot = slotAt(q, position);
        uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
        auto turn = static_cast<int64_t>(sequence - freeTurn(position));
        if (turn == 0) {
            if (q->write_position.compare_exchange_weak(position, position + 1,
                                                        std::memory_order_relaxed))
                break;
        } else if (turn < 0) {
            // The slot still holds the entry of one round before: the ring is full, or a
            // get of that entry is half-way and will hand the slot back in a moment.
            reach(g_put_stall_hook, g_put_stall_context);
            // Signed: readers may have passed this position since it was read (this put
            // stalled), and then it is stale, not a full ring.
            auto in_ring =
                static_cast<int64_t>(position - q->read_position.load(std::memory_order_acquire));
            if (in_ring >= static_cast<int64_t>(q->depth)) {
                return QUIL_ERR_NO_ROOM;
            }
            if (in_ring >= 0) sched_yield();
            position = q->write_position.load(std::memory_order_relaxed);
        } else {
            position = q->write_position.load(std::memory_order_relaxed);
        }
    }
    reach(g_put_claimed_hook, g_put_claimed_context);
    std::memcpy(entryOf(slot), entry, q->entry_size);
    slot->sequence.store(freeTurn(position) + 1, std::memory_order_release);
    return QUIL_OK;
}

int32_t quil_lockless_queue_get(quil_lockless_queue q, void* entry) {
    uint64_t position = q->read_position.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        slot = slotAt(q, position);
        uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
        auto turn = static_cast<int64_t>(sequence - (freeTurn(position) + 1));
        if (turn == 0) {
            if (q->read_position.compare_exchange_weak(position, position + 1,
                                                       std::memory_order_relaxed))
                break;
        } else if (turn < 0) {
            // Not written yet: the ring is empty, or a put of this entry is half-way.
            if (q->write_position.load(std::memory_order_acquire) == position) {
                std::memset(entry, 0, q->entry_size);
                return QUIL_ERR_POOL_EMPTY;
            }
            reach(g_get_waits_hook, g_get_waits_context);
            sched_yield();
            position = q->read_position.load(std::memory_order_relaxed);
        } else {
            position = q->read_position.load(std::memory_order_relaxed);
        }
    }
    std::memcpy(entry, entryOf(slot), q->entry_size);
    slot->sequence.store(freeTurn(position + q->depth), std::memory_order_release);
    return QUIL_OK;
}

uint32_t quil_lockless_queue_get_size(quil_lockless_queue q) {
    uint64_t read = q->read_position.load(std::memory_order_acquire);
    uint64_t write = q->write_position.load(std::memory_order_acquire);
    return write > read ? static_cast<uint32_t>(write - read) : 0;
}

bool quil_lockless_queue_is_empty(quil_lockless_queue q) {
    return q->read_position.load(std::memory_order_acquire) ==
           q->write_position.load(std::memory_order_acquire);
}

void quil_lockless_queue_test_set_put_stall_hook(quil_lockless_queue_stall_hook hook,
                                                 void* context) {
    g_put_stall_context.store(context, std::memory_order_relaxed);
    g_put_stall_hook.store(hook, std::memory_order_release);
}

void quil_lockless_queue_test_set_put_claimed_hook(quil_lockless_queue_stall_hook hook,
                                                   void* context) {
    g_put_claimed_context.store(context, std::memory_order_relaxed);
    g_put_claimed_hook.store(hook, std::memory_order_release);
}

void quil_lockless_queue_test_set_get_waits_hook(quil_lockless_queue_stall_hook hook,
                                                 void* context) {
    g_get_waits_context.store(context, std::memory_order_relaxed);
    g_get_waits_hook.store(hook, std::memory_order_release);
}
