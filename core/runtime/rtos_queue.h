// The bounded queue of the real-time layer: a ring of fixed-size messages copied in and
// out under a mutex, with time-outs as in rtos.h.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

typedef struct quil_rtos_queue_s* quil_rtos_queue;

// Throws std::runtime_error when memory or a lock cannot be had.
QUIL_NODISCARD int32_t quil_rtos_queue_create(quil_rtos_queue* queue, const char* name,
                                              uint32_t message_size, uint32_t depth);
QUIL_NODISCARD int32_t quil_rtos_queue_delete(quil_rtos_queue queue);
// Copies one message in; QUIL_ERR_TIMEOUT when the queue stayed full.
QUIL_NODISCARD int32_t quil_rtos_queue_put(quil_rtos_queue queue, const void* source,
                                           uint32_t length, uint32_t timeout_ms);
// As put, but the message is taken next.
QUIL_NODISCARD int32_t quil_rtos_queue_front_put(quil_rtos_queue queue, const void* source,
                                                 uint32_t length, uint32_t timeout_ms);
// Copies the oldest message out; QUIL_ERR_TIMEOUT when the queue stayed empty.
QUIL_NODISCARD int32_t quil_rtos_queue_get(quil_rtos_queue queue, void* destination,
                                           uint32_t capacity, uint32_t timeout_ms, uint32_t* size);
QUIL_NODISCARD int32_t quil_rtos_queue_flush(quil_rtos_queue queue);
QUIL_NODISCARD int32_t quil_rtos_queue_num_msgs(quil_rtos_queue queue, uint32_t* count);
