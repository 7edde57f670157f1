#include "core/runtime/mem_util.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"

namespace {

struct Scratch {
    uint8_t* current = nullptr;
    uint8_t* end = nullptr;
    quil_rtos_mutex mutex = nullptr;
    std::atomic<bool> ready{false};
};

Scratch g_scratch;

#define MEM_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MEM_UTIL, (level), (code), __VA_ARGS__)

constexpr size_t roundDown4(size_t n) {
    return n & ~size_t{3};
}

}  // namespace

quil_result quil_mem_util_init(void* base, size_t size) {
    if (base == nullptr) {
        MEM_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                "NULL base address in quil_mem_util_init call!");
        return QUIL_ERR_FAILURE;
    }
    if (size == 0) {
        MEM_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                "Invalid memory_size=0 in quil_mem_util_init call!");
        return QUIL_ERR_FAILURE;
    }
    const size_t usable = roundDown4(size);
    std::memset(base, 0, usable);
    g_scratch.current = static_cast<uint8_t*>(base);
    g_scratch.end = g_scratch.current + usable;
    if (const int32_t rc = quil_rtos_mutex_create(&g_scratch.mutex, "scratch", 0); rc != QUIL_OK) {
        MEM_LOG(QUIL_EVENT_LEVEL_CRITICAL, rc, "Failed quil_rtos_mutex_create call!");
        quil_assert(0, "quil_mem_util_init", __LINE__);
    }
    g_scratch.ready.store(true, std::memory_order_release);
    return QUIL_OK;
}

void* quil_mem_util_alloc_scratch(size_t size) {
    if (!g_scratch.ready.load(std::memory_order_acquire)) {
        MEM_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Scratch is not initialized!");
        return nullptr;
    }
    if (const int32_t rc = quil_rtos_mutex_get(g_scratch.mutex, QUIL_WAIT_FOREVER); rc != QUIL_OK) {
        MEM_LOG(QUIL_EVENT_LEVEL_CRITICAL, rc, "Failed quil_rtos_mutex_get call!");
        quil_assert(0, "quil_mem_util_alloc_scratch", __LINE__);
    }
    // Compared as room left, so that a huge size cannot wrap the pointer past the end; a size
    // too close to the top to round up is refused as it stands.
    const size_t room = static_cast<size_t>(g_scratch.end - g_scratch.current);
    const size_t rounded = size > SIZE_MAX - 3 ? size : roundDown4(size + 3);
    void* result = nullptr;
    if (rounded <= room) {
        result = g_scratch.current;
        g_scratch.current += rounded;
    }
    if (const int32_t rc = quil_rtos_mutex_put(g_scratch.mutex); rc != QUIL_OK) {
        MEM_LOG(QUIL_EVENT_LEVEL_CRITICAL, rc, "Failed quil_rtos_mutex_put call!");
        quil_assert(0, "quil_mem_util_alloc_scratch", __LINE__);
    }
    MEM_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "SCRATCH MALLOC 0x%lx, size: 0x%lx",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(result)),
            static_cast<unsigned long>(rounded));
    return result;
}

void quil_mem_util_exit() {
    if (!g_scratch.ready.exchange(false)) return;
    if (const int32_t rc = quil_rtos_mutex_delete(g_scratch.mutex); rc != QUIL_OK) {
        MEM_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "Failed quil_rtos_mutex_delete call!");
    }
    g_scratch.mutex = nullptr;
}
