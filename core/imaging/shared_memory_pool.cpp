#include "core/imaging/shared_memory_pool.h"

#include <stdexcept>

namespace ipc {

void SharedMemoryBlockReturn::operator()(ReadWriteSharedMemoryBlock* block) {
    const std::shared_ptr<SharedMemoryPool> owner = std::move(pool);
    owner->returnBlock(block);
}

std::shared_ptr<SharedMemoryPool> SharedMemoryPool::create(
    const std::string& name, uint32_t blockCount, uint64_t segmentSize,
    vorna::imaging::ImagingLoggerPtr logger) {
    return std::make_shared<SharedMemoryPool>(PrivateTag{}, name, blockCount, segmentSize,
                                              std::move(logger));
}

SharedMemoryPool::SharedMemoryPool(PrivateTag, const std::string& name, uint32_t blockCount,
                                   uint64_t segmentSize, vorna::imaging::ImagingLoggerPtr logger)
    : name_(name) {
    if (isValidSegmentName(name) && !planSegment(segmentSize, blockCount)) {
        throw std::runtime_error("Failed to create shared memory blocks: a segment of " +
                                 std::to_string(segmentSize) + " bytes has no room for " +
                                 std::to_string(blockCount) + " blocks");
    }
    try {
        segment_ = SharedMemorySegment::create(name, segmentSize, blockCount, std::move(logger));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to create shared memory segment: ") +
                                 e.what());
    }
    try {
        for (uint32_t i = 0; i < blockCount; ++i) {
            freeBlocks_.push_back(std::make_unique<ReadWriteSharedMemoryBlock>(*segment_, i));
        }
    } catch (const std::exception& e) {
        freeBlocks_.clear();  // before the segment goes
        throw std::runtime_error(std::string("Failed to create shared memory blocks: ") + e.what());
    }
}

SharedMemoryPool::~SharedMemoryPool() {
    freeBlocks_.clear();
}

SharedMemoryPool::LentBlock SharedMemoryPool::getBlock() {
    std::lock_guard lock(mutex_);
    if (freeBlocks_.empty()) return LentBlock(nullptr, SharedMemoryBlockReturn{});
    auto self = shared_from_this();
    std::unique_ptr<ReadWriteSharedMemoryBlock> block = std::move(freeBlocks_.back());
    freeBlocks_.pop_back();
    return LentBlock(block.release(), SharedMemoryBlockReturn{std::move(self)});
}

void SharedMemoryPool::returnBlock(ReadWriteSharedMemoryBlock* block) {
    if (!block) throw std::runtime_error("Block is null");
    std::unique_ptr<ReadWriteSharedMemoryBlock> owned(block);
    std::lock_guard lock(mutex_);
    owned->clear();
    owned->rewind();  // the next borrower reads what it writes, from the start
    freeBlocks_.push_back(std::move(owned));
}

SharedMemoryReadOnlyPool::SharedMemoryReadOnlyPool(const std::string& name,
                                                   vorna::imaging::ImagingLoggerPtr logger) {
    try {
        segment_ = SharedMemorySegment::open(name, std::move(logger));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to open shared memory segment: ") + e.what());
    }
}

std::unique_ptr<ReadOnlySharedMemoryBlock> SharedMemoryReadOnlyPool::getBlock(uint32_t id) {
    if (!segment_->containerExists(id)) return nullptr;
    return std::make_unique<ReadOnlySharedMemoryBlock>(*segment_, id);
}

}  // namespace ipc
