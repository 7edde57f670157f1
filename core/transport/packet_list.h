// Packet lists of the reliable media channels, both bounded and each with its own lock:
//   - the reorder list holds packets that arrived ahead of a gap, sorted in the order of the
//     receive window (ascending from its start, across the wrap from 65535 to 0);
//   - the retransmit list holds packets sent and not yet acknowledged, oldest first.
// Packets given back by a list go through one process-wide release function.
#pragma once

#include <cstdint>

#include "core/runtime/desc.h"
#include "core/runtime/quil_list.h"
#include "core/runtime/quil_result.h"

// Gives a packet back to its pool; 0 or the pool's error.
typedef int32_t (*vorna_data_release_function)(quil_desc* packet);

// Registers the release function (null is a programming error and stops the process).
void vorna_data_list_init(vorna_data_release_function release);

typedef struct vorna_data_list_s* vorna_data_list;

// ---- reorder list -------------------------------------------------------------------

// Creates a list into *slot; when *slot already holds one, logs and keeps it (result 0).
QUIL_NODISCARD int32_t vorna_data_list_reorder_create(vorna_data_list* slot, uint32_t capacity);
void vorna_data_list_reorder_destroy(vorna_data_list list);
// Files packet under sequence number seq when seq lies in [window_start, window_end) (modulo
// 65536); outside the window it is logged and not taken. A duplicate is released, result 0;
// a full list releases the packet and returns QUIL_ERR_NO_ROOM.
QUIL_NODISCARD int32_t vorna_data_list_reorder_put(vorna_data_list list, uint16_t seq,
                                                   uint16_t window_start, uint16_t window_end,
                                                   quil_desc* packet);
// The first packet when it has number seq; QUIL_ERR_POOL_EMPTY when the list is empty,
// QUIL_ERR_NO_DEVICE when the first has another number.
QUIL_NODISCARD int32_t vorna_data_list_reorder_get(vorna_data_list list, uint16_t seq,
                                                   quil_desc** packet);
// Run pairs (missing, arrived) after acknowledgement number ack, each a byte (at most 255),
// into buffer; *size: in, the buffer's bytes; out, the bytes written. Only the first pair
// unless all_pairs.
QUIL_NODISCARD int32_t vorna_data_list_reorder_get_pkt_runs(vorna_data_list list, uint16_t ack,
                                                            bool all_pairs, uint8_t* buffer,
                                                            uint32_t* size);
int32_t vorna_data_list_reorder_flush(vorna_data_list list);
void vorna_data_list_reorder_debug_dump(vorna_data_list list);
uint32_t vorna_data_list_reorder_size(vorna_data_list list);

// ---- retransmit list ----------------------------------------------------------------

struct vorna_data_retrans_entry {
    uint16_t seq;
    uint8_t fast_retransmit_eligible;
    uint8_t acknowledged;
    uint8_t retransmit_now;
    uint32_t last_send_time;  // tick count (ms) of the last (re)transmission
    quil_desc* packet;
    quil_list_node link;
};

QUIL_NODISCARD int32_t vorna_data_list_retrans_create(vorna_data_list* list, uint32_t capacity);
void vorna_data_list_retrans_destroy(vorna_data_list list);
// 0 (*was_empty 1 when the list held nothing before); QUIL_ERR_NO_ROOM when full.
QUIL_NODISCARD int32_t vorna_data_list_retrans_put(vorna_data_list list, uint16_t seq,
                                                   quil_desc* packet, uint8_t* was_empty);
QUIL_NODISCARD int32_t vorna_data_list_retrans_get(vorna_data_list list, quil_desc** packet);
QUIL_NODISCARD int32_t vorna_data_list_retrans_get_seq_num(vorna_data_list list, uint16_t seq,
                                                           quil_desc** packet);
QUIL_NODISCARD int32_t vorna_data_list_retrans_mark_as_received(vorna_data_list list, uint16_t seq);
uint32_t vorna_data_list_retrans_size(vorna_data_list list);
// Traversal: start locks the list and gives the first entry (null when empty); between start
// and stop only next and remove may be used.
void vorna_data_list_retrans_traverse_start(vorna_data_list list, vorna_data_retrans_entry** entry);
void vorna_data_list_retrans_traverse_next(vorna_data_list list, vorna_data_retrans_entry** entry);
// Releases the current entry's packet, removes the entry and moves to the next one. Returns
// the release's result: the entry is gone either way, and the caller can name it.
int32_t vorna_data_list_retrans_traverse_remove(vorna_data_list list,
                                                vorna_data_retrans_entry** entry);
void vorna_data_list_retrans_traverse_stop(vorna_data_list list);
int32_t vorna_data_list_retrans_flush(vorna_data_list list);
void vorna_data_list_retrans_debug_dump(vorna_data_list list);
