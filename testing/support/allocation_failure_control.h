// The control side of the allocation failures that testing/support/allocation_failures.h makes:
// which allocation of this thread fails, and the counts of blocks and bytes. Any source of a test
// program may include it; the failures and counts take effect only in a program one of whose
// sources includes allocation_failures.h, which replaces the allocation functions.
#pragma once

#include <cerrno>
#include <cstddef>

#include "testing/support/sanitizer_build.h"

#if defined(VORNA_TESTING_ADDRESS_SANITIZER) || defined(VORNA_TESTING_THREAD_SANITIZER)
#define VORNA_TESTING_ALLOCATOR_IS_THE_SANITIZERS 1
#endif

namespace vorna::testing {

inline constexpr bool allocationFailuresCanBeMade() {
#ifdef VORNA_TESTING_ALLOCATOR_IS_THE_SANITIZERS
    return false;
#else
    return true;
#endif
}

// The calls counted: every allocation, or calloc's alone (for C code that handles a failed
// calloc but stops the process on other failed allocations).
enum class CountedAllocations { All, CallocOnly };

namespace detail {
// Allocations of this thread still to make before the one that fails; 0 when none is to fail.
// Plain, constant-initialised thread-local data: reading it allocates nothing.
inline thread_local long allocationsBeforeFailure = 0;
inline thread_local bool allocationFailureMade = false;
inline thread_local bool onlyCallocsCounted = false;
// Blocks this thread allocated less those it freed, while `countingBlocks`.
inline thread_local bool countingBlocks = false;
inline thread_local long blocksKept = 0;
// Bytes this thread asked malloc and calloc for, while `countingBytes`.
inline thread_local bool countingBytes = false;
inline thread_local std::size_t bytesAllocated = 0;
// Allocations this thread made through malloc and calloc, while `countingAllocations`.
inline thread_local bool countingAllocations = false;
inline thread_local long allocationsMade = 0;

inline void countAllocation(std::size_t bytes) noexcept {
    if (countingBlocks) ++blocksKept;
    if (countingBytes) bytesAllocated += bytes;
    if (countingAllocations) ++allocationsMade;
}

// A refused allocation answers as the library's does: null, with errno set to ENOMEM (which the
// C library's own callers, the thread start among them, count on).
inline void* refused() noexcept {
    errno = ENOMEM;
    return nullptr;
}

inline bool allocationFailsNow(bool calloc) noexcept {
    if (allocationsBeforeFailure == 0 || (onlyCallocsCounted && !calloc)) return false;
    if (--allocationsBeforeFailure != 0) return false;
    allocationFailureMade = true;
    return true;
}
}  // namespace detail

// The `nth` allocation this thread makes from now on fails (1: the next one); the others go
// through. Allocations of other threads are not counted.
inline void failAllocationNumber(long nth, CountedAllocations counted = CountedAllocations::All) {
    detail::allocationFailureMade = false;
    detail::onlyCallocsCounted = counted == CountedAllocations::CallocOnly;
    detail::allocationsBeforeFailure = nth;
}

// Stops counting; true when the chosen allocation was reached (and failed).
inline bool stopFailingAllocations() {
    detail::allocationsBeforeFailure = 0;
    return detail::allocationFailureMade;
}

namespace detail {
// What `work`, run on this thread, adds to `count` while `counting` is set.
template <typename Count, typename Work>
Count countedWhile(bool& counting, Count& count, Work&& work) {
    count = 0;
    counting = true;
    work();
    counting = false;
    return count;
}
}  // namespace detail

// The heap blocks `work`, run on this thread, allocated and did not free (freeing others'
// blocks counts against it). realloc is not counted: it keeps the one block it is given.
template <typename Work>
long blocksKeptBy(Work&& work) {
    return detail::countedWhile(detail::countingBlocks, detail::blocksKept, work);
}

// The bytes `work`, run on this thread, asked the heap for in all, whether it freed them or not:
// work that copies its input again and again asks for many times the input's size, even when
// it keeps nothing.
template <typename Work>
std::size_t bytesAllocatedBy(Work&& work) {
    return detail::countedWhile(detail::countingBytes, detail::bytesAllocated, work);
}

// The allocations `work`, run on this thread, made: failing allocation number n (1 to the count)
// of the same work fails one of them, the count's own the last.
template <typename Work>
long allocationsMadeBy(Work&& work) {
    return detail::countedWhile(detail::countingAllocations, detail::allocationsMade, work);
}

}  // namespace vorna::testing
