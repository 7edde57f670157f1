#include "core/imaging/pixel_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/imaging/codec_pixel_container.h"

namespace vorna::imaging {
namespace {

TEST(PixelTypes, FormatTableGivesNamesAndSizes) {
    struct Case {
        PixelFormat format;
        const char* name;
        uint8_t bytes;
    };
    const Case cases[] = {
        {PixelFormat::BGRA_8888, "BGRA 8|8|8|8", 4},
        {PixelFormat::ARGB_8888, "ARGB 8|8|8", 4},
        {PixelFormat::RGB_888, "RGB 8|8|8", 3},
        {PixelFormat::RGBA_8888, "RGBA 8|8|8|8", 4},
        {PixelFormat::LUMA_8, "LUMA 8", 1},
        {PixelFormat::RGB_565, "RGB 5|6|5", 0},
        {PixelFormat::RGB_666, "RGB 6|6|6", 0},
        {PixelFormat::RGB_101010, "RGB 10|10|10", 4},
        {PixelFormat::BGR_101010, "BGR 10|10|10", 4},
        {PixelFormat::RGB_161616, "RGB 16|16|16", 0},
        {PixelFormat::YUV444_888, "YUV444 8|8|8", 0},
        {PixelFormat::AYUV444_8888, "AYUV444 8|8|8|8", 0},
        {PixelFormat::UYVY422_888, "UYVY422 8|8|8", 0},
        {PixelFormat::YUY2_422_888, "YUY2_422 8|8|8", 0},
        {PixelFormat::YUV411_888, "YUV411 8|8|8", 0},
        {PixelFormat::BGR_888, "BGR 8|8|8", 3},
        {PixelFormat::Planar, "Planar", 0},
        {PixelFormat::ARGB_2101010, "ARGB 2|10|10|10", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayName(c.format), c.name);
        EXPECT_EQ(bytesPerPixel(c.format), c.bytes) << c.name;
        EXPECT_EQ(is32BitFormat(c.format), c.bytes == 4) << c.name;
    }
    EXPECT_EQ(displayName(static_cast<PixelFormat>(3)), "Unknown");
    EXPECT_EQ(bytesPerPixel(static_cast<PixelFormat>(3)), 0);
}

TEST(PixelTypes, PlanarNames) {
    EXPECT_EQ(displayName(PlanarFormat::NonPlanar), "Non Planar");
    EXPECT_EQ(displayName(PlanarFormat::YUV420), "YUV 4|2|0 Planar");
    EXPECT_EQ(displayName(PlanarFormat::YUVJ420), "YUVJ 4|2|0 Planar");
    EXPECT_EQ(displayName(PlanarFormat::YUV444), "YUV 4|4|4 Planar");
    EXPECT_EQ(displayName(PlanarFormat::YUVJ444), "YUVJ 4|4|4 Planar");
    EXPECT_EQ(displayName(PlanarFormat::NV12), "NV12 Planar");
    EXPECT_EQ(displayName(static_cast<PlanarFormat>(32)), "Unknown");
}

TEST(PixelTypes, DimensionsEmptiness) {
    EXPECT_EQ(Dimensions::UNSET, 4294967295ull);
    EXPECT_TRUE((Dimensions{0, 0}).isEmpty());
    EXPECT_TRUE(Dimensions::unset().isEmpty());
    EXPECT_FALSE((Dimensions{0, 5}).isEmpty());
    EXPECT_FALSE((Dimensions{Dimensions::UNSET, 0}).isEmpty());
    EXPECT_EQ(halfSize({1919, 1079}), (Dimensions{960, 540}));
}

// A writable container that keeps no storage, to reach the base behaviour.
class BareWritable final : public IPixelContainerWritable {
public:
    using IPixelContainerWritable::IPixelContainerWritable;
    using IPixelContainerWritable::mutableData;
    const uint8_t* data() const override { return nullptr; }
    uint8_t* mutableData() override { return whole; }
    void setFrameOrigin(FrameOrigin) override {}
    void setAccessState(int32_t) override {}
    void setResolution(Dimensions, Dimensions) override {}
    void setPixelFormat(PixelFormat f) override { pixelFormat_ = f; }
    void setPixelOrder(PixelOrder) override {}
    void dropPlane0() {
        planeResolutions_.erase(kPlaneWhole);
        planeFootprints_.erase(kPlaneWhole);
    }
    void addPlaneMemory(uint32_t plane, void* p) { planeMemory_[plane] = p; }

