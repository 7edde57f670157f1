// Message queue: message blocks from a block pool, their pointers in a bounded queue.
#include "core/runtime/msg_queue.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_log.h"
#include "core/runtime/rtos_queue.h"

struct quil_msg_queue_s {
    quil_rtos_queue pointers;
    quil_rtos_block_pool pool;
    uint32_t message_size;
};

namespace {

int32_t putBlock(quil_msg_queue q, void* block, uint32_t timeout_ms, bool front) {
    int32_t rc = front ? quil_rtos_queue_front_put(q->pointers, &block, sizeof block, timeout_ms)
                       : quil_rtos_queue_put(q->pointers, &block, sizeof block, timeout_ms);
    if (rc != QUIL_OK) {
        // The put already failed; its result is what the caller gets.
        (void)quil_rtos_block_pool_put(q->pool, block);
    }
    return rc;
}

}  // namespace

int32_t quil_msg_queue_create(quil_msg_queue* queue, const char* name, uint32_t message_size,
                              uint32_t depth) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_msg_queue_create");
    // Held until the queue is whole: the bounded queue's creation throws when the heap runs out.
    std::unique_ptr<quil_msg_queue_s> q(new (std::nothrow) quil_msg_queue_s{});
    QUIL_RTOS_CHECK(q != nullptr, "quil_msg_queue_create");
    int32_t rc = quil_rtos_queue_create(&q->pointers, name, sizeof(void*), depth);
    if (rc != QUIL_OK) {
        return rc;
    }
    rc = quil_rtos_block_pool_create(&q->pool, name, message_size, depth);
    if (rc != QUIL_OK) {
        (void)quil_rtos_queue_delete(q->pointers);  // undoing a create that is already failing
        return rc;
    }
    q->message_size = message_size;
    *queue = q.release();
    return QUIL_OK;
}

int32_t quil_msg_queue_delete(quil_msg_queue queue, uint32_t free_messages) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_msg_queue_delete");
    int32_t rc = QUIL_OK;
    if (free_messages) {
        rc = quil_msg_queue_flush(queue);
    }
    int32_t pool_rc = quil_rtos_block_pool_delete(queue->pool);
    int32_t queue_rc = quil_rtos_queue_delete(queue->pointers);
    delete queue;
    if (rc == QUIL_OK) rc = pool_rc;
    if (rc == QUIL_OK) rc = queue_rc;
    return rc;
}

int32_t quil_msg_queue_put(quil_msg_queue queue, const void* source, uint32_t length,
                           uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(queue != nullptr && source != nullptr, "quil_msg_queue_put");
    if (length > queue->message_size) {
        return QUIL_ERR_INVALID_ARG;
    }
    void* block = nullptr;
    int32_t rc = quil_rtos_block_pool_get(queue->pool, &block, timeout_ms);
    if (rc != QUIL_OK) {
        return rc;
    }
    std::memcpy(block, source, length);
    std::memset(static_cast<uint8_t*>(block) + length, 0, queue->message_size - length);
    return putBlock(queue, block, timeout_ms, false);
}

int32_t quil_msg_queue_front_put(quil_msg_queue queue, const void* source, uint32_t,
                                 uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(queue != nullptr && source != nullptr, "quil_msg_queue_front_put");
    void* block = nullptr;
    int32_t rc = quil_rtos_block_pool_get(queue->pool, &block, timeout_ms);
    if (rc != QUIL_OK) {
        return rc;
    }
    std::memcpy(block, source, queue->message_size);
    return putBlock(queue, block, timeout_ms, true);
}

int32_t quil_msg_queue_get(quil_msg_queue queue, void* destination, uint32_t, uint32_t timeout_ms,
                           uint32_t* length) {
    if (queue == nullptr || destination == nullptr || length == nullptr) {
        return QUIL_ERR_NULL_PTR;
    }
    void* block = nullptr;
    uint32_t size = 0;
    int32_t rc = quil_rtos_queue_get(queue->pointers, &block, sizeof block, timeout_ms, &size);
    if (rc != QUIL_OK) {
        return rc;
    }
    std::memcpy(destination, block, queue->message_size);
    *length = queue->message_size;
    return quil_rtos_block_pool_put(queue->pool, block);
}

int32_t quil_msg_queue_flush(quil_msg_queue queue) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_msg_queue_flush");
    uint32_t count = 0;
    int32_t rc = quil_rtos_queue_num_msgs(queue->pointers, &count);
    if (rc != QUIL_OK) {
        return rc;
    }
    for (uint32_t i = 0; i < count; ++i) {
        void* block = nullptr;
        uint32_t size = 0;
        if (quil_rtos_queue_get(queue->pointers, &block, sizeof block, QUIL_NO_WAIT, &size) ==
            QUIL_OK) {
            int32_t put_rc = quil_rtos_block_pool_put(queue->pool, block);
            if (rc == QUIL_OK) rc = put_rc;
        }
    }
    return rc;
}

int32_t quil_msg_queue_num_msgs(quil_msg_queue queue, uint32_t* count) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_msg_queue_num_msgs");
    return quil_rtos_queue_num_msgs(queue->pointers, count);
}
