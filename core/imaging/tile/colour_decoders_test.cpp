#include "core/imaging/tile/colour_decoders.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/decode_error_testing.h"
#include "testing/tile/bit_writer.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;

// A colour sub-stream and a block whose pixels are a local 8x16 area.
struct ColourRig {
    explicit ColourRig(const writer::BitWriter& bits) : bytes(bits.data()) {
        reader->append(static_cast<uint32_t>(bits.bitCount()), bytes.data());
        block.pixels = pixels.data();
    }
    template <class Decoder>
    Decoder& bound(Decoder& d) {
        d.init(reader.get(), &cursor, nullptr);
        return d;
    }

    std::vector<uint8_t> bytes;
    std::unique_ptr<BitReader> reader = std::make_unique<BitReader>();
    RasterCursor cursor;
    std::array<uint32_t, 128> pixels{};
    SliceBlock block;
};

using testing::checkOf;

TEST(CachedColourDecoderTest, FirstColourIsWhiteAndLeavesTheCache) {
    ColourRig rig(writer::BitWriter().expGolomb(0));
    CachedColourDecoder d;
    rig.bound(d);
    const auto before = d.cache();
    EXPECT_EQ(d.getColour(), kWhite);
    EXPECT_EQ(d.cache(), before);
}

// Escapes read 24 bits blue first and go in front; code 1 twice swaps the two front colours.
TEST(CachedColourDecoderTest, EscapeReadsBlueFirstAndCodeOneAlternates) {
    writer::BitWriter bits;
    bits.expGolomb(2).put(0x11, 8).put(0x22, 8).put(0x33, 8);
    bits.expGolomb(2).put(0x44, 8).put(0x55, 8).put(0x66, 8);
    bits.expGolomb(1).expGolomb(1).expGolomb(3);
    ColourRig rig(bits);
    CachedColourDecoder d;
    rig.bound(d);
    EXPECT_EQ(d.getColour(), 0x332211u);
    EXPECT_EQ(d.getColour(), 0x665544u);
    EXPECT_EQ(d.getColour(), 0x332211u);
    EXPECT_EQ(d.getColour(), 0x665544u);
    EXPECT_EQ(d.getColour(), kWhite) << "code 3 addresses entry 2";
    EXPECT_EQ(d.cache()[15], kWhite) << "the entry pushed out of 14 lands in the spare";
}

TEST(NorthColourDecoderTest, NorthCodeMovesOrPushesTheNorthColour) {
    writer::BitWriter bits;
    bits.expGolomb(3);  // north: white, present
    bits.expGolomb(2).bit(false).put(0x01, 8).bit(false).put(0x02, 8).bit(false).put(0x03, 8);
    bits.expGolomb(3);  // north 0x0A0B0C, absent: pushed in front
    ColourRig rig(bits);
    NorthColourDecoder d;
    rig.bound(d);
    EXPECT_EQ(d.northColour(kWhite), kWhite);
    EXPECT_EQ(d.northColour(0), 0x030201u);
    EXPECT_EQ(d.northColour(0x0A0B0C), 0x0A0B0Cu);
    EXPECT_EQ(d.cache()[0], 0x0A0B0Cu);
    EXPECT_EQ(d.cache()[1], 0x030201u);
}

// Byte-cache index 0 leaves the byte cache as it is; a literal byte pushes every entry down.
TEST(NorthColourDecoderTest, LiteralBytesUseTheByteCache) {
    writer::BitWriter bits;
    bits.expGolomb(2).bit(true).expGolomb(0).bit(false).put(0x42, 8).bit(true).expGolomb(1);
    ColourRig rig(bits);
    NorthColourDecoder d;
    rig.bound(d);
    EXPECT_EQ(d.northColour(0), 0xFF42FFu);
    EXPECT_EQ(d.byteCache()[0], 0xFF);
    EXPECT_EQ(d.byteCache()[1], 0x42);
    EXPECT_EQ(d.byteCache()[2], 0xFF);
}

TEST(NorthColourDecoderTest, BlockColoursFollowTheMaskAndRecordNorth) {
    writer::BitWriter bits;
    bits.expGolomb(2).bit(false).put(0x10, 8).bit(false).put(0x20, 8).bit(false).put(0x30, 8);
    bits.expGolomb(3);  // second pixel of the column: its north
    ColourRig rig(bits);
    NorthColourDecoder d;
    rig.bound(d);
    rig.block.position = 64;  // a right block
    rig.block.ls_mask = {0x04, 0x04, 0, 0, 0, 0, 0, 0};
    d.decodeBlock(rig.block);
    EXPECT_EQ(rig.pixels[2], 0x302010u);
    EXPECT_EQ(rig.pixels[16 + 2], 0x302010u);
    EXPECT_EQ(rig.pixels[1], 0u) << "pixels off the mask are not written";
    EXPECT_EQ(d.north(1, 2), 0x302010u);
    EXPECT_EQ(d.north(0, 2), kWhite);
}

