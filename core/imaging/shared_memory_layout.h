// The bytes of a shared-memory segment: a header, a table of block slots, then the blocks'
// bytes, each block a fixed share of the segment. Whoever maps a segment checks the header
// once and every slot value on each use, so a damaged or planted segment is refused instead
// of being followed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ipc {

inline constexpr uint32_t kSegmentMagic = 0x424D5356;  // "VSMB"
inline constexpr uint32_t kSegmentVersion = 1;

struct SegmentHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t segmentSize;      // bytes of the whole segment
    uint32_t headerSize;       // sizeof(SegmentHeader)
    uint32_t blockCount;       // slots in the table
    uint64_t slotTableOffset;  // where the slot table starts
    uint64_t dataOffset;       // where block 0's bytes start
    uint64_t blockCapacity;    // bytes each block can hold; block i follows block i - 1
    uint8_t reserved[16];
};
static_assert(sizeof(SegmentHeader) == 64);

// One per block. The fields are read and written through atomic references: the writer and
// the readers live in different processes.
struct BlockSlot {
    uint32_t state;  // kSlotFree or kSlotInUse
    uint32_t reserved0;
    uint64_t generation;  // moves on whenever bytes already written are taken back
    uint64_t length;      // bytes the block holds
    uint8_t reserved[40];
};
static_assert(sizeof(BlockSlot) == 64);

inline constexpr uint32_t kSlotFree = 0;
inline constexpr uint32_t kSlotInUse = 1;

// Why a segment's bytes were refused; texts in segmentProblemText.
enum class SegmentProblem {
    None,
    TooSmall,
    BadMagic,
    BadVersion,
    BadHeaderSize,
    SizeMismatch,
    SlotTableOutside,
    BlocksOutside,
};
const char* segmentProblemText(SegmentProblem problem);

// The header for a new segment of `segmentSize` bytes with `blockCount` blocks; empty when
// the blocks would get no room.
std::optional<SegmentHeader> planSegment(uint64_t segmentSize, uint32_t blockCount);

// Checks every header value against the mapped size before anything else is read.
SegmentProblem checkSegmentHeader(const uint8_t* base, uint64_t mappedSize, SegmentHeader& header);

enum class SlotStatus { Ok, Missing, Damaged, Busy, NoRoom };

// A mapped segment whose header passed checkSegmentHeader (or was just written); the header
// is this process's own copy, so later writes into the segment cannot move the checked bounds.
class SegmentView {
public:
    SegmentView(uint8_t* base, const SegmentHeader& header) : base_(base), header_(header) {}

    const SegmentHeader& header() const { return header_; }

    // Writes a fresh header and empty slots; base must span header.segmentSize bytes.
    void format() const;

    bool exists(uint32_t id) const;
    SlotStatus size(uint32_t id, uint64_t& length) const;
    // Appends the unread bytes from `offset` on, at most `maximum` of them (0: all), to `out`.
    SlotStatus read(uint32_t id, uint64_t offset, uint64_t maximum, std::vector<uint8_t>& out,
                    uint64_t& count) const;
    // Claims a free slot: false when it is in use or the id is outside the table.
    bool claim(uint32_t id) const;
    void release(uint32_t id) const;
    SlotStatus append(uint32_t id, const uint8_t* bytes, uint64_t count) const;
    void clear(uint32_t id) const;

private:
    BlockSlot* slot(uint32_t id) const;
    const uint8_t* blockBytes(uint32_t id) const;

    uint8_t* base_;
    SegmentHeader header_;
};

}  // namespace ipc
