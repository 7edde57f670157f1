#include "core/transport/packet_queue.h"

#include <atomic>
#include <cstdlib>

#include "core/runtime/event_log.h"

namespace {

constexpr int32_t kFewFreeSlots = 5;  // below this many free slots every put is logged

void check(bool condition, const char* operation) {
    if (!condition) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, operation, __LINE__);
}

// The free-slot count changes under the queue's mutex only, and is read without it: the count
// and free-slot queries, asked for every packet received and several times per row in every
// transmit pass, answer with a value that was true at one moment, as a locked read's was.
std::atomic_ref<int32_t> freeSlots(quil_mgmt_vorna_data_queue* queue) {
    return std::atomic_ref<int32_t>(queue->free);
}

int32_t fail(const char* text) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, QUIL_EVENT_LEVEL_DEBUG,
                            QUIL_ERR_FAILURE, "%s", text);
    return QUIL_ERR_FAILURE;
}

}  // namespace

int32_t quil_mgmt_vorna_data_queue_create(quil_mgmt_vorna_data_queue* queue, int32_t capacity) {
    check(queue != nullptr && capacity > 0, "quil_mgmt_vorna_data_queue_create");
    *queue = {};
    queue->slots =
        static_cast<quil_desc**>(calloc(static_cast<size_t>(capacity), sizeof(quil_desc*)));
    if (queue->slots == nullptr) {
        return fail("quil_mgmt_vorna_data_queue_create: failed to allocate queue memory");
    }
    queue->capacity = capacity;
    queue->free = capacity;
    if (quil_rtos_mutex_create(&queue->mutex, "vorna_queue_mutex", 0) != QUIL_OK) {
        free(queue->slots);
        *queue = {};
        return fail("quil_mgmt_vorna_data_queue_create: failed to create queue mutex");
    }
    if (quil_rtos_sem_create(&queue->space, "vorna_queue_sem", static_cast<uint32_t>(capacity)) !=
        QUIL_OK) {
        (void)quil_rtos_mutex_delete(queue->mutex);  // nothing else to do on the way out
        free(queue->slots);
        *queue = {};
        return fail("quil_mgmt_vorna_data_queue_create: failed to create queue semaphore");
    }
    return QUIL_OK;
}

void quil_mgmt_vorna_data_queue_destroy(quil_mgmt_vorna_data_queue* queue) {
    check(queue != nullptr, "quil_mgmt_vorna_data_queue_destroy");
    if (queue->slots == nullptr) return;
    check(quil_rtos_sem_delete(queue->space) == QUIL_OK, "quil_mgmt_vorna_data_queue_destroy");
    check(quil_rtos_mutex_delete(queue->mutex) == QUIL_OK, "quil_mgmt_vorna_data_queue_destroy");
    free(queue->slots);
    *queue = {};
}

int32_t quil_mgmt_vorna_data_queue_put(quil_mgmt_vorna_data_queue* queue, quil_desc* packet) {
    return quil_mgmt_vorna_data_queue_put_timed(queue, packet, QUIL_WAIT_FOREVER);
}

int32_t quil_mgmt_vorna_data_queue_put_timed(quil_mgmt_vorna_data_queue* queue, quil_desc* packet,
                                             uint32_t timeout_ms) {
    check(queue != nullptr && packet != nullptr, "quil_mgmt_vorna_data_queue_put");
    const int32_t space = quil_rtos_sem_get(queue->space, timeout_ms);
    if (space == QUIL_ERR_TIMEOUT || space == QUIL_ERR_ABORT) return space;
    if (space != QUIL_OK) {
        return fail("quil_mgmt_vorna_data_queue_put: failed to get queue semaphore");
    }
    if (quil_rtos_mutex_get(queue->mutex, QUIL_WAIT_FOREVER) != QUIL_OK) {
        return fail("quil_mgmt_vorna_data_queue_put: failed to get queue mutex");
    }
    const int32_t free_slots = freeSlots(queue).load(std::memory_order_relaxed) - 1;
    const bool was_empty = free_slots + 1 == queue->capacity;
    freeSlots(queue).store(free_slots, std::memory_order_release);
    if (free_slots < kFewFreeSlots) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, QUIL_EVENT_LEVEL_DEBUG,
                                QUIL_ERR_FAILURE,
                                "quil_mgmt_vorna_data_queue_put: queue free = %d queue size = %d",
                                free_slots, queue->capacity);
    }
    queue->slots[queue->write_index] = packet;
    queue->write_index = (queue->write_index + 1) % queue->capacity;
    if (quil_rtos_mutex_put(queue->mutex) != QUIL_OK) {
        return fail("quil_mgmt_vorna_data_queue_put: failed to put queue mutex");
    }
    if (!was_empty) return QUIL_OK;
    if (queue->notify_group != nullptr) {
        (void)quil_rtos_event_set(queue->notify_group, queue->notify_bit,
                                  QUIL_RTOS_EVENT_OR);  // a set on a live group cannot fail
    }
    return QUIL_ERR_POOL_EMPTY;
}

