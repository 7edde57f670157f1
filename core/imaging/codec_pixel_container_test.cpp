#include "core/imaging/codec_pixel_container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/imaging/foreign_pixels_testing.h"

namespace vorna::imaging {
namespace {

template <typename E, typename F>
void expectThrowWithText(F&& f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

bool allZero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i]) return false;
    }
    return true;
}

uint32_t pixelAt(const IPixelContainer& c, uint64_t x, uint64_t y) {
    uint32_t v;
    std::memcpy(&v, c.data() + y * c.pitch() + x * 4, 4);
    return v;
}

void setPixel(CodecPixelContainer& c, uint64_t x, uint64_t y, uint32_t v) {
    std::memcpy(c.mutableData() + y * c.pitch() + x * 4, &v, 4);
}

TEST(CodecPixelContainer, FactoryMakesAnEmptyContainer) {
    CodecPixelContainerFactory factory;
    auto c = factory.create();
    EXPECT_EQ(c->resolution(), (Dimensions{0, 0}));
    EXPECT_EQ(c->pixelFormat(), PixelFormat::BGRA_8888);
    EXPECT_EQ(c->pixelOrder(), PixelOrder::TopDown);
    EXPECT_EQ(c->memoryLocality(), MemoryLocality::System);
    EXPECT_EQ(c->data(), nullptr);
    EXPECT_EQ(c->pitch(), 0u);
}

TEST(CodecPixelContainer, CreateMakesAnAllocatedBgraTopDownContainerOfTheResolution) {
    std::unique_ptr<CodecPixelContainer> c = createCodecPixelContainer({64, 32});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->resolution(), (Dimensions{64, 32}));
    EXPECT_EQ(c->footprint(), (Dimensions{64, 32}));
    EXPECT_EQ(c->pixelFormat(), PixelFormat::BGRA_8888);
    EXPECT_EQ(c->pixelOrder(), PixelOrder::TopDown);
    EXPECT_EQ(c->memoryLocality(), MemoryLocality::System);
    ASSERT_NE(c->data(), nullptr);
    EXPECT_EQ(c->pitch(), 256u);
    EXPECT_EQ(c->storageSize(0), 64u * 32 * 4);
    EXPECT_TRUE(allZero(c->data(), 64u * 32 * 4));
}

TEST(CodecPixelContainer, FirstResolutionAllocatesZeroedAlignedStorage) {
    auto owned = CodecPixelContainerFactory().create();
    auto& c = static_cast<CodecPixelContainer&>(*owned);
    c.setResolution({1920, 1080}, {1920, 1080});
    const uint64_t bytes = 1920ull * 1080 * 4;
    ASSERT_NE(c.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data()) % 64, 0u);
    EXPECT_EQ(c.storageSize(0), bytes);
    EXPECT_TRUE(allZero(c.data(), bytes));
    EXPECT_EQ(c.pitch(), 7680u);

    // The same geometry again keeps storage and pixels.
    c.mutableData()[5] = 0xAB;
    const uint8_t* before = c.data();
    c.setResolution({1920, 1080}, {1920, 1080});
    EXPECT_EQ(c.data(), before);
    EXPECT_EQ(c.data()[5], 0xAB);
}

TEST(CodecPixelContainer, SmallerResolutionKeepsTheLargerBlock) {
    CodecPixelContainer c({1920, 1080});
    std::memset(c.mutableData(), 0x5A, 1920ull * 1080 * 4);
    const uint8_t* block = c.data();
    c.setResolution({1280, 720}, {1280, 720});
    EXPECT_EQ(c.data(), block);
    EXPECT_EQ(c.storageSize(0), 1920ull * 1080 * 4);
    EXPECT_TRUE(allZero(c.data(), 1280ull * 720 * 4));
    EXPECT_EQ(c.data()[1280ull * 720 * 4], 0x5A);
    EXPECT_EQ(c.pitch(), 5120u);
}

TEST(CodecPixelContainer, LargerResolutionReallocatesAndZeroes) {
    CodecPixelContainer c({16, 16});
    std::memset(c.mutableData(), 0xFF, 16 * 16 * 4);
    c.setResolution({32, 20}, {40, 24});
    EXPECT_EQ(c.storageSize(0), 40u * 24 * 4);
    EXPECT_TRUE(allZero(c.data(), 40 * 24 * 4));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data()) % 64, 0u);
    EXPECT_EQ(c.pitch(), 160u);
    EXPECT_EQ(c.footprint(0), (Dimensions{40, 24}));
}

