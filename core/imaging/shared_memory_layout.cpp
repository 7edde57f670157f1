#include "core/imaging/shared_memory_layout.h"

#include <atomic>
#include <cstring>

#include "core/imaging/shared_memory_layout_testing.h"

namespace ipc {
namespace {

constexpr uint64_t kAlignment = 64;
// A reader that sees bytes taken back while it copies tries again, this many times at most.
constexpr int kReadAttempts = 8;

std::atomic<void (*)(void*)> g_read_copied_hook{nullptr};
std::atomic<void*> g_read_copied_context{nullptr};

void readCopied() {
    if (auto hook = g_read_copied_hook.load(std::memory_order_acquire)) {
        hook(g_read_copied_context.load(std::memory_order_relaxed));
    }
}

template <typename T>
T loadAcquire(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T>
void storeRelease(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

bool addFits(uint64_t a, uint64_t b, uint64_t limit) {
    uint64_t sum = 0;
    return !__builtin_add_overflow(a, b, &sum) && sum <= limit;
}

uint64_t alignDown(uint64_t v) {
    return v / kAlignment * kAlignment;
}

constexpr const char* kProblemTexts[] = {
    "no problem",
    "segment smaller than its header",
    "segment has a foreign signature",
    "segment has an unknown version",
    "segment header has a wrong size",
    "segment header disagrees with the segment size",
    "segment slot table lies outside the segment",
    "segment blocks lie outside the segment",
};

}  // namespace

const char* segmentProblemText(SegmentProblem problem) {
    return kProblemTexts[static_cast<int>(problem)];
}

std::optional<SegmentHeader> planSegment(uint64_t segmentSize, uint32_t blockCount) {
    SegmentHeader h{};
    h.magic = kSegmentMagic;
    h.version = kSegmentVersion;
    h.segmentSize = segmentSize;
    h.headerSize = sizeof(SegmentHeader);
    h.blockCount = blockCount;
    h.slotTableOffset = sizeof(SegmentHeader);
    const uint64_t tableBytes = uint64_t{blockCount} * sizeof(BlockSlot);
    h.dataOffset = h.slotTableOffset + tableBytes;
    if (h.dataOffset > segmentSize) return std::nullopt;
    h.blockCapacity = blockCount == 0 ? 0 : alignDown((segmentSize - h.dataOffset) / blockCount);
    if (blockCount > 0 && h.blockCapacity == 0) return std::nullopt;
    return h;
}

SegmentProblem checkSegmentHeader(const uint8_t* base, uint64_t mappedSize, SegmentHeader& header) {
    if (mappedSize < sizeof(SegmentHeader)) return SegmentProblem::TooSmall;
    std::memcpy(&header, base, sizeof header);
    if (header.magic != kSegmentMagic) return SegmentProblem::BadMagic;
    if (header.version != kSegmentVersion) return SegmentProblem::BadVersion;
    if (header.headerSize != sizeof(SegmentHeader)) return SegmentProblem::BadHeaderSize;
    if (header.segmentSize != mappedSize) return SegmentProblem::SizeMismatch;
    const uint64_t tableBytes = uint64_t{header.blockCount} * sizeof(BlockSlot);
    if (header.slotTableOffset < sizeof(SegmentHeader) ||
        header.slotTableOffset % alignof(BlockSlot) != 0 ||
        !addFits(header.slotTableOffset, tableBytes, header.dataOffset) ||
        header.dataOffset > mappedSize) {
        return SegmentProblem::SlotTableOutside;
    }
    uint64_t blockBytes = 0;
    if (__builtin_mul_overflow(header.blockCapacity, uint64_t{header.blockCount}, &blockBytes) ||
        !addFits(header.dataOffset, blockBytes, mappedSize)) {
        return SegmentProblem::BlocksOutside;
    }
    return SegmentProblem::None;
}

void SegmentView::format() const {
    std::memset(base_ + header_.slotTableOffset, 0,
                uint64_t{header_.blockCount} * sizeof(BlockSlot));
    std::memcpy(base_, &header_, sizeof header_);
}

BlockSlot* SegmentView::slot(uint32_t id) const {
    if (id >= header_.blockCount) return nullptr;
    return reinterpret_cast<BlockSlot*>(base_ + header_.slotTableOffset) + id;
}

const uint8_t* SegmentView::blockBytes(uint32_t id) const {
    return base_ + header_.dataOffset + uint64_t{id} * header_.blockCapacity;
}

bool SegmentView::exists(uint32_t id) const {
    const BlockSlot* s = slot(id);
    return s && loadAcquire(s->state) == kSlotInUse;
}

SlotStatus SegmentView::size(uint32_t id, uint64_t& length) const {
    length = 0;
    const BlockSlot* s = slot(id);
    if (!s) return SlotStatus::Missing;
    const uint32_t state = loadAcquire(s->state);
    if (state == kSlotFree) return SlotStatus::Missing;
    const uint64_t held = loadAcquire(s->length);
    if (state != kSlotInUse || held > header_.blockCapacity) return SlotStatus::Damaged;
    length = held;
    return SlotStatus::Ok;
}

SlotStatus SegmentView::read(uint32_t id, uint64_t offset, uint64_t maximum,
                             std::vector<uint8_t>& out, uint64_t& count) const {
    count = 0;
    const BlockSlot* s = slot(id);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint64_t generation = s ? loadAcquire(s->generation) : 0;
        uint64_t length = 0;
        const SlotStatus status = size(id, length);
        if (status != SlotStatus::Ok) return status;
        if (offset >= length) return SlotStatus::Ok;
        const uint64_t left = length - offset;
        const uint64_t n = (maximum != 0 && maximum < left) ? maximum : left;
        const size_t before = out.size();
        out.resize(before + n);
        std::memcpy(out.data() + before, blockBytes(id) + offset, n);
        readCopied();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (__atomic_load_n(&s->generation, __ATOMIC_RELAXED) == generation) {
            count = n;
            return SlotStatus::Ok;
        }
        out.resize(before);  // taken back while copying: those bytes may be torn
    }
    return SlotStatus::Busy;
}

bool SegmentView::claim(uint32_t id) const {
    BlockSlot* s = slot(id);
    if (!s) return false;
    uint32_t expected = kSlotFree;
    if (!__atomic_compare_exchange_n(&s->state, &expected, kSlotInUse, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        return false;
    }
    clear(id);
    return true;
}

void SegmentView::release(uint32_t id) const {
    BlockSlot* s = slot(id);
    if (!s) return;
    clear(id);
    storeRelease(s->state, kSlotFree);
}

SlotStatus SegmentView::append(uint32_t id, const uint8_t* bytes, uint64_t count) const {
    BlockSlot* s = slot(id);
    if (!s || loadAcquire(s->state) != kSlotInUse) return SlotStatus::Missing;
    const uint64_t length = loadAcquire(s->length);
    if (length > header_.blockCapacity) return SlotStatus::Damaged;
    if (count > header_.blockCapacity - length) return SlotStatus::NoRoom;
    if (count > 0) std::memcpy(const_cast<uint8_t*>(blockBytes(id)) + length, bytes, count);
    storeRelease(s->length, length + count);  // readers see the bytes before the new length
    return SlotStatus::Ok;
}

void SegmentView::clear(uint32_t id) const {
    BlockSlot* s = slot(id);
    if (!s) return;
    // The length drops before the generation moves, and the move releases it: a reader that
    // sees the new generation also sees the new length, never the old one over new bytes.
    __atomic_store_n(&s->length, uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_fetch_add(&s->generation, 1, __ATOMIC_RELEASE);
    // Bytes written after this stay after the move: a reader copying the old bytes that sees
    // any of them sees the moved generation too, and drops its copy.
    std::atomic_thread_fence(std::memory_order_release);
}

void setReadCopiedHookForTest(void (*hook)(void* context), void* context) {
    g_read_copied_context.store(context, std::memory_order_relaxed);
    g_read_copied_hook.store(hook, std::memory_order_release);
}

}  // namespace ipc
