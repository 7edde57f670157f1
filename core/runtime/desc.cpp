// The descriptor pools and the chain walks.
#include "core/runtime/desc.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/runtime/lockless_queue.h"
#include "core/runtime/perf_manager.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_log.h"
#include "core/runtime/secure_wipe.h"

namespace {

constexpr size_t kLargeAlignment = 32;
constexpr size_t kMemoryAlignment = 64;  // a descriptor per cache line

struct Pool {
    uint32_t buffer_size = 0;
    uint32_t count = 0;
    quil_desc* first = nullptr;
    uint8_t* region_start = nullptr;  // first byte of its buffers
    uint8_t* region_end = nullptr;    // one past the last
    quil_lockless_queue free_list = nullptr;
};

struct Pools {
    void* allocation = nullptr;  // kept across exit and re-used by the next init
    uint8_t* memory = nullptr;   // its first 64-byte boundary
    size_t memory_size = 0;
    Pool normal;
    Pool large;
};
Pools g;

size_t roundUp(size_t value, size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

Pool& poolOf(uint32_t id) {
    return id == QUIL_DESC_POOL_LARGE_ID ? g.large : g.normal;
}
Pool& poolOf(const quil_desc* d) {
    return (d->pool_flags & QUIL_DESC_POOL_LARGE) ? g.large : g.normal;
}

void reset(quil_desc* d, uint32_t buffer_size) {
    d->flags = (d->flags & 0x00FFFFFFu) | QUIL_DESC_FLAG_LAST;
    d->user_word = 0;
    d->next = nullptr;
    d->data_start = d->buffer;
    d->data_end = d->buffer + buffer_size;
}

void push(Pool& pool, quil_desc* d) {
    QUIL_RTOS_CHECK(quil_lockless_queue_put(pool.free_list, &d) == QUIL_OK, "quil_desc_put");
}

void buildPool(Pool& pool, quil_desc* first, uint8_t* region, uint32_t size, uint32_t count,
               bool large) {
    pool.buffer_size = size;
    pool.count = count;
    pool.first = first;
    pool.region_start = region;
    pool.region_end = region + static_cast<size_t>(size) * count;
    quil_lockless_queue_attr attr{count, sizeof(quil_desc*)};
    QUIL_RTOS_CHECK(quil_lockless_queue_create(&attr, &pool.free_list) == QUIL_OK,
                    "quil_desc_init");
    for (uint32_t i = 0; i < count; ++i) {
        quil_desc* d = first + i;
        d->pool_flags = large ? (d->pool_flags | QUIL_DESC_POOL_LARGE)
                              : (d->pool_flags & ~QUIL_DESC_POOL_LARGE);
        d->buffer = region + static_cast<size_t>(size) * i;
        d->flags &= ~QUIL_DESC_FLAG_IN_USE;
        reset(d, size);
        push(pool, d);
    }
}

quil_desc* ownerOf(const void* pointer) {
    auto* p = static_cast<const uint8_t*>(pointer);
    for (Pool* pool : {&g.normal, &g.large}) {
        if (pool->count != 0 && p >= pool->region_start && p < pool->region_end) {
            return pool->first + (p - pool->region_start) / pool->buffer_size;
        }
    }
    QUIL_RTOS_FAIL("quil_desc_find");
}

bool isLast(const quil_desc* d) {
    return (d->flags & QUIL_DESC_FLAG_LAST) != 0;
}

// Valid bytes from position to the end of its descriptor's data (0 when the position is
// not inside the data, so a stray pointer never walks past a buffer).
size_t available(const quil_desc* d, const uint8_t* position) {
    if (position < d->data_start || position > d->data_end) return 0;
    return static_cast<size_t>(d->data_end - position);
}

// Walks length bytes along the chain from pointer, handing each piece to handle(position,
// bytes, done so far). Returns the position after them, or null at the chain's end; then
// `missing` holds the bytes that did not fit.
template <typename Handle>
uint8_t* walk(void* pointer, uint32_t length, uint32_t* missing, Handle handle) {
    *missing = 0;
    auto* position = static_cast<uint8_t*>(pointer);
    quil_desc* d = ownerOf(position);
    uint32_t remaining = length;
    uint32_t done = 0;
    while (remaining > 0) {
        size_t here = available(d, position);
        if (remaining < here) {
            handle(position, remaining, done);
            return position + remaining;
        }
        handle(position, static_cast<uint32_t>(here), done);
        remaining -= static_cast<uint32_t>(here);
        done += static_cast<uint32_t>(here);
        if (isLast(d) || d->next == nullptr) {
            *missing = remaining;
            return nullptr;
        }
        d = d->next;
        position = d->data_start;
    }
    return position;
}

unsigned low32(const void* pointer) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

int32_t quil_desc_init(const quil_desc_config* config) {
    QUIL_RTOS_CHECK(config != nullptr, "quil_desc_init");
    QUIL_RTOS_CHECK(config->normal_size != 0, "quil_desc_init");
    QUIL_RTOS_CHECK(config->normal_count != 0, "quil_desc_init");
    QUIL_RTOS_CHECK(config->large_size != 0, "quil_desc_init");
    QUIL_RTOS_CHECK(config->large_count != 0, "quil_desc_init");
    if (g.normal.free_list != nullptr) quil_desc_exit();

    size_t descriptors =
        sizeof(quil_desc) * (static_cast<size_t>(config->normal_count) + config->large_count);
    size_t normal_bytes = static_cast<size_t>(config->normal_count) * config->normal_size;
    size_t large_offset = roundUp(descriptors + normal_bytes, kLargeAlignment);
    size_t size = large_offset + static_cast<size_t>(config->large_count) * config->large_size;
    if (size != g.memory_size) {
        std::free(g.allocation);
        // Zeroed by the allocator, which maps fresh pages for an allocation this large (the
        // first of a process at least; one after an exit may come from its heap, and is then
        // written with zeros): they stay untouched until a buffer is used, where writing zeros
        // over them made the system hand over all of them at every start.
        g.allocation = std::calloc(1, size + kMemoryAlignment - 1);
        QUIL_RTOS_CHECK(g.allocation != nullptr, "quil_desc_init");
        g.memory = reinterpret_cast<uint8_t*>(
            roundUp(reinterpret_cast<uintptr_t>(g.allocation), kMemoryAlignment));
        g.memory_size = size;
    }
    auto* first = reinterpret_cast<quil_desc*>(g.memory);
    buildPool(g.normal, first, g.memory + descriptors, config->normal_size, config->normal_count,
              false);
    buildPool(g.large, first + config->normal_count, g.memory + large_offset, config->large_size,
              config->large_count, true);
    return QUIL_OK;
}

void quil_desc_exit() {
    for (Pool* pool : {&g.normal, &g.large}) {
        quil_lockless_queue_delete(pool->free_list);
        *pool = Pool{};
    }
}

void quil_desc_release_memory() {
    if (g.normal.free_list != nullptr || g.large.free_list != nullptr) return;
    std::free(g.allocation);
    g.allocation = nullptr;
    g.memory = nullptr;
    g.memory_size = 0;
}

int32_t quil_desc_bufsize(uint32_t pool, uint32_t* size) {
    QUIL_RTOS_CHECK(pool <= QUIL_DESC_POOL_LARGE_ID && size != nullptr, "quil_desc_bufsize");
    *size = poolOf(pool).buffer_size;
    return QUIL_OK;
}

int32_t quil_desc_get(uint32_t pool_id, quil_desc** descriptor) {
    QUIL_RTOS_CHECK(descriptor != nullptr, "quil_desc_get");
    Pool& pool = poolOf(pool_id);
    quil_desc* d = nullptr;
    if (pool.free_list == nullptr || quil_lockless_queue_get(pool.free_list, &d) != QUIL_OK) {
        return QUIL_ERR_POOL_EMPTY;
    }
    QUIL_RTOS_CHECK((d->flags & QUIL_DESC_FLAG_IN_USE) == 0, "quil_desc_get");
    d->flags |= QUIL_DESC_FLAG_IN_USE;
    *descriptor = d;
    // The performance monitor follows how many descriptors each pool still has.
    uint32_t free_count = quil_lockless_queue_get_size(pool.free_list);
    quil_perf_counter_report(
        QUIL_PERF_CATEGORY_DESC,
        &pool == &g.large ? QUIL_PERF_DESC_LARGE_FREE : QUIL_PERF_DESC_NORMAL_FREE, &free_count);
    return QUIL_OK;
}

int32_t quil_desc_put(quil_desc* first) {
    QUIL_RTOS_CHECK(first != nullptr, "quil_desc_put");
    quil_desc* d = first;
    for (;;) {
        QUIL_RTOS_CHECK((d->pool_flags & QUIL_DESC_POOL_HELD) == 0, "quil_desc_put");
        QUIL_RTOS_CHECK((d->flags & QUIL_DESC_FLAG_IN_USE) != 0, "quil_desc_put");
        quil_desc* next = d->next;
        bool last = isLast(d);
        QUIL_RTOS_CHECK(last || next != nullptr, "quil_desc_put");
        d->flags &= ~QUIL_DESC_FLAG_IN_USE;
        Pool& pool = poolOf(d);
        reset(d, pool.buffer_size);
        push(pool, d);
        if (last) return QUIL_OK;
        d = next;
    }
}

bool quil_desc_owns(const void* pointer) {
    auto* p = static_cast<const uint8_t*>(pointer);
    for (Pool* pool : {&g.normal, &g.large}) {
        if (pool->count != 0 && p >= pool->region_start && p < pool->region_end) return true;
    }
    return false;
}

int32_t quil_desc_find(quil_desc** descriptor, const void* pointer) {
    QUIL_RTOS_CHECK(descriptor != nullptr, "quil_desc_find");
    *descriptor = ownerOf(pointer);
    return QUIL_OK;
}

int32_t quil_desc_get_buffer_size(const quil_desc* first, uint32_t* size) {
    QUIL_RTOS_CHECK(first != nullptr && size != nullptr, "quil_desc_get_buffer_size");
    uint32_t total = 0;
    for (const quil_desc* d = first; d; d = isLast(d) ? nullptr : d->next) {
        total += static_cast<uint32_t>(d->data_end - d->data_start);
    }
    *size = total;
    return QUIL_OK;
}

int32_t quil_desc_get_free_count(uint32_t pool, uint32_t* count) {
    QUIL_RTOS_CHECK(count != nullptr, "quil_desc_get_free_count");
    Pool& p = poolOf(pool);
    *count = p.free_list ? quil_lockless_queue_get_size(p.free_list) : 0;
    return QUIL_OK;
}

void* quil_desc_buffer_alloc(uint32_t size) {
    quil_desc* first = nullptr;
    quil_desc* previous = nullptr;
    uint32_t remaining = size;
    do {
        quil_desc* d = nullptr;
        if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) {
            QUIL_RTOS_LOG(QUIL_EVENT_CAT_DESC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_POOL_EMPTY,
                          "Failed to get large descriptor (remaining request size=%d)",
                          static_cast<int>(remaining));
            // Returning what was taken on a path that already fails; put asserts on misuse.
            if (first) (void)quil_desc_put(first);
            return nullptr;
        }
        uint32_t chunk = std::min(remaining, g.large.buffer_size);
        d->data_end = d->data_start + chunk;
        if (previous) {
            previous->flags &= ~QUIL_DESC_FLAG_LAST;
            previous->next = d;
        } else {
            first = d;
            first->alloc_len = size & 0xFFFFu;
        }
        previous = d;
        remaining -= chunk;
    } while (remaining > 0);
    return first->data_start;
}

void quil_desc_buffer_free(void* pointer) {
    if (pointer == nullptr) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_DESC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "Attempt to free NULL pointer buffer");
        return;
    }
    if (const int32_t rc = quil_desc_put(ownerOf(pointer)); rc != QUIL_OK) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_DESC, QUIL_EVENT_LEVEL_ERROR, rc,
                      "Failed to free descriptor buffer");
    }
}

