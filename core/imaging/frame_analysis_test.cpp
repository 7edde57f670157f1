#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/imaging/codec_pixel_container.h"
#include "core/imaging/foreign_pixels_testing.h"

namespace vorna::imaging {
namespace {

using Keys = CodecPixelContainer::MetadataKeySet;

void putPixel(CodecPixelContainer& c, uint64_t x, uint64_t y, uint32_t v) {
    std::memcpy(c.mutableData() + y * c.pitch() + x * 4, &v, 4);
}

void fill(CodecPixelContainer& c, uint32_t v) {
    const Dimensions fp = c.footprint();
    for (uint64_t y = 0; y < fp.height; ++y) {
        for (uint64_t x = 0; x < fp.width; ++x) putPixel(c, x, y, v);
    }
}

std::unique_ptr<CodecPixelContainer> framed(Dimensions res, Dimensions footprint, uint32_t value) {
    auto c = std::make_unique<CodecPixelContainer>(res, footprint, PixelFormat::BGRA_8888,
                                                   PixelOrder::TopDown, FrameOrigin{},
                                                   MemoryLocality::System);
    fill(*c, value);
    return c;
}

std::unique_ptr<CodecPixelContainer> frame(Dimensions res, uint32_t value,
                                           PixelFormat format = PixelFormat::BGRA_8888,
                                           PixelOrder order = PixelOrder::TopDown) {
    auto c = std::make_unique<CodecPixelContainer>(res, res, format, order, FrameOrigin{},
                                                   MemoryLocality::System);
    fill(*c, value);
    return c;
}

const Keys kAll{MetadataKey::ChangeMap, MetadataKey::ChangedRowMask, MetadataKey::BlockValueMap,
                MetadataKey::ContrastMap};

TEST(FrameAnalysis, IdenticalFramesPublishThePlaceholder) {
    auto before = frame({100, 70}, 0xFF336699);
    auto now = frame({100, 70}, 0xFF336699);
    EXPECT_FALSE(now->computeFrameMetadata(before.get(), kAll));
    auto map = now->getMetadata<MetadataKey::ChangeMap>();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->flags(), kMetadataNoChange);
    EXPECT_EQ(map->value(), (ByteMap{{0}}));
    auto count = now->getMetadata<MetadataKey::ChangedBlockCount>();
    EXPECT_EQ(count->value(), 0u);
    EXPECT_EQ(count->flags(), kMetadataNoChange);
    auto rows = now->getMetadata<MetadataKey::ChangedRowMask>();
    EXPECT_EQ(rows->flags(), kMetadataNoChange);
    EXPECT_EQ(rows->value(), RowMask(16, false));  // 8 * ceil(70 / 64) rows
    auto values = now->getMetadata<MetadataKey::BlockValueMap>();
    EXPECT_EQ(values->flags(), kMetadataComputed);
    EXPECT_EQ(values->value(), WordMap(16, std::vector<uint32_t>(16, 5)));
    EXPECT_EQ(now->getMetadata<MetadataKey::ContrastMap>()->flags(), kMetadataComputed);
}

// The change-only pass publishes "no change" the same way as the combined pass.
TEST(FrameAnalysis, ChangeOnlyPassOfIdenticalFramesPublishesThePlaceholder) {
    auto before = frame({100, 70}, 0xFF336699);
    auto now = frame({100, 70}, 0xFF336699);
    EXPECT_FALSE(now->computeFrameMetadata(before.get(),
                                           {MetadataKey::ChangeMap, MetadataKey::ChangedRowMask}));
    auto map = now->getMetadata<MetadataKey::ChangeMap>();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->flags(), kMetadataNoChange);
    EXPECT_EQ(map->value(), (ByteMap{{0}}));
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->flags(), kMetadataNoChange);
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 0u);
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangedRowMask>()->flags(), kMetadataNoChange);
}

TEST(FrameAnalysis, AlphaIsIgnored) {
    auto before = frame({64, 64}, 0xFF000000);
    auto now = frame({64, 64}, 0xFF000000);
    putPixel(*now, 10, 10, 0x00000000);
    EXPECT_FALSE(now->computeFrameMetadata(before.get(), kAll));
}

