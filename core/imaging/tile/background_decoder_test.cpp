#include "core/imaging/tile/background_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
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
    using Decoder::above_colour_;
    using Decoder::above_mode_;
    using Decoder::corner_mode_;
    using Decoder::left_colour_;
    using Decoder::left_mode_;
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
    SliceBlock& at(uint32_t bx, uint32_t by) {
        return *state->findBlock(position::fromBlock(bx, by));
    }

    std::vector<uint8_t> bytes;
    std::unique_ptr<BitReader> reader = std::make_unique<BitReader>();
    RasterCursor cursor;
    std::unique_ptr<SliceState> state = std::make_unique<SliceState>();
    SliceBlock* block = nullptr;
};

using testing::checkOf;
using testing::errorOf;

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

// Both refusals name the list check as their operation.
TEST(BackgroundDecoderTest, ExceptionsBeforeTheBlockOrInsideAnUnmaskedBlockFail) {
    constexpr std::string_view kListCheck = "KIC2::cSW_CLIENT_BG_COLR::blk_check_errors";
    {
        BackgroundRig rig;
        BackgroundDecoder d(false);
        rig.bind(d);
        rig.block = rig.state->findBlock(position::fromBlock(1, 0));
        rig.state->bg_exception_list.push_back(5);  // a pixel of block (0, 0)
        const std::optional<DecodeError> e = errorOf([&] { d.decodeBlock(*rig.block); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->check, 422);
        EXPECT_EQ(e->function, kListCheck);
    }
    {
        BackgroundRig rig;
        BackgroundDecoder d(false);
        rig.bind(d);
        rig.block->bg_nomask = true;
        rig.except(7, 7, 1);
        const std::optional<DecodeError> e = errorOf([&] { d.decodeBlock(*rig.block); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->check, 407);
        EXPECT_EQ(e->function, kListCheck);
        rig.state->bg_exception_list.clear();
        rig.state->bg_exception_list.push_back(64);  // the next block's first pixel
        EXPECT_EQ(checkOf([&] { d.decodeBlock(*rig.block); }), std::nullopt);
    }
}

TEST(BackgroundDecoderTest, ExceptionOnePixelBeforeTheBlockFails) {
    BackgroundRig rig;
    BackgroundDecoder d(false);
    rig.bind(d);
    rig.state->bg_exception_list.push_back(position::fromBlock(1, 0) - 1);
    EXPECT_EQ(checkOf([&] { d.decodeBlock(rig.at(1, 0)); }), 422);
}

constexpr uint32_t kLeft = 0x111111;
constexpr uint32_t kAbove = 0x222222;

// The first pixel of a masked block takes the mode the table gives for its upper-left, left
// and upper modes: 1 repeats the left colour, 2 the upper one. The table, upper mode fastest:
//   upper-left 0: left 0: 1 1 1, left 1: 1 1 2, left 2: 2 1 2
//   upper-left 1: left 0: 1 1 1, left 1: 2 1 2, left 2: 2 1 2
//   upper-left 2: left 0: 1 1 1, left 1: 2 1 1, left 2: 2 1 2
TEST(BackgroundDecoderTest, FirstPixelFollowsThePredictionTable) {
    const uint32_t table[3][3][3] = {
        {{1, 1, 1}, {1, 1, 2}, {2, 1, 2}},
        {{1, 1, 1}, {2, 1, 2}, {2, 1, 2}},
        {{1, 1, 1}, {2, 1, 1}, {2, 1, 2}},
    };
    for (uint32_t corner = 0; corner < 3; ++corner) {
        for (uint32_t left = 0; left < 3; ++left) {
            for (uint32_t above = 0; above < 3; ++above) {
                BackgroundRig rig;
                Probe<BackgroundDecoder> d(false);
                rig.bind(d);
                d.corner_mode_[0] = corner;
                d.left_mode_[0] = left;
                d.above_mode_[0] = above;
                d.left_colour_[0] = kLeft;
                d.above_colour_[0] = kAbove;
                d.decodeBlock(*rig.block);
                const uint32_t mode = table[corner][left][above];
                EXPECT_EQ(rig.pixel(0, 0), mode == 1 ? kLeft : kAbove)
                    << "upper-left " << corner << " left " << left << " upper " << above;
            }
        }
    }
}

// A pixel that takes the upper colour (mode 2) passes it on as the left colour: the next
// pixel, predicted 1, repeats it.
TEST(BackgroundDecoderTest, UpperColourBecomesTheNextPixelsLeftColour) {
    BackgroundRig rig;
    Probe<BackgroundDecoder> d(false);
    rig.bind(d);
    d.setAboveModes({2, 1, 1, 1, 1, 1, 1, 1});
    d.setAboveColours({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
    d.decodeBlock(*rig.block);
    EXPECT_EQ(rig.pixel(0, 0), 0x10u);
    EXPECT_EQ(rig.pixel(0, 1), 0x10u) << "upper-left 2, left 2, upper 1 predicts 1";
}

// The first pixel of a row takes as upper-left mode the left mode its row above had before
// that row was decoded. Row 0 starts from left mode 0 and reads a new colour at its first
// pixel (code 0); row 1's first pixel then sees upper-left 0, left 1, upper 0, which predicts
// 1 (its white left colour), where upper-left 1 would predict 2.
TEST(BackgroundDecoderTest, RowStartsFromTheLeftModeOfTheRowAbove) {
    BackgroundRig rig(writer::BitWriter().expGolomb(2).put(0x11, 8).put(0x22, 8).put(0x33, 8));
    Probe<BackgroundDecoder> d(false);
    rig.bind(d);
    d.left_mode_[0] = 0;
    rig.except(0, 0, 0);
    d.decodeBlock(*rig.block);
    EXPECT_EQ(rig.pixel(0, 0), 0x332211u);
    EXPECT_EQ(rig.pixel(1, 0), kWhite);
}

// A right block reads the right half of the upper context.
TEST(BackgroundDecoderTest, RightBlockUsesTheRightHalfOfTheUpperContext) {
    BackgroundRig rig;
    Probe<BackgroundDecoder> d(false);
    rig.bind(d);
    d.above_mode_[8] = 2;
    d.above_colour_[8] = 0x88;
    d.above_colour_[7] = 0x77;
    SliceBlock& right = rig.at(1, 0);
    d.decodeBlock(right);
    EXPECT_EQ(right.pixels[0], 0x88u);
}

// Inside one macroblock column, a block two steps after the last one takes the other half's
// upper-left mode from the row above (left mode 2 here), and three or more steps both; the
// right block (1, 1) then sees upper-left 2, left 1, upper 2, which predicts 1 (white), where
// the upper-left 1 of a missed update would predict 2.
TEST(BackgroundDecoderTest, SkippedBlocksTakeTheUpperLeftModesFromTheRowAbove) {
    for (bool via_left_block : {true, false}) {
        BackgroundRig rig;
        Probe<BackgroundDecoder> d(false);
        rig.bind(d);
        d.left_mode_[7] = 2;
        if (via_left_block) {
            d.decodeBlock(rig.at(0, 1));  // two steps after the slice start
            EXPECT_EQ(d.cornerMode(1), 2u);
        }
        d.above_mode_[8] = 2;
        d.above_colour_[8] = 0xB8;
        SliceBlock& right = rig.at(1, 1);  // one step, or three from the slice start
        d.decodeBlock(right);
        EXPECT_EQ(right.pixels[0], kWhite) << via_left_block;
    }
}

// A right block that starts a new macroblock column keeps for the left half the upper-left
// mode its block row's left neighbour ended with: the mode of that block's last pixel row
// (left mode 7 in block row 0, 15 in block row 1), taken before the right block overwrites
// the left modes of its rows.
TEST(BackgroundDecoderTest, RightBlockStartingAColumnKeepsTheLeftHalfsUpperLeftMode) {
    for (uint32_t by : {0u, 1u}) {
        SCOPED_TRACE(by);
        BackgroundRig rig;
        Probe<BackgroundDecoder> d(false);
        rig.bind(d);
        for (uint32_t row = 0; row < 16; ++row) d.left_mode_[row] = row % 8 == 7 ? 2 : 0;
        d.decodeBlock(rig.at(3, by));
        EXPECT_EQ(d.cornerMode(0), 2u);
        EXPECT_EQ(d.leftMode(8 * by + 7), 1u) << "the right block wrote its own modes";
    }
}

// The uniform fills of unmasked blocks, each under the context that selects it or just
// misses it, in both forms of the decoder. Upper colours are 0xA0 + column, left colours
// 0xC0 + row.
TEST(BackgroundDecoderTest, UniformFillRulesAndTheirBounds) {
    struct Case {
        const char* name;
        std::array<uint32_t, 8> above_modes;
        uint32_t corner;
        uint32_t l0;  // left mode of row 0; the other rows have 1
        // Pixels (row, column, colour) and upper modes (column, mode) after the block.
        std::vector<std::array<uint32_t, 3>> pixels;
        std::vector<std::array<uint32_t, 2>> modes;
    };
    const Case cases[] = {
        {"upper modes 1 but the last: no fill",
         {1, 1, 1, 1, 1, 1, 1, 2},
         1,
         1,
         {{0, 6, 0xC0}, {0, 7, 0xA7}},
         {}},
        {"upper 2, then 1 but the last: no fill",
         {2, 1, 1, 1, 1, 1, 1, 0},
         1,
         1,
         {{0, 0, 0xA0}, {1, 1, 0xA0}},
         {}},
        {"upper 2 then 1, upper-left 2: from the left, first upper mode 1",
         {2, 1, 1, 1, 1, 1, 1, 1},
         2,
         1,
         {{0, 1, 0xC0}, {3, 5, 0xC3}},
         {{0, 1}}},
        {"the same with left mode 2: no fill", {2, 1, 1, 1, 1, 1, 1, 1}, 2, 2, {{0, 0, 0xA0}}, {}},
        {"upper 0, upper-left 0, left 2: no fill",
         {0, 0, 0, 0, 0, 0, 0, 0},
         0,
         2,
         {{0, 0, 0xA0}},
         {}},
        {"upper 0, left 0: from the left, upper modes 1",
         {0, 0, 0, 0, 0, 0, 0, 0},
         1,
         0,
         {{0, 0, 0xC0}, {5, 2, 0xC5}},
         {{0, 1}, {3, 1}, {7, 1}}},
    };
    for (const Case& c : cases) {
        for (bool vector : {false, true}) {
            BackgroundRig rig;
            std::unique_ptr<BackgroundDecoder> decoder;
            auto setUp = [&](auto& d) {
                rig.bind(d);
                d.setAboveModes(c.above_modes);
                d.setAboveColours({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7});
                d.corner_mode_[0] = c.corner;
                d.left_mode_[0] = c.l0;
                for (uint32_t i = 0; i < 8; ++i) d.left_colour_[i] = 0xC0 + i;
            };
            if (vector) {
                auto d = std::make_unique<Probe<BackgroundDecoderSse2>>();
                setUp(*d);
                decoder = std::move(d);
            } else {
                auto d = std::make_unique<Probe<BackgroundDecoder>>(false);
                setUp(*d);
                decoder = std::move(d);
            }
            rig.block->bg_nomask = true;
            decoder->decodeBlock(*rig.block);
            for (const auto& [i, j, colour] : c.pixels) {
                EXPECT_EQ(rig.pixel(i, j), colour)
                    << c.name << (vector ? " (vector)" : "") << ": pixel " << i << "," << j;
            }
            for (const auto& [j, mode] : c.modes) {
                EXPECT_EQ(decoder->aboveMode(j), mode)
                    << c.name << (vector ? " (vector)" : "") << ": upper mode " << j;
            }
        }
    }
}

// Every uniform fill leaves as the half's upper-left mode the left mode the block's last row
// had before the fill: the next block of the half starts its first row from there.
TEST(BackgroundDecoderTest, UniformFillsPassTheLastRowsLeftModeToTheCorner) {
    struct Case {
        const char* name;
        std::array<uint32_t, 8> above_modes;
        uint32_t corner;
        std::array<uint32_t, 8> left_modes;
    };
    const Case cases[] = {
        {"upper modes 1", {1, 1, 1, 1, 1, 1, 1, 1}, 1, {0, 1, 1, 1, 1, 1, 1, 2}},
        {"left modes 1, upper 2 then 1", {2, 1, 1, 1, 1, 1, 1, 1}, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
        {"upper 2 then 1, upper-left 2", {2, 1, 1, 1, 1, 1, 1, 1}, 2, {1, 1, 1, 1, 1, 1, 1, 0}},
        {"upper 0, left 0", {0, 0, 0, 0, 0, 0, 0, 0}, 1, {0, 1, 1, 1, 1, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        for (bool vector : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (vector ? " (vector)" : ""));
            BackgroundRig rig;
            Probe<BackgroundDecoder> generic(false);
            Probe<BackgroundDecoderSse2> sse2;
            auto run = [&](auto& d) {
                rig.bind(d);
                d.setAboveModes(c.above_modes);
                d.corner_mode_[0] = c.corner;
                std::copy(c.left_modes.begin(), c.left_modes.end(), d.left_mode_.begin());
                rig.block->bg_nomask = true;
                d.decodeBlock(*rig.block);
                EXPECT_EQ(d.cornerMode(0), c.left_modes[7]);
            };
            if (vector) {
                run(sse2);
            } else {
                run(generic);
            }
        }
    }
}

// A fill from the left leaves the last row's left colour as the upper colour of every column
// of the half.
TEST(BackgroundDecoderTest, FillFromTheLeftPassesTheLastRowsColourUp) {
    for (bool vector : {false, true}) {
        BackgroundRig rig;
        Probe<BackgroundDecoder> generic(false);
        Probe<BackgroundDecoderSse2> sse2;
        BackgroundDecoder& d = vector ? static_cast<BackgroundDecoder&>(sse2) : generic;
        rig.bind(d);
        for (uint32_t i = 0; i < 8; ++i) {
            generic.left_colour_[i] = 0xC0 + i;
            sse2.left_colour_[i] = 0xC0 + i;
        }
        rig.block->bg_nomask = true;
        d.decodeBlock(*rig.block);
        EXPECT_EQ(rig.pixel(4, 6), 0xC4u) << vector;
        for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(d.aboveColour(j), 0xC7u) << vector << " " << j;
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
