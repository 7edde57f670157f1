#include "core/imaging/tile/background_decoder.h"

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

// Sets the context a block starts from, as earlier blocks would have left it.
template <class Decoder>
class Probe : public Decoder {
public:
    template <class... Args>
    explicit Probe(Args... args) : Decoder(args...) {}
    void setAboveModes(std::array<uint32_t, 8> modes) {
        std::copy(modes.begin(), modes.end(), this->above_mode_.begin());
    }
    void setAboveColours(std::array<uint32_t, 8> colours) {
        std::copy(colours.begin(), colours.end(), this->above_colour_.begin());
    }
};

struct BackgroundRig {
    explicit BackgroundRig(const writer::BitWriter& colours = {}) : bytes(colours.data()) {
        reader->append(static_cast<uint32_t>(colours.bitCount()), bytes.data());
        state->setup(ColumnMask().set(0), 32, 16);
        block = state->findBlock(0);
    }
    void bind(BackgroundDecoder& d) {
        d.setColourDecoder(std::make_unique<CachedColourDecoder>());
        d.bind(reader.get(), &cursor, state.get());
    }
    void except(uint32_t row, uint32_t column, uint64_t code) {
        state->bg_exception_list.push_back(code << 32 | (block->position + 8 * row + column));
    }
    uint32_t pixel(uint32_t i, uint32_t j) const { return block->pixels[i * 16 + j]; }

    std::vector<uint8_t> bytes;
    std::unique_ptr<BitReader> reader = std::make_unique<BitReader>();
    RasterCursor cursor;
    std::unique_ptr<SliceState> state = std::make_unique<SliceState>();
    SliceBlock* block = nullptr;
};

using testing::checkOf;

TEST(BackgroundDecoderTest, FirstBlockWithoutExceptionsIsWhite) {
    BackgroundRig rig;
    BackgroundDecoder d(false);
    rig.bind(d);
    rig.state->work_pixels.fill(7);
    d.decodeBlock(*rig.block);
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) ASSERT_EQ(rig.pixel(i, j), kWhite) << i << "," << j;
    }
    EXPECT_EQ(rig.block->bg_mask,
              (std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Code 0 at the first pixel reads one colour; the predicted pixels to its right repeat it,
// and in the next row the first pixel takes it from above (mode 0 above, mode 1 left).
TEST(BackgroundDecoderTest, NewColourIsReadOnceAndRepeated) {
    BackgroundRig rig(writer::BitWriter().expGolomb(2).put(0x11, 8).put(0x22, 8).put(0x33, 8));
    BackgroundDecoder d(false);
    rig.bind(d);
    rig.except(0, 0, 0);
    d.decodeBlock(*rig.block);
    for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(rig.pixel(0, j), 0x332211u) << j;
    EXPECT_EQ(rig.pixel(1, 0), 0x332211u);
    EXPECT_EQ(rig.reader->remainingBits(), 0u);
    EXPECT_EQ(d.aboveMode(0), 2u) << "row 1 took column 0 from above";
    EXPECT_TRUE(rig.state->bg_exception_list.empty());
}

// Code 3 at (2, 3): the pixel leaves the mask, is not written, and column 3 keeps the
// upper context of row 1; the pixel right of it still sees row 2's last colour on its left.
TEST(BackgroundDecoderTest, NotBackgroundLeavesThePixelAndItsColumnContext) {
    BackgroundRig rig(writer::BitWriter().expGolomb(2).put(0x01, 8).put(0x02, 8).put(0x03, 8));
    BackgroundDecoder d(false);
    rig.bind(d);
    rig.state->work_pixels.fill(5);
    rig.except(2, 2, 0);
    rig.except(2, 3, 3);
    d.decodeBlock(*rig.block);
    EXPECT_EQ(rig.block->bg_mask[2], 0xF7);
    EXPECT_EQ(rig.pixel(2, 3), 5u);
    EXPECT_EQ(rig.pixel(2, 4), 0x030201u) << "left context skips the hole";
    EXPECT_EQ(rig.pixel(2, 2), 0x030201u);
}

TEST(BackgroundDecoderTest, ExceptionsBeforeTheBlockOrInsideAnUnmaskedBlockFail) {
    {
        BackgroundRig rig;
        BackgroundDecoder d(false);
        rig.bind(d);
        rig.block = rig.state->findBlock(position::fromBlock(1, 0));
        rig.state->bg_exception_list.push_back(5);  // a pixel of block (0, 0)
        EXPECT_EQ(checkOf([&] { d.decodeBlock(*rig.block); }), 422);
    }
    {
        BackgroundRig rig;
        BackgroundDecoder d(false);
        rig.bind(d);
        rig.block->bg_nomask = true;
        rig.except(7, 7, 1);
        EXPECT_EQ(checkOf([&] { d.decodeBlock(*rig.block); }), 407);
        rig.state->bg_exception_list.clear();
        rig.state->bg_exception_list.push_back(64);  // the next block's first pixel
        EXPECT_EQ(checkOf([&] { d.decodeBlock(*rig.block); }), std::nullopt);
    }
}

// An unmasked block under modes 2, 1, 1, ... with differing upper colours is filled from
// above (rule 2). Both fills give the same pixels and left colours; the vector fill also
// sets upper colours 0-3 of the half to the eighth.
TEST(BackgroundDecoderTest, VectorFillFromAboveDiffersOnlyInTheFirstFourUpperColours) {
    const std::array<uint32_t, 8> colours{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    BackgroundRig generic_rig;
    BackgroundRig vector_rig;
    Probe<BackgroundDecoder> generic(false);
    Probe<BackgroundDecoderSse2> vector;
    BackgroundRig* rigs[2] = {&generic_rig, &vector_rig};
    BackgroundDecoder* decoders[2] = {&generic, &vector};
    for (uint32_t k = 0; k < 2; ++k) {
        rigs[k]->bind(*decoders[k]);
        rigs[k]->block->bg_nomask = true;
    }
    generic.setAboveModes({2, 1, 1, 1, 1, 1, 1, 1});
    vector.setAboveModes({2, 1, 1, 1, 1, 1, 1, 1});
    generic.setAboveColours(colours);
    vector.setAboveColours(colours);
    generic.decodeBlock(*generic_rig.block);
    vector.decodeBlock(*vector_rig.block);
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            EXPECT_EQ(generic_rig.pixel(i, j), colours[j]);
            EXPECT_EQ(vector_rig.pixel(i, j), colours[j]);
        }
        EXPECT_EQ(generic.leftColour(i), 0x17u);
        EXPECT_EQ(vector.leftColour(i), 0x17u);
    }
    for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t kept = j < 8 ? colours[j] : kWhite;
        EXPECT_EQ(generic.aboveColour(j), kept) << j;
        EXPECT_EQ(vector.aboveColour(j), j < 4 ? 0x17u : kept) << j;
    }
}