int32_t quil_mgmt_vorna_data_queue_get(quil_mgmt_vorna_data_queue* queue, quil_desc** packet) {
    check(queue != nullptr && packet != nullptr, "quil_mgmt_vorna_data_queue_get");
    *packet = nullptr;
    if (quil_rtos_mutex_get(queue->mutex, QUIL_WAIT_FOREVER) != QUIL_OK) {
        return fail("quil_mgmt_vorna_data_queue_get: failed to get queue mutex");
    }
    int32_t result = QUIL_ERR_POOL_EMPTY;
    const int32_t free_slots = freeSlots(queue).load(std::memory_order_relaxed);
    if (free_slots != queue->capacity) {
        *packet = queue->slots[queue->read_index];
        queue->slots[queue->read_index] = nullptr;
        freeSlots(queue).store(free_slots + 1, std::memory_order_release);
        queue->read_index = (queue->read_index + 1) % queue->capacity;
        result = QUIL_OK;
        if (quil_rtos_sem_put(queue->space) != QUIL_OK) {
            (void)quil_rtos_mutex_put(queue->mutex);  // reporting the first failure
            return fail("quil_mgmt_vorna_data_queue_get: failed to put queue semaphore");
        }
    }
    if (quil_rtos_mutex_put(queue->mutex) != QUIL_OK) {
        return fail("quil_mgmt_vorna_data_queue_get: failed to put queue mutex");
    }
    return result;
}

int32_t quil_mgmt_vorna_data_queue_peek(quil_mgmt_vorna_data_queue* queue, quil_desc** packets,
                                        int32_t n) {
    check(queue != nullptr && packets != nullptr && n >= 0, "quil_mgmt_vorna_data_queue_peek");
    check(quil_rtos_mutex_get(queue->mutex, QUIL_WAIT_FOREVER) == QUIL_OK,
          "quil_mgmt_vorna_data_queue_peek");
    const int32_t queued = queue->capacity - freeSlots(queue).load(std::memory_order_relaxed);
    const bool enough = queued >= n;
    for (int32_t i = 0; enough && i < n; ++i) {
        packets[i] = queue->slots[(queue->read_index + i) % queue->capacity];
    }
    check(quil_rtos_mutex_put(queue->mutex) == QUIL_OK, "quil_mgmt_vorna_data_queue_peek");
    return enough ? QUIL_OK : QUIL_ERR_POOL_EMPTY;
}

namespace {

int32_t freeNow(quil_mgmt_vorna_data_queue* queue, const char* operation) {
    check(queue != nullptr, operation);
    return freeSlots(queue).load(std::memory_order_acquire);
}

}  // namespace

int32_t quil_mgmt_vorna_data_queue_count(quil_mgmt_vorna_data_queue* queue) {
    return queue->capacity - freeNow(queue, "quil_mgmt_vorna_data_queue_count");
}

int32_t quil_mgmt_vorna_data_queue_free_slots(quil_mgmt_vorna_data_queue* queue) {
    return freeNow(queue, "quil_mgmt_vorna_data_queue_free_slots");
}
