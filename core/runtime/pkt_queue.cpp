// Packet queue over a semaphore lock and an event-flag group.
#include "core/runtime/pkt_queue.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_internal.h"
#include "core/runtime/rtos_log.h"

namespace {

enum : uint32_t {
    kSpaceAvailable = 1,
    kDataAvailable = 2,
    kFlushedForPut = 4,
    kFlushedForGet = 8,
};

struct Slot {
    uint8_t* block = nullptr;
    uint32_t length = 0;
};

}  // namespace

struct quil_pkt_queue_s {
    uint32_t max_length = 0;
    uint32_t capacity = 0;
    std::atomic<uint32_t> count{0};
    uint32_t header_size = 0;
    uint32_t write_index = 0;
    uint32_t read_index = 0;
    quil_rtos_block_pool pool = nullptr;
    quil_rtos_sem lock = nullptr;
    quil_rtos_event events = nullptr;
    std::vector<Slot> slots;
    std::atomic<uint32_t> bytes{0};
    // The block lent by the last no-copy get. A flush meanwhile leaves it to ..._done, so
    // the reader's block is neither freed under it nor released twice.
    uint8_t* lent = nullptr;
    bool lent_flushed = false;
};

namespace {

std::atomic<quil_pkt_queue_woken_hook> g_woken_hook{nullptr};
std::atomic<void*> g_woken_context{nullptr};

// The queue's own lock, pool and event calls on handles it owns cannot fail but for a bug.
void mustSucceed(int32_t rc, const char* function) {
    QUIL_RTOS_CHECK(rc == QUIL_OK, function);
}

void lock(quil_pkt_queue q) {
    quil_rtos_sem_lock(q->lock);
}
void unlock(quil_pkt_queue q) {
    mustSucceed(quil_rtos_sem_put(q->lock), "quil_pkt_queue");
}

// On the tick count that does not wrap: a waiter that looks at the clock only 2^32 ms or more
// after the call (a late wake-up from the longest time-out) still finds its time-out spent.
uint32_t remainingOf(uint32_t timeout_ms, uint64_t start_tick) {
    if (timeout_ms == QUIL_WAIT_FOREVER) return QUIL_WAIT_FOREVER;
    const uint64_t elapsed = quil_rtos_tick_count64() - start_tick;
    return elapsed >= timeout_ms ? 0 : timeout_ms - static_cast<uint32_t>(elapsed);
}

// With the lock held, waits (lock released) until `ready` holds, watching the event that
// announces it and the flush event. Returns with the lock held on QUIL_OK only; `waited` says
// whether it had to wait for an announcement.
template <typename Ready>
int32_t waitLocked(quil_pkt_queue q, uint32_t timeout_ms, uint32_t wake_flag, uint32_t flush_flag,
                   bool* waited, Ready ready) {
    const uint64_t start = quil_rtos_tick_count64();
    *waited = false;
    while (!ready()) {
        if (timeout_ms == QUIL_NO_WAIT) {
            unlock(q);
            return QUIL_ERR_TIMEOUT;
        }
        uint32_t actual = 0;
        // Only clears stale wake-ups; a time-out (no flag set) still fills actual.
        (void)quil_rtos_event_get(q->events, wake_flag | flush_flag, QUIL_RTOS_EVENT_OR_CLEAR,
                                  &actual, QUIL_NO_WAIT);
        if (actual & flush_flag) {
            unlock(q);
            return QUIL_ERR_ABORT;
        }
        unlock(q);
        // Another producer or consumer may win the slot a wake-up announced: then wait
        // again for the rest of the time-out.
        uint32_t remaining = remainingOf(timeout_ms, start);
        if (remaining == 0) return QUIL_ERR_TIMEOUT;
        int32_t rc = quil_rtos_event_get(q->events, wake_flag | flush_flag,
                                         QUIL_RTOS_EVENT_OR_CLEAR, &actual, remaining);
        if (rc != QUIL_OK) return rc;
        if (actual & flush_flag) return QUIL_ERR_ABORT;
        *waited = true;
        if (auto hook = g_woken_hook.load(std::memory_order_acquire)) {
            hook(g_woken_context.load(std::memory_order_relaxed));
        }
        lock(q);
    }
    return QUIL_OK;
}

// A waiter consumes the one announcement that the queue stopped being full (or empty); when
// it leaves room (or packets) behind, it announces them again for the next waiter, which
// would otherwise go on waiting on a queue that has what it waits for.
void passOn(quil_pkt_queue q, bool waited, bool still_ready, uint32_t wake_flag) {
    if (waited && still_ready) {
        mustSucceed(quil_rtos_event_set(q->events, wake_flag, QUIL_RTOS_EVENT_OR),
                    "quil_pkt_queue");
    }
}

bool full(quil_pkt_queue q) {
    return q->count.load() >= q->capacity;
}
bool empty(quil_pkt_queue q) {
    return q->count.load() == 0;
}

// Takes the packet at the read index out of the ring (lock held).
void retireOldest(quil_pkt_queue q, bool free_block) {
    Slot& slot = q->slots[q->read_index];
    QUIL_RTOS_CHECK(slot.block != nullptr, "quil_pkt_queue");
    if (free_block) mustSucceed(quil_rtos_block_pool_put(q->pool, slot.block), "quil_pkt_queue");
    q->bytes.fetch_sub(slot.length);
    slot = Slot{};
    q->read_index = (q->read_index + 1) % q->capacity;
    bool was_full = full(q);
    q->count.fetch_sub(1);
    if (was_full) {
        mustSucceed(quil_rtos_event_set(q->events, kSpaceAvailable, QUIL_RTOS_EVENT_OR),
                    "quil_pkt_queue");
    }
}

int32_t waitForData(quil_pkt_queue q, uint32_t timeout_ms, bool* waited) {
    lock(q);
    return waitLocked(q, timeout_ms, kDataAvailable, kFlushedForGet, waited,
                      [q] { return !empty(q); });
}

}  // namespace

