// A codec container whose storage cannot grow keeps its old geometry, so nothing reads or
// writes past its storage afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "core/imaging/codec_pixel_container.h"

namespace vorna::imaging {
namespace {

// Everything a failed setter must leave as it was.
struct Geometry {
    PixelFormat format;
    PlanarFormat planar;
    Dimensions resolution;
    Dimensions footprint;
    std::map<uint32_t, Dimensions> planeResolutions;
    std::map<uint32_t, Dimensions> planeFootprints;
    std::map<uint32_t, uint64_t> storage;
    std::map<uint32_t, const uint8_t*> pixels;

    static Geometry of(const CodecPixelContainer& c) {
        Geometry g{
            c.pixelFormat(), c.planarFormat(), c.resolution(), c.footprint(), {}, {}, {}, {}};
        for (uint32_t plane = 0; plane <= kPlaneUV; ++plane) {
            g.planeResolutions[plane] = c.resolution(plane);
            g.planeFootprints[plane] = c.footprint(plane);
            g.storage[plane] = c.storageSize(plane);
            g.pixels[plane] = c.data(plane);
        }
        return g;
    }
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

CodecPixelContainer packed(Dimensions res, PixelFormat format) {
    return CodecPixelContainer(res, res, format, PixelOrder::TopDown, {}, MemoryLocality::System);
}

CodecPixelContainer planar(Dimensions res, PlanarFormat format) {
    return CodecPixelContainer(res, format, PixelOrder::TopDown, {}, MemoryLocality::System);
}

struct FailedGrowth {
    std::string name;
    uint64_t limit;  // the largest block that may still be allocated
    std::function<CodecPixelContainer()> make;
    std::function<void(CodecPixelContainer&)> grow;
};

TEST(CodecPixelStorage, FailedAllocationLeavesGeometryAndStorageAsTheyWere) {
    const FailedGrowth cases[] = {
        {"setResolution", 256,
         [] {
             return packed({8, 8}, PixelFormat::BGRA_8888);
         },
         [](CodecPixelContainer& c) {
             c.setResolution({64, 64}, {64, 64});
         }},
        {"setResolution, footprint only", 256,
         [] {
             return packed({8, 8}, PixelFormat::BGRA_8888);
         },
         [](CodecPixelContainer& c) {
             c.setResolution({8, 8}, {64, 8});
         }},
        {"setPixelFormat", 192,
         [] {
             return packed({8, 8}, PixelFormat::RGB_888);
         },
         [](CodecPixelContainer& c) { c.setPixelFormat(PixelFormat::BGRA_8888); }},
        {"setPlaneFootprint", 256,
         [] {
             return planar({16, 16}, PlanarFormat::YUV420);
         },
         [](CodecPixelContainer& c) {
             c.setPlaneFootprint(kPlaneU, {64, 64});
         }},
        {"setPlanarFormat", 64,
         [] {
             return planar({16, 16}, PlanarFormat::YUV420);
         },
         [](CodecPixelContainer& c) { c.setPlanarFormat(PlanarFormat::YUV444); }},
        {"setPlanarFormat NV12", 64,
         [] {
             return planar({16, 16}, PlanarFormat::YUV420);
         },
         [](CodecPixelContainer& c) { c.setPlanarFormat(PlanarFormat::NV12); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodecPixelContainer container = c.make();
        const Geometry before = Geometry::of(container);
        {
            ScopedPlaneAllocationLimit limit(c.limit);
            EXPECT_THROW(c.grow(container), std::bad_alloc);
        }
        EXPECT_TRUE(Geometry::of(container) == before);
        // Once memory is back the same change goes through.
        EXPECT_NO_THROW(c.grow(container));
        EXPECT_FALSE(Geometry::of(container) == before);
    }
}

TEST(CodecPixelStorage, ContainerStaysUsableAfterAFailedGrowth) {
    CodecPixelContainer frame = packed({8, 8}, PixelFormat::BGRA_8888);
    std::memset(frame.mutableData(), 0x40, 8 * 8 * 4);
    {
        ScopedPlaneAllocationLimit limit(256);
        ASSERT_THROW(frame.setResolution({64, 64}, {64, 64}), std::bad_alloc);
    }
    // The analysis and the copies read exactly the old 8x8 picture.
    CodecPixelContainer previous = packed({8, 8}, PixelFormat::BGRA_8888);
    EXPECT_TRUE(
        frame.computeFrameMetadata(&previous, {MetadataKey::ChangeMap, MetadataKey::ContrastMap}));
    EXPECT_EQ(frame.getMetadata<MetadataKey::ChangedBlockCount>()->value(), 1u);

    CodecPixelContainer rgba = packed({8, 8}, PixelFormat::RGBA_8888);
    rgba << frame;
    EXPECT_EQ(rgba.data()[8 * 8 * 4 - 1], 0x40);
    CodecPixelContainer same = packed({8, 8}, PixelFormat::BGRA_8888);
    same << frame;
    EXPECT_EQ(std::memcmp(same.data(), frame.data(), 8 * 8 * 4), 0);
    // A bigger previous frame is not comparable with the picture that stayed 8x8.
    CodecPixelContainer big = packed({64, 64}, PixelFormat::BGRA_8888);
    EXPECT_TRUE(frame.computeChangeMap(&big, false, false));
}

TEST(CodecPixelStorage, GrowingSeveralPlanesIsAllOrNothing) {
    // YUV420 to YUV444 grows planes 2 and 3; the second of the two allocations fails.
    CodecPixelContainer c = planar({16, 16}, PlanarFormat::YUV420);
    const Geometry before = Geometry::of(c);
    {
        ScopedPlaneAllocationLimit limit(UINT64_MAX, /*allocationsThatSucceed=*/1);
        EXPECT_THROW(c.setPlanarFormat(PlanarFormat::YUV444), std::bad_alloc);
    }
    EXPECT_TRUE(Geometry::of(c) == before);
    c.setPlanarFormat(PlanarFormat::YUV444);
    EXPECT_EQ(c.storageSize(kPlaneU), 16u * 16);
    EXPECT_EQ(c.storageSize(kPlaneV), 16u * 16);
}

}  // namespace
}  // namespace vorna::imaging