// A previous frame of another kind is compared by the pixels it holds; one without pixels
// cannot be read, so the frame counts as changed and no change map is published.
TEST(FrameAnalysis, PreviousFrameOfAnotherKindIsComparedByItsPixels) {
    for (const Keys& keys : {kAll, Keys{MetadataKey::ChangeMap}}) {
        SCOPED_TRACE(std::to_string(keys.size()) + " keys");
        testing::ForeignPixels same({16, 16}, {16, 16}, PixelFormat::BGRA_8888, 16 * 16 * 4, 0x40);
        auto now = frame({16, 16}, 0x40404040);
        EXPECT_FALSE(now->computeFrameMetadata(&same, keys));
        EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 0u);

        testing::ForeignPixels changed({16, 16}, {16, 16}, PixelFormat::BGRA_8888, 16 * 16 * 4,
                                       0x40);
        changed.mutableData()[(9 * 16 + 9) * 4] = 0x41;  // block (1, 1)
        EXPECT_TRUE(now->computeFrameMetadata(&changed, keys));
        EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 1u);
        EXPECT_EQ(now->getMetadata<MetadataKey::ChangeMap>()->value()[1][1],
                  keys.size() == 1 ? 255 : 1);

        const testing::ForeignPixels empty({16, 16}, {16, 16}, PixelFormat::BGRA_8888, 0);
        auto fresh = frame({16, 16}, 0x40404040);
        EXPECT_TRUE(fresh->computeFrameMetadata(&empty, keys));
        EXPECT_EQ(fresh->getMetadata<MetadataKey::ChangeMap>(), nullptr);
        EXPECT_EQ(fresh->getMetadata<MetadataKey::ChangedBlockCount>(), nullptr);
    }
}

TEST(FrameAnalysis, OneChangedByteMarksItsBlock) {
    auto before = frame({100, 70}, 0xFF808080);
    auto now = frame({100, 70}, 0xFF808080);
    putPixel(*now, 5 * 8 + 7, 3 * 8 + 6, 0xFF808081);  // block (3, 5)
    EXPECT_TRUE(now->computeFrameMetadata(before.get(), kAll));
    auto map = now->getMetadata<MetadataKey::ChangeMap>();
    EXPECT_EQ(map->flags(), kMetadataComputed);
    ASSERT_EQ(map->value().size(), 16u);
    ASSERT_EQ(map->value()[3].size(), 16u);
    for (size_t r = 0; r < 16; ++r) {
        for (size_t c = 0; c < 16; ++c) {
            EXPECT_EQ(map->value()[r][c], (r == 3 && c == 5) ? 1 : 0) << r << "," << c;
        }
    }
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 1u);
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->flags(), kMetadataComputed);
    RowMask expectedRows(16, false);
    expectedRows[3] = true;
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangedRowMask>()->value(), expectedRows);
}

TEST(FrameAnalysis, PartialEdgeBlocksCount) {
    auto before = frame({17, 9}, 0);
    auto now = frame({17, 9}, 0);
    putPixel(*now, 16, 8, 0x00010000);  // the single pixel of block (1, 2)
    EXPECT_TRUE(now->computeFrameMetadata(before.get(), {MetadataKey::ChangeMap}));
    auto map = now->getMetadata<MetadataKey::ChangeMap>();
    EXPECT_EQ(map->value()[1][2], 255);  // change-only pass
    EXPECT_EQ(map->value().size(), 8u);
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangedRowMask>(), nullptr);  // not requested
    EXPECT_EQ(now->getMetadata<MetadataKey::BlockValueMap>(), nullptr);
    // Contrast not requested: an empty map is published.
    auto contrast = now->getMetadata<MetadataKey::ContrastMap>();
    ASSERT_NE(contrast, nullptr);
    EXPECT_TRUE(contrast->value().empty());
    EXPECT_EQ(contrast->flags(), kMetadataComputed);
}

