#include "core/runtime/aligned_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(AlignedMemory, AlignmentsAndFree) {
    for (size_t alignment : {1u, 2u, 8u, 16u, 32u, 64u, 4096u}) {
        void* p = quil_mem_aligned_alloc(1000, alignment);
        ASSERT_NE(p, nullptr) << alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
        std::memset(p, 0x5A, 1000);
        quil_mem_aligned_free(p);
    }
    EXPECT_EQ(quil_mem_aligned_alloc(64, 24), nullptr);
    EXPECT_EQ(quil_mem_aligned_alloc(64, 3), nullptr);  // below the allocator's minimum too
    EXPECT_EQ(quil_mem_aligned_alloc(64, 0), nullptr);
    void* empty = quil_mem_aligned_alloc(0, 32);
    EXPECT_NE(empty, nullptr);
    quil_mem_aligned_free(empty);
    quil_mem_aligned_free(nullptr);
}

}  // namespace
