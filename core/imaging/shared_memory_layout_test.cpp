// The segment layout on its own, over plain memory: the header plan and check at their
// boundaries, and the slot operations where a segment's bytes were left by someone else.
#include "core/imaging/shared_memory_layout.h"

#include <gtest/gtest.h>

#include "core/imaging/shared_memory_layout_testing.h"

#include <cstring>
#include <vector>

namespace ipc {
namespace {

constexpr uint64_t kHeaderBytes = sizeof(SegmentHeader);
constexpr uint64_t kSlotBytes = sizeof(BlockSlot);

// Segment memory with room behind it, so a write past the segment's end shows.
class Memory {
public:
    explicit Memory(uint64_t segmentSize)
        : words_((segmentSize + kTail + 7) / 8), size_(segmentSize) {
        std::memset(base() + size_, kTailByte, kTail);
    }
    uint8_t* base() { return reinterpret_cast<uint8_t*>(words_.data()); }
    uint64_t size() const { return size_; }
    bool tailUntouched() {
        for (uint64_t i = 0; i < kTail; ++i) {
            if (base()[size_ + i] != kTailByte) return false;
        }
        return true;
    }
    void put(const SegmentHeader& h) { std::memcpy(base(), &h, sizeof h); }
    BlockSlot& slot(const SegmentHeader& h, uint32_t id) {
        return reinterpret_cast<BlockSlot*>(base() + h.slotTableOffset)[id];
    }

private:
    static constexpr uint64_t kTail = 64;
    static constexpr uint8_t kTailByte = 0xEE;
    std::vector<uint64_t> words_;  // 8-byte aligned, as a mapping is
    uint64_t size_;
};

TEST(SegmentLayout, PlanGivesEachBlockAnAlignedShare) {
    struct Case {
        uint64_t segmentSize;
        uint32_t blocks;
        bool planned;
        uint64_t capacity;
    };
    const Case cases[] = {
        {kHeaderBytes, 0, true, 0},                            // no blocks: just the header
        {kHeaderBytes + kSlotBytes + 63, 1, false, 0},         // the block would get no line
        {kHeaderBytes + kSlotBytes + 64, 1, true, 64},         // exactly one line
        {kHeaderBytes + kSlotBytes + 100, 1, true, 64},        // rounded down to a line
        {kHeaderBytes + 2 * kSlotBytes + 1000, 2, true, 448},  // 500 each, rounded down
        {kHeaderBytes + 2 * kSlotBytes - 1, 2, false, 0},      // the table itself does not fit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.segmentSize << " bytes, " << c.blocks << " blocks");
        const auto plan = planSegment(c.segmentSize, c.blocks);
        ASSERT_EQ(plan.has_value(), c.planned);
        if (!plan) continue;
        EXPECT_EQ(plan->blockCapacity, c.capacity);
        EXPECT_EQ(plan->slotTableOffset, kHeaderBytes);
        EXPECT_EQ(plan->dataOffset, kHeaderBytes + c.blocks * kSlotBytes);
        Memory memory(c.segmentSize);
        memory.put(*plan);
        SegmentHeader checked{};
        EXPECT_EQ(checkSegmentHeader(memory.base(), memory.size(), checked), SegmentProblem::None);
    }
}

TEST(SegmentLayout, HeaderCheckRefusesValuesJustPastTheirBounds) {
    constexpr uint64_t kSize = 4096;
    const SegmentHeader sound = *planSegment(kSize, 2);
    struct Case {
        const char* what;
        void (*damage)(SegmentHeader&);
        uint64_t mappedSize;
        SegmentProblem problem;
    };
    const Case cases[] = {
        {"sound", [](SegmentHeader&) {}, kSize, SegmentProblem::None},
        {"mapping one byte short of a header", [](SegmentHeader&) {}, kHeaderBytes - 1,
         SegmentProblem::TooSmall},
        {"segment size smaller than the mapping",
         [](SegmentHeader& h) { h.segmentSize = kSize - 64; }, kSize, SegmentProblem::SizeMismatch},
        {"slot table inside the header", [](SegmentHeader& h) { h.slotTableOffset = 56; }, kSize,
         SegmentProblem::SlotTableOutside},
        {"slot table not aligned for its slots",
         [](SegmentHeader& h) {
             h.slotTableOffset = 68;
             h.dataOffset = 256;
         },
         kSize, SegmentProblem::SlotTableOutside},
        {"blocks starting one past the end",
         [](SegmentHeader& h) {
             h.blockCount = 0;
             h.blockCapacity = 0;
             h.dataOffset = kSize + 1;
         },
         kSize, SegmentProblem::SlotTableOutside},
        {"blocks starting at the end, with no blocks",
         [](SegmentHeader& h) {
             h.blockCount = 0;
             h.blockCapacity = 0;
             h.dataOffset = kSize;
         },
         kSize, SegmentProblem::None},
        {"block ending one past the end",
         [](SegmentHeader& h) {
             h.blockCount = 1;
             h.blockCapacity = kSize - h.dataOffset + 1;
         },
         kSize, SegmentProblem::BlocksOutside},
        {"block ending at the end",
         [](SegmentHeader& h) {
             h.blockCount = 1;
             h.blockCapacity = kSize - h.dataOffset;
         },
         kSize, SegmentProblem::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SegmentHeader header = sound;
        c.damage(header);
        Memory memory(kSize);
        memory.put(header);
        SegmentHeader checked{};
        EXPECT_EQ(checkSegmentHeader(memory.base(), c.mappedSize, checked), c.problem);
    }
}

// A formatted segment of two blocks over memory of its own.
class SegmentSlots : public ::testing::Test {
protected:
    void SetUp() override { view.format(); }

    static constexpr uint64_t kSize = 4096;
    const SegmentHeader header = *planSegment(kSize, 2);
    Memory memory{kSize};
    const SegmentView view{memory.base(), header};
};

TEST_F(SegmentSlots, FormatEmptiesSlotsLeftFull) {
    std::memset(memory.base(), 0x01, kSize);  // every slot reads in use, with bytes
    view.format();
    for (uint32_t id = 0; id < 2; ++id) {
        uint64_t length = 7;
        EXPECT_FALSE(view.exists(id));
        EXPECT_EQ(view.size(id, length), SlotStatus::Missing);
        EXPECT_TRUE(view.claim(id));
    }
}

TEST_F(SegmentSlots, SlotIdsStopAtTheTable) {
    // The bytes past the table are block 0's: a slot read there would be whatever it holds.
    std::memset(memory.base() + header.dataOffset, 0, kSlotBytes);
    const uint8_t byte = 5;
    uint64_t length = 0;
    std::vector<uint8_t> out;
    uint64_t count = 0;
    EXPECT_FALSE(view.claim(2));
    EXPECT_FALSE(view.exists(2));
    EXPECT_EQ(view.size(2, length), SlotStatus::Missing);
    EXPECT_EQ(view.read(2, 0, 0, out, count), SlotStatus::Missing);
    EXPECT_EQ(view.append(2, &byte, 1), SlotStatus::Missing);
    for (uint64_t i = 0; i < kSlotBytes; ++i) EXPECT_EQ(memory.base()[header.dataOffset + i], 0);
}

TEST_F(SegmentSlots, ClaimedSlotStartsEmptyWhateverItHeldWhenFree) {
    memory.slot(header, 1).length = 3;  // left by someone else, marked free
    const uint64_t generation = memory.slot(header, 1).generation;
    ASSERT_TRUE(view.claim(1));
    uint64_t length = 9;
    EXPECT_EQ(view.size(1, length), SlotStatus::Ok);
    EXPECT_EQ(length, 0u);
    EXPECT_NE(memory.slot(header, 1).generation, generation);  // a reader's old copy is stale
}

TEST_F(SegmentSlots, BlocksLieOneAfterAnotherInsideTheSegment) {
    const std::vector<uint8_t> first(header.blockCapacity, 0x11);
    const std::vector<uint8_t> last(header.blockCapacity, 0x22);
    ASSERT_TRUE(view.claim(0));
    ASSERT_TRUE(view.claim(1));
    ASSERT_EQ(view.append(0, first.data(), first.size()), SlotStatus::Ok);
    ASSERT_EQ(view.append(1, last.data(), last.size()), SlotStatus::Ok);
    const uint8_t* data = memory.base() + header.dataOffset;
    EXPECT_EQ(std::vector<uint8_t>(data, data + header.blockCapacity), first);
    EXPECT_EQ(std::vector<uint8_t>(data + header.blockCapacity, data + 2 * header.blockCapacity),
              last);
    EXPECT_TRUE(memory.tailUntouched());
}

// The writer takes a block's bytes back and writes new ones while a reader copies the old
// ones, `times` times in a row: the reader drops each stale copy and reads again, and after
// its last attempt reports the block busy with nothing read, never the bytes taken back.
struct TakeBack {
    const SegmentView& view;
    std::vector<uint8_t> bytes;
    int times;
    static void during(void* context) {
        auto* self = static_cast<TakeBack*>(context);
        if (self->times == 0) return;
        self->times--;
        self->view.clear(1);
        ASSERT_EQ(self->view.append(1, self->bytes.data(), self->bytes.size()), SlotStatus::Ok);
    }
};

TEST_F(SegmentSlots, AReadDropsBytesTakenBackWhileItCopied) {
    const std::vector<uint8_t> old(8, 0xAA);
    const std::vector<uint8_t> fresh(8, 0xBB);
    const std::vector<uint8_t> none;
    struct Case {
        int takeBacks;
        SlotStatus status;
        const std::vector<uint8_t>& read;
    };
    for (const Case& c : {Case{1, SlotStatus::Ok, fresh}, Case{7, SlotStatus::Ok, fresh},
                          Case{8, SlotStatus::Busy, none}}) {
        SCOPED_TRACE(c.takeBacks);
        view.clear(1);
        if (!view.exists(1)) {
            ASSERT_TRUE(view.claim(1));
        }
        ASSERT_EQ(view.append(1, old.data(), old.size()), SlotStatus::Ok);
        TakeBack writer{view, fresh, c.takeBacks};
        setReadCopiedHookForTest(&TakeBack::during, &writer);
        std::vector<uint8_t> out;
        uint64_t count = 99;
        const SlotStatus status = view.read(1, 0, 0, out, count);
        setReadCopiedHookForTest(nullptr, nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.read);
        EXPECT_EQ(count, c.read.size());
    }
}

// A slot state written by someone else that is neither free nor in use is no block: it does
// not exist for a reader, reads as damaged, and cannot be claimed over.
TEST_F(SegmentSlots, SlotWithAnUnknownStateIsNoBlock) {
    memory.slot(header, 1).state = 7;
    uint64_t length = 9;
    EXPECT_FALSE(view.exists(1));
    EXPECT_EQ(view.size(1, length), SlotStatus::Damaged);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(view.claim(1));
}

}  // namespace
}  // namespace ipc