bool allEqual(const uint8_t* p, uint64_t n, uint8_t value) {
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] != value) return false;
    }
    return true;
}

// A change that leaves a plane's storage size as it was keeps that plane's pixels: only
// planes whose size changes are zeroed.
TEST(CodecPixelContainer, StorageOfUnchangedSizeKeepsItsPixels) {
    {
        SCOPED_TRACE("same area in another shape");
        CodecPixelContainer c({4, 8});
        std::memset(c.mutableData(), 0x5A, 4 * 8 * 4);
        c.setResolution({8, 4}, {8, 4});
        EXPECT_TRUE(allEqual(c.data(), 8 * 4 * 4, 0x5A));
    }
    {
        SCOPED_TRACE("pixel format of the same byte size");
        CodecPixelContainer c({4, 4});
        std::memset(c.mutableData(), 0x5A, 4 * 4 * 4);
        c.setPixelFormat(PixelFormat::RGBA_8888);
        EXPECT_TRUE(allEqual(c.data(), 4 * 4 * 4, 0x5A));
    }
    {
        SCOPED_TRACE("another plane's footprint grows");
        CodecPixelContainer c({16, 16}, PlanarFormat::YUV420, PixelOrder::TopDown, {},
                              MemoryLocality::System);
        std::memset(c.mutableData(1), 0x5A, c.storageSize(1));
        std::memset(c.mutableData(3), 0x3C, c.storageSize(3));
        c.setPlaneFootprint(2, {16, 16});
        EXPECT_TRUE(allEqual(c.data(1), c.storageSize(1), 0x5A));
        EXPECT_TRUE(allEqual(c.data(3), c.storageSize(3), 0x3C));
        EXPECT_TRUE(allZero(c.data(2), c.storageSize(2)));
    }
}

TEST(CodecPixelContainer, EmptyGeometryIsRefused) {
    CodecPixelContainer c({8, 8});
    for (Dimensions bad : {Dimensions{0, 0}, Dimensions::unset()}) {
        expectThrowWithText<std::invalid_argument>(
            [&] {
                c.setResolution(bad, {8, 8});
            },
            "Invalid resolution specified");
        expectThrowWithText<std::invalid_argument>(
            [&] {
                c.setResolution({8, 8}, bad);
            },
            "Invalid resolution specified");
    }
    EXPECT_NO_THROW(c.setResolution({0, 1}, {8, 8}));
}

TEST(CodecPixelContainer, OverflowingSizeIsRefusedNotWrapped) {
    CodecPixelContainer c({8, 8});
    EXPECT_THROW(c.setResolution({1, 1}, {1ull << 40, 1ull << 40}), std::bad_alloc);
}

// A footprint of (UNSET, UNSET) is as empty as (0, 0): the container has no storage yet.
TEST(CodecPixelContainer, UnsetFootprintAllocatesNothing) {
    std::unique_ptr<CodecPixelContainer> c;
    ASSERT_NO_THROW(c = std::make_unique<CodecPixelContainer>(
                        Dimensions::unset(), Dimensions::unset(), PixelFormat::BGRA_8888,
                        PixelOrder::TopDown, FrameOrigin{}, MemoryLocality::System));
    EXPECT_EQ(c->storageSize(kPlaneWhole), 0u);
}

// A plane width that cannot be rounded up to whole blocks is refused, not wrapped to a
// footprint narrower than the plane.
TEST(CodecPixelContainer, PlaneWidthThatCannotBeRoundedUpIsRefused) {
    for (const PlanarFormat format : {PlanarFormat::YUV444, PlanarFormat::YUVJ444}) {
        EXPECT_THROW(CodecPixelContainer({UINT64_MAX - 3, 8}, format, PixelOrder::TopDown, {},
                                         MemoryLocality::System),
                     std::bad_alloc)
            << int(format);
    }
}

TEST(CodecPixelContainer, ConstructorChecks) {
    expectThrowWithText<std::invalid_argument>(
        [] {
            CodecPixelContainer c({2, 2}, {2, 2}, PixelFormat::BGRA_8888,
                                  static_cast<PixelOrder>(3), {}, MemoryLocality::System);
        },
        "Unsupported pixel order");
    expectThrowWithText<std::invalid_argument>(
        [] {
            CodecPixelContainer c({2, 2}, {2, 2}, PixelFormat::RGB_565, PixelOrder::TopDown, {},
                                  MemoryLocality::System);
        },
        "Unsupported pixel format");
    expectThrowWithText<std::invalid_argument>(
        [] {
            CodecPixelContainer c({2, 2}, PlanarFormat::YUV420, static_cast<PixelOrder>(0), {},
                                  MemoryLocality::System);
        },
        "Unsupported pixel order");
    expectThrowWithText<std::invalid_argument>(
        [] {
            CodecPixelContainer c({2, 2}, {2, 2}, PixelFormat::Planar, PixelOrder::TopDown, {},
                                  MemoryLocality::System);
        },
        "Non planar constructor invoked with Planar format");
}

