#include "core/imaging/tile/mask_decoders.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/flag_rig_testing.h"

namespace vorna::imaging::tile {
namespace {

using testing::expectDecodedAsWritten;
using testing::fieldsFor;
using testing::FlagRig;
using testing::randomBlocks;
using testing::sliceFor;
using testing::sliceOf;
namespace writer = vorna::testing::tile;

TEST(MaskDecoderTest, EmptyListReturnsAtOnceEvenWithoutMarkers) {
    EntropySettings settings;
    SliceState state;
    state.setup(ColumnMask().set(), 64, 32);
    BackgroundMaskDecoder bg(settings);
    ColourMaskDecoder ls(settings);
    LayerMaskDecoder ly(settings);
    for (MaskDecoder* d : std::initializer_list<MaskDecoder*>{&bg, &ls, &ly}) {
        std::deque<SliceBlock*> list;
        EXPECT_NO_THROW(d->decode(SliceContext{}, 0, nullptr, list));
    }
}

// Only the counted markers bound the list: a block past the last of them fails even when
// the table holds a later entry beyond the count.
TEST(MaskDecoderTest, BlockPastTheLastCountedMarkerFails) {
    EntropySettings settings;
    settings.lymask_raw = 1;
    SliceState state;
    state.setup(ColumnMask().set(), 64, 32);
    const std::vector<uint8_t> bits(8, 0x00);  // one plain mask, should it be read
    BitReader reader;
    reader.append(64, bits.data());
    LayerMaskDecoder ly(settings);
    ly.bindStreams(&reader, &state);
    const ChunkMarker markers[2] = {{0, 0}, {7, 3}};
    std::deque<SliceBlock*> list{state.findBlock(position::fromBlock(2, 0))};
    std::optional<int32_t> check;
    try {
        ly.decode(SliceContext{}, 1, markers, list);
    } catch (const DecodeError& e) {
        check = e.check;
    }
    EXPECT_EQ(check, 371);
}

// A plain background mask is 64 bits, pixel 0 first, row by row: each 0 bit queues its pixel
// for an exception whose two plain bits follow the mask.
TEST(MaskDecoderTest, PlainBackgroundMaskBitsArePixelsInReadingOrder) {
    EntropySettings settings;
    settings.bmask_raw = 1;
    SliceState state;
    state.setup(ColumnMask().set(), 64, 32);
    // Pixels 1 (row 0) and 13 (row 1, column 5) are exceptions, with codes 2 and 1.
    const std::vector<uint8_t> bits{0xBF, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x90};
    BitReader reader;
    reader.append(72, bits.data());
    BackgroundMaskDecoder bg(settings);
    bg.bindStreams(&reader, &state);
    const ChunkMarker markers[1] = {{0, 0}};
    SliceBlock* block = state.findBlock(position::fromBlock(0, 0));
    std::deque<SliceBlock*> list{block};
    ASSERT_NO_THROW(bg.decode(SliceContext{}, 1, markers, list));
    const std::vector<uint64_t> expected{uint64_t{2} << 32 | (block->position + 1),
                                         uint64_t{1} << 32 | (block->position + 13)};
    EXPECT_EQ(std::vector<uint64_t>(state.bg_exception_list.begin(), state.bg_exception_list.end()),
              expected);
}

// Colour blocks and implied colour blocks with full templates each keep to their own bank
// of contexts, and a neighbour of the other kind lends no pixels.
TEST(MaskDecoderTest, ColourMasksOfBothKindsKeepApart) {
    {
        SCOPED_TRACE("random blocks");
        std::mt19937 random(5);
        writer::EntropySliceWriter w(96, 64);
        w.content_mode = 0;
        w.ls_mask_model = w.ls_implied_mask_model = 3;
        randomBlocks(w, 0, random);
        FlagRig rig;
        ASSERT_NO_THROW(rig.run(sliceFor(w, 96, 64)));
        expectDecodedAsWritten(rig, w);
    }
    {
        SCOPED_TRACE("a colour block above an implied one");
        writer::EntropySliceWriter w(32, 32);
        w.content_mode = 0;
        w.ls_mask_model = w.ls_implied_mask_model = 3;
        writer::TestBlock& colour = w.block(1, 1);
        colour.coded = colour.ls = true;
        colour.ls_mask.fill(0xFF);
        writer::TestBlock& implied = w.block(1, 2);
        implied.coded = implied.alt = true;
        implied.ls_mask = {0x00, 0x81, 0x00, 0x3C, 0x00, 0x00, 0x18, 0x00};
        FlagRig rig;
        ASSERT_NO_THROW(rig.run(sliceFor(w, 32, 32)));
        expectDecodedAsWritten(rig, w);
    }
}

// The background decoder's previous bin starts again at 0 with every slice that
// initialises its contexts.
TEST(MaskDecoderTest, BackgroundPreviousBinRestartsWithTheContexts) {
    writer::EntropySliceWriter w(32, 16);
    w.block(0, 0).coded = w.block(0, 0).bg = true;
    w.block(0, 0).bg_code[9] = 1;
    w.block(1, 0).coded = w.block(1, 0).bg = true;
    const writer::SliceMuxer slice = sliceOf(fieldsFor(32, 16, 0), w);
    FlagRig rig;
    for (uint32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE("slice " + std::to_string(run));
        ASSERT_NO_THROW(rig.run(slice));
        ASSERT_EQ(rig.bg.previousBin(), 1u);
        expectDecodedAsWritten(rig, w);
    }
}

// The next slice is written from contexts in state 10 with symbol 1: the flag and background
// decoders start there by their settings, and the mask decoders keep their contexts, set here.
void keepContextsInState10(FlagRig& rig, writer::EntropySliceWriter& w) {
    w.initial_state = 10;
    w.initial_mps = 1;
    rig.settings.mask_keep = 1;
    rig.settings.ctx_ordr_init_state = rig.settings.bmask_init_state = 10;
    rig.settings.ctx_ordr_init_mps = rig.settings.bmask_init_mps = 1;
    for (MaskDecoder* d : std::initializer_list<MaskDecoder*>{&rig.ls, &rig.ly}) {
        d->rowContexts().init(10, true);
        d->firstRowContexts().init(10, true);
    }
}

// With the mask contexts kept, a slice starts from the states they hold, not from the
// initial ones.
TEST(MaskDecoderTest, KeptMaskContextsAreNotInitialised) {
    std::mt19937 random(9);
    writer::EntropySliceWriter w(64, 32);
    w.content_mode = 1;
    randomBlocks(w, 1, random);
    EntropySettings settings;
    FlagRig rig(settings);
    ASSERT_NO_THROW(rig.run(sliceFor(w, 64, 32)));  // the templates come from this slice
    keepContextsInState10(rig, w);
    ASSERT_NO_THROW(rig.run(sliceFor(w, 64, 32)));
    expectDecodedAsWritten(rig, w);
    EXPECT_FALSE(rig.ly_list.empty());
}

// With its contexts kept, the transform-layer decoder also keeps the templates of the slice
// that last initialised them: a later slice that names another mask model is still decoded
// with the full template.
TEST(MaskDecoderTest, KeptTransformContextsKeepTheirTemplates) {
    std::mt19937 random(21);
    writer::EntropySliceWriter w(64, 32);
    w.content_mode = 1;
    w.ly_mask_model = 3;
    randomBlocks(w, 1, random);
    FlagRig rig;
    ASSERT_NO_THROW(rig.run(sliceFor(w, 64, 32)));
    keepContextsInState10(rig, w);
    writer::ContextFields f = fieldsFor(64, 32, 1);
    f.ls_mask_model = w.ls_mask_model;
    f.ls_implied_mask_model = w.ls_implied_mask_model;
    f.ly_mask_model = 0;  // only a pixel's left neighbour, were it taken
    ASSERT_NO_THROW(rig.run(sliceOf(f, w)));
    expectDecodedAsWritten(rig, w);
    EXPECT_FALSE(rig.ly_list.empty());
}

// With the background contexts kept, a slice starts from the states they hold and from the
// previous bin the last slice ended with, not from the initial ones.
TEST(MaskDecoderTest, KeptBackgroundContextsAreNotInitialised) {
    writer::EntropySliceWriter first(32, 16);
    first.block(0, 0).coded = first.block(0, 0).bg = true;
    first.block(0, 0).bg_code[63] = 1;  // the last bin is 0
    FlagRig rig;
    ASSERT_NO_THROW(rig.run(sliceOf(fieldsFor(32, 16, 0), first)));
    ASSERT_EQ(rig.bg.previousBin(), 0u);

    std::mt19937 random(12);
    writer::EntropySliceWriter w(64, 32);
    randomBlocks(w, 0, random);
    w.initial_state = 10;
    w.initial_mps = 1;
    rig.settings.bmask_keep = 1;
    rig.settings.bmask_init_state = 20;  // not used while kept
    rig.settings.ctx_ordr_init_state = rig.settings.lsmask_init_state = 10;
    rig.settings.lymask_init_state = 10;
    rig.settings.ctx_ordr_init_mps = rig.settings.lsmask_init_mps = 1;
    rig.settings.lymask_init_mps = 1;
    rig.bg.firstRowContexts().init(10, true);
    ASSERT_NO_THROW(rig.run(sliceFor(w, 64, 32)));
    expectDecodedAsWritten(rig, w);
    EXPECT_FALSE(rig.bg_list.empty());
}

// The mask model picks which of the seven template pixels choose a transform-mask context:
// model 0 only the left pixel, 1 the left and the three above, 2 also the second left and
// the pixel two rows up, 3 all seven; the first row of a band uses the left pixel (model 0)
// or the two left pixels. A context whose index needs a pixel the model leaves out is never
// used.
TEST(MaskDecoderTest, MaskModelsChooseTheTemplatePixels) {
    struct Case {
        uint32_t model;
        uint32_t row;
        uint32_t first_row;
    };
    const Case cases[] = {{0, 2, 2}, {1, 26, 3}, {2, 91, 3}, {3, 127, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mask model " + std::to_string(c.model));
        std::mt19937 random(300 + c.model);
        writer::EntropySliceWriter w(64, 32);
        w.content_mode = 1;
        w.ly_mask_model = c.model;
        randomBlocks(w, 1, random);
        FlagRig rig;
        ASSERT_NO_THROW(rig.run(sliceFor(w, 64, 32)));
        expectDecodedAsWritten(rig, w);
        bool adapted = false;
        for (uint32_t i = 0; i < 128; ++i) {
            const bool touched =
                rig.ly.rowContexts().state[i] != 0 || rig.ly.rowContexts().mps[i] != 0;
            if ((i & ~c.row) != 0) {
                EXPECT_FALSE(touched) << "row context " << i;
            } else if (i != 0 && touched) {
                adapted = true;
            }
        }
        EXPECT_TRUE(adapted) << "a context of the template's pixels";
        for (uint32_t i = 0; i < 4; ++i) {
            const bool touched =
                rig.ly.firstRowContexts().state[i] != 0 || rig.ly.firstRowContexts().mps[i] != 0;
            if ((i & ~c.first_row) != 0) {
                EXPECT_FALSE(touched) << "first-row context " << i;
            }
        }
    }
}

// A transform mask is full only when every row is.
TEST(MaskDecoderTest, TransformMaskIsFullOnlyWithEveryPixel) {
    struct Case {
        std::array<uint8_t, 8> rows;
        bool full;
    };
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, false},
        {{0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00}, false},
    };
    for (const Case& c : cases) {
        EntropySettings settings;
        settings.ctx_ordr_raw = 1;
        settings.lymask_raw = 1;
        FlagRig rig(settings);
        writer::BitWriter header = fieldsFor(32, 16, 1).write();
        header.put(0, 3).put(0, 9).put(0, 3).put(0, 9);
        writer::SliceMuxer slice({});
        slice.stream(0, header);
        // coded 1 copy 0 bg 0 ls 0 ly 1 alt 0, ly_full 0.
        slice.chunk(1, {0b10001000}, 7, true, 0, 0);
        writer::BitWriter mask;
        for (const uint8_t row : c.rows) {
            for (uint32_t x = 0; x < 8; ++x) mask.bit((row >> x & 1) != 0);
        }
        slice.stream(4, mask);
        ASSERT_NO_THROW(rig.run(slice));
        EXPECT_EQ(rig.block(0, 0).ly_mask, c.rows);
        EXPECT_EQ(rig.block(0, 0).ly_mask_full, c.full);
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
