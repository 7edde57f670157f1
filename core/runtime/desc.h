// Buffer descriptors: fixed records that each own one pool buffer and chain into longer
// buffers. Two pools (normal and large) are carved out of one allocation at start-up;
// free descriptors wait on lock-free free lists, so taking and returning one never
// allocates or locks, and the owner of any buffer address is found by arithmetic.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

struct quil_desc {
    uint32_t flags;      // bit 31: last of its chain; bit 30: in use; bits 0-23: the users'
    uint32_t user_word;  // the users'; cleared on return to the pool
    uint32_t alloc_len;  // first descriptor of quil_desc_buffer_alloc: requested size (low 16 bits)
    uint16_t user_field;  // the users'
    quil_desc* next;      // next of the chain, unless last
    uint8_t* data_end;    // one past the last valid byte
    uint8_t* data_start;  // first valid byte
    uint8_t* buffer;      // the buffer this descriptor owns (fixed)
    uint32_t pool_flags;  // bit 0: large pool; bit 1: held by its user (must not be returned); bit
                          // 2: transport's
    uint8_t user_area[12];
};
static_assert(sizeof(quil_desc) == 64, "one descriptor per cache line");

enum : uint32_t {
    QUIL_DESC_FLAG_LAST = 1u << 31,
    QUIL_DESC_FLAG_IN_USE = 1u << 30,
    QUIL_DESC_POOL_LARGE = 1u << 0,
    QUIL_DESC_POOL_HELD = 1u << 1,
    QUIL_DESC_POOL_TRANSPORT = 1u << 2,
};

// Pool numbers: 1 the large pool, anything else the normal pool.
enum : uint32_t { QUIL_DESC_POOL_NORMAL_ID = 0, QUIL_DESC_POOL_LARGE_ID = 1 };

struct quil_desc_config {
    uint32_t normal_size;
    uint32_t normal_count;
    uint32_t large_size;
    uint32_t large_count;
};

// The system's pools: 8302 buffers of 60 bytes and 8532 of 1600 bytes.
constexpr quil_desc_config QUIL_DESC_SYSTEM_CONFIG{60, 8302, 1600, 8532};

QUIL_NODISCARD int32_t quil_desc_init(const quil_desc_config* config);
// Takes the pools down; their allocation is kept for the next init.
void quil_desc_exit();
// Frees the allocation kept after quil_desc_exit (the library's exit, before it is unloaded);
// the next init allocates again. Does nothing while the pools are up.
void quil_desc_release_memory();
QUIL_NODISCARD int32_t quil_desc_bufsize(uint32_t pool, uint32_t* size);
// QUIL_ERR_POOL_EMPTY when the pool is empty.
QUIL_NODISCARD int32_t quil_desc_get(uint32_t pool, quil_desc** descriptor);
// Returns the whole chain, each descriptor to its own pool.
QUIL_NODISCARD int32_t quil_desc_put(quil_desc* first);
QUIL_NODISCARD int32_t quil_desc_find(quil_desc** descriptor, const void* pointer);
// True when the pointer lies in a buffer of the pools (find stops the process otherwise).
bool quil_desc_owns(const void* pointer);
QUIL_NODISCARD int32_t quil_desc_get_buffer_size(const quil_desc* first, uint32_t* size);
QUIL_NODISCARD int32_t quil_desc_get_free_count(uint32_t pool, uint32_t* count);

// A chain of large descriptors holding size bytes; its first data byte, or null.
void* quil_desc_buffer_alloc(uint32_t size);
void quil_desc_buffer_free(void* pointer);
// Positions along a chain; each returns the position after the bytes handled, or null at
// the chain's end.
void* quil_desc_ptr_offset(void* pointer, uint32_t offset);
void* quil_desc_memcpy(void* destination, void* chain_pointer, uint32_t length);
void* quil_desc_copy_to_buffer(void* chain_pointer, const void* source, uint32_t length);
void* quil_desc_memset(void* chain_pointer, int value, uint32_t length);
// Zeroes the owning descriptor's buffer up to its data end (only that descriptor).
void quil_desc_secure_erase(void* pointer);
