#include "core/imaging/tile/entropy_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/entropy_testing.h"
#include "testing/support/event_log_capture.h"
#include "testing/tile/bit_writer.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;

// An entropy decoder over a slice state of the given size and a colour sub-stream.
struct EntropyRig {
    EntropyRig(uint32_t width, uint32_t height, const writer::BitWriter& colours = {})
        : bytes(colours.data()) {
        state->setup(ColumnMask().set(), width, height);
        reader->append(static_cast<uint32_t>(colours.bitCount()), bytes.data());
        entropy->bindStreams(reader.get(), state.get());
    }
    SliceBlock& block(uint32_t bx, uint32_t by) {
        return *state->findBlock(position::fromBlock(bx, by));
    }
    SliceMacroblock& mb(uint32_t x, uint32_t y) {
        return *state->findMb(position::fromMacroblock(x, y));
    }

    std::vector<uint8_t> bytes;
    std::unique_ptr<BitReader> reader = std::make_unique<BitReader>();
    std::unique_ptr<SliceState> state = std::make_unique<SliceState>();
    std::unique_ptr<EntropyDecoder> entropy = std::make_unique<EntropyDecoder>(false);
    SliceContext context;
};

std::vector<uint8_t> compressed(const std::vector<uint8_t>& raw) {
    DatagramCompressor compressor(1, "test", 6);
    std::vector<uint8_t> out(raw.size() + 1024);
    out.resize(compressor.compress(raw.data(), raw.size(), out.data(), out.size()));
    return out;
}

