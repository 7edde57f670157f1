#include "core/imaging/codec_buffer_pool.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace vorna::imaging {
namespace {

// Returns a lent container to its pool; holds the pool alive until then and lets go right
// after, even while weak references keep the control block.
struct ReturnToPool {
    std::shared_ptr<CodecBufferPool> pool;
    void (CodecBufferPool::*giveBack)(IPixelContainerWritable*);
    void operator()(IPixelContainerWritable* container) {
        const std::shared_ptr<CodecBufferPool> owner = std::move(pool);
        (owner.get()->*giveBack)(container);
    }
};

std::string describeAddress(const void* address) {
    std::ostringstream text;
    text << "Buffer allocated at: " << address;
    return text.str();
}

}  // namespace

std::shared_ptr<CodecBufferPool> CodecBufferPool::create(
    ImagingLoggerPtr logger, std::unique_ptr<IPixelContainerWritableFactory> factory,
    uint64_t bufferCount, FourCC codecTag, ReturnOrder returnOrder) {
    return std::make_shared<CodecBufferPool>(PrivateTag{}, std::move(logger), std::move(factory),
                                             bufferCount, codecTag, returnOrder);
}

CodecBufferPool::CodecBufferPool(PrivateTag, ImagingLoggerPtr logger,
                                 std::unique_ptr<IPixelContainerWritableFactory> factory,
                                 uint64_t bufferCount, FourCC codecTag, ReturnOrder returnOrder)
    : logger_(std::move(logger)),
      bufferCount_(bufferCount),
      codecTag_(codecTag),
      returnOrder_(returnOrder) {
    if (!logger_) throw std::invalid_argument("Null logger provided");
    // The factory is needed only to fill the pool.
    const std::unique_ptr<IPixelContainerWritableFactory> ownFactory = std::move(factory);
    if (!ownFactory) throw std::invalid_argument("Invalid container factory provided");
    logAt(*logger_, kLogTrace,
          "vorna::imaging::CodecBufferPool::CodecBufferPool Initialized codec buffer pool");
    addBuffersToQueue(*ownFactory);
    if (freeQueue_.size() != bufferCount_) {
        throw std::runtime_error("Failed to allocate requested number of pixel buffers");
    }
}

void CodecBufferPool::addBuffersToQueue(IPixelContainerWritableFactory& factory) {
    std::lock_guard lock(mutex_);
    logAt(*logger_, kLogDebug, "Allocating pixel source buffer pool");
    for (uint64_t i = 0; i < bufferCount_; ++i) {
        Container container = factory.create();
        if (!container) throw std::runtime_error("Failed to allocate pixel buffer for codec");
        if (admits(*logger_, kLogDebug)) {
            logAt(*logger_, kLogDebug, describeAddress(container.get()));
        }
        indexOf_[container.get()] = static_cast<uint32_t>(i);
        freeQueue_.push_front(std::move(container));
    }
    if (admits(*logger_, kLogTrace)) {
        logAt(*logger_, kLogTrace,
              "vorna::imaging::CodecBufferPool::addBuffersToQueue Added buffers to pool " +
                  std::to_string(bufferCount_));
    }
}

uint64_t CodecBufferPool::availableCount() const {
    std::lock_guard lock(mutex_);
    return freeQueue_.size();
}

std::shared_ptr<IPixelContainerWritable> CodecBufferPool::getFrameBuffer() {
    logAt(*logger_, kLogTrace,
          "vorna::imaging::CodecBufferPool::getFrameBuffer Getting next buffer from pool");
    Container container;
    {
        std::unique_lock lock(mutex_);
        if (aborted_) return {};
        const uint64_t abortsBefore = abortCount_;
        const auto waitStart = std::chrono::steady_clock::now();
        available_.wait(
            lock, [&] { return !freeQueue_.empty() || aborted_ || abortCount_ != abortsBefore; });
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - waitStart);
        if (freeQueue_.empty()) return {};

        // Stamped while still queued: should stamping fail, the container stays in the pool.
        IPixelContainerWritable& next = *freeQueue_.front();
        next.setMetadata<MetadataKey::CodecFourCC>(kMetadataRecorded, codecTag_);
        next.setMetadata<MetadataKey::BufferPoolIndex>(kMetadataRecorded, indexOf_.at(&next));
        next.setMetadata<MetadataKey::BufferWaitTime>(kMetadataRecorded, waited);
        container = std::move(freeQueue_.front());
        freeQueue_.pop_front();
    }
    // Wrapped outside the lock: should the wrapping fail, the deleter gives the container back.
    return std::shared_ptr<IPixelContainerWritable>(
        container.release(),
        ReturnToPool{shared_from_this(), &CodecBufferPool::returnBufferToPool});
}

void CodecBufferPool::returnBufferToPool(IPixelContainerWritable* container) {
    if (!container) {
        logAt(*logger_, kLogDebug, "Buffer is null, not returning to pool");
        return;
    }
    Container owned(container);
    logAt(*logger_, kLogTrace,
          "vorna::imaging::CodecBufferPool::returnBufferToPool returning to pool");
    owned->setAccessState(0);
    {
        std::lock_guard lock(mutex_);
        if (returnOrder_ == ReturnOrder::Front) {
            freeQueue_.push_front(std::move(owned));
        } else {
            freeQueue_.push_back(std::move(owned));
        }
    }
    available_.notify_all();
}

void CodecBufferPool::abort() {
    logAt(*logger_, kLogDebug, "aborting codec buffer pool request now.");
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        ++abortCount_;
    }
    available_.notify_all();
}

void CodecBufferPool::resetAbort() {
    std::lock_guard lock(mutex_);
    if (!aborted_) return;
    logAt(*logger_, kLogDebug, "Reset buffer pool aborted status.");
    aborted_ = false;
}

void CodecBufferPool::setResolution(Dimensions resolution, Dimensions footprint) {
    std::lock_guard lock(mutex_);
    for (auto& container : freeQueue_) container->setResolution(resolution, footprint);
}

}  // namespace vorna::imaging
