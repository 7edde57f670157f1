// A shared-memory segment with a fixed set of numbered blocks, lent out last in first out, and
// the read-only view another process opens it with.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/imaging/shared_memory_block.h"
#include "core/imaging/shared_memory_segment.h"

namespace ipc {

class SharedMemoryPool;

// Gives a lent block back to its pool; keeps the pool alive until then, and no longer: the
// emptied owner may outlive the return.
struct SharedMemoryBlockReturn {
    std::shared_ptr<SharedMemoryPool> pool;
    void operator()(ReadWriteSharedMemoryBlock* block);
};

class SharedMemoryPool : public std::enable_shared_from_this<SharedMemoryPool> {
public:
    using LentBlock = std::unique_ptr<ReadWriteSharedMemoryBlock, SharedMemoryBlockReturn>;

    // Creates the segment and blocks 0 .. blockCount - 1, each with an equal share of the
    // segment. The name comes from connection settings and is checked first. A null logger
    // logs to the collaboration category.
    static std::shared_ptr<SharedMemoryPool> create(const std::string& name, uint32_t blockCount,
                                                    uint64_t segmentSize,
                                                    vorna::imaging::ImagingLoggerPtr logger = {});
    ~SharedMemoryPool();

    // The block returned last, emptied; empty when every block is lent.
    LentBlock getBlock();
    // Empties and rewinds the block and puts it back; called by the lent block's deleter.
    void returnBlock(ReadWriteSharedMemoryBlock* block);

    const std::string& name() const { return name_; }

private:
    struct PrivateTag {};

public:
    SharedMemoryPool(PrivateTag, const std::string& name, uint32_t blockCount, uint64_t segmentSize,
                     vorna::imaging::ImagingLoggerPtr logger);

private:
    std::string name_;
    std::unique_ptr<SharedMemorySegment> segment_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<ReadWriteSharedMemoryBlock>> freeBlocks_;  // destroyed first
};

class SharedMemoryReadOnlyPool {
public:
    // Refuses, with a log line, a segment that is not this user's alone or does not hold up.
    explicit SharedMemoryReadOnlyPool(const std::string& name,
                                      vorna::imaging::ImagingLoggerPtr logger = {});

    // A reader of block `id`, or null when the segment has no such block. Must not outlive
    // this pool.
    std::unique_ptr<ReadOnlySharedMemoryBlock> getBlock(uint32_t id);

private:
    std::unique_ptr<SharedMemorySegment> segment_;
};

}  // namespace ipc
