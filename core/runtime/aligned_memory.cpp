#include "core/runtime/aligned_memory.h"

#include <cstdlib>

void* quil_mem_aligned_alloc(size_t size, size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);  // the allocator's minimum
    void* pointer = nullptr;
    return ::posix_memalign(&pointer, alignment, size == 0 ? 1 : size) == 0 ? pointer : nullptr;
}

void quil_mem_aligned_free(void* pointer) {
    std::free(pointer);
}
