#include "core/runtime/mem_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "testing/support/event_log_capture.h"

using vorna::testing::EventLogCapture;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(ScratchMemory, BumpsInUnitsOfFourAndNeverPassesTheEnd) {
    EventLogCapture log(EventLogCapture::FilterMode{3});
    alignas(4) uint8_t block[34];
    std::fill(std::begin(block), std::end(block), 0xEE);
    ASSERT_EQ(quil_mem_util_init(block, sizeof block), 0);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[31], 0);
    EXPECT_EQ(block[32], 0xEE);  // the size is rounded down to 32

    uint8_t* a = static_cast<uint8_t*>(quil_mem_util_alloc_scratch(5));
    EXPECT_EQ(a, block);
    uint8_t* b = static_cast<uint8_t*>(quil_mem_util_alloc_scratch(4));
    EXPECT_EQ(b, block + 8);                              // five bytes took eight
    EXPECT_EQ(quil_mem_util_alloc_scratch(24), nullptr);  // would pass the end
    EXPECT_EQ(quil_mem_util_alloc_scratch(SIZE_MAX), nullptr);
    EXPECT_EQ(quil_mem_util_alloc_scratch(20), block + 12);  // smaller ones still fit
    EXPECT_EQ(quil_mem_util_alloc_scratch(1), nullptr);
    quil_mem_util_exit();

    const auto lines = log.closeAndFind();
    EXPECT_TRUE(contains(lines, "SCRATCH MALLOC 0x0, size: 0x18"));
    char expected[64];
    std::snprintf(expected, sizeof expected, "SCRATCH MALLOC 0x%lx, size: 0x8",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)));
    EXPECT_TRUE(contains(lines, expected));
}

// A refused allocation reports the size it asked for once rounded, as a granted one does.
TEST(ScratchMemory, RefusedAllocationLogsItsRoundedSize) {
    EventLogCapture log(EventLogCapture::FilterMode{3});
    alignas(4) uint8_t block[16];
    ASSERT_EQ(quil_mem_util_init(block, sizeof block), 0);
    ASSERT_EQ(quil_mem_util_alloc_scratch(10), block);  // twelve taken, four left
    struct Case {
        size_t size;
        const char* line;
    };
    const Case cases[] = {
        {5, "SCRATCH MALLOC 0x0, size: 0x8"},
        {9, "SCRATCH MALLOC 0x0, size: 0xc"},
        {17, "SCRATCH MALLOC 0x0, size: 0x14"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quil_mem_util_alloc_scratch(c.size), nullptr) << c.size;
    }
    quil_mem_util_exit();

    const auto lines = log.closeAndFind();
    for (const Case& c : cases) {
        EXPECT_TRUE(contains(lines, c.line)) << c.line;
    }
}

// Only a size of 0 is refused: a block under four bytes rounds down to no room at all.
TEST(ScratchMemory, BlockUnderFourBytesGivesNoRoom) {
    uint8_t block[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_EQ(quil_mem_util_init(block, sizeof block), 0);
    EXPECT_EQ(block[0], 0xEE);  // nothing to zero-fill
    EXPECT_EQ(quil_mem_util_alloc_scratch(1), nullptr);
    quil_mem_util_exit();
}

TEST(ScratchMemory, RefusesBadInitAndUseBeforeInit) {
    EventLogCapture log(EventLogCapture::FilterMode{3});
    EXPECT_EQ(quil_mem_util_alloc_scratch(4), nullptr);
    uint8_t block[8];
    EXPECT_EQ(quil_mem_util_init(nullptr, 8), -500);
    EXPECT_EQ(quil_mem_util_init(block, 0), -500);
    const auto lines = log.closeAndFind();
    EXPECT_TRUE(contains(lines, "Scratch is not initialized!"));
    EXPECT_TRUE(contains(lines, "NULL base address in quil_mem_util_init call!"));
    EXPECT_TRUE(contains(lines, "Invalid memory_size=0 in quil_mem_util_init call!"));
}

// Every line of the scratch area in its category, with its level and code.
TEST(ScratchMemory, LinesCarryTheirLevelAndCode) {
    EventLogCapture log(EventLogCapture::FilterMode{3});
    EXPECT_EQ(quil_mem_util_alloc_scratch(4), nullptr);
    alignas(4) uint8_t block[8];
    EXPECT_EQ(quil_mem_util_init(nullptr, 8), -500);
    EXPECT_EQ(quil_mem_util_init(block, 0), -500);
    ASSERT_EQ(quil_mem_util_init(block, sizeof block), 0);
    EXPECT_EQ(quil_mem_util_alloc_scratch(16), nullptr);
    quil_mem_util_exit();
    log.close();
    const struct {
        const char* text;
        int32_t level;
        int32_t code;
    } expected[] = {
        {"Scratch is not initialized!", 1, -500},
        {"NULL base address in quil_mem_util_init call!", 1, -500},
        {"Invalid memory_size=0 in quil_mem_util_init call!", 1, -500},
        {"SCRATCH MALLOC 0x0, size: 0x10", 3, 0},
    };
    for (const auto& e : expected) {
        const auto line = log.find(e.text);
        ASSERT_TRUE(line.has_value()) << e.text;
        EXPECT_EQ(line->category, "MEM_UTIL") << e.text;
        EXPECT_EQ(line->level, e.level) << e.text;
        EXPECT_EQ(line->code, e.code) << e.text;
    }
}

}  // namespace
