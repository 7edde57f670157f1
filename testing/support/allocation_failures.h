// Makes one chosen heap allocation of the calling thread fail, as when the system has no memory
// to give: malloc and calloc answer null, operator new (which takes its memory from malloc)
// throws std::bad_alloc. A test counts through a setup's allocations with it, failing each in
// turn, to check that every failure undoes what came before it. It replaces the test program's
// malloc and calloc, so it is included by exactly one source file of a test program. Under
// AddressSanitizer, whose own allocator these would bypass, nothing is replaced and
// allocationFailuresCanBeMade() says so.
#pragma once

#include <cstddef>

#include "testing/support/heap_growth.h"

namespace vorna::testing {

inline constexpr bool allocationFailuresCanBeMade() {
    return kHeapCountable;
}

namespace detail {
// Allocations of this thread still to make before the one that fails; 0 when none is to fail.
// Plain, constant-initialised thread-local data: reading it allocates nothing.
inline thread_local long allocationsBeforeFailure = 0;
inline thread_local bool allocationFailureMade = false;

inline bool allocationFailsNow() noexcept {
    if (allocationsBeforeFailure == 0) return false;
    if (--allocationsBeforeFailure != 0) return false;
    allocationFailureMade = true;
    return true;
}
}  // namespace detail

// The `nth` allocation this thread makes from now on fails (1: the next one); the others go
// through. Allocations of other threads are not counted.
inline void failAllocationNumber(long nth) {
    detail::allocationFailureMade = false;
    detail::allocationsBeforeFailure = nth;
}

// Stops counting; true when the chosen allocation was reached (and failed).
inline bool stopFailingAllocations() {
    detail::allocationsBeforeFailure = 0;
    return detail::allocationFailureMade;
}

}  // namespace vorna::testing

#ifndef VORNA_TESTING_HEAP_IS_THE_SANITIZERS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);

void* malloc(std::size_t size) noexcept {
    return vorna::testing::detail::allocationFailsNow() ? nullptr : __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    return vorna::testing::detail::allocationFailsNow() ? nullptr : __libc_calloc(count, size);
}
}
#endif
