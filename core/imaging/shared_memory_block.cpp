#include "core/imaging/shared_memory_block.h"

#include <stdexcept>

namespace ipc {
namespace {

std::string blockMessage(uint32_t id, const char* what) {
    return "Shared memory block with ID " + std::to_string(id) + " " + what;
}

}  // namespace

ReadOnlySharedMemoryBlock::ReadOnlySharedMemoryBlock(SharedMemorySegment& segment, uint32_t id,
                                                     bool mustExist)
    : segment_(segment), id_(id) {
    if (mustExist && !segment_.containerExists(id_)) {
        throw std::runtime_error(blockMessage(id, "not found"));
    }
}

uint64_t ReadOnlySharedMemoryBlock::size() const {
    return segment_.containerSize(id_);
}

uint64_t ReadOnlySharedMemoryBlock::read(std::vector<uint8_t>& out, uint64_t maximum) {
    const uint64_t n = segment_.readContainer(id_, readOffset_, maximum, out);
    readOffset_ += n;
    return n;
}

ReadWriteSharedMemoryBlock::ReadWriteSharedMemoryBlock(SharedMemorySegment& segment, uint32_t id)
    : ReadOnlySharedMemoryBlock(segment, id, /*mustExist=*/false) {
    if (!segment_.createContainer(id)) {
        throw std::runtime_error(blockMessage(
            id, segment_.containerExists(id) ? "already exists" : "has no room in the segment"));
    }
}

ReadWriteSharedMemoryBlock::~ReadWriteSharedMemoryBlock() {
    segment_.destroyContainer(id());
}

void ReadWriteSharedMemoryBlock::write(const std::vector<uint8_t>& bytes) {
    segment_.appendToContainer(id(), bytes);
}

void ReadWriteSharedMemoryBlock::clear() {
    segment_.clearContainer(id());
}

}  // namespace ipc