    uint8_t* whole = nullptr;  // what the whole-picture mutableData() answers
};

TEST(PixelContainerWritable, NonPlanarConstructorSetsMembers) {
    BareWritable c(PixelOrder::BottomUp, PixelFormat::RGBA_8888, MemoryLocality::System, {10, 6},
                   {16, 8}, {7, 9});
    EXPECT_EQ(c.pixelOrder(), PixelOrder::BottomUp);
    EXPECT_EQ(c.pixelFormat(), PixelFormat::RGBA_8888);
    EXPECT_EQ(c.planarFormat(), PlanarFormat::NonPlanar);
    EXPECT_EQ(c.memoryLocality(), MemoryLocality::System);
    EXPECT_EQ(c.resolution(0), (Dimensions{10, 6}));
    EXPECT_EQ(c.footprint(0), (Dimensions{16, 8}));
    EXPECT_EQ(c.resolution(7), Dimensions::unset());
    EXPECT_EQ(c.footprint(3), Dimensions::unset());
    EXPECT_EQ(c.pitch(), 64u);
    EXPECT_EQ(c.pitch(0), 64u);
    EXPECT_EQ(c.frameOrigin(), (FrameOrigin{7, 9}));
    EXPECT_EQ(c.accessState(), 0);
    EXPECT_FALSE(c.storageReallocated());
}

TEST(PixelContainerWritable, ConstructorsRefuseTheOtherKind) {
    try {
        BareWritable c(PixelOrder::TopDown, PixelFormat::Planar, MemoryLocality::System, {1, 1},
                       {1, 1}, {});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Non planar constructor invoked with Planar format");
    }
    try {
        BareWritable c(PixelOrder::TopDown, PlanarFormat::NonPlanar, MemoryLocality::System, {1, 1},
                       {});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Planar constructor invoked with NonPlanar format");
    }
}

TEST(PixelContainerWritable, PlanarConstructorHasNoPitchYet) {
    BareWritable c(PixelOrder::TopDown, PlanarFormat::YUV420, MemoryLocality::System, {4, 4}, {});
    EXPECT_EQ(c.pixelFormat(), PixelFormat::Planar);
    EXPECT_EQ(c.footprint(), Dimensions::unset());
    try {
        (void)c.pitch();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "cannot determine pitch for uninitialized pixel container");
    }
}

TEST(PixelContainerWritable, DefaultConstructorIsZero) {
    BareWritable c;
    EXPECT_EQ(static_cast<uint32_t>(c.pixelFormat()), 0u);
    EXPECT_EQ(c.resolution(), (Dimensions{0, 0}));
    EXPECT_EQ(c.footprint(0), (Dimensions{0, 0}));
    EXPECT_EQ(c.pitch(), 0u);
    EXPECT_TRUE(c.frameOrigin().isEmpty());
}

TEST(PixelContainerWritable, PlaneZeroFallsBackToWholePicture) {
    BareWritable c(PixelOrder::TopDown, PixelFormat::BGRA_8888, MemoryLocality::System, {3, 2},
                   {4, 2}, {});
    c.dropPlane0();
    EXPECT_EQ(c.resolution(0), c.resolution());
    EXPECT_EQ(c.footprint(0), c.footprint());
    EXPECT_EQ(c.mutableData(0), nullptr);
    uint8_t memory[4];
    c.addPlaneMemory(2, memory);
    EXPECT_EQ(c.mutableData(2), memory);
    EXPECT_EQ(c.mutableData(3), nullptr);
}

// Only plane 0 falls back to the whole picture's memory; another plane without memory of its
// own has none.
TEST(PixelContainerWritable, OnlyPlaneZeroFallsBackToWholePictureMemory) {
    BareWritable c(PixelOrder::TopDown, PixelFormat::BGRA_8888, MemoryLocality::System, {3, 2},
                   {4, 2}, {});
    uint8_t memory[32];
    c.whole = memory;
    EXPECT_EQ(c.mutableData(0), memory);
    EXPECT_EQ(c.mutableData(1), nullptr);
    EXPECT_EQ(c.mutableData(4), nullptr);
}

TEST(PixelContainerWritable, PitchOfFormatWithoutByteSizeIsZero) {
    BareWritable c(PixelOrder::TopDown, PixelFormat::BGRA_8888, MemoryLocality::System, {3, 2},
                   {4, 2}, {});
    c.setPixelFormat(PixelFormat::RGB_565);
    EXPECT_EQ(c.pitch(), 0u);
}

TEST(PixelContainer, BaseAnswersForMissingPlanes) {
    BareWritable c(PixelOrder::TopDown, PixelFormat::BGRA_8888, MemoryLocality::System, {3, 2},
                   {4, 2}, {});
    const IPixelContainer& base = c;
    EXPECT_EQ(base.IPixelContainer::data(2), nullptr);
    EXPECT_EQ(base.IPixelContainer::resolution(5), Dimensions::unset());
    EXPECT_EQ(base.IPixelContainer::footprint(0), (Dimensions{4, 2}));
    EXPECT_EQ(base.IPixelContainer::footprint(3), Dimensions::unset());
    EXPECT_EQ(base.IPixelContainer::pitch(0), 16u);
    try {
        (void)base.IPixelContainer::pitch(1);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "invalid plane specified for pitch");
    }
}

