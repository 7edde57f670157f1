// Message queue: message blocks from a block pool, their pointers in a bounded queue.
#include "core/runtime/msg_queue.h"

#include <cstring>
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
        quil_rtos_block_pool_put(q->pool, block);
    }
    return rc;
}

}  // namespace

int32_t quil_msg_queue_create(quil_msg_queue* queue, const char* name, uint32_t message_size,
                              uint32_t depth) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_msg_queue_create");
    auto* q = new (std::nothrow) quil_msg_queue_s{};
    QUIL_RTOS_CHECK(q != nullptr, "quil_msg_queue_create");
    quil_rtos_queue_create(&q->pointers, name, sizeof(void*), depth);
    quil_rtos_block_pool_create(&q->pool, name, message_size, depth);
    q->message_size = message_size;
    *queue = q;
    return QUIL_OK;
}

int32_t quil_msg_queue_delete(quil_msg_queue queue, uint32_t free_messages) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_msg_queue_delete");
    if (free_messages) {
        quil_msg_queue_flush(queue);
    }
    quil_rtos_block_pool_delete(queue->pool);
    quil_rtos_queue_delete(queue->pointers);
    delete queue;
    return QUIL_OK;
}

int32_t quil_msg_queue_put(quil_msg_queue queue, const void* source, uint32_t length,
                           uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(queue != nullptr && source != nullptr, "quil_msg_queue_put");
    if (length > queue->message_size) {
        return QUIL_ERR_INVALID_ARG;
    }
    void* block = nullptr;
    quil_rtos_block_pool_get(queue->pool, &block, timeout_ms);
    std::memcpy(block, source, length);
    std::memset(static_cast<uint8_t*>(block) + length, 0, queue->message_size - length);
    return putBlock(queue, block, timeout_ms, false);
}

int32_t quil_msg_queue_front_put(quil_msg_queue queue, const void* source, uint32_t,
                                 uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(queue != nullptr && source != nullptr, "quil_msg_queue_front_put");
    void* block = nullptr;
    quil_rtos_block_pool_get(queue->pool, &block, timeout_ms);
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
    quil_rtos_block_pool_put(queue->pool, block);
    return QUIL_OK;
}

int32_t quil_msg_queue_flush(quil_msg_queue queue) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_msg_queue_flush");
    uint32_t count = 0;
    quil_rtos_queue_num_msgs(queue->pointers, &count);
    for (uint32_t i = 0; i < count; ++i) {
        void* block = nullptr;
        uint32_t size = 0;
        if (quil_rtos_queue_get(queue->pointers, &block, sizeof block, QUIL_NO_WAIT, &size) ==
            QUIL_OK) {
            quil_rtos_block_pool_put(queue->pool, block);
        }
    }
    return QUIL_OK;
}

int32_t quil_msg_queue_num_msgs(quil_msg_queue queue, uint32_t* count) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_msg_queue_num_msgs");
    return quil_rtos_queue_num_msgs(queue->pointers, count);
}