TEST(CodecPixelContainer, PackedFormatsGetTheirStorageSize) {
    for (auto [format, bpp] : {std::pair{PixelFormat::RGB_888, 3},
                               {PixelFormat::LUMA_8, 1},
                               {PixelFormat::ARGB_2101010, 4},
                               {PixelFormat::BGR_888, 3}}) {
        CodecPixelContainer c({5, 3}, {8, 4}, format, PixelOrder::BottomUp, {1, 2},
                              MemoryLocality::System);
        EXPECT_EQ(c.storageSize(0), 8u * 4 * bpp);
        EXPECT_EQ(c.pitch(), 8u * bpp);
        EXPECT_EQ(c.pixelOrder(), PixelOrder::BottomUp);
    }
}

TEST(CodecPixelContainer, SetPixelFormatResizesPlaneZero) {
    CodecPixelContainer c({4, 4}, {4, 4}, PixelFormat::LUMA_8, PixelOrder::TopDown, {},
                          MemoryLocality::System);
    EXPECT_EQ(c.storageSize(0), 16u);
    c.setPixelFormat(PixelFormat::RGBA_8888);
    EXPECT_EQ(c.storageSize(0), 64u);
    EXPECT_EQ(c.pitch(), 16u);
    c.setPixelFormat(PixelFormat::RGB_565);  // no byte size: nothing is allocated
    EXPECT_EQ(c.storageSize(0), 64u);
}

TEST(CodecPixelContainer, Yuv420LayoutOfOddSize) {
    CodecPixelContainer c({1919, 1079}, PlanarFormat::YUV420, PixelOrder::TopDown, {},
                          MemoryLocality::System);
    EXPECT_EQ(c.pixelFormat(), PixelFormat::Planar);
    EXPECT_EQ(c.planarFormat(), PlanarFormat::YUV420);
    EXPECT_EQ(c.resolution(1), (Dimensions{1919, 1079}));
    EXPECT_EQ(c.resolution(2), (Dimensions{960, 540}));
    EXPECT_EQ(c.resolution(3), (Dimensions{960, 540}));
    EXPECT_EQ(c.footprint(0), (Dimensions{1920, 1080}));
    EXPECT_EQ(c.footprint(1), (Dimensions{1920, 1080}));
    EXPECT_EQ(c.footprint(2), (Dimensions{960, 544}));
    EXPECT_EQ(c.footprint(3), (Dimensions{960, 544}));
    EXPECT_EQ(c.footprint(4), Dimensions::unset());
    EXPECT_EQ(c.pitch(2), 960u);
    EXPECT_EQ(c.pitch(0), 0u);  // planar: plane 0 has no packed pixels
    EXPECT_THROW((void)c.pitch(), std::logic_error);
    for (uint32_t plane : {0u, 1u, 2u, 3u}) {
        ASSERT_NE(c.data(plane), nullptr) << plane;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data(plane)) % 64, 0u);
    }
    EXPECT_EQ(c.storageSize(2), 960u * 544);
    EXPECT_EQ(c.data(4), nullptr);
}

TEST(CodecPixelContainer, Nv12LayoutOfOddSize) {
    CodecPixelContainer c({1919, 1079}, PlanarFormat::NV12, PixelOrder::TopDown, {},
                          MemoryLocality::System);
    EXPECT_EQ(c.footprint(4), (Dimensions{960, 544}));
    EXPECT_EQ(c.pitch(4), 1920u);
    EXPECT_EQ(c.pitch(1), 1920u);
    EXPECT_EQ(c.storageSize(4), 960u * 544 * 2);
    EXPECT_EQ(c.data(2), nullptr);
}

