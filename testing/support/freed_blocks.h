// Lets a test see the bytes of heap blocks at the moment they are freed, to check that no
// freed block still holds a secret. It replaces the test program's global allocation
// functions, so it is included by exactly one source file of a test program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "testing/support/freed_blocks_watch.h"

void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
// Its blocks reach the same operator delete, so it must take them from the same heap.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
    vorna::testing::detail::releaseBlock(block, 0);
}
void operator delete(void* block, std::size_t size) noexcept {
    vorna::testing::detail::releaseBlock(block, size);
}