// A writable picture of plane 0 alone has no other plane to size and no planar layout to take:
// both setters leave it as it was.
TEST(PixelContainerWritable, PlaneSettersOfAPictureWithoutPlanesChangeNothing) {
    BareWritable c(PixelOrder::TopDown, PixelFormat::BGRA_8888, MemoryLocality::System, {3, 2},
                   {4, 2}, {});
    c.setPlaneFootprint(1, {8, 8});
    c.setPlaneFootprint(0, {8, 8});
    c.setPlanarFormat(PlanarFormat::YUV420);
    EXPECT_EQ(c.footprint(1), Dimensions::unset());
    EXPECT_EQ(c.footprint(0), (Dimensions{4, 2}));
    EXPECT_EQ(c.planarFormat(), PlanarFormat::NonPlanar);
    EXPECT_EQ(c.pixelFormat(), PixelFormat::BGRA_8888);
    EXPECT_EQ(c.pitch(), 16u);
}

TEST(PixelContainer, MetadataReplacesPerKey) {
    CodecPixelContainer c({2, 2});
    EXPECT_EQ(c.getMetadata<MetadataKey::BufferPoolIndex>(), nullptr);
    c.setMetadata<MetadataKey::BufferPoolIndex>(kMetadataRecorded, 3);
    c.setMetadata<MetadataKey::CodecFourCC>(kMetadataRecorded, makeFourCC("h264"));
    auto first = c.getMetadata<MetadataKey::BufferPoolIndex>();
    c.setMetadata<MetadataKey::BufferPoolIndex>(7, 4);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value(), 3u);  // a held item stays valid after replacement
    EXPECT_EQ(first->flags(), kMetadataRecorded);
    EXPECT_EQ(c.getMetadata<MetadataKey::BufferPoolIndex>()->value(), 4u);
    EXPECT_EQ(c.getMetadata<MetadataKey::BufferPoolIndex>()->flags(), 7);
    EXPECT_EQ(c.getMetadata<MetadataKey::CodecFourCC>()->value(), makeFourCC("h264"));
    EXPECT_EQ(c.metadata().size(), 2u);
}

TEST(PixelContainer, ReadersKeepItemsWhileAWriterReplacesThem) {
    CodecPixelContainer c({2, 2});
    c.setMetadata<MetadataKey::ChangeMap>(kMetadataComputed,
                                          ByteMap(4, std::vector<uint8_t>(4, 1)));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint8_t i = 0; !stop; ++i) {
            c.setMetadata<MetadataKey::ChangeMap>(kMetadataComputed,
                                                  ByteMap(4, std::vector<uint8_t>(4, i)));
        }
    });
    for (int i = 0; i < 20000; ++i) {
        auto item = c.getMetadata<MetadataKey::ChangeMap>();
        ASSERT_NE(item, nullptr);
        const uint8_t v = item->value()[0][0];
        for (const auto& row : item->value()) {
            for (uint8_t b : row) ASSERT_EQ(b, v);
        }
    }
    stop = true;
    writer.join();
}

struct KindVisitor final : IPixelContainerVisitor {
    int readOnly = 0;
    int mutableVisits = 0;
    void visit(const CodecPixelContainer&) override { ++readOnly; }
    void visit(CodecPixelContainer&) override { ++mutableVisits; }
};

TEST(PixelContainer, AcceptDispatchesToTheConcreteKind) {
    CodecPixelContainer c({1, 1});
    KindVisitor v;
    static_cast<const IPixelContainer&>(c).accept(v);
    static_cast<IPixelContainer&>(c).accept(v);
    EXPECT_EQ(v.readOnly, 1);
    EXPECT_EQ(v.mutableVisits, 1);
}

}  // namespace
}  // namespace vorna::imaging
