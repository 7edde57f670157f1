#include "core/imaging/plane_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace vorna::imaging {
namespace {

// Fills the first `count` bytes with 1, 2, 3, ... so a copy that loses or shifts bytes shows.
void fillCounting(PlaneBuffer& buffer, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) buffer.data()[i] = static_cast<uint8_t>(i + 1);
}

bool holdsCounting(const PlaneBuffer& buffer, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (buffer.data()[i] != static_cast<uint8_t>(i + 1)) return false;
    }
    return true;
}

bool aligned(const uint8_t* p) {
    return reinterpret_cast<uintptr_t>(p) % kPlaneAlignment == 0;
}

TEST(PlaneBuffer, ResizeKeepsContentAndHonoursTheShrinkFlag) {
    struct Case {
        std::string name;
        uint64_t from;
        uint64_t to;
        bool shrinkAllowed;
        uint64_t size;  // recorded afterwards
        bool sameBlock;
        uint64_t kept;  // leading bytes that still hold their content
    };
    const std::vector<Case> cases = {
        {"same size keeps the block", 100, 100, true, 100, true, 100},
        {"growing copies the old bytes", 100, 300, false, 300, false, 100},
        {"growing with shrink allowed copies too", 100, 300, true, 300, false, 100},
        {"shrinking when allowed keeps the new length", 300, 100, true, 100, false, 100},
        {"smaller without shrinking keeps block and size", 300, 100, false, 300, true, 300},
        {"zero without shrinking keeps block and size", 300, 0, false, 300, true, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaneBuffer buffer;
        buffer.resize(c.from, /*shrinkAllowed=*/false);
        fillCounting(buffer, c.from);
        const uint8_t* before = buffer.data();

        buffer.resize(c.to, c.shrinkAllowed);
        EXPECT_EQ(buffer.size(), c.size);
        EXPECT_EQ(buffer.data() == before, c.sameBlock);
        ASSERT_NE(buffer.data(), nullptr);
        EXPECT_TRUE(aligned(buffer.data()));
        EXPECT_TRUE(holdsCounting(buffer, c.kept));
    }
}

TEST(PlaneBuffer, ResizeToZeroWithShrinkingReleasesTheBlock) {
    PlaneBuffer buffer;
    buffer.resize(64, false);
    buffer.resize(0, true);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(PlaneBuffer, FailedResizeLeavesTheBufferAsItWas) {
    PlaneBuffer buffer;
    buffer.resize(100, false);
    fillCounting(buffer, 100);
    const uint8_t* before = buffer.data();
    {
        ScopedPlaneAllocationLimit limit(128);  // 100 rounds to 128, 200 to 256
        EXPECT_THROW(buffer.resize(200, false), std::bad_alloc);
    }
    EXPECT_EQ(buffer.data(), before);
    EXPECT_EQ(buffer.size(), 100u);
    EXPECT_TRUE(holdsCounting(buffer, 100));
}

TEST(PlaneBuffer, BlocksAreWholeAlignedUnits) {
    PlaneBuffer buffer;
    {
        // 65 bytes take two 64-byte units, 128 bytes, which a limit of 100 refuses.
        ScopedPlaneAllocationLimit limit(100);
        EXPECT_THROW(buffer.resize(65, false), std::bad_alloc);
        buffer.resize(64, false);
    }
    {
        ScopedPlaneAllocationLimit exact(128);  // a block of just the limit is allowed
        buffer.resize(65, false);
    }
    EXPECT_TRUE(aligned(buffer.data()));
}

TEST(PlaneBuffer, GrowReplacesTheBlockOnlyForALargerSize) {
    PlaneBuffer buffer;
    buffer.grow(100);
    fillCounting(buffer, 100);
    const uint8_t* first = buffer.data();

    for (uint64_t size : {uint64_t{100}, uint64_t{50}, uint64_t{0}}) {
        buffer.grow(size);
        EXPECT_EQ(buffer.data(), first) << size;
        EXPECT_EQ(buffer.size(), 100u) << size;
    }
    EXPECT_TRUE(holdsCounting(buffer, 100));

    buffer.grow(101);
    EXPECT_EQ(buffer.size(), 101u);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_TRUE(aligned(buffer.data()));
}

TEST(PlaneBuffer, SwapStorageExchangesBlocksAndSizes) {
    PlaneBuffer a;
    PlaneBuffer b;
    a.resize(100, false);
    const uint8_t* blockOfA = a.data();

    a.swapStorage(b);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.data(), blockOfA);
    EXPECT_EQ(b.size(), 100u);

    b.swapStorage(b);  // with itself: nothing changes, and no self-deadlock
    EXPECT_EQ(b.data(), blockOfA);
    EXPECT_EQ(b.size(), 100u);
}

// A size whose rounding up to whole units would wrap is refused, not given a small block.
TEST(PlaneBuffer, SizeThatCannotBeRoundedUpIsRefused) {
    PlaneBuffer buffer;
    buffer.resize(64, false);
    for (uint64_t size : {UINT64_MAX, UINT64_MAX - 62}) {
        EXPECT_THROW(buffer.grow(size), std::bad_alloc) << size;
        EXPECT_THROW(buffer.resize(size, false), std::bad_alloc) << size;
        EXPECT_EQ(buffer.size(), 64u);
    }
}

}  // namespace
}  // namespace vorna::imaging
