// Storage of one plane: a 64-byte aligned block whose size is a multiple of 64.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace vorna::imaging {

inline constexpr uint64_t kPlaneAlignment = 64;

class PlaneBuffer {
public:
    PlaneBuffer() = default;
    PlaneBuffer(const PlaneBuffer&) = delete;
    PlaneBuffer& operator=(const PlaneBuffer&) = delete;
    ~PlaneBuffer();

    // Brings the block to `size` bytes, keeping min(old, new) bytes of content. Without
    // shrinkAllowed a smaller size keeps the larger block and its recorded size. Throws
    // std::bad_alloc and leaves the buffer unchanged when memory runs out.
    void resize(uint64_t size, bool shrinkAllowed);
    // Replaces the block only when `size` exceeds the current one; content is not kept.
    void grow(uint64_t size);
    // Exchanges blocks and sizes with another buffer; never fails, so a caller can build new
    // storage aside and put it in place only once every allocation has succeeded.
    void swapStorage(PlaneBuffer& other) noexcept;

    uint8_t* data() const;
    // The byte size last requested; the block itself is this rounded up to 64.
    uint64_t size() const;

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    using Block = std::unique_ptr<uint8_t, FreeDeleter>;

    static Block allocateBlock(uint64_t size);

    mutable std::mutex mutex_;
    Block data_;
    uint64_t size_ = 0;
};

// Tests make plane allocations fail as if memory ran out, for as long as the object lives:
// those above `maxBytes`, and every one after the first `allocationsThatSucceed`. Only one may
// exist at a time.
class ScopedPlaneAllocationLimit {
public:
    explicit ScopedPlaneAllocationLimit(uint64_t maxBytes,
                                        uint64_t allocationsThatSucceed = UINT64_MAX);
    ~ScopedPlaneAllocationLimit();
    ScopedPlaneAllocationLimit(const ScopedPlaneAllocationLimit&) = delete;
    ScopedPlaneAllocationLimit& operator=(const ScopedPlaneAllocationLimit&) = delete;
};

}  // namespace vorna::imaging
