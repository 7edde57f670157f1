// The picture object every decoder and renderer exchanges: geometry, layout, memory, metadata.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/imaging/pixel_container_visitor.h"
#include "core/imaging/pixel_metadata.h"
#include "core/imaging/pixel_types.h"

namespace vorna::imaging {

// The read side of a picture. Owns the container mutex and the metadata map.
class IPixelContainer {
public:
    class IMetadata {
    public:
        virtual ~IMetadata() = default;
    };

    // One immutable item: shared between containers when metadata is copied.
    template <MetadataKey K, typename T = MetadataValueT<K>>
    class Metadata final : public IMetadata {
    public:
        using value_type = T;
        static constexpr MetadataKey key = K;

        Metadata(int32_t flags, T value) : value_(std::move(value)), flags_(flags) {}
        const T& value() const { return value_; }
        int32_t flags() const { return flags_; }

    private:
        const T value_;
        const int32_t flags_;
    };

    using MetadataMap = std::unordered_map<MetadataKey, std::shared_ptr<IMetadata>>;

    IPixelContainer() = default;
    IPixelContainer(const IPixelContainer&) = delete;
    IPixelContainer& operator=(const IPixelContainer&) = delete;
    virtual ~IPixelContainer() = default;

    virtual void accept(IPixelContainerVisitor&) const {}
    virtual void accept(IPixelContainerVisitor&) {}

    virtual PixelOrder pixelOrder() const = 0;
    virtual PixelFormat pixelFormat() const = 0;
    virtual PlanarFormat planarFormat() const { return PlanarFormat::NonPlanar; }
    virtual MemoryLocality memoryLocality() const = 0;

    virtual Dimensions resolution(uint32_t plane) const;
    virtual Dimensions resolution() const = 0;
    virtual Dimensions footprint(uint32_t plane) const;
    virtual Dimensions footprint() const = 0;
    // Bytes from one row of the plane to the next.
    virtual uint64_t pitch(uint32_t plane) const;
    virtual uint64_t pitch() const = 0;
    virtual const uint8_t* data(uint32_t plane) const;
    virtual const uint8_t* data() const = 0;

    virtual FrameOrigin frameOrigin() const = 0;

    // The map itself, unlocked: whoever touches it holds the container mutex.
    virtual const MetadataMap& metadata() const { return metadata_; }
    virtual MetadataMap& metadata() { return metadata_; }

    // Replaces the item of key K with a new one holding a copy of the value.
    template <MetadataKey K>
    void setMetadata(int32_t flags, MetadataValueT<K> value) {
        auto item = std::make_shared<Metadata<K>>(flags, std::move(value));
        std::lock_guard lock(containerMutex_);
        auto& map = metadata();
        map.erase(K);
        map.emplace(K, std::move(item));
    }

    // The item of key K, or empty. Items are immutable, so the result stays valid after a
    // producer replaced the key's item.
    template <MetadataKey K>
    std::shared_ptr<const Metadata<K>> getMetadata() const {
        std::lock_guard lock(containerMutex_);
        const auto& map = metadata();
        auto it = map.find(K);
        if (it == map.end()) return {};
        return std::dynamic_pointer_cast<const Metadata<K>>(it->second);
    }

protected:
    std::mutex& containerMutex() const { return containerMutex_; }

private:
    mutable std::mutex containerMutex_;
    MetadataMap metadata_;
};

// A picture whose attributes live in members guarded by the container mutex.
class IPixelContainerWritable : public IPixelContainer {
public:
    // Non-planar picture.
    IPixelContainerWritable(PixelOrder order, PixelFormat format, MemoryLocality locality,
                            Dimensions resolution, Dimensions footprint, FrameOrigin origin);
    // Planar picture: the concrete class lays the planes out.
    IPixelContainerWritable(PixelOrder order, PlanarFormat planarFormat, MemoryLocality locality,
                            Dimensions resolution, FrameOrigin origin);
    // For containers that answer every getter from another object.
    IPixelContainerWritable();
    ~IPixelContainerWritable() override = default;

    PixelOrder pixelOrder() const override;
    PixelFormat pixelFormat() const override;
    PlanarFormat planarFormat() const override;
    MemoryLocality memoryLocality() const override;

    Dimensions resolution(uint32_t plane) const override;
    Dimensions resolution() const override;
    Dimensions footprint(uint32_t plane) const override;
    Dimensions footprint() const override;
    uint64_t pitch(uint32_t plane) const override;
    uint64_t pitch() const override;
    using IPixelContainer::data;

    FrameOrigin frameOrigin() const override;

    virtual uint8_t* mutableData(uint32_t plane);
    virtual uint8_t* mutableData() = 0;

    virtual void setFrameOrigin(FrameOrigin origin) = 0;
    virtual void setAccessState(int32_t state) = 0;
    virtual void setResolution(Dimensions resolution, Dimensions footprint) = 0;
    virtual void setPlaneFootprint(uint32_t plane, Dimensions footprint);
    virtual void setPixelFormat(PixelFormat format) = 0;
    virtual void setPlanarFormat(PlanarFormat format);
    virtual void setPixelOrder(PixelOrder order) = 0;

    virtual int32_t accessState() const;
    virtual bool storageReallocated() const;

protected:
    // The members below are guarded by containerMutex().
    int32_t accessState_ = 0;
    std::map<uint32_t, void*> planeMemory_;
    PixelOrder pixelOrder_{};
    PixelFormat pixelFormat_{};
    PlanarFormat planarFormat_ = PlanarFormat::NonPlanar;
    MemoryLocality memoryLocality_{};
    Dimensions resolution_{};
    Dimensions footprint_{};
    std::map<uint32_t, Dimensions> planeResolutions_;
    std::map<uint32_t, Dimensions> planeFootprints_;
    FrameOrigin frameOrigin_{};
    bool storageReallocated_ = false;
};

class IPixelContainerWritableFactory {
public:
    virtual ~IPixelContainerWritableFactory() = default;
    virtual std::unique_ptr<IPixelContainerWritable> create() = 0;
};

}  // namespace vorna::imaging