TEST(NorthColourDecoderTest, SingleColourBlocks) {
    writer::BitWriter bits;
    bits.expGolomb(4);  // entry 2 (white)
    ColourRig rig(bits);
    NorthColourDecoder d;
    rig.bound(d);
    d.decodeBlockSingle(rig.block);  // empty mask: reads nothing
    EXPECT_EQ(rig.reader->remainingBits(), bits.bitCount());
    rig.block.ls_mask = {0, 0x81, 0, 0, 0, 0, 0, 0};
    d.decodeBlockSingle(rig.block);
    EXPECT_EQ(rig.pixels[16], kWhite);
    EXPECT_EQ(rig.pixels[16 + 7], kWhite);
    EXPECT_EQ(rig.reader->remainingBits(), 0u);
}

// A literal north colour of three literal bytes, blue first.
writer::BitWriter& literalColour(writer::BitWriter& bits, uint32_t colour) {
    bits.expGolomb(2);
    for (uint32_t b = 0; b < 3; ++b) bits.bit(false).put(colour >> (8 * b) & 0xFF, 8);
    return bits;
}

// After literals A, B, C the cache reads C, B, A: code 4 takes entry 2 (A) to the front, and
// the north code moves a north colour found in entry 1 to the front as well, leaving the
// entries behind it as they were.
TEST(NorthColourDecoderTest, CodesAddressTheCacheAndMoveToFront) {
    const uint32_t a = 0x0A0A0A, b = 0x0B0B0B, c = 0x0C0C0C;
    writer::BitWriter bits;
    literalColour(literalColour(literalColour(bits, a), b), c);
    bits.expGolomb(4).expGolomb(3);
    ColourRig rig(bits);
    NorthColourDecoder d;
    rig.bound(d);
    for (const uint32_t colour : {a, b, c}) EXPECT_EQ(d.northColour(0), colour);
    EXPECT_EQ(d.northColour(0), a) << "code 4: entry 2";
    EXPECT_EQ(d.cache()[0], a);
    EXPECT_EQ(d.cache()[1], c);
    EXPECT_EQ(d.cache()[2], b);
    EXPECT_EQ(d.northColour(c), c) << "north, found in entry 1";
    EXPECT_EQ(d.cache()[0], c);
    EXPECT_EQ(d.cache()[1], a);
    EXPECT_EQ(d.cache()[2], b) << "moved, not pushed in again";
    EXPECT_EQ(d.cache()[3], kWhite);
}

// Fifteen literal bytes fill the byte cache: the first of them ends in entry 14.
TEST(NorthColourDecoderTest, LiteralBytesPushTheOldestOut) {
    writer::BitWriter bits;
    for (uint32_t k = 0; k < 5; ++k) {
        const uint32_t first = 3 * k + 1;
        literalColour(bits, first | (first + 1) << 8 | (first + 2) << 16);
    }
    ColourRig rig(bits);
    NorthColourDecoder d;
    rig.bound(d);
    for (uint32_t k = 0; k < 5; ++k) d.northColour(0);
    for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(d.byteCache()[i], 15 - i) << "entry " << i;
}

// One colour for the block; every column with a pixel records it as its north.
TEST(NorthColourDecoderTest, SingleColourBlockRecordsNorthForEachColumn) {
    writer::BitWriter bits;
    literalColour(bits, 0x123456);
    ColourRig rig(bits);
    NorthColourDecoder d;
    rig.bound(d);
    rig.block.ls_mask = {0, 0x04, 0x20, 0, 0, 0, 0, 0};
    d.decodeBlockSingle(rig.block);
    EXPECT_EQ(rig.pixels[16 + 2], 0x123456u);
    EXPECT_EQ(rig.pixels[2 * 16 + 5], 0x123456u);
    EXPECT_EQ(d.north(0, 2), 0x123456u);
    EXPECT_EQ(d.north(0, 5), 0x123456u);
    EXPECT_EQ(d.north(0, 3), kWhite) << "a column without pixels";
}

// A block whose mask holds one pixel decodes alike as a single-colour block and pixel by
// pixel: the same colours, north colour, cache and bits read. Two such blocks: a literal
// colour, then the column's north colour.
TEST(NorthColourDecoderTest, SinglePixelBlockDecodesAsEveryPixelApart) {
    writer::BitWriter bits;
    literalColour(bits, 0x123456).expGolomb(3);
    auto run = [&bits](bool single) {
        ColourRig rig(bits);
        NorthColourDecoder d;
        rig.bound(d);
        rig.block.position = 64;  // a right block
        rig.block.ls_mask = {0, 0, 0, 0x20, 0, 0, 0, 0};
        std::vector<uint32_t> seen;
        for (uint32_t k = 0; k < 2; ++k) {
            rig.pixels.fill(0);
            if (single) {
                d.decodeBlockSingle(rig.block);
            } else {
                d.decodeBlock(rig.block);
            }
            seen.push_back(rig.pixels[3 * 16 + 5]);
        }
        seen.push_back(d.north(1, 5));
        seen.insert(seen.end(), d.cache().begin(), d.cache().end());
        seen.push_back(rig.reader->remainingBits());
        return seen;
    };
    const std::vector<uint32_t> single = run(true);
    EXPECT_EQ(single, run(false));
    EXPECT_EQ(single[0], 0x123456u);
    EXPECT_EQ(single[1], 0x123456u) << "the north colour";
    EXPECT_EQ(single[2], 0x123456u);
    EXPECT_EQ(single.back(), 0u) << "every bit read";
}

