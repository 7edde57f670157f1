// The packet queue: a ring of variable-length packets, each in a block that leaves a
// header area in front of it; no-copy reading, pause and resume, and a flush that releases
// waiting threads with QUIL_ERR_ABORT. Built for one producer and one consumer.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

typedef struct quil_pkt_queue_s* quil_pkt_queue;

QUIL_NODISCARD int32_t quil_pkt_queue_create(quil_pkt_queue* queue, const char* name,
                                             uint32_t header_size, uint32_t max_packet_length,
                                             uint32_t capacity);
QUIL_NODISCARD int32_t quil_pkt_queue_delete(quil_pkt_queue queue, uint32_t flush_first);
// QUIL_ERR_NO_MEMORY when length exceeds the maximum; QUIL_ERR_TIMEOUT when the queue stayed
// full; QUIL_ERR_ABORT when it was flushed before or during the wait. keep_locked leaves the
// queue paused after a successful put (see quil_pkt_queue_resume).
QUIL_NODISCARD int32_t quil_pkt_queue_put(quil_pkt_queue queue, const void* source, uint32_t length,
                                          uint32_t timeout_ms, uint32_t* count, uint32_t* bytes,
                                          uint8_t keep_locked);
// Copies the oldest packet to buffer + header size; QUIL_ERR_NO_MEMORY (packet stays queued,
// *length set) when the buffer is too small.
QUIL_NODISCARD int32_t quil_pkt_queue_get(quil_pkt_queue queue, void* buffer, uint32_t buffer_size,
                                          uint32_t timeout_ms, uint32_t* length);
// Lends the oldest packet's block (header area first); it stays queued until ..._done.
QUIL_NODISCARD int32_t quil_pkt_queue_get_no_copy(quil_pkt_queue queue, uint32_t timeout_ms,
                                                  void** block, uint32_t* length);
QUIL_NODISCARD int32_t quil_pkt_queue_get_no_copy_done(quil_pkt_queue queue, uint32_t* count);
QUIL_NODISCARD int32_t quil_pkt_queue_flush(quil_pkt_queue queue);
QUIL_NODISCARD int32_t quil_pkt_queue_flush_reset(quil_pkt_queue queue);
QUIL_NODISCARD int32_t quil_pkt_queue_pause(quil_pkt_queue queue, uint32_t* count);
QUIL_NODISCARD int32_t quil_pkt_queue_resume(quil_pkt_queue queue);
QUIL_NODISCARD int32_t quil_pkt_queue_get_info(quil_pkt_queue queue, uint32_t* count,
                                               uint32_t* bytes, uint32_t* free_slots,
                                               uint32_t* header_size);
QUIL_NODISCARD int32_t quil_pkt_queue_num_pkts(quil_pkt_queue queue, uint32_t* count);
QUIL_NODISCARD int32_t quil_pkt_queue_num_bytes(quil_pkt_queue queue, uint32_t* bytes);
QUIL_NODISCARD int32_t quil_pkt_queue_num_space_remaining(quil_pkt_queue queue, uint32_t* space);

// For tests: called by a put or get that the announcement it waited for has woken, before it
// takes the queue's lock again, so a test can let another producer or consumer win what was
// announced. Null removes it.
typedef void (*quil_pkt_queue_woken_hook)(void* context);
void quil_pkt_queue_test_set_woken_hook(quil_pkt_queue_woken_hook hook, void* context);