// 3 pixels from the right border and 5 from the bottom: columns 0-2 of rows 0-4 stay; a
// block clipped on one side only keeps everything on the other.
TEST(EntropyDecoderTest, EdgeBlockClipsItsTransformMask) {
    struct Case {
        const char* name;
        uint32_t width, height;
        std::array<uint8_t, 8> kept;
    };
    const Case cases[] = {
        {"right and bottom", 43, 29, {7, 7, 7, 7, 7, 0, 0, 0}},
        {"right only", 43, 32, {7, 7, 7, 7, 7, 7, 7, 7}},
        {"bottom only", 48, 29, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntropyRig rig(c.width, c.height);
        SliceBlock& b = rig.block(5, 3);
        b.coded = b.ly = true;
        b.ly_mask.fill(0xFF);
        rig.entropy->prepareSlice(rig.context, true);
        rig.entropy->decode(rig.mb(2, 1));
        EXPECT_EQ(b.ly_mask, c.kept);
        EXPECT_FALSE(b.complete) << "transform pixels only";
        EXPECT_EQ(rig.mb(2, 1).complete_mask, 0);
    }
}

TEST(EntropyDecoderTest, CompleteBlocksAndMacroblocks) {
    {
        EntropyRig rig(32, 16);
        SliceBlock& b = rig.block(0, 0);
        b.coded = b.bg = b.bg_nomask = true;  // filled whole
        rig.entropy->prepareSlice(rig.context, true);
        rig.entropy->decode(rig.mb(0, 0));
        EXPECT_TRUE(b.complete);
        EXPECT_EQ(rig.mb(0, 0).complete_mask, 0b0001);
    }
    {
        // One colour block with a partial mask spoils the whole macroblock.
        EntropyRig rig(32, 16, writer::BitWriter().expGolomb(0));
        rig.block(0, 0).coded = rig.block(0, 0).bg = rig.block(0, 0).bg_nomask = true;
        SliceBlock& partial = rig.block(0, 1);
        partial.coded = partial.ls = partial.ls_single = true;
        partial.ls_mask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
        rig.block(1, 1).coded = rig.block(1, 1).bg = rig.block(1, 1).bg_nomask = true;
        rig.entropy->prepareSlice(rig.context, true);
        rig.entropy->decode(rig.mb(0, 0));
        EXPECT_FALSE(partial.complete);
        EXPECT_TRUE(rig.block(1, 1).complete);
        EXPECT_EQ(rig.mb(0, 0).complete_mask, 16);
    }
    {
        // A block with transform pixels only is not complete and leaves the other blocks'
        // bits as they are.
        EntropyRig rig(32, 16);
        rig.block(0, 0).coded = rig.block(0, 0).bg = rig.block(0, 0).bg_nomask = true;
        SliceBlock& layered = rig.block(1, 0);
        layered.coded = layered.ly = true;
        layered.ly_mask.fill(0xFF);
        rig.entropy->prepareSlice(rig.context, true);
        rig.entropy->decode(rig.mb(0, 0));
        EXPECT_FALSE(layered.complete);
        EXPECT_EQ(rig.mb(0, 0).complete_mask, 0b0001);
    }
}

// An implied colour block has a decoder of its own: the north colour it refers to is its own
// decoder's (white at the slice start), not the one the colour block above just decoded.
TEST(EntropyDecoderTest, ImpliedColourBlocksKeepTheirOwnNorthColours) {
    writer::BitWriter bits;
    bits.expGolomb(2).bit(false).put(0x01, 8).bit(false).put(0x02, 8).bit(false).put(0x03, 8);
    bits.expGolomb(3);  // the implied block's pixel: its north
    EntropyRig rig(32, 16, bits);
    SliceBlock& colour = rig.block(0, 0);
    colour.coded = colour.ls = true;
    colour.ls_mask[7] = 0x01;
    SliceBlock& implied = rig.block(0, 1);
    implied.coded = implied.ls_implied = true;
    implied.ls_mask[0] = 0x01;
    rig.entropy->prepareSlice(rig.context, true);
    rig.entropy->decode(rig.mb(0, 0));
    EXPECT_EQ(blockPixel(colour, 7, 0), 0x030201u);
    EXPECT_EQ(blockPixel(implied, 0, 0), 0xFFFFFFu);
    EXPECT_EQ(rig.reader->remainingBits(), 0u);
    EXPECT_FALSE(implied.complete);
}

// A colour block whose `alt` also implied a colour mask is decoded once, by the colour
// decoder: the implied decoder reads nothing for it.
TEST(EntropyDecoderTest, ColourBlockThatIsAlsoImpliedIsDecodedOnce) {
    writer::BitWriter bits;
    bits.expGolomb(2).bit(false).put(0x01, 8).bit(false).put(0x02, 8).bit(false).put(0x03, 8);
    EntropyRig rig(32, 16, bits);
    SliceBlock& b = rig.block(0, 0);
    b.coded = b.ls = b.ls_implied = true;
    b.ls_mask[0] = 0x01;
    rig.entropy->prepareSlice(rig.context, true);
    ASSERT_NO_THROW(rig.entropy->decode(rig.mb(0, 0)));
    EXPECT_EQ(blockPixel(b, 0, 0), 0x030201u);
    EXPECT_EQ(rig.reader->remainingBits(), 0u);
    EXPECT_EQ(rig.entropy->impliedDecoder().north(0, 0), kWhite) << "the implied decoder unused";
}

// A colour pixel and a transform pixel in the same place, implied or explicit.
TEST(EntropyDecoderTest, OverlappingLayersFail) {
    for (const bool implied_colour : {true, false}) {
        SCOPED_TRACE(implied_colour ? "implied colour, explicit transform"
                                    : "explicit colour, implied transform");
        EntropyRig rig(32, 16);
        SliceBlock& b = rig.block(1, 0);
        b.coded = true;
        (implied_colour ? b.ls_implied : b.ls) = true;
        (implied_colour ? b.ly : b.ly_implied) = true;
        b.ls_mask[3] = 0x10;
        b.ly_mask[3] = 0x30;
        rig.entropy->prepareSlice(rig.context, true);
        try {
            rig.entropy->decode(rig.mb(0, 0));
            ADD_FAILURE() << "no error";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.check, 313);
            EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_ENTROPY::decode");
        }
    }
}

// An implied colour block alone counts like a colour block: complete when its mask is
// full, and one that is not spoils its macroblock.
TEST(EntropyDecoderTest, ImpliedColourBlocksCountTowardsCompleteness) {
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full mask" : "one pixel");
        writer::BitWriter bits;
        for (uint32_t p = 0; p < (full ? 64u : 1u); ++p) bits.expGolomb(0);
        EntropyRig rig(32, 16, bits);
        SliceBlock& b = rig.block(0, 0);
        b.coded = b.ls_implied = true;
        if (full) {
            b.ls_mask.fill(0xFF);
        } else {
            b.ls_mask[0] = 0x01;
        }
        rig.entropy->prepareSlice(rig.context, true);
        rig.entropy->decode(rig.mb(0, 0));
        EXPECT_EQ(rig.reader->remainingBits(), 0u);
        EXPECT_EQ(b.complete, full);
        EXPECT_EQ(rig.mb(0, 0).complete_mask, full ? 0b0001 : 16);
    }
}

