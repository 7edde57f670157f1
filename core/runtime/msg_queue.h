// The message queue: a module's input queue of fixed-size messages. Each message is copied
// into a block of its own whose pointer travels through a bounded queue.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

typedef struct quil_msg_queue_s* quil_msg_queue;

QUIL_NODISCARD int32_t quil_msg_queue_create(quil_msg_queue* queue, const char* name,
                                             uint32_t message_size, uint32_t depth);
// free_messages: return the blocks of messages still queued first.
QUIL_NODISCARD int32_t quil_msg_queue_delete(quil_msg_queue queue, uint32_t free_messages);
// Copies length bytes (at most the message size; the rest of the message is zero);
// QUIL_ERR_INVALID_ARG for a longer message, QUIL_ERR_TIMEOUT when the queue stayed full.
QUIL_NODISCARD int32_t quil_msg_queue_put(quil_msg_queue queue, const void* source, uint32_t length,
                                          uint32_t timeout_ms);
// Puts a whole message (message size bytes) at the head.
QUIL_NODISCARD int32_t quil_msg_queue_front_put(quil_msg_queue queue, const void* source,
                                                uint32_t length, uint32_t timeout_ms);
// Copies one message (message size bytes) out; QUIL_ERR_NULL_PTR when an argument is missing.
QUIL_NODISCARD int32_t quil_msg_queue_get(quil_msg_queue queue, void* destination,
                                          uint32_t capacity, uint32_t timeout_ms, uint32_t* length);
QUIL_NODISCARD int32_t quil_msg_queue_flush(quil_msg_queue queue);
QUIL_NODISCARD int32_t quil_msg_queue_num_msgs(quil_msg_queue queue, uint32_t* count);
