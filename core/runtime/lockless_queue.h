// A bounded ring of fixed-size entries that any number of threads put into and take from
// without locks: consumers see only whole entries, producers reuse only slots whose reading
// is done, and entries come out in the order their puts claimed positions. No allocation
// after creation.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

typedef struct quil_lockless_queue_s* quil_lockless_queue;

struct quil_lockless_queue_attr {
    uint32_t depth;       // entries it can hold
    uint32_t entry_size;  // bytes per entry
};

QUIL_NODISCARD int32_t quil_lockless_queue_create(const quil_lockless_queue_attr* attr,
                                                  quil_lockless_queue* queue);
void quil_lockless_queue_delete(quil_lockless_queue queue);
// QUIL_ERR_NO_ROOM when full.
QUIL_NODISCARD int32_t quil_lockless_queue_put(quil_lockless_queue queue, const void* entry);
// QUIL_ERR_POOL_EMPTY when empty (the destination is then zero-filled).
QUIL_NODISCARD int32_t quil_lockless_queue_get(quil_lockless_queue queue, void* entry);
// Entries put and not yet taken (a put or get in progress counts as done).
uint32_t quil_lockless_queue_get_size(quil_lockless_queue queue);
bool quil_lockless_queue_is_empty(quil_lockless_queue queue);

// For tests: called by a put that finds its slot still holding an unread entry, just before
// it judges whether the ring is full, so a test can let other operations pass it there.
// Null removes it.
typedef void (*quil_lockless_queue_stall_hook)(void* context);
void quil_lockless_queue_test_set_put_stall_hook(quil_lockless_queue_stall_hook hook,
                                                 void* context);
// For tests: called by a put that has claimed its position, before it writes the entry.
void quil_lockless_queue_test_set_put_claimed_hook(quil_lockless_queue_stall_hook hook,
                                                   void* context);
// For tests: called by a get that finds the entry of its position claimed by a put that has
// not yet published it, before it yields and looks again.
void quil_lockless_queue_test_set_get_waits_hook(quil_lockless_queue_stall_hook hook,
                                                 void* context);
