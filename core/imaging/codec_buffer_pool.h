// A fixed set of writable pixel containers lent to consumers one at a time; a container comes
// back by itself when its last shared reference is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/imaging/imaging_log.h"
#include "core/imaging/pixel_container.h"

namespace vorna::imaging {

class iBufferPool {
public:
    virtual ~iBufferPool() = default;
    virtual uint64_t bufferCount() const = 0;
    virtual uint64_t availableCount() const = 0;
    // Blocks until a container is free; empty when the pool is aborted, or becomes aborted
    // while none is free (a container that came back before the waiter woke is still handed out).
    virtual std::shared_ptr<IPixelContainerWritable> getFrameBuffer() = 0;
    virtual void abort() = 0;
    virtual void resetAbort() = 0;
    virtual void setResolution(Dimensions resolution, Dimensions footprint) = 0;
};

// Where a returned container goes in the free queue.
enum class ReturnOrder : int32_t {
    Front = 0,  // handed out again first (last in, first out)
    Back = 1,   // handed out in the order they came back
};

class CodecBufferPool final : public iBufferPool,
                              public std::enable_shared_from_this<CodecBufferPool> {
public:
    // Always owned by a shared reference: every lent container keeps its pool alive.
    static std::shared_ptr<CodecBufferPool> create(
        ImagingLoggerPtr logger, std::unique_ptr<IPixelContainerWritableFactory> factory,
        uint64_t bufferCount, FourCC codecTag, ReturnOrder returnOrder);

    ~CodecBufferPool() override = default;

    uint64_t bufferCount() const override { return bufferCount_; }
    uint64_t availableCount() const override;
    std::shared_ptr<IPixelContainerWritable> getFrameBuffer() override;
    void abort() override;
    void resetAbort() override;
    void setResolution(Dimensions resolution, Dimensions footprint) override;

private:
    struct PrivateTag {};

public:
    CodecBufferPool(PrivateTag, ImagingLoggerPtr logger,
                    std::unique_ptr<IPixelContainerWritableFactory> factory, uint64_t bufferCount,
                    FourCC codecTag, ReturnOrder returnOrder);

private:
    using Container = std::unique_ptr<IPixelContainerWritable>;

    void addBuffersToQueue(IPixelContainerWritableFactory& factory);
    void returnBufferToPool(IPixelContainerWritable* container);

    mutable std::mutex mutex_;
    std::condition_variable available_;
    ImagingLoggerPtr logger_;
    std::deque<Container> freeQueue_;
    std::unordered_map<const IPixelContainerWritable*, uint32_t> indexOf_;
    const uint64_t bufferCount_;
    const FourCC codecTag_;
    const ReturnOrder returnOrder_;
    bool aborted_ = false;
    // Counts the aborts, so a request waiting during one returns even when the abort was
    // reset before the request looked again.
    uint64_t abortCount_ = 0;
};

}  // namespace vorna::imaging
