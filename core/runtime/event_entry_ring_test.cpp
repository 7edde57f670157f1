#include "core/runtime/event_entry_ring.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/event_pending_lines.h"
#include "testing/support/touched_pages.h"

namespace vorna::runtime {
namespace {

bool push(EventEntryRing& ring, int32_t producer, int32_t sequence) {
    quil_event_entry* entry = ring.reserve();
    if (entry == nullptr) {
        return false;
    }
    entry->category = producer;
    entry->code = sequence;
    ring.publish(entry);
    return true;
}

TEST(EventEntryRingTest, HoldsAtMost1024EntriesInOrder) {
    auto ring = std::make_unique<EventEntryRing>();
    EXPECT_TRUE(ring->empty());
    for (int32_t i = 0; i < 1024; ++i) {
        ASSERT_TRUE(push(*ring, 0, i)) << i;
    }
    EXPECT_FALSE(push(*ring, 0, 1024));
    for (int32_t i = 0; i < 1024; ++i) {
        int32_t seen = -1;
        ASSERT_TRUE(ring->consume([&](quil_event_entry& e) { seen = e.code; }));
        EXPECT_EQ(seen, i);
    }
    EXPECT_TRUE(ring->empty());
    EXPECT_FALSE(ring->consume([](quil_event_entry&) {}));
    EXPECT_TRUE(push(*ring, 0, 0));  // every node came back
}

TEST(EventEntryRingTest, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
    auto ring = std::make_unique<EventEntryRing>();
    constexpr int kProducers = 4;
    constexpr int32_t kPerProducer = 200000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&ring, p] {
            for (int32_t i = 0; i < kPerProducer;) {
                if (push(*ring, p, i)) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::vector<int32_t> next(kProducers, 0);
    int64_t received = 0;
    bool ordered = true;
    while (received < int64_t{kProducers} * kPerProducer) {
        bool got = ring->consume([&](quil_event_entry& e) {
            ordered = ordered && e.code == next[e.category];
            next[e.category] = e.code + 1;
            ++received;
        });
        if (!got) {
            std::this_thread::yield();
        }
    }
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(ring->empty());
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ(next[p], kPerProducer);
    }
}

std::string text(std::span<const char> piece) {
    return {piece.data(), piece.size()};
}

void makeAndEmptyLines() {
    auto* lines = new EventPendingLines;  // the child ends at once: nothing to give back
    lines->put("a\r\n");
    lines->pop(1);
    lines->clear();
}

// Every program that loads the library has a log whose 2.5 MB of line slots wait for lines
// that may never come (a run that prints its version, a tool that logs nothing): making one,
// or emptying it, must not write every slot, which made the system hand over each page of
// them at load time.
TEST(EventPendingLinesDeathTest, AnEmptyLogLeavesTheMemoryOfItsSlotsUntouched) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, its allocator unused
    const long slotPages =
        vorna::testing::pagesOf(size_t{EventPendingLines::kSlots} * (QUIL_EVENT_TEXT_SIZE + 8));
    EXPECT_EXIT(vorna::testing::endWithPagesTouchedBy(slotPages / 4, makeAndEmptyLines),
                ::testing::ExitedWithCode(0), "");
}

TEST(EventPendingLinesTest, MergesLinesBeyondTheRingIntoOneDroppedNotice) {
    EventPendingLines lines;
    char line[32];
    for (int i = 0; i < 6000; ++i) {
        int n = std::snprintf(line, sizeof line, "line %d\r\n", i);
        lines.put({line, static_cast<size_t>(n)});
    }
    ASSERT_EQ(lines.count(), EventPendingLines::kMaxPending);
    std::vector<std::span<const char>> all(EventPendingLines::kSlots);
    size_t n = lines.peek(all);
    ASSERT_EQ(n, EventPendingLines::kMaxPending);
    EXPECT_EQ(text(all[0]), "line 0\r\n");
    EXPECT_EQ(text(all[4997]), "line 4997\r\n");
    // Lines 4998 to 5999 share the last slot.
    EXPECT_EQ(text(all[4998]), "Event logger dropped 1002 log messages.\r\n");
    lines.pop(n);
    EXPECT_TRUE(lines.empty());
}

TEST(EventPendingLinesTest, DroppedCountIsPaddedToTwoDigits) {
    EventPendingLines lines;
    for (uint32_t i = 0; i < EventPendingLines::kMaxPending + 1; ++i) {
        lines.put("x\r\n");
    }
    std::vector<std::span<const char>> all(EventPendingLines::kSlots);
    size_t n = lines.peek(all);
    EXPECT_EQ(text(all[n - 1]), "Event logger dropped  2 log messages.\r\n");
}

TEST(EventPendingLinesTest, WrapsAroundAfterLinesAreTaken) {
    EventPendingLines lines;
    std::vector<std::span<const char>> one(1);
    for (int i = 0; i < 12000; ++i) {
        std::string line = "l" + std::to_string(i) + "\r\n";
        lines.put(line);
        ASSERT_EQ(lines.peek(one), 1u);
        EXPECT_EQ(text(one[0]), line);
        lines.pop(1);
    }
    EXPECT_TRUE(lines.empty());
}

TEST(EventPendingLinesTest, PeekSeesSeveralLinesAcrossTheRingsEnd) {
    EventPendingLines lines;
    for (uint32_t i = 0; i < EventPendingLines::kSlots - 2; ++i) {
        lines.put("old\r\n");
        lines.pop(1);
    }
    // The oldest line stands in the second-last slot, the newest two past the ring's end.
    for (const char* line : {"a\r\n", "b\r\n", "c\r\n", "d\r\n"}) lines.put(line);
    std::vector<std::span<const char>> all(4);
    ASSERT_EQ(lines.peek(all), 4u);
    EXPECT_EQ(text(all[0]), "a\r\n");
    EXPECT_EQ(text(all[1]), "b\r\n");
    EXPECT_EQ(text(all[2]), "c\r\n");
    EXPECT_EQ(text(all[3]), "d\r\n");
}

TEST(EventPendingLinesTest, ALineLongerThanASlotKeepsItsFirst511Bytes) {
    EventPendingLines lines;
    std::string line(600, 'x');
    line[510] = 'y';
    lines.put(line);
    lines.put("next\r\n");
    std::vector<std::span<const char>> all(2);
    ASSERT_EQ(lines.peek(all), 2u);
    EXPECT_EQ(text(all[0]), line.substr(0, QUIL_EVENT_TEXT_SIZE - 1));
    EXPECT_EQ(text(all[1]), "next\r\n");
}

// Popping more lines than wait, or clearing after lines were taken, leaves an empty ring whose
// next line is the one a peek sees.
TEST(EventPendingLinesTest, PopBeyondThePendingLinesAndClearLeaveAnEmptyRing) {
    EventPendingLines lines;
    std::vector<std::span<const char>> one(1);
    lines.put("a\r\n");
    lines.put("b\r\n");
    lines.pop(5);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(lines.peek(one), 0u);
    lines.put("c\r\n");
    ASSERT_EQ(lines.peek(one), 1u);
    EXPECT_EQ(text(one[0]), "c\r\n");

    lines.put("d\r\n");
    lines.pop(1);
    lines.clear();
    EXPECT_TRUE(lines.empty());
    lines.put("e\r\n");
    ASSERT_EQ(lines.peek(one), 1u);
    EXPECT_EQ(text(one[0]), "e\r\n");
    EXPECT_EQ(lines.count(), 1u);
}

}  // namespace
}  // namespace vorna::runtime