// Every plane is laid out in whole 8x8 blocks: a side one past a multiple of 8 takes a
// whole further block, never one fewer.
TEST(CodecPixelContainer, Yuv420PlanesRoundUpToWholeBlocks) {
    struct Case {
        Dimensions resolution;
        Dimensions lumaFootprint;
        Dimensions chromaFootprint;  // of the half-size planes 2 and 3
    };
    const Case cases[] = {
        {{1, 1}, {8, 8}, {8, 8}},     {{8, 8}, {8, 8}, {8, 8}},       {{9, 8}, {16, 8}, {8, 8}},
        {{17, 9}, {24, 16}, {16, 8}}, {{33, 18}, {40, 24}, {24, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.resolution.width) + "x" +
                     std::to_string(c.resolution.height));
        CodecPixelContainer p(c.resolution, PlanarFormat::YUV420, PixelOrder::TopDown, {},
                              MemoryLocality::System);
        EXPECT_EQ(p.footprint(1), c.lumaFootprint);
        EXPECT_EQ(p.footprint(2), c.chromaFootprint);
        EXPECT_EQ(p.storageSize(1), c.lumaFootprint.width * c.lumaFootprint.height);
        EXPECT_EQ(p.storageSize(3), c.chromaFootprint.width * c.chromaFootprint.height);
    }
}

TEST(CodecPixelContainer, PackedPixelFormatEndsThePlanarLayout) {
    CodecPixelContainer c({8, 8}, PlanarFormat::YUV420, PixelOrder::TopDown, {},
                          MemoryLocality::System);
    c.setPixelFormat(PixelFormat::BGRA_8888);
    EXPECT_EQ(c.pixelFormat(), PixelFormat::BGRA_8888);
    EXPECT_EQ(c.planarFormat(), PlanarFormat::NonPlanar);
    EXPECT_EQ(c.storageSize(0), 8u * 8 * 4);
}

TEST(CodecPixelContainer, Yuv444LayoutIsFullSize) {
    CodecPixelContainer c({10, 6}, PlanarFormat::YUVJ444, PixelOrder::TopDown, {},
                          MemoryLocality::System);
    for (uint32_t plane : {1u, 2u, 3u}) {
        EXPECT_EQ(c.resolution(plane), (Dimensions{10, 6}));
        EXPECT_EQ(c.footprint(plane), (Dimensions{16, 8}));
    }
}

TEST(CodecPixelContainer, PlanarFormatZeroChangesOnlyThePlanarFormat) {
    CodecPixelContainer c({8, 8}, PlanarFormat::YUV420, PixelOrder::TopDown, {},
                          MemoryLocality::System);
    c.setPlanarFormat(PlanarFormat::NonPlanar);
    EXPECT_EQ(c.planarFormat(), PlanarFormat::NonPlanar);
    EXPECT_EQ(c.pixelFormat(), PixelFormat::Planar);
    EXPECT_NE(c.data(2), nullptr);
}

TEST(CodecPixelContainer, SetResolutionOnPlanarKeepsOnlyPlaneZero) {
    CodecPixelContainer c({8, 8}, PlanarFormat::YUV420, PixelOrder::TopDown, {},
                          MemoryLocality::System);
    const uint64_t before = c.storageSize(0);
    c.setResolution({16, 16}, {16, 16});
    EXPECT_EQ(c.resolution(1), Dimensions::unset());
    EXPECT_EQ(c.footprint(2), Dimensions::unset());
    EXPECT_EQ(c.storageSize(0), before);  // Planar has no byte size: nothing allocated
}

TEST(CodecPixelContainer, PlaneFootprintGrowsOnePlane) {
    CodecPixelContainer c({8, 8}, PlanarFormat::YUV420, PixelOrder::TopDown, {},
                          MemoryLocality::System);
    c.setPlaneFootprint(2, {64, 32});
    EXPECT_EQ(c.footprint(2), (Dimensions{64, 32}));
    EXPECT_EQ(c.storageSize(2), 64u * 32);
    EXPECT_TRUE(allZero(c.data(2), 64 * 32));
    expectThrowWithText<std::invalid_argument>(
        [&] {
            c.setPlaneFootprint(2, {0, 0});
        },
        "Invalid footprint specified");
    CodecPixelContainer packed({8, 8});
    expectThrowWithText<std::runtime_error>(
        [&] {
            packed.setPlaneFootprint(1, {8, 8});
        },
        "Can't update image plane footprint for non planar container");
}

TEST(CodecPixelContainer, SettersStoreValues) {
    CodecPixelContainer c({2, 2});
    c.setFrameOrigin({0x1122334455667788ull, 99});
    c.setAccessState(2);
    c.setPixelOrder(PixelOrder::BottomUp);
    EXPECT_EQ(c.frameOrigin(), (FrameOrigin{0x1122334455667788ull, 99}));
    EXPECT_EQ(c.accessState(), 2);
    EXPECT_EQ(c.pixelOrder(), PixelOrder::BottomUp);
    EXPECT_EQ(c.mutableData(0), c.mutableData());
}

// --- copies ---

