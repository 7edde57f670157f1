// Aligned allocation for tables that vector code reads.
#pragma once

#include <cstddef>

// size bytes aligned to alignment (a power of two); null when alignment is not one or memory
// runs out. Free with quil_mem_aligned_free.
void* quil_mem_aligned_alloc(size_t size, size_t alignment);
// Frees an aligned allocation; null does nothing.
void quil_mem_aligned_free(void* pointer);
