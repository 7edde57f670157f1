#include "core/imaging/pixel_container.h"

#include <stdexcept>

namespace vorna::imaging {

// --- IPixelContainer: answers for pictures that have only plane 0 ---

Dimensions IPixelContainer::resolution(uint32_t plane) const {
    return plane == kPlaneWhole ? resolution() : Dimensions::unset();
}

Dimensions IPixelContainer::footprint(uint32_t plane) const {
    return plane == kPlaneWhole ? footprint() : Dimensions::unset();
}

uint64_t IPixelContainer::pitch(uint32_t plane) const {
    if (plane != kPlaneWhole) throw std::logic_error("invalid plane specified for pitch");
    return pitch();
}

const uint8_t* IPixelContainer::data(uint32_t plane) const {
    return plane == kPlaneWhole ? data() : nullptr;
}

// --- IPixelContainerWritable ---

IPixelContainerWritable::IPixelContainerWritable(PixelOrder order, PixelFormat format,
                                                 MemoryLocality locality, Dimensions resolution,
                                                 Dimensions footprint, FrameOrigin origin)
    : pixelOrder_(order),
      pixelFormat_(format),
      memoryLocality_(locality),
      resolution_(resolution),
      footprint_(footprint),
      planeResolutions_{{kPlaneWhole, resolution}},
      planeFootprints_{{kPlaneWhole, footprint}},
      frameOrigin_(origin) {
    if (format == PixelFormat::Planar) {
        throw std::invalid_argument("Non planar constructor invoked with Planar format");
    }
}

IPixelContainerWritable::IPixelContainerWritable(PixelOrder order, PlanarFormat planarFormat,
                                                 MemoryLocality locality, Dimensions resolution,
                                                 FrameOrigin origin)
    : pixelOrder_(order),
      pixelFormat_(PixelFormat::Planar),
      planarFormat_(planarFormat),
      memoryLocality_(locality),
      resolution_(resolution),
      footprint_(Dimensions::unset()),
      planeResolutions_{{kPlaneWhole, resolution}},
      frameOrigin_(origin) {
    if (planarFormat == PlanarFormat::NonPlanar) {
        throw std::invalid_argument("Planar constructor invoked with NonPlanar format");
    }
}

IPixelContainerWritable::IPixelContainerWritable()
    : planeResolutions_{{kPlaneWhole, Dimensions{}}},
      planeFootprints_{{kPlaneWhole, Dimensions{}}} {}

PixelOrder IPixelContainerWritable::pixelOrder() const {
    std::lock_guard lock(containerMutex());
    return pixelOrder_;
}

PixelFormat IPixelContainerWritable::pixelFormat() const {
    std::lock_guard lock(containerMutex());
    return pixelFormat_;
}

PlanarFormat IPixelContainerWritable::planarFormat() const {
    std::lock_guard lock(containerMutex());
    return planarFormat_;
}

MemoryLocality IPixelContainerWritable::memoryLocality() const {
    std::lock_guard lock(containerMutex());
    return memoryLocality_;
}

Dimensions IPixelContainerWritable::resolution(uint32_t plane) const {
    {
        std::lock_guard lock(containerMutex());
        if (auto it = planeResolutions_.find(plane); it != planeResolutions_.end())
            return it->second;
    }
    // The whole-picture getter locks again, so it runs after the lock is released.
    return plane == kPlaneWhole ? resolution() : Dimensions::unset();
}

Dimensions IPixelContainerWritable::resolution() const {
    std::lock_guard lock(containerMutex());
    return resolution_;
}

Dimensions IPixelContainerWritable::footprint(uint32_t plane) const {
    {
        std::lock_guard lock(containerMutex());
        if (auto it = planeFootprints_.find(plane); it != planeFootprints_.end()) return it->second;
    }
    return plane == kPlaneWhole ? footprint() : Dimensions::unset();
}

Dimensions IPixelContainerWritable::footprint() const {
    std::lock_guard lock(containerMutex());
    return footprint_;
}

namespace {

void requireFootprint(const Dimensions& footprint) {
    if (footprint.width == Dimensions::UNSET) {
        throw std::logic_error("cannot determine pitch for uninitialized pixel container");
    }
}

}  // namespace

uint64_t IPixelContainerWritable::pitch(uint32_t plane) const {
    if (plane == kPlaneWhole) {
        const Dimensions fp = footprint(plane);
        requireFootprint(fp);
        return fp.width * bytesPerPixel(pixelFormat());
    }
    const Dimensions fp = footprint(plane);
    requireFootprint(fp);
    return plane == kPlaneUV ? fp.width * 2 : fp.width;
}

uint64_t IPixelContainerWritable::pitch() const {
    const Dimensions fp = footprint();
    requireFootprint(fp);
    return fp.width * bytesPerPixel(pixelFormat());
}

FrameOrigin IPixelContainerWritable::frameOrigin() const {
    std::lock_guard lock(containerMutex());
    return frameOrigin_;
}

uint8_t* IPixelContainerWritable::mutableData(uint32_t plane) {
    {
        std::lock_guard lock(containerMutex());
        if (auto it = planeMemory_.find(plane); it != planeMemory_.end()) {
            return static_cast<uint8_t*>(it->second);
        }
    }
    return plane == kPlaneWhole ? mutableData() : nullptr;
}

void IPixelContainerWritable::setPlaneFootprint(uint32_t, Dimensions) {}

void IPixelContainerWritable::setPlanarFormat(PlanarFormat) {}

int32_t IPixelContainerWritable::accessState() const {
    std::lock_guard lock(containerMutex());
    return accessState_;
}

bool IPixelContainerWritable::storageReallocated() const {
    std::lock_guard lock(containerMutex());
    return storageReallocated_;
}

}  // namespace vorna::imaging