CodecPixelContainer makeBgra(Dimensions res, PixelOrder order, Dimensions fp = {0, 0}) {
    if (fp.isEmpty()) fp = res;
    return CodecPixelContainer(res, fp, PixelFormat::BGRA_8888, order, {}, MemoryLocality::System);
}

TEST(CodecPixelCopy, BottomUpSourceIsFlipped) {
    auto src = makeBgra({2, 2}, PixelOrder::BottomUp);
    setPixel(src, 0, 0, 0x11111111);
    setPixel(src, 1, 0, 0x22222222);
    setPixel(src, 0, 1, 0x33333333);
    setPixel(src, 1, 1, 0x44444444);
    src.setFrameOrigin({5, 6});
    src.setMetadata<MetadataKey::BufferPoolIndex>(kMetadataRecorded, 9);
    auto dst = makeBgra({2, 2}, PixelOrder::TopDown);
    dst.setMetadata<MetadataKey::ChangedBlockCount>(kMetadataRecorded, 1);
    dst << src;
    EXPECT_EQ(pixelAt(dst, 0, 0), 0x33333333u);
    EXPECT_EQ(pixelAt(dst, 1, 0), 0x44444444u);
    EXPECT_EQ(pixelAt(dst, 0, 1), 0x11111111u);
    EXPECT_EQ(dst.frameOrigin(), (FrameOrigin{5, 6}));
    EXPECT_EQ(dst.pixelOrder(), PixelOrder::TopDown);
    // Metadata is the source's, shared item for item.
    EXPECT_EQ(dst.getMetadata<MetadataKey::ChangedBlockCount>(), nullptr);
    EXPECT_EQ(dst.getMetadata<MetadataKey::BufferPoolIndex>(),
              src.getMetadata<MetadataKey::BufferPoolIndex>());
}

TEST(CodecPixelCopy, SameFormatIntoWiderFootprint) {
    auto src = makeBgra({3, 2}, PixelOrder::TopDown);
    for (uint32_t i = 0; i < 6; ++i) setPixel(src, i % 3, i / 3, 0xA0000000 + i);
    auto dst = makeBgra({3, 2}, PixelOrder::TopDown, {8, 4});
    dst << src;
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(pixelAt(dst, i % 3, i / 3), 0xA0000000 + i);
    EXPECT_EQ(pixelAt(dst, 3, 0), 0u);  // margin untouched
}

