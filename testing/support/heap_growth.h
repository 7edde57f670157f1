// How much heap repeated work keeps, for tests that look for growth without the leak checker.
// Under AddressSanitizer the sanitizer's own heap stands in for the one mallinfo2 counts.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VORNA_TESTING_HEAP_IS_THE_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNA_TESTING_HEAP_IS_THE_SANITIZERS 1
#endif
#endif

namespace vorna::testing {

#ifdef VORNA_TESTING_HEAP_IS_THE_SANITIZERS
inline constexpr bool kHeapCountable = false;
#else
inline constexpr bool kHeapCountable = true;
#endif

inline size_t heapBytesInUse() {
    return mallinfo2().uordblks;
}

// The heap bytes that `times` more runs of `work` kept (0 when they gave back as much).
template <typename Work>
size_t heapKeptBy(int times, Work&& work) {
    const size_t before = heapBytesInUse();
    for (int i = 0; i < times; ++i) work();
    const size_t after = heapBytesInUse();
    return after > before ? after - before : 0;
}

}  // namespace vorna::testing
