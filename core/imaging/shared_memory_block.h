// Numbered blocks of bytes inside a shared-memory segment.
#pragma once

#include <cstdint>
#include <vector>

#include "core/imaging/shared_memory_segment.h"

namespace ipc {

// Reads a block forward from its own offset; a new block object starts at the beginning.
class ReadOnlySharedMemoryBlock {
public:
    // Throws std::runtime_error "Shared memory block with ID <id> not found" when mustExist
    // is set and the segment has no such block.
    ReadOnlySharedMemoryBlock(SharedMemorySegment& segment, uint32_t id, bool mustExist = true);
    virtual ~ReadOnlySharedMemoryBlock() = default;
    ReadOnlySharedMemoryBlock(const ReadOnlySharedMemoryBlock&) = delete;
    ReadOnlySharedMemoryBlock& operator=(const ReadOnlySharedMemoryBlock&) = delete;

    uint32_t id() const { return id_; }
    // Bytes the block holds; 0 when it does not exist or is damaged.
    uint64_t size() const;
    // Appends up to `maximum` (0: all) unread bytes to `out`; returns how many.
    uint64_t read(std::vector<uint8_t>& out, uint64_t maximum);
    // Reads from the beginning again, as a new block object would.
    void rewind() { readOffset_ = 0; }

protected:
    SharedMemorySegment& segment_;

private:
    uint32_t id_;
    uint64_t readOffset_ = 0;
};

// Owns its container: creates it with the block and destroys it with the block.
class ReadWriteSharedMemoryBlock : public ReadOnlySharedMemoryBlock {
public:
    ReadWriteSharedMemoryBlock(SharedMemorySegment& segment, uint32_t id);
    ~ReadWriteSharedMemoryBlock() override;

    // Appends the bytes; a block that is full throws std::bad_alloc.
    void write(const std::vector<uint8_t>& bytes);
    void clear();
};

}  // namespace ipc
