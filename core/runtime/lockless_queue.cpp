// The lock-free multi-producer, multi-consumer ring.
//
// The indices count entries since creation (64-bit, so they never wrap in practice) and
// are reduced to a slot only when a slot is touched. Counting instead of wrapping at the
// ring size means a thread that stalls between reading an index and its compare-and-swap
// can never succeed on a stale index that has come round again (the ABA problem of small
// rings).
#include "core/runtime/lockless_queue.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_log.h"

struct alignas(64) quil_lockless_queue_s {
    uint32_t depth;
    uint32_t entry_size;
    alignas(64) std::atomic<uint64_t> read_commit{0};
    alignas(64) std::atomic<uint64_t> read_reserve{0};
    alignas(64) std::atomic<uint64_t> write_commit{0};
    alignas(64) std::atomic<uint64_t> write_reserve{0};
    alignas(64) unsigned char entries[];  // depth * entry_size bytes
};

namespace {

unsigned char* slot(quil_lockless_queue q, uint64_t index) {
    return q->entries + static_cast<size_t>(index % q->depth) * q->entry_size;
}

}  // namespace

int32_t quil_lockless_queue_create(const quil_lockless_queue_attr* attr, quil_lockless_queue* queue) {
    QUIL_RTOS_CHECK(attr != nullptr && queue != nullptr && attr->depth != 0 && attr->entry_size != 0,
                    "quil_lockless_queue_create");
    size_t bytes = sizeof(quil_lockless_queue_s) + static_cast<size_t>(attr->depth) * attr->entry_size;
    bytes = (bytes + alignof(quil_lockless_queue_s) - 1) / alignof(quil_lockless_queue_s) * alignof(quil_lockless_queue_s);
    void* memory = std::aligned_alloc(alignof(quil_lockless_queue_s), bytes);
    QUIL_RTOS_CHECK(memory != nullptr, "quil_lockless_queue_create");
    std::memset(memory, 0, bytes);
    auto* q = new (memory) quil_lockless_queue_s;
    q->depth = attr->depth;
    q->entry_size = attr->entry_size;
    *queue = q;
    return QUIL_OK;
}

void quil_lockless_queue_delete(quil_lockless_queue queue) {
    if (queue == nullptr) return;
    queue->~quil_lockless_queue_s();
    std::free(queue);
}

int32_t quil_lockless_queue_put(quil_lockless_queue q, const void* entry) {
    uint64_t w = q->write_reserve.load(std::memory_order_relaxed);
    do {
        if (w - q->read_commit.load(std::memory_order_acquire) >= q->depth) {
            return QUIL_ERR_NO_ROOM;
        }
    } while (!q->write_reserve.compare_exchange_weak(w, w + 1, std::memory_order_relaxed, std::memory_order_relaxed));

    std::memcpy(slot(q, w), entry, q->entry_size);

    // Commit in reservation order: wait for the producers that reserved before us.
    uint64_t expected = w;
    while (!q->write_commit.compare_exchange_weak(expected, w + 1, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
        expected = w;
        sched_yield();
    }
    return QUIL_OK;
}

int32_t quil_lockless_queue_get(quil_lockless_queue q, void* entry) {
    uint64_t r = q->read_reserve.load(std::memory_order_relaxed);
    do {
        if (r == q->write_commit.load(std::memory_order_acquire)) {
            std::memset(entry, 0, q->entry_size);
            return QUIL_ERR_POOL_EMPTY;
        }
    } while (!q->read_reserve.compare_exchange_weak(r, r + 1, std::memory_order_relaxed, std::memory_order_relaxed));

    std::memcpy(entry, slot(q, r), q->entry_size);

    // Earlier consumers commit first; they are only copying, so spin, yielding only when
    // one of them seems to have lost its processor.
    uint64_t expected = r;
    for (unsigned spins = 0; !q->read_commit.compare_exchange_weak(expected, r + 1, std::memory_order_release,
                                                                   std::memory_order_relaxed);
         ++spins) {
        expected = r;
        if (spins >= 64) sched_yield();
    }
    return QUIL_OK;
}

uint32_t quil_lockless_queue_get_size(quil_lockless_queue q) {
    uint64_t read = q->read_commit.load(std::memory_order_acquire);
    uint64_t write = q->write_commit.load(std::memory_order_acquire);
    return write > read ? static_cast<uint32_t>(write - read) : 0;
}

bool quil_lockless_queue_is_empty(quil_lockless_queue q) {
    return q->read_commit.load(std::memory_order_acquire) == q->write_commit.load(std::memory_order_acquire);
}