void* quil_desc_ptr_offset(void* pointer, uint32_t offset) {
    if (offset == 0) return pointer;
    uint32_t missing = 0;
    uint8_t* after = walk(pointer, offset, &missing, [](uint8_t*, uint32_t, uint32_t) {});
    if (missing) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_VWDMA, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                      "End of the buffer descriptor (miss %u bytes offset)!", missing);
    }
    return after;
}

void* quil_desc_memcpy(void* destination, void* chain_pointer, uint32_t length) {
    if (destination == nullptr || chain_pointer == nullptr) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_DESC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NULL_PTR,
                      "Invalid pointer in memcpy: src = 0x%08x, dest = 0x%08x, desc = 0x%08x!",
                      low32(chain_pointer), low32(destination), low32(chain_pointer));
        return nullptr;
    }
    auto* out = static_cast<uint8_t*>(destination);
    uint32_t missing = 0;
    uint8_t* after = walk(chain_pointer, length, &missing,
                          [out](uint8_t* position, uint32_t bytes, uint32_t done) {
                              std::memcpy(out + done, position, bytes);
                          });
    if (missing) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_DESC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_POOL_EMPTY,
                      "No more data to copy (miss %u bytes)!", missing);
    }
    return after;
}

void* quil_desc_copy_to_buffer(void* chain_pointer, const void* source, uint32_t length) {
    if (source == nullptr || chain_pointer == nullptr) {
        QUIL_RTOS_LOG(
            QUIL_EVENT_CAT_VWDMA, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NULL_PTR,
            "Invalid pointer in copy_to_buffer: src = 0x%08x, dest = 0x%08x, desc = 0x%08x!",
            low32(source), low32(chain_pointer), low32(chain_pointer));
        return nullptr;
    }
    auto* in = static_cast<const uint8_t*>(source);
    uint32_t missing = 0;
    uint8_t* after = walk(chain_pointer, length, &missing,
                          [in](uint8_t* position, uint32_t bytes, uint32_t done) {
                              std::memcpy(position, in + done, bytes);
                          });
    if (missing) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_VWDMA, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_POOL_EMPTY,
                      "No more space for copy (miss %u bytes)!", missing);
    }
    return after;
}

void* quil_desc_memset(void* chain_pointer, int value, uint32_t length) {
    uint32_t missing = 0;
    uint8_t* after =
        walk(chain_pointer, length, &missing, [value](uint8_t* position, uint32_t bytes, uint32_t) {
            std::memset(position, value, bytes);
        });
    if (missing) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_VWDMA, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_POOL_EMPTY,
                      "No more space for copy (miss %u bytes)!", missing);
    }
    return after;
}

void quil_desc_secure_erase(void* pointer) {
    if (pointer == nullptr) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_DESC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "Attempt to securely erase a NULL pointer buffer");
        return;
    }
    quil_desc* d = ownerOf(pointer);
    quil_secure_wipe(d->buffer, static_cast<size_t>(d->data_end - d->buffer));
}