// Under all-1 upper modes (rule 1) both fill from the left and agree in everything.
TEST(BackgroundDecoderTest, FillFromTheLeftIsTheSameInBothForms) {
    BackgroundRig generic_rig;
    BackgroundRig vector_rig;
    Probe<BackgroundDecoder> generic(false);
    Probe<BackgroundDecoderSse2> vector;
    generic_rig.bind(generic);
    vector_rig.bind(vector);
    generic_rig.block->bg_nomask = vector_rig.block->bg_nomask = true;
    generic.setAboveColours({1, 2, 3, 4, 5, 6, 7, 8});
    vector.setAboveColours({1, 2, 3, 4, 5, 6, 7, 8});
    generic.decodeBlock(*generic_rig.block);
    vector.decodeBlock(*vector_rig.block);
    EXPECT_EQ(generic_rig.state->work_pixels, vector_rig.state->work_pixels);
    for (uint32_t j = 0; j < 16; ++j) {
        EXPECT_EQ(generic.aboveColour(j), vector.aboveColour(j)) << j;
        EXPECT_EQ(generic.aboveColour(j), kWhite) << "the left colour, white";
    }
}

// Handing the decoder its current colour decoder keeps it alive and in use; it is destroyed
// once, with the background decoder.
TEST(BackgroundDecoderTest, SettingTheCurrentColourDecoderChangesNothing) {
    struct Counted : CachedColourDecoder {
        explicit Counted(int* destroyed) : destroyed(destroyed) {}
        ~Counted() override { ++*destroyed; }
        int* destroyed;
    };
    int destroyed = 0;
    BackgroundRig rig(writer::BitWriter().expGolomb(2).put(0x11, 8).put(0x22, 8).put(0x33, 8));
    {
        BackgroundDecoder d(false);
        d.setColourDecoder(std::make_unique<Counted>(&destroyed));
        RawColourDecoder* current = d.colourDecoder();
        d.setColourDecoder(std::unique_ptr<RawColourDecoder>(current));
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(d.colourDecoder(), current);
        d.bind(rig.reader.get(), &rig.cursor, rig.state.get());
        rig.except(0, 0, 0);
        d.decodeBlock(*rig.block);
        EXPECT_EQ(rig.pixel(0, 0), 0x332211u);
    }
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace vorna::imaging::tile