// A colour needs three bytes: two left over are no colour.
TEST(RawColourDecoderTest, TwoBytesLeftAreNoColour) {
    ColourRig rig(writer::BitWriter{});
    const std::vector<uint8_t> raster{0x01, 0x02, 0x03, 0x04, 0x05};
    rig.cursor = {raster.data(), raster.data() + raster.size()};
    RawColourDecoder d;
    rig.bound(d);
    EXPECT_EQ(d.getColour(), 0x010203u);
    EXPECT_EQ(checkOf([&] { d.getColour(); }), 1401);
}

TEST(RawColourDecoderTest, ReadsRedGreenBlueAndOneColourForAnEmptySingleBlock) {
    ColourRig rig(writer::BitWriter{});
    const std::vector<uint8_t> raster{0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C};
    rig.cursor = {raster.data(), raster.data() + raster.size()};
    RawColourDecoder d;
    rig.bound(d);
    d.decodeBlockSingle(rig.block);
    EXPECT_EQ(rig.cursor.next, raster.data() + 3) << "one colour read for no pixel";
    EXPECT_EQ(d.getColour(), 0x0A0B0Cu);
    EXPECT_EQ(checkOf([&] { d.getColour(); }), 1401) << "past the raster pixels";
}

// With one pixel in the mask, a single-colour block reads one raw colour as a block read
// pixel by pixel does.
TEST(RawColourDecoderTest, SinglePixelBlockReadsOneColourEitherWay) {
    const std::vector<uint8_t> raster{0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C};
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "single colour" : "pixel by pixel");
        ColourRig rig(writer::BitWriter{});
        rig.cursor = {raster.data(), raster.data() + raster.size()};
        RawColourDecoder d;
        rig.bound(d);
        rig.block.ls_mask = {0, 0, 0x10, 0, 0, 0, 0, 0};
        if (single) {
            d.decodeBlockSingle(rig.block);
        } else {
            d.decodeBlock(rig.block);
        }
        EXPECT_EQ(rig.pixels[2 * 16 + 4], 0x010203u);
        EXPECT_EQ(rig.cursor.next, raster.data() + 3);
    }
}

TEST(RawColourDecoderTest, RasterPositionsOfARightBlockInBlockRowThree) {
    ColourRig rig(writer::BitWriter{});
    RawColourDecoder d;
    rig.block.position = position::fromBlock(2 * 5 + 1, 3);
    rig.block.ls_mask = {0x01, 0, 0, 0x80, 0, 0, 0, 0};
    RasterLists lists;
    d.collectRasterPositions(rig.block, lists);
    EXPECT_EQ(lists[24], (std::vector<uint32_t>{16 * 5 + 8}));
    EXPECT_EQ(lists[27], (std::vector<uint32_t>{16 * 5 + 8 + 7}));
}

// The lists hold all 64 rows of the band: a block of the lower half lists its pixels at
// rows 32-63.
TEST(RawColourDecoderTest, RasterPositionsOfABlockInTheLowerHalfOfTheBand) {
    ColourRig rig(writer::BitWriter{});
    RawColourDecoder d;
    rig.block.position = position::fromBlock(1, 7);
    rig.block.ls_mask = {0x01, 0, 0, 0, 0, 0, 0, 0x80};
    RasterLists lists;
    d.collectRasterPositions(rig.block, lists);
    EXPECT_EQ(lists[56], (std::vector<uint32_t>{8}));
    EXPECT_EQ(lists[63], (std::vector<uint32_t>{15}));
    EXPECT_TRUE(lists[24].empty() && lists[31].empty());
}

TEST(ColourDecoderChecksTest, CodesOutsideTheTablesFail) {
    struct Case {
        const char* name;
        writer::BitWriter bits;
        bool north;
        int32_t check;
    };
    const std::vector<Case> cases{
        {"colour code 15", writer::BitWriter().expGolomb(15), false, 175},
        {"north code 15", writer::BitWriter().expGolomb(15), true, 300},
        {"byte index 15", writer::BitWriter().expGolomb(2).bit(true).expGolomb(15), true, 310},
    };
    for (const Case& c : cases) {
        ColourRig rig(c.bits);
        NorthColourDecoder north;
        CachedColourDecoder cached;
        rig.bound(north);
        rig.bound(cached);
        const auto check = checkOf([&] {
            if (c.north) {
                north.northColour(0);
            } else {
                cached.getColour();
            }
        });
        EXPECT_EQ(check, c.check) << c.name;
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