// Only the picture's own pixels count: the footprint margin right of and below it may differ
// between frames without any block changing, in both passes.
TEST(FrameAnalysis, FootprintMarginIsNotCompared) {
    const Keys passes[] = {kAll, {MetadataKey::ChangeMap}};
    const uint64_t margin[][2] = {{13, 1}, {2, 6}, {15, 7}};  // beside, below, in the corner
    for (const Keys& keys : passes) {
        for (const auto& at : margin) {
            SCOPED_TRACE(std::to_string(keys.size()) + " keys, pixel " + std::to_string(at[0]) +
                         "," + std::to_string(at[1]));
            auto before = framed({12, 4}, {16, 8}, 0xFF404040);
            auto now = framed({12, 4}, {16, 8}, 0xFF404040);
            putPixel(*now, at[0], at[1], 0xFFFFFFFF);
            EXPECT_FALSE(now->computeFrameMetadata(before.get(), keys));
            EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 0u);
        }
    }
}

// A footprint short of the picture on either side has no storage under the picture's last
// row or column: the frame cannot be compared, so it counts as changed and nothing is
// published.
TEST(FrameAnalysis, FootprintShortOfThePictureIsNotRead) {
    const Dimensions footprints[] = {{15, 16}, {16, 15}};
    for (const Keys& keys : {kAll, Keys{MetadataKey::ChangeMap}}) {
        for (const Dimensions fp : footprints) {
            SCOPED_TRACE(std::to_string(keys.size()) + " keys, footprint " +
                         std::to_string(fp.width) + "x" + std::to_string(fp.height));
            auto before = framed({16, 16}, fp, 0xFF404040);
            auto now = framed({16, 16}, fp, 0xFF404040);
            EXPECT_TRUE(now->computeFrameMetadata(before.get(), keys));
            EXPECT_EQ(now->getMetadata<MetadataKey::ChangeMap>(), nullptr);
            EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>(), nullptr);
        }
    }
}

// Contrast alone on a footprint short of the picture measures nothing and publishes no map.
TEST(FrameAnalysis, ContrastOfAFootprintShortOfThePictureIsNotMeasured) {
    for (const Dimensions fp : {Dimensions{15, 16}, Dimensions{16, 15}}) {
        SCOPED_TRACE(std::to_string(fp.width) + "x" + std::to_string(fp.height));
        auto now = framed({16, 16}, fp, 0xFF404040);
        EXPECT_TRUE(now->computeFrameMetadata(nullptr, Keys{MetadataKey::ContrastMap}));
        EXPECT_EQ(now->getMetadata<MetadataKey::ContrastMap>(), nullptr);
        now->computeContrastMap();
        EXPECT_EQ(now->getMetadata<MetadataKey::ContrastMap>(), nullptr);
    }
    // Contrast is measured on top-down BGRA pictures only, asked for directly too.
    auto rgba = frame({16, 16}, 0xFF404040, PixelFormat::RGBA_8888);
    rgba->computeContrastMap();
    EXPECT_EQ(rgba->getMetadata<MetadataKey::ContrastMap>(), nullptr);
    auto bottomUp = frame({16, 16}, 0xFF404040, PixelFormat::BGRA_8888, PixelOrder::BottomUp);
    bottomUp->computeContrastMap();
    EXPECT_EQ(bottomUp->getMetadata<MetadataKey::ContrastMap>(), nullptr);
    auto bgra = frame({16, 16}, 0xFF404040);
    bgra->computeContrastMap();
    EXPECT_NE(bgra->getMetadata<MetadataKey::ContrastMap>(), nullptr);
}

TEST(FrameAnalysis, ChangeMapWithoutComparableFrameReturnsTrueAndPublishesNothing) {
    auto now = frame({16, 16}, 1);
    EXPECT_TRUE(now->computeChangeMap(nullptr, true, true));
    EXPECT_TRUE(now->metadata().empty());

    auto bottomUp = frame({16, 16}, 1, PixelFormat::BGRA_8888, PixelOrder::BottomUp);
    auto other = frame({16, 16}, 2, PixelFormat::BGRA_8888, PixelOrder::BottomUp);
    EXPECT_TRUE(bottomUp->computeChangeMap(other.get(), true, true));
    EXPECT_TRUE(bottomUp->metadata().empty());

    auto bigger = frame({24, 16}, 1);
    EXPECT_TRUE(now->computeChangeMap(bigger.get(), true, true));
    EXPECT_TRUE(now->metadata().empty());

    auto rgba = frame({16, 16}, 1, PixelFormat::RGBA_8888);
    auto rgba2 = frame({16, 16}, 2, PixelFormat::RGBA_8888);
    EXPECT_TRUE(rgba->computeChangeMap(rgba2.get(), true, true));
    EXPECT_TRUE(rgba->metadata().empty());
}

