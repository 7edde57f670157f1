#include "core/imaging/codec_pixel_container.h"

#include <cstring>
#include <new>
#include <stdexcept>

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
    const uint64_t size = storageBytes(footprint.width, footprint.height, bytesPerPixel(format));
    auto it = planeBuffers_.find(kPlaneWhole);
    if (size == (it == planeBuffers_.end() ? 0 : it->second.size())) return;
    if (it == planeBuffers_.end()) it = planeBuffers_.try_emplace(kPlaneWhole).first;
    it->second.resize(size, /*shrinkAllowed=*/false);
    if (size > 0) std::memset(it->second.data(), 0, size);
}

// Caller holds storageMutex_.
void CodecPixelContainer::allocatePlanarStorage(const std::map<uint32_t, Dimensions>& footprints) {
    for (const auto& [plane, footprint] : footprints) {
        const uint64_t size =
            storageBytes(footprint.width, footprint.height, plane == kPlaneUV ? 2 : 1);
        auto it = planeBuffers_.find(plane);
        if (size == (it == planeBuffers_.end() ? 0 : it->second.size())) continue;
        if (it == planeBuffers_.end()) it = planeBuffers_.try_emplace(plane).first;
        it->second.grow(size);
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
    planeResolutions_ = {{kPlaneWhole, resolution}};
    planeFootprints_ = {{kPlaneWhole, footprint}};
    resolution_ = resolution;
    footprint_ = footprint;
    std::lock_guard storage(storageMutex_);
    allocatePackedStorage(footprint, pixelFormat_);
}

void CodecPixelContainer::setPlaneFootprint(uint32_t plane, Dimensions footprint) {
    std::lock_guard lock(containerMutex());
    if (pixelFormat_ != PixelFormat::Planar || planarFormat_ == PlanarFormat::NonPlanar) {
        throw std::runtime_error("Can't update image plane footprint for non planar container");
    }
    if (footprint.isEmpty()) throw std::invalid_argument("Invalid footprint specified");
    planeFootprints_[plane] = footprint;
    std::lock_guard storage(storageMutex_);
    allocatePlanarStorage(planeFootprints_);
}

void CodecPixelContainer::setPixelFormat(PixelFormat format) {
    Dimensions footprint;
    {
        std::lock_guard lock(containerMutex());
        pixelFormat_ = format;
        if (format != PixelFormat::Planar) planarFormat_ = PlanarFormat::NonPlanar;
        footprint = planeFootprints_.at(kPlaneWhole);
    }
    std::lock_guard storage(storageMutex_);
    allocatePackedStorage(footprint, format);
}

void CodecPixelContainer::setPlanarFormat(PlanarFormat format) {
    std::lock_guard lock(containerMutex());
    planarFormat_ = format;
    if (format == PlanarFormat::NonPlanar) return;
    pixelFormat_ = PixelFormat::Planar;

    const Dimensions full = planeResolutions_.at(kPlaneWhole);
    const Dimensions half = halfSize(full);
    switch (format) {
        case PlanarFormat::YUV420:
        case PlanarFormat::YUVJ420:
            planeResolutions_[kPlaneY] = full;
            planeResolutions_[kPlaneU] = half;
            planeResolutions_[kPlaneV] = half;
            break;
        case PlanarFormat::YUV444:
        case PlanarFormat::YUVJ444:
            planeResolutions_[kPlaneY] = full;
            planeResolutions_[kPlaneU] = full;
            planeResolutions_[kPlaneV] = full;
            break;
        case PlanarFormat::NV12:
            planeResolutions_[kPlaneY] = full;
            planeResolutions_[kPlaneUV] = half;
            break;
        default:
            break;
    }
    // Planes are laid out in whole 8x8 blocks.
    for (const auto& [plane, res] : planeResolutions_) {
        planeFootprints_[plane] = {roundUpTo8(res.width), roundUpTo8(res.height)};
    }
    std::lock_guard storage(storageMutex_);
    allocatePlanarStorage(planeFootprints_);
}

}  // namespace vorna::imaging