int32_t quil_pkt_queue_create(quil_pkt_queue* queue, const char* name, uint32_t header_size,
                              uint32_t max_packet_length, uint32_t capacity) {
    QUIL_RTOS_CHECK(queue != nullptr && capacity != 0, "quil_pkt_queue_create");
    std::unique_ptr<quil_pkt_queue_s> q(new (std::nothrow) quil_pkt_queue_s);
    QUIL_RTOS_CHECK(q != nullptr, "quil_pkt_queue_create");
    q->max_length = max_packet_length;
    q->capacity = capacity;
    q->header_size = header_size;
    int32_t rc =
        quil_rtos_block_pool_create(&q->pool, name, header_size + max_packet_length, capacity);
    if (rc == QUIL_OK) rc = quil_rtos_sem_create(&q->lock, name, 1);
    if (rc == QUIL_OK) rc = quil_rtos_event_create(&q->events, name);
    if (rc != QUIL_OK) {
        // Undoing the creates that succeeded, on a path that is already failing.
        if (q->lock != nullptr) (void)quil_rtos_sem_delete(q->lock);
        if (q->pool != nullptr) (void)quil_rtos_block_pool_delete(q->pool);
        return rc;
    }
    try {
        q->slots.resize(capacity);
    } catch (...) {
        // The heap ran out: the handles made go back before the failure goes on to the caller.
        (void)quil_rtos_event_delete(q->events);
        (void)quil_rtos_sem_delete(q->lock);
        (void)quil_rtos_block_pool_delete(q->pool);
        throw;
    }
    *queue = q.release();
    return QUIL_OK;
}

int32_t quil_pkt_queue_delete(quil_pkt_queue queue, uint32_t flush_first) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_pkt_queue_delete");
    int32_t rc = flush_first ? quil_pkt_queue_flush(queue) : QUIL_OK;
    int32_t event_rc = quil_rtos_event_delete(queue->events);
    int32_t sem_rc = quil_rtos_sem_delete(queue->lock);
    int32_t pool_rc = quil_rtos_block_pool_delete(queue->pool);
    delete queue;
    if (rc == QUIL_OK) rc = event_rc;
    if (rc == QUIL_OK) rc = sem_rc;
    if (rc == QUIL_OK) rc = pool_rc;
    return rc;
}