// A previous frame that differs from the current one in any one of resolution, footprint,
// pixel order or pixel format is not compared, even when its pixels are the same: both passes
// report a change and publish no change map.
TEST(FrameAnalysis, PreviousFrameDifferingInOneAttributeIsNotCompared) {
    const auto container = [](Dimensions res, Dimensions fp, PixelFormat format, PixelOrder order) {
        auto c = std::make_unique<CodecPixelContainer>(res, fp, format, order, FrameOrigin{},
                                                       MemoryLocality::System);
        fill(*c, 0xFF404040);
        return c;
    };
    constexpr Dimensions kRes{16, 16};
    constexpr auto kBgra = PixelFormat::BGRA_8888;
    constexpr auto kTopDown = PixelOrder::TopDown;
    struct Case {
        const char* differs;
        std::unique_ptr<CodecPixelContainer> previous;
    };
    Case cases[] = {
        {"resolution", container({16, 8}, kRes, kBgra, kTopDown)},
        {"footprint", container(kRes, {24, 16}, kBgra, kTopDown)},
        {"pixel order", container(kRes, kRes, kBgra, PixelOrder::BottomUp)},
        {"pixel format", container(kRes, kRes, PixelFormat::RGBA_8888, kTopDown)},
    };
    for (const Keys& keys : {kAll, Keys{MetadataKey::ChangeMap}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.differs) + ", " + std::to_string(keys.size()) + " keys");
            auto now = container(kRes, kRes, kBgra, kTopDown);
            EXPECT_TRUE(now->computeFrameMetadata(c.previous.get(), keys));
            EXPECT_EQ(now->getMetadata<MetadataKey::ChangeMap>(), nullptr);
        }
    }
}

// Contrast is measured only on top-down BGRA pictures and only when asked for; any other
// analysis publishes an empty contrast map in place of the one an earlier analysis left.
TEST(FrameAnalysis, AnAnalysisWithoutContrastPublishesAnEmptyContrastMap) {
    struct Case {
        const char* name;
        PixelFormat format;
        PixelOrder order;
        Keys keys;
    };
    const Case cases[] = {
        {"contrast not asked for", PixelFormat::BGRA_8888, PixelOrder::TopDown,
         Keys{MetadataKey::ChangeMap}},
        {"a bottom-up picture", PixelFormat::BGRA_8888, PixelOrder::BottomUp, kAll},
        {"an RGBA picture", PixelFormat::RGBA_8888, PixelOrder::TopDown, kAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = frame({16, 16}, 0xFF000000, c.format, c.order);
        auto now = frame({16, 16}, 0xFF000000, c.format, c.order);
        putPixel(*now, 3, 3, 0xFFFFFFFF);
        for (const IPixelContainer* previous : {static_cast<const IPixelContainer*>(before.get()),
                                                static_cast<const IPixelContainer*>(nullptr)}) {
            now->setMetadata<MetadataKey::ContrastMap>(kMetadataComputed, ByteMap{{7}});
            now->computeFrameMetadata(previous, c.keys);
            const auto contrast = now->getMetadata<MetadataKey::ContrastMap>();
            ASSERT_NE(contrast, nullptr);
            EXPECT_TRUE(contrast->value().empty());
            EXPECT_EQ(contrast->flags(), kMetadataComputed);
        }
    }
}

TEST(FrameAnalysis, TenBitFormatsCompareThirtyBits) {
    auto before = frame({16, 8}, 0x00000000, PixelFormat::RGB_101010);
    auto now = frame({16, 8}, 0xC0000000, PixelFormat::RGB_101010);  // top two bits only
    EXPECT_FALSE(now->computeChangeMap(before.get(), true, false));
    putPixel(*now, 9, 0, 0x20000000);
    EXPECT_TRUE(now->computeChangeMap(before.get(), true, false));
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangeMap>()->value()[0][1], 255);
    EXPECT_EQ(now->getMetadata<MetadataKey::ChangedRowMask>()->value()[0], true);
    // The lowest bit of the lowest channel counts too.
    auto zero = frame({16, 8}, 0x00000000, PixelFormat::BGR_101010);
    auto lowest = frame({16, 8}, 0x00000001, PixelFormat::BGR_101010);
    EXPECT_TRUE(lowest->computeChangeMap(zero.get(), false, false));
}

