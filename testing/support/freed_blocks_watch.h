// The hook and the watches of freed heap blocks (see freed_blocks.h). A test program's
// other source files include this one: only freed_blocks.h, included by exactly one source
// file of the program, replaces the allocation functions that call the hook.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vorna::testing {

// Called on the freeing thread with each block freed through operator delete, just before it
// is freed, and the block's size (its usable size where the caller gave none). Other tests'
// threads free blocks at the same time: a hook filters for the block or thread it watches.
using FreedBlockHook = void (*)(const void* block, std::size_t size);
inline std::atomic<FreedBlockHook> freedBlockHook{nullptr};

namespace detail {
// Shows the block to the hook, then frees it; `size` 0: the block's usable size.
inline void releaseBlock(void* block, std::size_t size) noexcept {
    const FreedBlockHook hook = freedBlockHook.load(std::memory_order_acquire);
    if (hook != nullptr && block != nullptr) hook(block, size ? size : malloc_usable_size(block));
    std::free(block);
}

// The one watched block. Other threads free blocks meanwhile, so its address is published
// and claimed atomically.
inline std::atomic<const void*> watchedBlock{nullptr};
inline std::size_t watchedSize = 0;
inline std::vector<unsigned char>* seenAtRelease = nullptr;

inline void copyWatchedBlock(const void* block, std::size_t) {
    const void* expected = block;
    if (watchedBlock.load(std::memory_order_relaxed) == block &&
        watchedBlock.compare_exchange_strong(expected, nullptr, std::memory_order_acquire)) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        seenAtRelease->assign(bytes, bytes + watchedSize);
    }
}
}  // namespace detail

// Copies the first `size` bytes of `block` into `seen` when the block is freed, on whichever
// thread frees it; `seen` stays empty until then. One block is watched at a time, through
// freedBlockHook.
inline void watchFreedBlock(const void* block, std::size_t size, std::vector<unsigned char>& seen) {
    seen.clear();
    seen.reserve(size);  // so that the copy made while the block is freed allocates nothing
    detail::seenAtRelease = &seen;
    detail::watchedSize = size;
    freedBlockHook.store(&detail::copyWatchedBlock);
    detail::watchedBlock.store(block, std::memory_order_release);
}

namespace detail {
inline thread_local std::string_view watchedSecret;
inline thread_local int freedHoldingSecret = 0;

inline void countFreedSecret(const void* block, std::size_t size) {
    if (!watchedSecret.empty() &&
        std::string_view(static_cast<const char*>(block), size).find(watchedSecret) !=
            std::string_view::npos) {
        ++freedHoldingSecret;
    }
}
}  // namespace detail

// While it watches, counts the blocks this thread frees that still hold `secret`; the other
// threads of the program are not looked at. One watch at a time, through freedBlockHook.
class FreedSecretWatch {
public:
    explicit FreedSecretWatch(std::string_view secret) {
        detail::freedHoldingSecret = 0;
        detail::watchedSecret = secret;
        freedBlockHook.store(&detail::countFreedSecret);
    }
    ~FreedSecretWatch() { stop(); }
    FreedSecretWatch(const FreedSecretWatch&) = delete;
    FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

    // Ends the watch (what the test does next is not counted); returns the blocks counted.
    int stop() {
        detail::watchedSecret = {};
        return detail::freedHoldingSecret;
    }
};

}  // namespace vorna::testing
