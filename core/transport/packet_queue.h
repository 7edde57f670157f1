// The channel packet queue: a bounded FIFO of packet descriptor chains (held by pointer)
// between a consumer thread of another module and one thread of the data manager. A put into
// a full queue blocks the caller until a get frees a slot; the first put into an empty queue
// posts the queue's notify bit so that the taking thread wakes.
#pragma once

#include <cstdint>

#include "core/runtime/desc.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"

struct quil_mgmt_vorna_data_queue {
    quil_desc** slots;
    int32_t capacity;
    int32_t write_index;
    int32_t read_index;
    int32_t free;  // empty slots; capacity when the queue is empty
    quil_rtos_sem space;
    quil_rtos_mutex mutex;
    quil_rtos_event notify_group;  // null: nobody is told
    uint32_t notify_bit;
};

// 0; QUIL_ERR_FAILURE when the slots or a kernel object cannot be made.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_queue_create(quil_mgmt_vorna_data_queue* queue,
                                                         int32_t capacity);
void quil_mgmt_vorna_data_queue_destroy(quil_mgmt_vorna_data_queue* queue);
// 0; QUIL_ERR_POOL_EMPTY when the queue was empty before (the packet is queued all the same
// and the notify bit posted); QUIL_ERR_FAILURE on a kernel failure. Blocks while full;
// QUIL_ERR_ABORT (the packet not queued) when the calling thread is asked to stop meanwhile.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_queue_put(quil_mgmt_vorna_data_queue* queue,
                                                      quil_desc* packet);
// As the put above, waiting at most timeout_ms for a free slot: QUIL_ERR_TIMEOUT when none
// came (the packet is not queued).
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_queue_put_timed(quil_mgmt_vorna_data_queue* queue,
                                                            quil_desc* packet, uint32_t timeout_ms);
// 0 with the oldest packet; QUIL_ERR_POOL_EMPTY with null when empty.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_queue_get(quil_mgmt_vorna_data_queue* queue,
                                                      quil_desc** packet);
// Copies of the n oldest pointers, the queue unchanged; QUIL_ERR_POOL_EMPTY when fewer are queued.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_queue_peek(quil_mgmt_vorna_data_queue* queue,
                                                       quil_desc** packets, int32_t n);
int32_t quil_mgmt_vorna_data_queue_count(quil_mgmt_vorna_data_queue* queue);
int32_t quil_mgmt_vorna_data_queue_free_slots(quil_mgmt_vorna_data_queue* queue);