TEST(FrameAnalysis, ContrastOfUniformAndBlackWhiteBlocks) {
    auto now = frame({16, 8}, 0xFF445566);
    putPixel(*now, 8, 0, 0xFF000000);      // sample (0, 0) of block (0, 1)
    putPixel(*now, 8 + 5, 1, 0xFFFFFFFF);  // sample (1, 5)
    now->computeFrameMetadata(nullptr, {MetadataKey::ContrastMap});
    auto contrast = now->getMetadata<MetadataKey::ContrastMap>();
    ASSERT_NE(contrast, nullptr);
    EXPECT_EQ(contrast->value()[0][0], 0);
    EXPECT_EQ(contrast->value()[0][1], 255);
}

TEST(FrameAnalysis, ContrastFormulaWeightsChannels) {
    auto now = frame({8, 8}, 0);
    putPixel(*now, 5, 1, 0x00000A14);  // B = 0x14 (20), G = 0x0A (10): L = 40 + 90 = 130
    now->computeContrastMap();
    EXPECT_EQ(now->getMetadata<MetadataKey::ContrastMap>()->value()[0][0], 130 / 16);
    // A pixel that is not a sample does not count.
    auto other = frame({8, 8}, 0);
    putPixel(*other, 1, 0, 0x00FFFFFF);
    other->computeContrastMap();
    EXPECT_EQ(other->getMetadata<MetadataKey::ContrastMap>()->value()[0][0], 0);
}

TEST(FrameAnalysis, CombinedPassKeepsContrastOfUnchangedBlocks) {
    auto first = frame({16, 8}, 0);
    putPixel(*first, 0, 0, 0x00FFFFFF);  // block (0, 0) has full contrast
    first->computeContrastMap();
    auto second = frame({16, 8}, 0);
    putPixel(*second, 0, 0, 0x00FFFFFF);
    putPixel(*second, 8, 0, 0x00FFFFFF);  // block (0, 1) changes
    // `first` plays the current frame again: its contrast state is from its own pass.
    ASSERT_TRUE(first->computeFrameMetadata(second.get(), kAll));
    auto contrast = first->getMetadata<MetadataKey::ContrastMap>()->value();
    EXPECT_EQ(contrast[0][0], 255);  // kept from the contrast-only pass
    EXPECT_EQ(contrast[0][1], 0);    // recomputed on first's own pixels: uniform
}

TEST(FrameAnalysis, EdgeBlockSamplesStayInsideStorage) {
    // 9x9 picture in a 9x9 footprint: samples past the edge clamp to the last row/column.
    auto now = frame({9, 9}, 0xFF101010);
    now->computeContrastMap();
    auto contrast = now->getMetadata<MetadataKey::ContrastMap>()->value();
    EXPECT_EQ(contrast[1][1], 0);
}

TEST(FrameAnalysis, GrownPictureGetsLargerMaps) {
    auto a = frame({64, 64}, 0);
    auto b = frame({64, 64}, 1);
    a->computeFrameMetadata(b.get(), kAll);
    a->setResolution({200, 130}, {200, 130});
    auto c = frame({200, 130}, 1);
    EXPECT_TRUE(a->computeFrameMetadata(c.get(), kAll));
    EXPECT_EQ(a->getMetadata<MetadataKey::BlockValueMap>()->value().size(), 24u);
    EXPECT_EQ(a->getMetadata<MetadataKey::ContrastMap>()->value()[0].size(), 32u);
    EXPECT_EQ(a->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 25u * 17u);
}

