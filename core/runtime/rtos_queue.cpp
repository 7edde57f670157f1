// The bounded queue: fixed-size messages in a ring, guarded by one mutex and condition.
#include "core/runtime/rtos_queue.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_log.h"
#include "core/runtime/rtos_wait.h"

struct quil_rtos_queue_s {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    char* name;
    uint8_t* buffer;
    uint32_t read_index;
    uint32_t write_index;
    uint32_t message_size;
    uint32_t depth;
    int32_t count;
};

namespace {

uint8_t* slot(quil_rtos_queue q, uint32_t index) {
    return q->buffer + static_cast<size_t>(index) * q->message_size;
}

// Waits until there is room (mutex held).
int32_t waitForRoom(quil_rtos_queue q, uint32_t timeout_ms) {
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(timeout_ms);
    int32_t rc = QUIL_OK;
    while (q->count >= static_cast<int32_t>(q->depth) && rc == QUIL_OK) {
        rc = quil_rtos_wait(&q->cond, &q->mutex, &deadline);
    }
    return rc;
}

// The caller has checked its arguments, under its own name.
int32_t putAt(quil_rtos_queue q, const void* source, uint32_t timeout_ms, bool front) {
    pthread_mutex_lock(&q->mutex);
    int32_t rc = waitForRoom(q, timeout_ms);
    if (rc == QUIL_OK) {
        if (front) {
            q->read_index = (q->read_index + q->depth - 1) % q->depth;
            std::memcpy(slot(q, q->read_index), source, q->message_size);
        } else {
            std::memcpy(slot(q, q->write_index), source, q->message_size);
            q->write_index = (q->write_index + 1) % q->depth;
        }
        q->count += 1;
        pthread_cond_broadcast(&q->cond);
    }
    pthread_mutex_unlock(&q->mutex);
    return rc;
}

}  // namespace

int32_t quil_rtos_queue_create(quil_rtos_queue* queue, const char* name, uint32_t message_size,
                               uint32_t depth) {
    QUIL_RTOS_CHECK(queue != nullptr && depth != 0 && message_size != 0, "quil_rtos_queue_create");
    auto* q = static_cast<quil_rtos_queue_s*>(std::calloc(1, sizeof(quil_rtos_queue_s)));
    if (q == nullptr) throw std::runtime_error("Failed to allocate memory for queue");
    q->name = strdup(name ? name : "");
    if (q->name == nullptr) {
        std::free(q);
        throw std::runtime_error("Failed to allocate memory for queue->name");
    }
    q->buffer = static_cast<uint8_t*>(std::calloc(depth, message_size));
    if (q->buffer == nullptr) {
        std::free(q->name);
        std::free(q);
        throw std::runtime_error("Failed to allocate memory for queue->buffer");
    }
    int mutex_rc = pthread_mutex_init(&q->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int cond_rc = pthread_cond_init(&q->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (mutex_rc != 0 || cond_rc != 0) {
        std::string text;
        if (mutex_rc != 0)
            text += "Failed to initialize a mutex, error code: " + std::to_string(mutex_rc) + ". ";
        if (cond_rc != 0)
            text += "Failed to initialize a condition variable, error code: " +
                    std::to_string(cond_rc) + ".";
        std::free(q->buffer);
        std::free(q->name);
        std::free(q);
        throw std::runtime_error(text);
    }
    q->message_size = message_size;
    q->depth = depth;
    *queue = q;
    return QUIL_OK;
}

int32_t quil_rtos_queue_delete(quil_rtos_queue queue) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_rtos_queue_delete");
    pthread_mutex_lock(&queue->mutex);
    pthread_mutex_unlock(&queue->mutex);
    pthread_mutex_destroy(&queue->mutex);
    pthread_cond_destroy(&queue->cond);
    std::free(queue->name);
    std::free(queue->buffer);
    std::free(queue);
    return QUIL_OK;
}

int32_t quil_rtos_queue_put(quil_rtos_queue queue, const void* source, uint32_t,
                            uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(queue != nullptr && source != nullptr, "quil_rtos_queue_put");
    return putAt(queue, source, timeout_ms, false);
}

int32_t quil_rtos_queue_front_put(quil_rtos_queue queue, const void* source, uint32_t,
                                  uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(queue != nullptr && source != nullptr, "quil_rtos_queue_front_put");
    return putAt(queue, source, timeout_ms, true);
}

int32_t quil_rtos_queue_get(quil_rtos_queue queue, void* destination, uint32_t, uint32_t timeout_ms,
                            uint32_t* size) {
    QUIL_RTOS_CHECK(queue != nullptr && destination != nullptr, "quil_rtos_queue_get");
    pthread_mutex_lock(&queue->mutex);
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(timeout_ms);
    int32_t rc = QUIL_OK;
    while (queue->count <= 0 && rc == QUIL_OK) {
        rc = quil_rtos_wait(&queue->cond, &queue->mutex, &deadline);
    }
    if (rc == QUIL_OK) {
        std::memcpy(destination, slot(queue, queue->read_index), queue->message_size);
        queue->read_index = (queue->read_index + 1) % queue->depth;
        queue->count -= 1;
        if (size) *size = queue->message_size;
        pthread_cond_broadcast(&queue->cond);
    }
    pthread_mutex_unlock(&queue->mutex);
    return rc;
}

int32_t quil_rtos_queue_flush(quil_rtos_queue queue) {
    QUIL_RTOS_CHECK(queue != nullptr, "quil_rtos_queue_flush");
    pthread_mutex_lock(&queue->mutex);
    queue->count = 0;
    queue->read_index = 0;
    queue->write_index = 0;
    pthread_cond_broadcast(&queue->cond);
    pthread_mutex_unlock(&queue->mutex);
    return QUIL_OK;
}

int32_t quil_rtos_queue_num_msgs(quil_rtos_queue queue, uint32_t* count) {
    QUIL_RTOS_CHECK(queue != nullptr && count != nullptr, "quil_rtos_queue_num_msgs");
    pthread_mutex_lock(&queue->mutex);
    *count = static_cast<uint32_t>(queue->count);
    pthread_mutex_unlock(&queue->mutex);
    return QUIL_OK;
}
