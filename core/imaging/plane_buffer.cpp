#include "core/imaging/plane_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/runtime/aligned_memory.h"

namespace vorna::imaging {
namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;
std::atomic<uint64_t> allocationLimit{kNoLimit};
std::atomic<uint64_t> allocationsLeft{kNoLimit};

// Whether the test seam lets an allocation of `bytes` go ahead.
bool allocationAllowed(uint64_t bytes) {
    if (bytes > allocationLimit.load(std::memory_order_relaxed)) return false;
    uint64_t left = allocationsLeft.load(std::memory_order_relaxed);
    if (left == kNoLimit) return true;
    while (left > 0 && !allocationsLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

ScopedPlaneAllocationLimit::ScopedPlaneAllocationLimit(uint64_t maxBytes,
                                                       uint64_t allocationsThatSucceed) {
    allocationLimit.store(maxBytes);
    allocationsLeft.store(allocationsThatSucceed);
}

ScopedPlaneAllocationLimit::~ScopedPlaneAllocationLimit() {
    allocationLimit.store(kNoLimit);
    allocationsLeft.store(kNoLimit);
}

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
    if (!allocationAllowed(rounded)) throw std::bad_alloc();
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

void PlaneBuffer::swapStorage(PlaneBuffer& other) noexcept {
    if (&other == this) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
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
