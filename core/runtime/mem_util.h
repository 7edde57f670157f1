// Scratch memory: a caller-owned block handed out by a bump allocator under a mutex.
// Allocations are never given back; the block stays the caller's after exit.
#pragma once

#include <cstddef>

#include "core/runtime/quil_result.h"

// Zero-fills the block (its size rounded down to a multiple of 4) and makes it the scratch
// area. 0, or -500 for a null base or a zero size.
QUIL_NODISCARD quil_result quil_mem_util_init(void* base, size_t size);
// size bytes (rounded up to a multiple of 4) of the scratch area; null before init or when
// the area has no room left.
void* quil_mem_util_alloc_scratch(size_t size);
void quil_mem_util_exit();
