// Makes one chosen heap allocation of the calling thread fail, as when the system has no memory
// to give: malloc and calloc answer null, operator new (which takes its memory from malloc)
// throws std::bad_alloc. A test counts through a setup's allocations with it, failing each in
// turn, to check that every failure undoes what came before it, and counts the blocks a piece of
// work kept (more exact than the heap's byte count, which holds freed blocks the allocator keeps
// at hand) and the bytes it asked for in all. It replaces the test program's malloc, calloc and
// free, so it is included by exactly one source file of a test program. Under AddressSanitizer or
// ThreadSanitizer, whose own allocators these would bypass, nothing is replaced and
// allocationFailuresCanBeMade() says so.
#pragma once

#include "testing/support/allocation_failure_controls.h"

#ifndef VORNA_TESTING_ALLOCATOR_IS_THE_SANITIZERS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void __libc_free(void* block);

// Visible to the shared libraries (libstdc++'s operator new among them): the project builds with
// hidden symbols, which clang applies to these definitions too.
__attribute__((visibility("default"))) void* malloc(std::size_t size) noexcept {
    if (vorna::testing::detail::allocationFailsNow(false)) return vorna::testing::detail::refused();
    void* block = __libc_malloc(size);
    if (block != nullptr) vorna::testing::detail::countAllocation(size);
    return block;
}
__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) noexcept {
    if (vorna::testing::detail::allocationFailsNow(true)) return vorna::testing::detail::refused();
    void* block = __libc_calloc(count, size);
    if (block != nullptr) vorna::testing::detail::countAllocation(count * size);
    return block;
}
__attribute__((visibility("default"))) void free(void* block) noexcept {
    if (block != nullptr && vorna::testing::detail::countingBlocks)
        --vorna::testing::detail::blocksKept;
    __libc_free(block);
}
}
#endif
