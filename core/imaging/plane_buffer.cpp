#include "core/imaging/plane_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/runtime/aligned_memory.h"

namespace vorna::imaging {

PlaneBuffer::~PlaneBuffer() {
    std::lock_guard lock(mutex_);
    data_.reset();
    size_ = 0;
}

void PlaneBuffer::FreeDeleter::operator()(uint8_t* p) const {
    quil_mem_aligned_free(p);
}

PlaneBuffer::Block PlaneBuffer::allocateBlock(uint64_t size) {
    if (size > SIZE_MAX - (kPlaneAlignment - 1)) throw std::bad_alloc();
    // Whole 64-byte units, so vector code may read the last unit of a row in full.
    const uint64_t rounded = (size + kPlaneAlignment - 1) / kPlaneAlignment * kPlaneAlignment;
    void* p = quil_mem_aligned_alloc(std::max<uint64_t>(rounded, kPlaneAlignment), kPlaneAlignment);
    if (!p) throw std::bad_alloc();
    return Block(static_cast<uint8_t*>(p));
}

void PlaneBuffer::resize(uint64_t size, bool shrinkAllowed) {
    std::lock_guard lock(mutex_);
    if (size == size_) return;
    if (shrinkAllowed && size == 0) {
        data_.reset();
        size_ = 0;
        return;
    }
    if (!shrinkAllowed && size < size_) return;
    Block block = allocateBlock(size);
    if (data_) std::memcpy(block.get(), data_.get(), std::min(size_, size));
    data_ = std::move(block);
    size_ = size;
}

void PlaneBuffer::grow(uint64_t size) {
    std::lock_guard lock(mutex_);
    if (size <= size_) return;
    data_ = allocateBlock(size);
    size_ = size;
}

uint8_t* PlaneBuffer::data() const {
    std::lock_guard lock(mutex_);
    return data_.get();
}

uint64_t PlaneBuffer::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

}  // namespace vorna::imaging