// Raster mode with insertion: a single-colour block takes the first raster pixel during
// the macroblock pass, listed pixels take the next ones row by row afterwards.
TEST(EntropyDecoderTest, RasterPixelsGoToTheBlocksAndTheMacroblockStore) {
    testing::EntropySliceRig rig;
    rig.settings.raster_allowed = true;
    rig.settings.raster_insert = true;
    writer::EntropySliceWriter w(32, 16);
    writer::TestBlock& listed = w.block(0, 0);
    listed.coded = listed.ls = true;
    listed.ls_mask = {0x03, 0, 0, 0, 0, 0, 0, 0x01};
    writer::TestBlock& single = w.block(1, 0);
    single.coded = single.ls = single.ls_single = true;
    single.ls_mask = {0x80, 0, 0, 0, 0, 0, 0, 0};
    writer::ContextFields f;
    f.width = 32;
    f.height = 16;
    f.ctx_flags = ctx_flag::kRaster | ctx_flag::kResetRasterDecompressor;
    const std::vector<uint8_t> raster{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    writer::BitWriter colours;
    colours.bytes(compressed(raster));
    uint32_t single_pixel = 0;
    rig.passing->on_macroblock = [&](SliceMacroblock& mb) {
        if (mb.position == 0) single_pixel = mb.blocks[1].pixels[7];
    };
    ASSERT_EQ(rig.decode(testing::entropySlice(f, w, colours)), std::nullopt);
    EXPECT_EQ(rig.result, SliceDecoder::kDecoded);
    EXPECT_EQ(single_pixel, 0x010203u);
    const uint32_t* store = rig.band.macroblock(0, 0, 0);
    EXPECT_EQ(store[0], 0x040506u);
    EXPECT_EQ(store[1], 0x070809u);
    EXPECT_EQ(store[7 * 16], 0x0A0B0Cu);
    EXPECT_EQ(rig.stages->entropy().rasterBytes(), raster.size());
}

// Raster mode without insertion: new background colours and colour-layer pixels are raw
// raster pixels, taken in decoding order (the background block before the colour blocks,
// one pixel for a single-colour block).
TEST(EntropyDecoderTest, RasterColoursOfBackgroundAndColourBlocksAreRawPixels) {
    const std::vector<uint8_t> raster{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EntropyRig rig(32, 16, writer::BitWriter().bytes(compressed(raster)));
    rig.context.raster_mode = true;
    BandBuffers band(0, 2, 1, 6);
    rig.entropy->prepareSlice(rig.context, true);
    rig.entropy->loadRasterData(rig.context, band);
    SliceBlock& background = rig.block(0, 0);
    background.coded = background.bg = true;
    rig.state->bg_exception_list.push_back(0);  // pixel (0, 0): a new colour
    SliceBlock& colour = rig.block(1, 0);
    colour.coded = colour.ls = true;
    colour.ls_mask[0] = 0x03;
    SliceBlock& single = rig.block(0, 1);
    single.coded = single.ls = single.ls_single = true;
    single.ls_mask[2] = 0x10;
    single.ls_mask[5] = 0x01;
    rig.entropy->decode(rig.mb(0, 0));
    EXPECT_EQ(blockPixel(background, 0, 0), 0x010203u);
    EXPECT_EQ(blockPixel(background, 0, 7), 0x010203u) << "predicted to repeat it";
    EXPECT_EQ(blockPixel(colour, 0, 0), 0x040506u);
    EXPECT_EQ(blockPixel(colour, 0, 1), 0x070809u);
    EXPECT_EQ(blockPixel(single, 2, 4), 0x0A0B0Cu);
    EXPECT_EQ(blockPixel(single, 5, 0), 0x0A0B0Cu);
    EXPECT_EQ(rig.reader->remainingBits(), rig.reader->totalBits()) << "no Golomb codes read";
}

// A listed pixel one macroblock column past the band stops the insertion there.
TEST(EntropyDecoderTest, RasterInsertionStopsAtAPositionOutsideTheBand) {
    const std::vector<uint8_t> raster{1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> packed = compressed(raster);
    EntropyRig rig(32, 16, writer::BitWriter().bytes(packed));
    rig.context.raster_mode = rig.context.raster_insert = true;
    BandBuffers band(0, 1, 1, 6);
    rig.entropy->prepareSlice(rig.context, true);
    rig.entropy->loadRasterData(rig.context, band);
    rig.entropy->rasterLists()[0] = {3, 16, 4};
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_IMG);
    rig.entropy->insertRasterPixels(band, ColumnMask().set());
    EXPECT_EQ(band.macroblock(0, 0, 0)[3], 0x010203u);
    EXPECT_EQ(band.macroblock(0, 0, 0)[4], 0u) << "the rest is discarded";
    EXPECT_EQ(log.closeAndFind("macro block position is not valid in the slice").size(), 1u);
}

// Listed raster pixels land at their row and column of the macroblock, right halves and
// lower macroblock rows included.
TEST(EntropyDecoderTest, RasterPixelsLandAtTheirColumnAndRow) {
    const std::vector<uint8_t> raster{1, 2, 3, 4, 5, 6};
    EntropyRig rig(32, 32, writer::BitWriter().bytes(compressed(raster)));
    rig.context.raster_mode = rig.context.raster_insert = true;
    BandBuffers band(0, 2, 1, 6);
    rig.entropy->prepareSlice(rig.context, true);
    rig.entropy->loadRasterData(rig.context, band);
    rig.entropy->rasterLists()[3] = {9};
    rig.entropy->rasterLists()[17] = {20};
    rig.entropy->insertRasterPixels(band, ColumnMask().set());
    EXPECT_EQ(band.macroblock(0, 0, 0)[3 * 16 + 9], 0x010203u);
    EXPECT_EQ(band.macroblock(0, 1, 1)[1 * 16 + 4], 0x040506u);
}

// The band's bank mask picks the store per 32-pixel column: a set bit the first store, a
// clear one the second.
TEST(EntropyDecoderTest, RasterPixelsGoToTheStoreTheirColumnsBankNames) {
    const std::vector<uint8_t> raster{1, 2, 3, 4, 5, 6};
    EntropyRig rig(64, 16, writer::BitWriter().bytes(compressed(raster)));
    rig.context.raster_mode = rig.context.raster_insert = true;
    BandBuffers band(0, 4, 1, 6);
    rig.entropy->prepareSlice(rig.context, true);
    rig.entropy->loadRasterData(rig.context, band);
    rig.entropy->rasterLists()[2] = {3, 40};
    rig.entropy->insertRasterPixels(band, ColumnMask().set(1));
    EXPECT_EQ(band.macroblock(1, 0, 0)[2 * 16 + 3], 0x010203u) << "column 0: bit clear";
    EXPECT_EQ(band.macroblock(0, 0, 0)[2 * 16 + 3], 0u);
    EXPECT_EQ(band.macroblock(0, 2, 0)[2 * 16 + 8], 0x040506u) << "column 1: bit set";
    EXPECT_EQ(band.macroblock(1, 2, 0)[2 * 16 + 8], 0u);
}

// Every raster slice starts with empty raster lists.
TEST(EntropyDecoderTest, RasterSliceStartsWithEmptyLists) {
    EntropyRig rig(32, 16);
    rig.context.raster_mode = true;
    rig.entropy->rasterLists()[5] = {1, 2};
    rig.entropy->rasterLists()[63] = {7};
    rig.entropy->prepareSlice(rig.context, true);
    for (const auto& list : rig.entropy->rasterLists()) EXPECT_TRUE(list.empty());
}

// A two-stage raster slice whose flags reset the decompressor also starts the prefilter
// afresh: the first byte names the escape again.
TEST(EntropyDecoderTest, RasterResetAlsoResetsThePrefilter) {
    EntropyRig rig(32, 16);
    rig.context.raster_mode = rig.context.raster_two_stage = true;
    rig.context.ctx_flags = ctx_flag::kResetRasterDecompressor;
    BandBuffers band(0, 1, 1, 6);
    auto slice = [&](const std::vector<uint8_t>& first_stage) {
        const std::vector<uint8_t> packed = compressed(first_stage);
        rig.reader->reset();
        rig.reader->append(static_cast<uint32_t>(packed.size() * 8), packed.data());
        rig.entropy->prepareSlice(rig.context, true);
        rig.entropy->loadRasterData(rig.context, band);
        const uint8_t* pixels = rig.entropy->rasterPixels();
        return std::vector<uint8_t>(pixels, pixels + rig.entropy->rasterBytes());
    };
    EXPECT_EQ(slice({0x41, 0x42}), (std::vector<uint8_t>{0x42}));
    EXPECT_EQ(slice({0x43, 0x41, 0x43, 0x00}), (std::vector<uint8_t>{0x41, 0x43}))
        << "0x43 is the new escape, 0x41 an ordinary byte";
}

// Two-stage raster data whose prefilter definition no entry can hold refuses the slice
// instead of leaving it without raster pixels.
TEST(EntropyDecoderTest, RasterWithADefinitionLongerThanAnEntryIsRefused) {
    const std::vector<uint8_t> packed = compressed({0x41, 0x42, 0x41, 19, 1, 0x50});
    EntropyRig rig(32, 16, writer::BitWriter().bytes(packed));
    rig.context.raster_mode = rig.context.raster_two_stage = true;
    BandBuffers band(0, 1, 1, 6);
    rig.entropy->prepareSlice(rig.context, true);
    try {
        rig.entropy->loadRasterData(rig.context, band);
        ADD_FAILURE() << "the raster was taken";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.check, 1087);
    }
}

// The raster pixels a slice reads are the ones its own data expanded to: a slice whose
// colours run out fails instead of taking those an earlier slice left in the buffer.
TEST(EntropyDecoderTest, RasterColoursEndWithTheSlicesOwnPixels) {
    EntropyRig rig(32, 16);
    rig.context.raster_mode = true;
    rig.context.ctx_flags = ctx_flag::kResetRasterDecompressor;
    BandBuffers band(0, 2, 1, 6);
    auto slice = [&](const std::vector<uint8_t>& raster) -> std::optional<int32_t> {
        const std::vector<uint8_t> packed = compressed(raster);
        rig.reader->reset();
        rig.reader->append(static_cast<uint32_t>(packed.size() * 8), packed.data());
        rig.entropy->prepareSlice(rig.context, true);
        rig.entropy->loadRasterData(rig.context, band);
        SliceBlock& b = rig.block(0, 0);
        b.coded = b.ls = true;
        b.ls_single = false;
        b.ls_mask = {0x03, 0, 0, 0, 0, 0, 0, 0};
        try {
            rig.entropy->decode(rig.mb(0, 0));
        } catch (const DecodeError& e) {
            EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_COLOR::get_color");
            return e.check;
        }
        return std::nullopt;
    };
    ASSERT_EQ(slice({1, 2, 3, 4, 5, 6}), std::nullopt);
    EXPECT_EQ(blockPixel(rig.block(0, 0), 0, 1), 0x040506u);
    EXPECT_EQ(slice({7, 8, 9}), 1401);
    EXPECT_EQ(blockPixel(rig.block(0, 0), 0, 0), 0x070809u);
}

// `raw` as the host's compressor `c` sends it, one datagram on its stream.
std::vector<uint8_t> packedDatagram(DatagramCompressor& c, const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out(raw.size() + 64);
    out.resize(c.compress(raw.data(), raw.size(), out.data(), out.size()));
    return out;
}

// Loads one raster slice of `data` into the rig, its flags resetting the band's decompressor
// when `reset`.
void loadRasterSlice(EntropyRig& rig, BandBuffers& band, const std::vector<uint8_t>& data,
                     bool reset) {
    rig.reader->reset();
    rig.reader->append(static_cast<uint32_t>(data.size() * 8), data.data());
    rig.context.ctx_flags = reset ? ctx_flag::kResetRasterDecompressor : 0;
    rig.entropy->prepareSlice(rig.context, true);
    rig.entropy->loadRasterData(rig.context, band);
}

// A corrupt datagram breaks the band's inflate stream (the slice gets no raster pixels); the
// next slice whose flags reset the decompressor starts the host's fresh stream and is decoded
// whole, and that stream's later datagrams follow on without a reset.
TEST(EntropyDecoderTest, RasterStreamBrokenByACorruptSliceRecoversAtTheReset) {
    DatagramCompressor first(1, "host", 6);
    DatagramCompressor fresh(1, "host", 6);
    struct Slice {
        std::vector<uint8_t> data;
        bool reset;
        std::vector<uint8_t> pixels;
    };
    const Slice slices[] = {
        {packedDatagram(first, {1, 2, 3, 4, 5, 6}), true, {1, 2, 3, 4, 5, 6}},
        {{0x07, 0xFF, 0xFF}, false, {}},  // a final block of the reserved type
        {packedDatagram(fresh, {7, 8, 9}), true, {7, 8, 9}},
        {packedDatagram(fresh, {10, 11, 12}), false, {10, 11, 12}},
    };
    EntropyRig rig(32, 16);
    rig.context.raster_mode = true;
    BandBuffers band(0, 2, 1, 6);
    for (size_t i = 0; i < std::size(slices); ++i) {
        const Slice& s = slices[i];
        loadRasterSlice(rig, band, s.data, s.reset);
        const uint8_t* pixels = rig.entropy->rasterPixels();
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + rig.entropy->rasterBytes()), s.pixels)
            << "slice " << i;
    }
}