// A picture with one side 0 has no pixel and no block; however long its other side, the
// analysis has nothing to keep.
TEST(FrameAnalysis, PictureWithoutBlocksGetsEmptyMaps) {
    const Dimensions cases[] = {{0, uint64_t{1} << 46}, {uint64_t{1} << 46, 0}, {0, 64}, {64, 0}};
    for (const Dimensions res : cases) {
        SCOPED_TRACE(std::to_string(res.width) + "x" + std::to_string(res.height));
        auto make = [&] {
            return std::make_unique<CodecPixelContainer>(res, res, PixelFormat::BGRA_8888,
                                                         PixelOrder::TopDown, FrameOrigin{},
                                                         MemoryLocality::System);
        };
        auto before = make();
        auto now = make();
        bool changed = true;
        EXPECT_NO_THROW(changed = now->computeFrameMetadata(before.get(), kAll));
        EXPECT_FALSE(changed);
        EXPECT_EQ(now->getMetadata<MetadataKey::ChangeMap>()->value(), (ByteMap{{0}}));
        EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 0u);
        EXPECT_TRUE(now->getMetadata<MetadataKey::ChangedRowMask>()->value().empty());
        EXPECT_TRUE(now->getMetadata<MetadataKey::BlockValueMap>()->value().empty());
        EXPECT_TRUE(now->getMetadata<MetadataKey::ContrastMap>()->value().empty());

        auto alone = make();
        EXPECT_NO_THROW(alone->computeFrameMetadata(nullptr, kAll));  // the contrast-only pass
        EXPECT_TRUE(alone->getMetadata<MetadataKey::ContrastMap>()->value().empty());
        EXPECT_NO_THROW(changed = alone->computeChangeMap(before.get(), true, true));
        EXPECT_FALSE(changed);
        EXPECT_TRUE(alone->getMetadata<MetadataKey::ChangedRowMask>()->value().empty());
    }
}

// Every pixel of a block counts, its last row and its last column included.
TEST(FrameAnalysis, ChangeInABlocksLastRowOrColumnMarksIt) {
    struct Pixel {
        uint64_t x;
        uint64_t y;
    };
    for (const Pixel p : {Pixel{7, 7}, Pixel{15, 7}, Pixel{7, 15}, Pixel{0, 7}, Pixel{7, 0}}) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        auto before = frame({16, 16}, 0);
        auto now = frame({16, 16}, 0);
        putPixel(*now, p.x, p.y, 0x00000001);
        ASSERT_TRUE(now->computeFrameMetadata(before.get(), {MetadataKey::ChangeMap}));
        EXPECT_EQ(now->getMetadata<MetadataKey::ChangeMap>()->value()[p.y / 8][p.x / 8], 255);
        EXPECT_EQ(now->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 1u);
    }
}

// Each of the eight samples counts on its own; a pixel beside them does not.
TEST(FrameAnalysis, EverySampleOfABlockCountsForItsContrast) {
    struct Case {
        uint64_t row;
        uint64_t column;
        int contrast;
    };
    const Case cases[] = {{0, 0, 255}, {1, 5, 255}, {2, 2, 255}, {3, 7, 255}, {4, 1, 255},
                          {5, 4, 255}, {6, 6, 255}, {7, 3, 255}, {7, 2, 0},   {3, 6, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column));
        auto now = frame({16, 16}, 0);
        putPixel(*now, 8 + c.column, 8 + c.row, 0x00FFFFFF);  // block (1, 1)
        now->computeContrastMap();
        EXPECT_EQ(now->getMetadata<MetadataKey::ContrastMap>()->value()[1][1], c.contrast);
    }
}

// A picture that grew in width alone gets maps as wide as it now is.
TEST(FrameAnalysis, PictureGrownInWidthOnlyGetsWiderMaps) {
    auto a = frame({64, 64}, 0);
    auto b = frame({64, 64}, 1);
    a->computeFrameMetadata(b.get(), kAll);
    a->setResolution({200, 64}, {200, 64});
    auto c = frame({200, 64}, 1);
    EXPECT_TRUE(a->computeFrameMetadata(c.get(), kAll));
    EXPECT_EQ(a->getMetadata<MetadataKey::BlockValueMap>()->value()[0].size(), 32u);
    EXPECT_EQ(a->getMetadata<MetadataKey::ContrastMap>()->value()[0].size(), 32u);
    EXPECT_EQ(a->getMetadata<MetadataKey::ChangedBlockCount>()->value(), 25u * 8u);
}

}  // namespace
}  // namespace vorna::imaging