int32_t quil_pkt_queue_put(quil_pkt_queue queue, const void* source, uint32_t length,
                           uint32_t timeout_ms, uint32_t* count, uint32_t* bytes,
                           uint8_t keep_locked) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_pkt_queue_put");
    quil_pkt_queue q = queue;
    lock(q);
    if (length > q->max_length) {
        unlock(q);
        return QUIL_ERR_NO_MEMORY;
    }
    bool waited = false;
    int32_t rc = waitLocked(q, timeout_ms, kSpaceAvailable, kFlushedForPut, &waited,
                            [q] { return !full(q); });
    if (rc != QUIL_OK) return rc;

    Slot& slot = q->slots[q->write_index];
    QUIL_RTOS_CHECK(slot.block == nullptr, "quil_pkt_queue_put");
    void* block = nullptr;
    // The ring has a free slot, so the pool (one block per slot) has a free block.
    mustSucceed(quil_rtos_block_pool_get(q->pool, &block, QUIL_NO_WAIT), "quil_pkt_queue_put");
    slot.block = static_cast<uint8_t*>(block);
    if (length) std::memcpy(slot.block + q->header_size, source, length);
    slot.length = length;
    q->bytes.fetch_add(length);
    q->write_index = (q->write_index + 1) % q->capacity;
    uint32_t now_count = q->count.fetch_add(1) + 1;
    if (count) *count = now_count;
    if (bytes) *bytes = q->bytes.load();
    if (now_count == 1) {
        mustSucceed(quil_rtos_event_set(q->events, kDataAvailable, QUIL_RTOS_EVENT_OR),
                    "quil_pkt_queue_put");
    }
    passOn(q, waited, !full(q), kSpaceAvailable);
    if (!keep_locked) unlock(q);
    return QUIL_OK;
}

int32_t quil_pkt_queue_get(quil_pkt_queue queue, void* buffer, uint32_t buffer_size,
                           uint32_t timeout_ms, uint32_t* length) {
    QUIL_RTOS_CHECK(queue != nullptr && buffer != nullptr, "quil_pkt_queue_get");
    bool waited = false;
    int32_t rc = waitForData(queue, timeout_ms, &waited);
    if (rc != QUIL_OK) return rc;
    Slot& slot = queue->slots[queue->read_index];
    QUIL_RTOS_CHECK(slot.block != nullptr, "quil_pkt_queue_get");
    if (length) *length = slot.length;
    if (buffer_size < queue->header_size || buffer_size - queue->header_size < slot.length) {
        passOn(queue, waited, true, kDataAvailable);  // the packet stays for another reader
        unlock(queue);
        return QUIL_ERR_NO_MEMORY;
    }
    if (slot.length) {
        std::memcpy(static_cast<uint8_t*>(buffer) + queue->header_size,
                    slot.block + queue->header_size, slot.length);
    }
    retireOldest(queue, true);
    passOn(queue, waited, !empty(queue), kDataAvailable);
    unlock(queue);
    return QUIL_OK;
}

int32_t quil_pkt_queue_get_no_copy(quil_pkt_queue queue, uint32_t timeout_ms, void** block,
                                   uint32_t* length) {
    QUIL_RTOS_CHECK(queue != nullptr && block != nullptr, "quil_pkt_queue_get_no_copy");
    // The lent packet stays queued: there is nothing to pass on to another reader.
    bool waited = false;
    int32_t rc = waitForData(queue, timeout_ms, &waited);
    if (rc != QUIL_OK) return rc;
    Slot& slot = queue->slots[queue->read_index];
    QUIL_RTOS_CHECK(slot.block != nullptr, "quil_pkt_queue_get_no_copy");
    *block = slot.block;
    if (length) *length = slot.length;
    queue->lent = slot.block;
    queue->lent_flushed = false;
    unlock(queue);
    return QUIL_OK;
}