// A datagram that inflates past the raster buffer is cut short, and the band's stream with
// it: the slices after it on that stream get no raster pixels instead of wrong ones, until a
// slice resets the decompressor and starts the host's fresh stream.
TEST(EntropyDecoderTest, RasterDatagramPastTheBufferEndsTheStreamUntilTheReset) {
    DatagramCompressor host(1, "host", 6);
    DatagramCompressor fresh(1, "host", 6);
    const std::vector<uint8_t> oversized(EntropyDecoder::kRasterBufferBytes + 4096, 0x42);
    struct Slice {
        std::vector<uint8_t> data;
        bool reset;
        size_t raster_bytes;
        std::vector<uint8_t> pixels;
    };
    const Slice slices[] = {
        {packedDatagram(host, oversized), true, EntropyDecoder::kRasterBufferBytes, {}},
        {packedDatagram(host, {1, 2, 3}), false, 0, {}},
        {packedDatagram(fresh, {7, 8, 9}), true, 3, {7, 8, 9}},
        {packedDatagram(fresh, {10, 11, 12}), false, 3, {10, 11, 12}},
    };
    EntropyRig rig(32, 16);
    rig.context.raster_mode = true;
    BandBuffers band(0, 2, 1, 6);
    for (size_t i = 0; i < std::size(slices); ++i) {
        SCOPED_TRACE(i);
        const Slice& s = slices[i];
        loadRasterSlice(rig, band, s.data, s.reset);
        ASSERT_EQ(rig.entropy->rasterBytes(), s.raster_bytes);
        if (s.pixels.empty()) continue;
        const uint8_t* pixels = rig.entropy->rasterPixels();
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + s.raster_bytes), s.pixels);
    }
}

