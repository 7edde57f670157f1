// The pixel container that owns its pixels in system memory: what codecs decode into.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/imaging/pixel_container.h"
#include "core/imaging/plane_buffer.h"

namespace vorna::imaging {

class CodecPixelContainer : public IPixelContainerWritable {
public:
    using PixelConverter = std::function<uint32_t(uint32_t)>;
    using MetadataKeySet = std::set<MetadataKey>;

    // BGRA, top-down, footprint = resolution, system memory.
    explicit CodecPixelContainer(Dimensions resolution);
    CodecPixelContainer(Dimensions resolution, Dimensions footprint, PixelFormat format,
                        PixelOrder order, FrameOrigin origin, MemoryLocality locality);
    CodecPixelContainer(Dimensions resolution, PlanarFormat planarFormat, PixelOrder order,
                        FrameOrigin origin, MemoryLocality locality);
    // A copy of any container converted pixel by pixel into `format` (32-bit formats).
    CodecPixelContainer(const IPixelContainer& source, PixelFormat format,
                        PixelConverter converter);
    ~CodecPixelContainer() override = default;

    void accept(IPixelContainerVisitor& visitor) const override { visitor.visit(*this); }
    void accept(IPixelContainerVisitor& visitor) override { visitor.visit(*this); }

    const uint8_t* data(uint32_t plane) const override;
    const uint8_t* data() const override;
    uint8_t* mutableData(uint32_t plane) override;
    uint8_t* mutableData() override;

    void setFrameOrigin(FrameOrigin origin) override;
    void setAccessState(int32_t state) override;
    void setResolution(Dimensions resolution, Dimensions footprint) override;
    void setPlaneFootprint(uint32_t plane, Dimensions footprint) override;
    void setPixelFormat(PixelFormat format) override;
    void setPlanarFormat(PlanarFormat format) override;
    void setPixelOrder(PixelOrder order) override;

    // The byte size last requested for a plane's storage; 0 when the plane has none.
    uint64_t storageSize(uint32_t plane) const;

    // Copy-assignment from any packed container of the same resolution: flips rows between
    // pixel orders and reorders channels between 8-bit formats. Takes the source's frame
    // origin and shares its metadata items. The caller holds this container exclusively.
    CodecPixelContainer& operator<<(const IPixelContainer& source);
    // destination pixel := converter(source pixel) for 32-bit formats.
    void copyConvertPixels(const IPixelContainer& source, const PixelConverter& converter);
    // Fills the footprint margin of a top-down 32-bit picture with its edge pixels.
    void padToFootprint();
    // Replaces this container's metadata with the items of another (shared, not copied).
    void copyMetadataFrom(const IPixelContainer& source);

    // Compares this frame with the previous one in 8x8 blocks and publishes the requested
    // metadata. True when the frame changed or could not be compared.
    bool computeFrameMetadata(const IPixelContainer* previous, const MetadataKeySet& requested);
    bool computeChangeMap(const IPixelContainer* previous, bool rowMaskRequested,
                          bool blockValuesRequested);
    void computeContrastMap();

private:
    // A snapshot of the plane 0 layout that the copy routines work from.
    struct PackedView {
        Dimensions resolution;
        Dimensions footprint;
        PixelFormat format;
        PixelOrder order;
        uint8_t* pixels;
        uint64_t pitch;
    };

    void allocatePackedStorage(Dimensions footprint, PixelFormat format);
    void allocatePlanarStorage(const std::map<uint32_t, Dimensions>& footprints);
    void resizePlanes(const std::map<uint32_t, uint64_t>& sizes);
    PackedView packedDestination() const;
    void copySameFormat(const IPixelContainer& source);
    void copyConverting(const IPixelContainer& source);

    bool combinedPass(const IPixelContainer& previous, bool rowMaskRequested,
                      bool blockValuesRequested);
    bool analysisComparable(const IPixelContainer& previous) const;
    void prepareAnalysisMaps(Dimensions mapSize);
    // Publishes the change map, row mask, block count and block values of the analysis just
    // done; true when a block changed.
    bool publishChangeMetadata(bool rowMaskRequested, bool blockValuesRequested);

    mutable std::mutex storageMutex_;
    std::map<uint32_t, PlaneBuffer> planeBuffers_;  // guarded by storageMutex_

    // Frame-analysis state, kept from one analysis to the next.
    ByteMap changeMap_;
    RowMask changedRowMask_;
    WordMap blockValueMap_;
    ByteMap contrastMap_;
    uint32_t changedBlockCount_ = 0;
};

std::unique_ptr<CodecPixelContainer> createCodecPixelContainer(Dimensions resolution);

// Makes the empty containers of a codec buffer pool; storage comes with the first setResolution.
class CodecPixelContainerFactory : public IPixelContainerWritableFactory {
public:
    std::unique_ptr<IPixelContainerWritable> create() override;
};

}  // namespace vorna::imaging