int32_t quil_pkt_queue_get_no_copy_done(quil_pkt_queue queue, uint32_t* count) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_pkt_queue_get_no_copy_done");
    lock(queue);
    if (queue->lent_flushed) {
        // The flush took the packet out of the ring and left its block to us.
        uint32_t actual = 0;
        // Only clears the flush flag; a time-out means it was already clear.
        (void)quil_rtos_event_get(queue->events, kFlushedForGet, QUIL_RTOS_EVENT_OR_CLEAR, &actual,
                                  QUIL_NO_WAIT);
        mustSucceed(quil_rtos_block_pool_put(queue->pool, queue->lent),
                    "quil_pkt_queue_get_no_copy_done");
    } else if (queue->lent != nullptr && !empty(queue) &&
               queue->slots[queue->read_index].block == queue->lent) {
        retireOldest(queue, true);
    }
    queue->lent = nullptr;
    queue->lent_flushed = false;
    if (count) *count = queue->count.load();
    unlock(queue);
    return QUIL_OK;
}

int32_t quil_pkt_queue_flush(quil_pkt_queue queue) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_pkt_queue_flush");
    lock(queue);
    for (Slot& slot : queue->slots) {
        if (slot.block == nullptr) continue;
        if (slot.block == queue->lent) {
            queue->lent_flushed = true;  // still being read: released by ..._done
        } else {
            mustSucceed(quil_rtos_block_pool_put(queue->pool, slot.block), "quil_pkt_queue_flush");
        }
        slot = Slot{};
    }
    queue->read_index = queue->write_index = 0;
    queue->count.store(0);
    queue->bytes.store(0);
    mustSucceed(
        quil_rtos_event_set(queue->events, kFlushedForPut | kFlushedForGet, QUIL_RTOS_EVENT_OR),
        "quil_pkt_queue_flush");
    unlock(queue);
    return QUIL_OK;
}

int32_t quil_pkt_queue_flush_reset(quil_pkt_queue queue) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_pkt_queue_flush_reset");
    return quil_rtos_event_set(queue->events, ~(kFlushedForPut | kFlushedForGet),
                               QUIL_RTOS_EVENT_AND);
}

int32_t quil_pkt_queue_pause(quil_pkt_queue queue, uint32_t* count) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_pkt_queue_pause");
    lock(queue);
    if (count) *count = queue->count.load();
    return QUIL_OK;
}

int32_t quil_pkt_queue_resume(quil_pkt_queue queue) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_pkt_queue_resume");
    unlock(queue);
    return QUIL_OK;
}

int32_t quil_pkt_queue_get_info(quil_pkt_queue queue, uint32_t* count, uint32_t* bytes,
                                uint32_t* free_slots, uint32_t* header_size) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_pkt_queue_get_info");
    uint32_t n = queue->count.load();
    if (count) *count = n;
    if (bytes) *bytes = queue->bytes.load();
    if (free_slots) *free_slots = queue->capacity - n;
    if (header_size) *header_size = queue->header_size;
    return QUIL_OK;
}

int32_t quil_pkt_queue_num_pkts(quil_pkt_queue queue, uint32_t* count) {
    return quil_pkt_queue_get_info(queue, count, nullptr, nullptr, nullptr);
}

int32_t quil_pkt_queue_num_bytes(quil_pkt_queue queue, uint32_t* bytes) {
    return quil_pkt_queue_get_info(queue, nullptr, bytes, nullptr, nullptr);
}

int32_t quil_pkt_queue_num_space_remaining(quil_pkt_queue queue, uint32_t* space) {
    return quil_pkt_queue_get_info(queue, nullptr, nullptr, space, nullptr);
}

void quil_pkt_queue_test_set_woken_hook(quil_pkt_queue_woken_hook hook, void* context) {
    g_woken_context.store(context, std::memory_order_relaxed);
    g_woken_hook.store(hook, std::memory_order_release);
}