// Segments that end inside a byte give only their whole bytes: 12 + 12 bits hold three bytes
// worth, but two bytes are copied, and only those reach the (plain) decompressor.
TEST(EntropyDecoderTest, RasterTakesTheWholeBytesOfEachSegment) {
    const std::vector<uint8_t> data{0x11, 0x2F, 0x33, 0x4F};
    EntropyRig rig(32, 16);
    rig.reader->reset();
    rig.reader->append(12, data.data());
    rig.reader->append(12, data.data() + 2);
    rig.context.raster_mode = true;
    BandBuffers band(0, 1, 0, 6);
    rig.entropy->prepareSlice(rig.context, true);
    rig.entropy->loadRasterData(rig.context, band);
    EXPECT_EQ(rig.entropy->packedBytes(), 2u);
    ASSERT_EQ(rig.entropy->rasterBytes(), 2u);
    EXPECT_EQ(rig.entropy->rasterPixels()[0], 0x11);
    EXPECT_EQ(rig.entropy->rasterPixels()[1], 0x33);
}

// The colour data of a slice is copied into the 1 MiB packed buffer only up to its size: a
// slice with more is refused, one that fills it exactly is taken.
TEST(EntropyDecoderTest, RasterDataBeyondThePackedBufferIsRefused) {
    for (const size_t extra : {size_t{0}, size_t{1}, size_t{4096}}) {
        const size_t size = EntropyDecoder::kRasterBufferBytes + extra;
        std::vector<uint8_t> data(size, 0xA5);
        EntropyRig rig(32, 16);
        rig.reader->reset();
        rig.reader->append(static_cast<uint32_t>(size / 2 * 8), data.data());
        rig.reader->append(static_cast<uint32_t>((size - size / 2) * 8), data.data() + size / 2);
        rig.context.raster_mode = true;
        BandBuffers band(0, 2, 1, 6);
        rig.entropy->prepareSlice(rig.context, true);
        std::optional<int32_t> check;
        try {
            rig.entropy->loadRasterData(rig.context, band);
        } catch (const DecodeError& e) {
            check = e.check;
        }
        if (extra == 0) {
            EXPECT_EQ(check, std::nullopt);
            EXPECT_EQ(rig.entropy->packedBytes(), size);
        } else {
            EXPECT_EQ(check, 1400) << extra << " bytes over";
        }
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
