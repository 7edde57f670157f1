// How much heap repeated work keeps, for tests that look for growth without the leak checker.
// Under AddressSanitizer the sanitizer's own heap stands in for the one mallinfo2 counts.
#pragma once

#include <malloc.h>

#include <cstddef>

#include "testing/support/sanitizer_build.h"

namespace vorna::testing {

inline constexpr bool kHeapCountable = !kAddressSanitized;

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
