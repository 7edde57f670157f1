// Block and byte pools and the memory functions of the real-time layer. Blocks come from
// the heap one by one; the pools keep only the block size.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_log.h"

struct quil_rtos_block_pool_s {
    uint32_t block_size;
};

int32_t quil_rtos_block_pool_create(quil_rtos_block_pool* pool, const char*, uint32_t block_size,
                                    uint32_t) {
    QUIL_RTOS_CHECK(pool != nullptr, "quil_rtos_block_pool_create");
    auto* p = new (std::nothrow) quil_rtos_block_pool_s{block_size};
    QUIL_RTOS_CHECK(p != nullptr, "quil_rtos_block_pool_create");
    *pool = p;
    return QUIL_OK;
}

int32_t quil_rtos_block_pool_delete(quil_rtos_block_pool pool) {
    QUIL_RTOS_CHECK(pool != nullptr, "quil_rtos_block_pool_delete");
    delete pool;
    return QUIL_OK;
}

int32_t quil_rtos_block_pool_get(quil_rtos_block_pool pool, void** block, uint32_t) {
    QUIL_RTOS_CHECK(pool != nullptr && block != nullptr, "quil_rtos_block_pool_get");
    *block = std::malloc(pool->block_size ? pool->block_size : 1);
    QUIL_RTOS_CHECK(*block != nullptr, "quil_rtos_block_pool_get");
    return QUIL_OK;
}

int32_t quil_rtos_block_pool_put(quil_rtos_block_pool, void* block) {
    std::free(block);
    return QUIL_OK;
}

int32_t quil_rtos_byte_pool_create(quil_rtos_byte_pool*, const char*, uint32_t) {
    return QUIL_OK;
}

int32_t quil_rtos_byte_pool_get(quil_rtos_byte_pool, void** memory, uint32_t size, uint32_t) {
    QUIL_RTOS_CHECK(memory != nullptr, "quil_rtos_byte_pool_get");
    *memory = std::malloc(size ? size : 1);
    QUIL_RTOS_CHECK(*memory != nullptr, "quil_rtos_byte_pool_get");
    return QUIL_OK;
}

int32_t quil_rtos_byte_pool_put(quil_rtos_byte_pool, void* memory) {
    std::free(memory);
    return QUIL_OK;
}

void* quil_rtos_mem_alloc(size_t size) {
    return std::malloc(size);
}

void quil_rtos_mem_free(void* block) {
    std::free(block);
}

int quil_rtos_mem_cmp(const void* a, const void* b, size_t length) {
    return std::memcmp(a, b, length);
}

void* quil_rtos_mem_set(void* block, int value, size_t length) {
    return std::memset(block, value, length);
}
