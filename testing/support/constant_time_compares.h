// Records the comparisons the calling thread makes through the cryptographic library's
// constant-time compare (CRYPTO_memcmp), for tests of code that must compare a secret, or a
// value derived from one, in a time that does not tell how many leading bytes matched. It
// replaces the test program's CRYPTO_memcmp (the library's own then compares), so it is
// included by exactly one source file of a test program.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace vorna::testing {

// One comparison: the two buffers as passed, and the length.
struct ConstantTimeCompare {
    const void* first;
    const void* second;
    std::size_t length;

    // Whether it compared `buffer` (as either side) over `length` bytes.
    bool covers(const void* buffer, std::size_t bytes) const {
        return length == bytes && (first == buffer || second == buffer);
    }
};

namespace detail {
inline thread_local bool recordingCompares = false;
inline thread_local std::vector<ConstantTimeCompare> comparesMade;
}  // namespace detail

// The constant-time comparisons made while `work` ran on this thread, in order.
template <typename Work>
std::vector<ConstantTimeCompare> constantTimeComparesBy(Work&& work) {
    detail::comparesMade.clear();
    detail::recordingCompares = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    work();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    detail::recordingCompares = false;
    return std::move(detail::comparesMade);
}

// Whether one of `compares` covered `buffer` over `bytes` bytes.
inline bool anyCovers(const std::vector<ConstantTimeCompare>& compares, const void* buffer,
                      std::size_t bytes) {
    for (const ConstantTimeCompare& compare : compares) {
        if (compare.covers(buffer, bytes)) return true;
    }
    return false;
}

}  // namespace vorna::testing

// Visible to the shared libraries, so that the library's own callers keep one compare.
extern "C" __attribute__((visibility("default"))) int CRYPTO_memcmp(const void* first,
                                                                    const void* second,
                                                                    std::size_t length) {
    using Compare = int (*)(const void*, const void*, std::size_t);
    static const auto next = reinterpret_cast<Compare>(dlsym(RTLD_NEXT, "CRYPTO_memcmp"));
    if (vorna::testing::detail::recordingCompares) {
        vorna::testing::detail::comparesMade.push_back({first, second, length});
    }
    return next(first, second, length);
}