TEST(CodecPixelCopy, RgbSourceGivesZeroAlpha) {
    CodecPixelContainer src({2, 1}, {2, 1}, PixelFormat::RGB_888, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(src.mutableData(), rgb, 6);
    auto dst = makeBgra({2, 1}, PixelOrder::TopDown);
    std::memset(dst.mutableData(), 0xFF, 8);
    dst << src;
    const uint8_t expected[8] = {3, 2, 1, 0, 6, 5, 4, 0};
    EXPECT_EQ(std::memcmp(dst.data(), expected, 8), 0);
}

TEST(CodecPixelCopy, ConvertingCopyStepsBySourceFootprintRows) {
    CodecPixelContainer src({2, 2}, {4, 2}, PixelFormat::RGB_888, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    const uint8_t rows[2][12] = {{1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE},
                                 {7, 8, 9, 10, 11, 12, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
    std::memcpy(src.mutableData(), rows, sizeof rows);
    auto dst = makeBgra({2, 2}, PixelOrder::TopDown);
    dst << src;
    const uint8_t expected[16] = {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 0};
    EXPECT_EQ(std::memcmp(dst.data(), expected, sizeof expected), 0);
}

TEST(CodecPixelCopy, ChannelOrdersOfEveryPair) {
    // One pixel R=0x10 G=0x20 B=0x30 A=0x40 in each format.
    struct Layout {
        PixelFormat format;
        std::vector<uint8_t> bytes;
    };
    const Layout layouts[] = {
        {PixelFormat::BGRA_8888, {0x30, 0x20, 0x10, 0x40}},
        {PixelFormat::ARGB_8888, {0x40, 0x10, 0x20, 0x30}},
        {PixelFormat::RGBA_8888, {0x10, 0x20, 0x30, 0x40}},
        {PixelFormat::RGB_888, {0x10, 0x20, 0x30}},
        {PixelFormat::BGR_888, {0x30, 0x20, 0x10}},
    };
    for (const auto& from : layouts) {
        CodecPixelContainer src({1, 1}, {1, 1}, from.format, PixelOrder::TopDown, {},
                                MemoryLocality::System);
        std::memcpy(src.mutableData(), from.bytes.data(), from.bytes.size());
        const bool sourceHasAlpha = from.bytes.size() == 4;
        for (const auto& to : layouts) {
            CodecPixelContainer dst({1, 1}, {1, 1}, to.format, PixelOrder::TopDown, {},
                                    MemoryLocality::System);
            dst << src;
            std::vector<uint8_t> expected = to.bytes;
            if (!sourceHasAlpha && to.bytes.size() == 4 && from.format != to.format) {
                for (auto& b : expected) b = b == 0x40 ? 0 : b;
            }
            EXPECT_EQ(std::memcmp(dst.data(), expected.data(), expected.size()), 0)
                << displayName(from.format) << " -> " << displayName(to.format);
        }
    }
}

TEST(CodecPixelCopy, LumaSpreadsIntoColourChannels) {
    CodecPixelContainer src({2, 1}, {2, 1}, PixelFormat::LUMA_8, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    src.mutableData()[0] = 0x7F;
    src.mutableData()[1] = 0x01;
    CodecPixelContainer dst({2, 1}, {2, 1}, PixelFormat::RGBA_8888, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    dst << src;
    const uint8_t expected[8] = {0x7F, 0x7F, 0x7F, 0, 1, 1, 1, 0};
    EXPECT_EQ(std::memcmp(dst.data(), expected, 8), 0);
}

TEST(CodecPixelCopy, CopyErrors) {
    auto bgra = makeBgra({2, 2}, PixelOrder::TopDown);
    CodecPixelContainer ten({2, 2}, {2, 2}, PixelFormat::RGB_101010, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    expectThrowWithText<std::invalid_argument>([&] { bgra << ten; }, "Unsupported pixel Format");
    CodecPixelContainer luma({2, 2}, {2, 2}, PixelFormat::LUMA_8, PixelOrder::TopDown, {},
                             MemoryLocality::System);
    expectThrowWithText<std::invalid_argument>([&] { luma << bgra; }, "Unsupported pixel Format");
    auto other = makeBgra({3, 2}, PixelOrder::TopDown);
    expectThrowWithText<std::invalid_argument>(
        [&] { bgra << other; },
        "Can't copy assign to CodecPixeContainer if the resolutions don't match");
    CodecPixelContainer planar({2, 2}, PlanarFormat::NV12, PixelOrder::TopDown, {},
                               MemoryLocality::System);
    expectThrowWithText<std::runtime_error>(
        [&] { bgra << planar; }, "<< operator not implemented for planar pixel container formats");
    // A source whose footprint is smaller than its picture.
    auto narrow = makeBgra({2, 2}, PixelOrder::TopDown);
    narrow.setResolution({2, 2}, {1, 2});
    expectThrowWithText<std::invalid_argument>([&] { bgra << narrow; }, "Invalid footprint");
    // Same for the destination: nothing is written past its storage.
    expectThrowWithText<std::invalid_argument>([&] { narrow << bgra; }, "Invalid footprint");
    // And for footprints lower than their pictures.
    auto low = makeBgra({2, 2}, PixelOrder::TopDown);
    low.setResolution({2, 2}, {2, 1});
    expectThrowWithText<std::invalid_argument>([&] { bgra << low; }, "Invalid footprint");
    expectThrowWithText<std::invalid_argument>([&] { low << bgra; }, "Invalid footprint");
    auto unordered = makeBgra({2, 2}, PixelOrder::TopDown);
    unordered.setPixelOrder(static_cast<PixelOrder>(3));
    expectThrowWithText<std::invalid_argument>([&] { bgra << unordered; },
                                               "Unsupported pixel order");
}

using testing::ForeignPixels;

TEST(CodecPixelCopy, SourceWithAnEmptyFootprintIsRefused) {
    CodecPixelContainer dst({0, 0}, {2, 2}, PixelFormat::BGRA_8888, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    const ForeignPixels source({0, 0}, {0, 0});
    expectThrowWithText<std::invalid_argument>([&] { dst << source; }, "Invalid footprint");
}

// A source without pixels is refused, copied as it is, converted or copy-converted alike:
// the destination keeps its pixels. An empty destination reads nothing and refuses nothing.
TEST(CodecPixelCopy, SourceWithoutPixelsIsRefused) {
    const ForeignPixels same({2, 2}, {2, 2}, PixelFormat::BGRA_8888, 0);
    const ForeignPixels other({2, 2}, {2, 2}, PixelFormat::RGBA_8888, 0);
    auto dst = makeBgra({2, 2}, PixelOrder::TopDown);
    setPixel(dst, 1, 1, 0x01020304);
    expectThrowWithText<std::invalid_argument>([&] { dst << same; }, "Invalid footprint");
    expectThrowWithText<std::invalid_argument>([&] { dst << other; }, "Invalid footprint");
    expectThrowWithText<std::invalid_argument>(
        [&] { dst.copyConvertPixels(same, [](uint32_t p) { return p; }); }, "Invalid footprint");
    EXPECT_EQ(pixelAt(dst, 1, 1), 0x01020304u);

    CodecPixelContainer empty({2, 0}, {2, 2}, PixelFormat::BGRA_8888, PixelOrder::TopDown, {},
                              MemoryLocality::System);
    const ForeignPixels flat({2, 0}, {2, 2}, PixelFormat::BGRA_8888, 0);
    const ForeignPixels flatOther({2, 0}, {2, 2}, PixelFormat::RGBA_8888, 0);
    EXPECT_NO_THROW(empty << flat);
    EXPECT_NO_THROW(empty << flatOther);
    EXPECT_NO_THROW(empty.copyConvertPixels(flat, [](uint32_t p) { return p; }));
}

// A source of a format that has no whole bytes per pixel (16-bit RGB) is refused before a
// byte is copied: the destination keeps its pixels.
TEST(CodecPixelCopy, SourceOfAFormatWithoutBytesPerPixelIsRefused) {
    auto dst = makeBgra({2, 2}, PixelOrder::TopDown);
    setPixel(dst, 1, 1, 0x01020304);
    const ForeignPixels source({2, 2}, {2, 2}, PixelFormat::RGB_565);
    expectThrowWithText<std::invalid_argument>([&] { dst << source; }, "Unsupported pixel format");
    EXPECT_EQ(pixelAt(dst, 1, 1), 0x01020304u);
    EXPECT_EQ(pixelAt(dst, 0, 0), 0u);
}

TEST(CodecPixelCopy, TenBitPicturesCopyBetweenTheSameFormat) {
    CodecPixelContainer src({2, 1}, {3, 1}, PixelFormat::RGB_101010, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    CodecPixelContainer dst({2, 1}, {3, 1}, PixelFormat::RGB_101010, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    const uint32_t words[3] = {0x3FF00001, 0x000FFC02, 0x12345678};  // the last one is margin
    std::memcpy(src.mutableData(), words, sizeof words);
    ASSERT_NO_THROW(dst << src);
    // Equal footprints copy as one block, margins included.
    EXPECT_EQ(std::memcmp(dst.data(), words, sizeof words), 0);
}

TEST(CodecPixelCopy, EmptyPictureCopiesNothingAndRaisesNothing) {
    CodecPixelContainer ten({0, 3}, {8, 8}, PixelFormat::RGB_101010, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    CodecPixelContainer dst({0, 3}, {8, 8}, PixelFormat::BGRA_8888, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    EXPECT_NO_THROW(dst << ten);
}

TEST(CodecPixelCopy, SelfAssignmentKeepsPixelsAndMetadata) {
    auto c = makeBgra({2, 2}, PixelOrder::TopDown);
    setPixel(c, 1, 1, 0x01020304);
    c.setMetadata<MetadataKey::BufferPoolIndex>(kMetadataRecorded, 4);
    c << c;
    EXPECT_EQ(pixelAt(c, 1, 1), 0x01020304u);
    ASSERT_NE(c.getMetadata<MetadataKey::BufferPoolIndex>(), nullptr);
}

TEST(CodecPixelConvert, ConverterRunsPerPixel) {
    auto src = makeBgra({2, 2}, PixelOrder::BottomUp, {4, 2});
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 2; ++x) setPixel(src, x, y, (y << 8) | x);
    }
    src.setFrameOrigin({1, 1});
    CodecPixelContainer copy(src, PixelFormat::RGBA_8888, [](uint32_t p) { return p + 0x10000; });
    EXPECT_EQ(copy.pixelFormat(), PixelFormat::RGBA_8888);
    EXPECT_EQ(copy.pixelOrder(), PixelOrder::BottomUp);
    EXPECT_EQ(copy.footprint(), (Dimensions{4, 2}));
    EXPECT_EQ(copy.frameOrigin(), (FrameOrigin{1, 1}));
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 2; ++x) EXPECT_EQ(pixelAt(copy, x, y), ((y << 8) | x) + 0x10000);
    }
}

TEST(CodecPixelConvert, SourceFootprintSetsTheRowStepAndMetadataFollows) {
    auto src = makeBgra({2, 2}, PixelOrder::TopDown, {4, 2});
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 4; ++x) setPixel(src, x, y, (y << 8) | x);
    }
    src.setMetadata<MetadataKey::BufferPoolIndex>(kMetadataRecorded, 3);
    auto dst = makeBgra({2, 2}, PixelOrder::TopDown);
    dst.setMetadata<MetadataKey::ChangedBlockCount>(kMetadataRecorded, 1);
    dst.copyConvertPixels(src, [](uint32_t p) { return p | 0xAB000000; });
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 2; ++x) EXPECT_EQ(pixelAt(dst, x, y), ((y << 8) | x) | 0xAB000000);
    }
    EXPECT_EQ(dst.getMetadata<MetadataKey::ChangedBlockCount>(), nullptr);
    EXPECT_EQ(dst.getMetadata<MetadataKey::BufferPoolIndex>(),
              src.getMetadata<MetadataKey::BufferPoolIndex>());
}

TEST(CodecPixelConvert, Errors) {
    auto a = makeBgra({2, 2}, PixelOrder::TopDown);
    auto b = makeBgra({3, 2}, PixelOrder::TopDown);
    auto id = [](uint32_t p) { return p; };
    expectThrowWithText<std::runtime_error>(
        [&] { a.copyConvertPixels(b, id); },
        "Cannot copy convert pixel container to one of a different size");
    CodecPixelContainer rgb({2, 2}, {2, 2}, PixelFormat::RGB_888, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    expectThrowWithText<std::runtime_error>([&] { a.copyConvertPixels(rgb, id); },
                                            "Copy convert routine is for 32-bit pixels only");
    auto c = makeBgra({2, 2}, PixelOrder::TopDown);
    EXPECT_THROW(a.copyConvertPixels(c, CodecPixelContainer::PixelConverter{}),
                 std::bad_function_call);
    // A source footprint narrower than its picture would be read past its storage.
    auto narrow = makeBgra({2, 2}, PixelOrder::TopDown);
    narrow.setResolution({2, 2}, {1, 2});
    expectThrowWithText<std::invalid_argument>([&] { a.copyConvertPixels(narrow, id); },
                                               "Invalid footprint");
}

TEST(CodecPixelPad, RepeatsEdgePixelsIntoTheMargin) {
    auto c = makeBgra({2, 2}, PixelOrder::TopDown, {4, 3});
    setPixel(c, 0, 0, 0x00);
    setPixel(c, 1, 0, 0x01);
    setPixel(c, 0, 1, 0x10);
    setPixel(c, 1, 1, 0x11);
    c.padToFootprint();
    const uint32_t expected[3][4] = {
        {0x00, 0x01, 0x01, 0x01}, {0x10, 0x11, 0x11, 0x11}, {0x10, 0x11, 0x11, 0x11}};
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(pixelAt(c, x, y), expected[y][x]) << x << "," << y;
    }
}

TEST(CodecPixelPad, LeavesOtherLayoutsAlone) {
    auto bottomUp = makeBgra({1, 1}, PixelOrder::BottomUp, {2, 1});
    setPixel(bottomUp, 0, 0, 7);
    bottomUp.padToFootprint();
    EXPECT_EQ(pixelAt(bottomUp, 1, 0), 0u);
    CodecPixelContainer rgb({1, 1}, {2, 1}, PixelFormat::RGB_888, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    rgb.mutableData()[0] = 9;
    rgb.padToFootprint();
    EXPECT_EQ(rgb.data()[3], 0);
    // A picture without pixels has no edge to repeat: its margin stays as it was.
    for (Dimensions res : {Dimensions{0, 2}, Dimensions{2, 0}}) {
        auto empty = makeBgra(res, PixelOrder::TopDown, {4, 4});
        EXPECT_NO_THROW(empty.padToFootprint());
        EXPECT_TRUE(allZero(empty.data(), 4 * 4 * 4)) << res.width << "x" << res.height;
    }
    // A footprint narrower or shorter than the picture has no margin: nothing is written.
    for (Dimensions fp : {Dimensions{1, 3}, Dimensions{3, 1}}) {
        auto cut = makeBgra({2, 2}, PixelOrder::TopDown, fp);
        const size_t bytes = fp.width * fp.height * 4;
        for (size_t i = 0; i < bytes; ++i) cut.mutableData()[i] = static_cast<uint8_t>(i + 1);
        cut.padToFootprint();
        for (size_t i = 0; i < bytes; ++i) {
            EXPECT_EQ(cut.data()[i], static_cast<uint8_t>(i + 1)) << fp.width << "x" << fp.height;
        }
    }
}

}  // namespace
}  // namespace vorna::imaging
