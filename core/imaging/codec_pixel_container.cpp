#include "core/imaging/codec_pixel_container.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/imaging/storage_math.h"

namespace vorna::imaging {
namespace {

void requireSupportedOrder(PixelOrder order) {
    if (order != PixelOrder::TopDown && order != PixelOrder::BottomUp) {
        throw std::invalid_argument("Unsupported pixel order");
    }
}

PixelFormat requireHeldFormat(PixelFormat format) {
    if (bytesPerPixel(format) == 0) throw std::invalid_argument("Unsupported pixel format");
    return format;
}

uint64_t roundUpTo8(uint64_t v) {
    if (v > UINT64_MAX - 7) throw std::bad_alloc();
    return (v + 7) / 8 * 8;
}

}  // namespace

CodecPixelContainer::CodecPixelContainer(Dimensions resolution)
    : CodecPixelContainer(resolution, resolution, PixelFormat::BGRA_8888, PixelOrder::TopDown,
                          FrameOrigin{}, MemoryLocality::System) {}

CodecPixelContainer::CodecPixelContainer(Dimensions resolution, Dimensions footprint,
                                         PixelFormat format, PixelOrder order, FrameOrigin origin,
                                         MemoryLocality locality)
    : IPixelContainerWritable(order, format, locality, resolution, footprint, origin) {
    requireSupportedOrder(order);
    requireHeldFormat(format);
    std::lock_guard storage(storageMutex_);
    allocatePackedStorage(planeFootprints_.at(kPlaneWhole), format);
}

CodecPixelContainer::CodecPixelContainer(Dimensions resolution, PlanarFormat planarFormat,
                                         PixelOrder order, FrameOrigin origin,
                                         MemoryLocality locality)
    : IPixelContainerWritable(order, planarFormat, locality, resolution, origin) {
    requireSupportedOrder(order);
    CodecPixelContainer::setPlanarFormat(planarFormat);
}

CodecPixelContainer::CodecPixelContainer(const IPixelContainer& source, PixelFormat format,
                                         PixelConverter converter)
    : CodecPixelContainer(source.resolution(), source.footprint(), format, source.pixelOrder(),
                          source.frameOrigin(), MemoryLocality::System) {
    copyConvertPixels(source, converter);
}

std::unique_ptr<CodecPixelContainer> createCodecPixelContainer(Dimensions resolution) {
    return std::make_unique<CodecPixelContainer>(resolution);
}

std::unique_ptr<IPixelContainerWritable> CodecPixelContainerFactory::create() {
    return std::make_unique<CodecPixelContainer>(Dimensions{0, 0}, Dimensions{0, 0},
                                                 PixelFormat::BGRA_8888, PixelOrder::TopDown,
                                                 FrameOrigin{}, MemoryLocality::System);
}

// --- pixel memory ---

const uint8_t* CodecPixelContainer::data(uint32_t plane) const {
    std::lock_guard lock(containerMutex());
    std::lock_guard storage(storageMutex_);
    auto it = planeBuffers_.find(plane);
    return it == planeBuffers_.end() ? nullptr : it->second.data();
}

const uint8_t* CodecPixelContainer::data() const {
    return data(kPlaneWhole);
}

uint8_t* CodecPixelContainer::mutableData(uint32_t plane) {
    std::lock_guard storage(storageMutex_);
    auto it = planeBuffers_.find(plane);
    return it == planeBuffers_.end() ? nullptr : it->second.data();
}

uint8_t* CodecPixelContainer::mutableData() {
    return mutableData(kPlaneWhole);
}

uint64_t CodecPixelContainer::storageSize(uint32_t plane) const {
    std::lock_guard storage(storageMutex_);
    auto it = planeBuffers_.find(plane);
    return it == planeBuffers_.end() ? 0 : it->second.size();
}

// Caller holds storageMutex_.
void CodecPixelContainer::allocatePackedStorage(Dimensions footprint, PixelFormat format) {
    if (footprint.isEmpty()) return;
    resizePlanes(
        {{kPlaneWhole, storageBytes(footprint.width, footprint.height, bytesPerPixel(format))}});
}

// Caller holds storageMutex_.
void CodecPixelContainer::allocatePlanarStorage(const std::map<uint32_t, Dimensions>& footprints) {
    std::map<uint32_t, uint64_t> sizes;
    for (const auto& [plane, footprint] : footprints) {
        sizes[plane] = storageBytes(footprint.width, footprint.height, plane == kPlaneUV ? 2 : 1);
    }
    resizePlanes(sizes);
}

// Caller holds storageMutex_. A plane whose required size changed gets a larger block when it
// needs one (a smaller size keeps the block and its recorded size) and its first `size` bytes
// zeroed. Every new block is allocated before any plane changes, so on std::bad_alloc all
// storage stays exactly as it was.
void CodecPixelContainer::resizePlanes(const std::map<uint32_t, uint64_t>& sizes) {
    std::vector<std::pair<uint32_t, uint64_t>> changed;
    std::map<uint32_t, PlaneBuffer> grown;
    for (const auto& [plane, size] : sizes) {
        auto it = planeBuffers_.find(plane);
        const uint64_t current = it == planeBuffers_.end() ? 0 : it->second.size();
        if (size == current) continue;
        changed.emplace_back(plane, size);
        if (size > current) grown.try_emplace(plane).first->second.grow(size);
    }
    // Nothing below allocates: blocks are swapped in and map nodes moved over.
    for (const auto& [plane, size] : changed) {
        auto it = planeBuffers_.find(plane);
        if (auto fresh = grown.find(plane); fresh != grown.end()) {
            if (it == planeBuffers_.end()) {
                it = planeBuffers_.insert(grown.extract(fresh)).position;
            } else {
                it->second.swapStorage(fresh->second);
            }
        }
        if (size > 0) std::memset(it->second.data(), 0, size);
    }
}

// --- setters ---

void CodecPixelContainer::setFrameOrigin(FrameOrigin origin) {
    std::lock_guard lock(containerMutex());
    frameOrigin_ = origin;
}

void CodecPixelContainer::setAccessState(int32_t state) {
    std::lock_guard lock(containerMutex());
    accessState_ = state;
}

void CodecPixelContainer::setPixelOrder(PixelOrder order) {
    std::lock_guard lock(containerMutex());
    pixelOrder_ = order;
}

// The setters below change a picture's geometry only once its storage exists: a failed
// allocation leaves the container as it was, so no reader sees a footprint its storage lacks.

void CodecPixelContainer::setResolution(Dimensions resolution, Dimensions footprint) {
    std::lock_guard lock(containerMutex());
    if (resolution.isEmpty() || footprint.isEmpty()) {
        throw std::invalid_argument("Invalid resolution specified");
    }
    auto res0 = planeResolutions_.find(kPlaneWhole);
    auto fp0 = planeFootprints_.find(kPlaneWhole);
    if (res0 != planeResolutions_.end() && fp0 != planeFootprints_.end() &&
        res0->second == resolution && fp0->second == footprint) {
        return;  // same geometry: storage and pixels stay
    }
    std::map<uint32_t, Dimensions> resolutions{{kPlaneWhole, resolution}};
    std::map<uint32_t, Dimensions> footprints{{kPlaneWhole, footprint}};
    {
        std::lock_guard storage(storageMutex_);
        allocatePackedStorage(footprint, pixelFormat_);
    }
    planeResolutions_.swap(resolutions);
    planeFootprints_.swap(footprints);
    resolution_ = resolution;
    footprint_ = footprint;
}

void CodecPixelContainer::setPlaneFootprint(uint32_t plane, Dimensions footprint) {
    std::lock_guard lock(containerMutex());
    if (pixelFormat_ != PixelFormat::Planar || planarFormat_ == PlanarFormat::NonPlanar) {
        throw std::runtime_error("Can't update image plane footprint for non planar container");
    }
    if (footprint.isEmpty()) throw std::invalid_argument("Invalid footprint specified");
    std::map<uint32_t, Dimensions> footprints = planeFootprints_;
    footprints[plane] = footprint;
    {
        std::lock_guard storage(storageMutex_);
        allocatePlanarStorage(footprints);
    }
    planeFootprints_.swap(footprints);
}

void CodecPixelContainer::setPixelFormat(PixelFormat format) {
    std::lock_guard lock(containerMutex());
    {
        std::lock_guard storage(storageMutex_);
        allocatePackedStorage(planeFootprints_.at(kPlaneWhole), format);
    }
    pixelFormat_ = format;
    if (format != PixelFormat::Planar) planarFormat_ = PlanarFormat::NonPlanar;
}

void CodecPixelContainer::setPlanarFormat(PlanarFormat format) {
    std::lock_guard lock(containerMutex());
    if (format == PlanarFormat::NonPlanar) {
        planarFormat_ = format;
        return;
    }
    std::map<uint32_t, Dimensions> resolutions = planeResolutions_;
    const Dimensions full = resolutions.at(kPlaneWhole);
    const Dimensions half = halfSize(full);
    switch (format) {
        case PlanarFormat::YUV420:
        case PlanarFormat::YUVJ420:
            resolutions[kPlaneY] = full;
            resolutions[kPlaneU] = half;
            resolutions[kPlaneV] = half;
            break;
        case PlanarFormat::YUV444:
        case PlanarFormat::YUVJ444:
            resolutions[kPlaneY] = full;
            resolutions[kPlaneU] = full;
            resolutions[kPlaneV] = full;
            break;
        case PlanarFormat::NV12:
            resolutions[kPlaneY] = full;
            resolutions[kPlaneUV] = half;
            break;
        default:
            break;
    }
    // Planes are laid out in whole 8x8 blocks.
    std::map<uint32_t, Dimensions> footprints = planeFootprints_;
    for (const auto& [plane, res] : resolutions) {
        footprints[plane] = {roundUpTo8(res.width), roundUpTo8(res.height)};
    }
    {
        std::lock_guard storage(storageMutex_);
        allocatePlanarStorage(footprints);
    }
    planarFormat_ = format;
    pixelFormat_ = PixelFormat::Planar;
    planeResolutions_.swap(resolutions);
    planeFootprints_.swap(footprints);
}

}  // namespace vorna::imaging
