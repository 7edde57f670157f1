#include "core/imaging/shared_memory_block.h"

#include <algorithm>
#include <stdexcept>

namespace ipc {
namespace {

using Lock = bip::scoped_lock<bip::interprocess_mutex>;

std::string blockMessage(uint32_t id, const char* what) {
    return "Shared memory block with ID " + std::to_string(id) + " " + what;
}

}  // namespace

ReadOnlySharedMemoryBlock::ReadOnlySharedMemoryBlock(SharedMemorySegment& segment, uint32_t id,
                                                     bool mustExist)
    : segment_(segment), id_(id), containerName_(std::to_string(id)) {
    if (mustExist && !segment_.containerExists(containerName_)) {
        throw std::runtime_error(blockMessage(id, "not found"));
    }
}

DataContainer* ReadOnlySharedMemoryBlock::container() const {
    return segment_.findContainer(containerName_);
}

uint64_t ReadOnlySharedMemoryBlock::size() const {
    DataContainer* c = container();
    if (!c) return 0;
    Lock lock(c->mutex);
    return c->bytes.size();
}

uint64_t ReadOnlySharedMemoryBlock::read(std::vector<uint8_t>& out, uint64_t maximum) {
    DataContainer* c = container();
    if (!c) return 0;
    Lock lock(c->mutex);
    const uint64_t count = c->bytes.size();
    if (readOffset_ >= count) return 0;
    const uint64_t left = count - readOffset_;
    const uint64_t n = (maximum != 0 && maximum < left) ? maximum : left;
    const auto first = c->bytes.begin() + static_cast<std::ptrdiff_t>(readOffset_);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
    readOffset_ += n;
    return n;
}

ReadWriteSharedMemoryBlock::ReadWriteSharedMemoryBlock(SharedMemorySegment& segment, uint32_t id)
    : ReadOnlySharedMemoryBlock(segment, id, /*mustExist=*/false) {
    if (segment_.containerExists(containerName())) {
        throw std::runtime_error(blockMessage(id, "already exists"));
    }
    segment_.createContainer(containerName());
}

ReadWriteSharedMemoryBlock::~ReadWriteSharedMemoryBlock() {
    try {
        segment_.destroyContainer(containerName());
    } catch (...) {
        // The segment goes away with its pool; a container left in it is harmless.
    }
}

void ReadWriteSharedMemoryBlock::write(const std::vector<uint8_t>& bytes) {
    DataContainer* c = container();
    if (!c) throw std::runtime_error("Memory not allocated in the data container");
    Lock lock(c->mutex);
    c->bytes.insert(c->bytes.end(), bytes.begin(), bytes.end());
}

void ReadWriteSharedMemoryBlock::clear() {
    DataContainer* c = container();
    if (!c) return;
    Lock lock(c->mutex);
    c->bytes.clear();
}

}  // namespace ipc
