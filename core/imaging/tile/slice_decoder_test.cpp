#include "core/imaging/tile/slice_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/imaging_channel_fake.h"
#include "core/imaging/tile/reconstruction_stages.h"
#include "core/imaging/tile/slice_packet_queue.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "core/runtime/system_info.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/inheritable_files_mid_write.h"
#include "testing/support/temp_folder.h"
#include "testing/tile/slice_writer.h"

namespace vorna::imaging::tile {
namespace {

// Stages that record their calls; a hook may act for one of them or change its result.
class RecordingStages final : public ISliceStages {
public:
    using Hook = std::function<int32_t(const std::string& stage, SliceDecoder&)>;

    std::vector<std::string> calls;
    Hook hook;
    bool tiles_missing = false;

    void configure(const std::array<uint8_t, 26>&) override {}
    int32_t processCacheSwitch(SliceDecoder& d) override { return record("cache switch", d); }
    int32_t updateBandGeneration(SliceDecoder& d) override { return record("band generation", d); }
    int32_t clearCacheBlockStates(SliceDecoder& d) override {
        return record("cache block states", d);
    }
    int32_t decodeBlockFlags(SliceDecoder& d) override { return record("block flags", d); }
    int32_t decodeMasks(SliceDecoder& d) override { return record("masks", d); }
    int32_t beginSlice(SliceDecoder& d) override { return record("slice start", d); }
    int32_t loadRasterData(SliceDecoder& d) override { return record("raster data", d); }
    int32_t setupTileTables(SliceDecoder& d) override { return record("tile tables", d); }
    int32_t decodeMacroblock(SliceDecoder& d, SliceMacroblock& mb) override {
        return record("entropy " + where(mb), d);
    }
    int32_t reconstructMacroblock(SliceDecoder& d, SliceMacroblock& mb) override {
        return record("reconstruction " + where(mb), d);
    }
    int32_t insertRasterPixels(SliceDecoder& d) override { return record("raster insertion", d); }
    int32_t cacheTiles(SliceDecoder& d, bool* missing) override {
        *missing = tiles_missing;
        return record("tile caching", d);
    }
    int32_t storeTemporal(SliceDecoder& d) override { return record("temporal cache", d); }

private:
    static std::string where(const SliceMacroblock& mb) {
        return std::to_string(position::mbX(mb.position)) + "," +
               std::to_string(position::mbY(mb.position));
    }
    int32_t record(const std::string& stage, SliceDecoder& d) {
        calls.push_back(stage);
        return hook ? hook(stage, d) : QUIL_OK;
    }
};

// Two 32-pixel columns, two macroblock rows.
void bindTwoColumnsTwoRows(SliceDecoder& d, BandBuffers& b) {
    SliceContext& c = d.context();
    c.width = 64;
    c.height = 32;
    c.column_mask.set(0).set(1);
    d.bind(&b, ColumnMask().set(), 5);
}

class SliceDecoderTest : public ::testing::Test {
protected:
    SliceDecoderTest() {
        auto owned = std::make_unique<RecordingStages>();
        stages = owned.get();
        decoder = std::make_unique<SliceDecoder>(settings, std::move(owned));
        decoder->setSettingReader([this](const char* name) {
            return std::string(name) == "vorna.show_decimated" ? show_decimated : 0u;
        });
        bindTwoColumnsTwoRows(*decoder, band);
    }

    DecoderSettings settings;
    RecordingStages* stages = nullptr;
    std::unique_ptr<SliceDecoder> decoder;
    BandBuffers band{0, 8, 0, 0};
    uint32_t show_decimated = 0;
};

TEST_F(SliceDecoderTest, StagesRunInOrder) {
    SliceContext& c = decoder->context();
    c.tile_caching_enabled = true;
    c.header.has_cache_preamble = true;
    c.raster_mode = true;
    c.raster_insert = true;
    c.temporal_enabled = true;
    uint32_t columns_seen = 0;
    stages->hook = [&](const std::string& stage, SliceDecoder& d) {
        if (stage == "block flags") columns_seen = d.state().columnCount();
        return QUIL_OK;
    };
    EXPECT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    EXPECT_EQ(columns_seen, 2u) << "the slice state is set up before the block flags";
    const std::vector<std::string> expected{"cache switch",
                                            "band generation",
                                            "cache block states",
                                            "block flags",
                                            "masks",
                                            "slice start",
                                            "raster data",
                                            "tile tables",
                                            "entropy 0,0",
                                            "reconstruction 0,0",
                                            "entropy 0,1",
                                            "reconstruction 0,1",
                                            "entropy 1,0",
                                            "reconstruction 1,0",
                                            "entropy 1,1",
                                            "reconstruction 1,1",
                                            "entropy 2,0",
                                            "reconstruction 2,0",
                                            "entropy 2,1",
                                            "reconstruction 2,1",
                                            "entropy 3,0",
                                            "reconstruction 3,0",
                                            "entropy 3,1",
                                            "reconstruction 3,1",
                                            "raster insertion",
                                            "tile caching",
                                            "temporal cache"};
    EXPECT_EQ(stages->calls, expected);
}

TEST_F(SliceDecoderTest, SwitchedOffStagesAreNotRun) {
    decoder->context().header.has_cache_preamble = true;  // without tile caching
    decoder->context().raster_mode = false;
    decoder->context().raster_insert = true;
    EXPECT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    const std::vector<std::string> head{"cache switch", "band generation", "block flags",
                                        "masks",        "slice start",     "entropy 0,0"};
    ASSERT_GE(stages->calls.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(stages->calls.begin(), stages->calls.begin() + 6), head);
    EXPECT_EQ(stages->calls.back(), "reconstruction 3,1");
}

// A stage with two switches needs both: tile caching without a preamble clears no cache
// block states, raster mode without insertion inserts nothing.
TEST_F(SliceDecoderTest, StagesWithTwoSwitchesNeedBoth) {
    SliceContext& c = decoder->context();
    c.tile_caching_enabled = true;
    c.header.has_cache_preamble = false;
    c.raster_mode = true;
    c.raster_insert = false;
    EXPECT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    auto ran = [&](const std::string& stage) {
        return std::find(stages->calls.begin(), stages->calls.end(), stage) != stages->calls.end();
    };
    EXPECT_TRUE(ran("raster data"));
    EXPECT_TRUE(ran("tile tables"));
    EXPECT_TRUE(ran("tile caching"));
    EXPECT_FALSE(ran("cache block states"));
    EXPECT_FALSE(ran("raster insertion"));
}

TEST_F(SliceDecoderTest, MissingTilesGiveResultTwoAndNoTemporalStore) {
    decoder->context().tile_caching_enabled = true;
    decoder->context().temporal_enabled = true;
    stages->tiles_missing = true;
    EXPECT_EQ(decoder->decodeSlice(), SliceDecoder::kTilesMissing);
    EXPECT_EQ(stages->calls.back(), "tile caching");
}

TEST_F(SliceDecoderTest, StageNotAvailableEndsTheSliceThere) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
    stages->hook = [](const std::string& stage, SliceDecoder&) {
        return stage.rfind("entropy", 0) == 0 ? QUIL_ERR_NOT_SUPPORTED : QUIL_OK;
    };
    EXPECT_EQ(decoder->decodeSlice(), QUIL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(stages->calls.back(), "entropy 0,0");
    log.close();
    EXPECT_TRUE(log.contains("cSW_CLIENT_DECODER: slice 5 stopped at entropy: not supported"));
}

// Any stage that fails ends the slice with its result: no later stage runs, and the log
// names the stage and says it failed.
TEST_F(SliceDecoderTest, FailingStageEndsTheSliceWithItsResult) {
    const struct {
        const char* call;
        const char* logged;
    } stagesInOrder[] = {{"cache switch", "cache switch"},
                         {"band generation", "band generation"},
                         {"cache block states", "cache block states"},
                         {"block flags", "block flags"},
                         {"masks", "masks"},
                         {"slice start", "slice start"},
                         {"raster data", "raster data"},
                         {"tile tables", "tile tables"},
                         {"entropy 0,0", "entropy"},
                         {"reconstruction 0,0", "reconstruction"},
                         {"raster insertion", "raster insertion"},
                         {"tile caching", "tile caching"},
                         {"temporal cache", "temporal cache"}};
    SliceContext& c = decoder->context();
    c.tile_caching_enabled = true;
    c.header.has_cache_preamble = true;
    c.raster_mode = true;
    c.raster_insert = true;
    c.temporal_enabled = true;
    for (const auto& failing : stagesInOrder) {
        SCOPED_TRACE(failing.call);
        stages->calls.clear();
        stages->hook = [&](const std::string& stage, SliceDecoder&) {
            return stage == failing.call ? QUIL_ERR_FAILURE : QUIL_OK;
        };
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
        EXPECT_EQ(decoder->decodeSlice(), QUIL_ERR_FAILURE);
        EXPECT_EQ(stages->calls.back(), failing.call);
        log.close();
        EXPECT_TRUE(log.contains(std::string("cSW_CLIENT_DECODER: slice 5 stopped at ") +
                                 failing.logged + ": failed"));
    }
}

// Reconstruction parts that keep the shift records they are configured with.
class ShiftRecordingParts final : public UnavailableReconstructionParts {
public:
    void configure(const ReconstructionSettings& settings) override {
        records.push_back(settings.coef_weights);
    }

    std::vector<std::array<uint8_t, 26>> records;
};

// The initialisation and every reset hand the reconstruction the shift record the settings
// hold at that moment, also through the entropy stages in front of it.
TEST(SliceDecoderResetTest, ResetConfiguresTheShiftsFromTheSettings) {
    for (const bool behind_entropy : {false, true}) {
        DecoderSettings settings;
        auto owned = std::make_unique<ShiftRecordingParts>();
        ShiftRecordingParts* parts = owned.get();
        std::unique_ptr<ISliceStages> stages =
            std::make_unique<ReconstructionStages>(ReconstructionSettings{}, std::move(owned));
        if (behind_entropy) {
            stages = std::make_unique<EntropyStages>(EntropySettings{}, false, std::move(stages));
        }
        SliceDecoder decoder(settings, std::move(stages));
        parts->records.clear();
        std::array<uint8_t, 26> first;
        for (uint8_t i = 0; i < 26; ++i) first[i] = static_cast<uint8_t>(i % 5 + 1);
        settings.coef_weights = first;
        decoder.init(nullptr);
        settings.coef_weights[25] = 9;
        decoder.reset();
        ASSERT_EQ(parts->records.size(), 2u) << behind_entropy;
        EXPECT_EQ(parts->records[0], first) << behind_entropy;
        EXPECT_EQ(parts->records[1], settings.coef_weights) << behind_entropy;
    }
}

TEST(SliceDecoderDefaultTest, StagesNotBuiltYetReportNotSupported) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
    DecoderSettings settings;
    SliceDecoder decoder(settings, nullptr);
    decoder.setSettingReader(nullptr);
    decoder.context().width = 32;
    decoder.context().height = 64;
    EXPECT_EQ(decoder.decodeSlice(), QUIL_ERR_NOT_SUPPORTED);
    log.close();
    EXPECT_TRUE(log.contains("cSW_CLIENT_DECODER:constructor"));
    EXPECT_TRUE(log.contains("cSW_CLIENT_DECODER: slice 0 stopped at cache switch: not supported"));
}

// The capability word chooses the processor family once, at construction: SSE2, native or
// emulated, gives the vector background fills and colour conversion, anything else the
// generic stages; the choice is logged.
TEST(SliceDecoderDefaultTest, CapabilityWordChoosesTheProcessorFamily) {
    struct Case {
        uint32_t word;
        bool sse2;
        const char* line;
    };
    const Case cases[] = {
        {0, false, "cSW_CLIENT_DECODER: Not using intrinsic specific components"},
        {QUIL_CPU_ARM_NEON, false, "cSW_CLIENT_DECODER: Not using intrinsic specific components"},
        {QUIL_CPU_SSE2 | QUIL_CPU_SSE4_2, true, "cSW_CLIENT_DECODER: SSE2 supported"},
        {QUIL_CPU_SSE_EMULATION, true, "cSW_CLIENT_DECODER: SSE2 supported (via sse2neon)"},
        {QUIL_CPU_SSE2 | QUIL_CPU_SSE_EMULATION, true,
         "cSW_CLIENT_DECODER: SSE2 supported (via sse2neon)"},
    };
    const uint32_t saved = quil_cpu_id.load();
    for (const Case& c : cases) {
        quil_cpu_id.store(c.word);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
        DecoderSettings settings;
        SliceDecoder decoder(settings, nullptr);
        auto& entropy = dynamic_cast<EntropyStages&>(decoder.stages());
        auto& reconstruction = dynamic_cast<ReconstructionStages&>(entropy.rest());
        EXPECT_EQ(dynamic_cast<BackgroundDecoderSse2*>(&entropy.entropy().background()) != nullptr,
                  c.sse2)
            << c.word;
        EXPECT_EQ(reconstruction.reconstructor().settings().vector_conversion, c.sse2) << c.word;
        log.close();
        EXPECT_EQ(log.texts("cSW_CLIENT_DECODER: "), std::vector<std::string>{c.line}) << c.word;
    }
    quil_cpu_id.store(saved);
}

TEST_F(SliceDecoderTest, WorkListsLeftFilledAreRefused) {
    struct Case {
        std::function<void(SliceState&)> fill;
        int32_t check;
    };
    const Case cases[] = {
        {[](SliceState& s) { s.bg_list.push_back(s.sentinel()); }, 1244},
        {[](SliceState& s) { s.ls_list.push_back(s.sentinel()); }, 1245},
        {[](SliceState& s) { s.ly_list.push_back(s.sentinel()); }, 1246},
        {[](SliceState& s) { s.bg_exception_list.push_back(0); }, 1247},
    };
    for (const Case& c : cases) {
        stages->calls.clear();
        stages->hook = [&](const std::string& stage, SliceDecoder& d) {
            if (stage == "masks") c.fill(d.state());
            return QUIL_OK;
        };
        try {
            (void)decoder->decodeSlice();
            ADD_FAILURE() << "check " << c.check << " did not fire";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.check, c.check);
            EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_DECODER::decode_vorna_slice");
        }
        EXPECT_EQ(stages->calls.back(), "reconstruction 3,1") << "after the macroblock pass";
    }
}

// A sub-stream that runs dry in the middle of a macroblock ends the slice with the reader's
// own error; the macroblocks reconstructed before it stay in the band's store.
TEST_F(SliceDecoderTest, ReaderRunningDryMidSliceKeepsTheMacroblocksBeforeIt) {
    stages->hook = [&](const std::string& stage, SliceDecoder& d) {
        if (stage == "reconstruction 0,0") std::fill_n(band.macroblock(0, 0, 0), 256, 0x00ABCDEFu);
        if (stage == "entropy 0,1") (void)d.packets().forwardReader(5).read(1);
        return QUIL_OK;
    };
    try {
        (void)decoder->decodeSlice();
        ADD_FAILURE() << "the empty sub-stream was read";
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_FIFO::bit_register_depleted");
        EXPECT_EQ(e.check, 174);
    }
    EXPECT_EQ(stages->calls.back(), "entropy 0,1");
    EXPECT_TRUE(std::all_of(band.macroblock(0, 0, 0), band.macroblock(0, 0, 0) + 256,
                            [](uint32_t p) { return p == 0x00ABCDEFu; }));
    EXPECT_TRUE(std::all_of(band.macroblock(0, 0, 1), band.macroblock(0, 0, 1) + 256,
                            [](uint32_t p) { return p == 0u; }));
}

TEST_F(SliceDecoderTest, MacroblockPassMarksTilesWhollyInsideTheSlice) {
    SliceContext& c = decoder->context();
    c.tile_caching_enabled = true;
    c.height = 40;  // the second tile row reaches past the slice
    stages->hook = [](const std::string& stage, SliceDecoder& d) {
        SliceState& s = d.state();
        if (stage == "reconstruction 0,1") s.findMb(position::fromMacroblock(0, 1))->changed = 1;
        if (stage == "reconstruction 3,0") s.findBlock(position::fromBlock(7, 1))->copy = true;
        if (stage == "reconstruction 2,2") s.findMb(position::fromMacroblock(2, 2))->changed = 1;
        return QUIL_OK;
    };
    ASSERT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    using Mark = SliceDecoder::TileMark;
    EXPECT_EQ(decoder->tileMark(0, 0), Mark::Changed);
    EXPECT_EQ(decoder->tileMark(1, 0), Mark::Coded);
    EXPECT_EQ(decoder->tileMark(1, 1), Mark::Untouched) << "not wholly inside";
    EXPECT_EQ(decoder->changed(0, 1), 1);
    EXPECT_EQ(decoder->changed(2, 2), 1);
    EXPECT_TRUE(decoder->anyMacroblockChanged());
    EXPECT_TRUE(decoder->anyBlockCodedOrCopied());
}

// A tile reaching past the slice's width is not marked; a coded tile stays coded when a
// later macroblock of it only changed.
TEST_F(SliceDecoderTest, TileMarksKeepInsideTheSliceAndCodedWins) {
    SliceContext& c = decoder->context();
    c.tile_caching_enabled = true;
    c.width = 48;  // tile column 1 holds macroblock column 2 only
    stages->hook = [](const std::string& stage, SliceDecoder& d) {
        SliceState& s = d.state();
        if (stage == "reconstruction 0,0") s.findBlock(position::fromBlock(0, 0))->coded = true;
        if (stage == "reconstruction 1,1") s.findMb(position::fromMacroblock(1, 1))->changed = 1;
        if (stage == "reconstruction 2,0") s.findMb(position::fromMacroblock(2, 0))->changed = 1;
        return QUIL_OK;
    };
    ASSERT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    using Mark = SliceDecoder::TileMark;
    EXPECT_EQ(decoder->tileMark(0, 0), Mark::Coded);
    EXPECT_EQ(decoder->tileMark(1, 0), Mark::Untouched) << "not wholly inside";
    EXPECT_EQ(decoder->changed(2, 0), 1);
}

// Source pixel s(i, j) of the half-resolution macroblock: blue 8i, green 8j, red 0x40, and
// 0x11 in the byte that carries no colour.
uint32_t sourcePixel(uint32_t i, uint32_t j) {
    return 0x11000000u | 0x40u << 16 | (8 * j) << 8 | 8 * i;
}

TEST_F(SliceDecoderTest, DecimatedGroupIsGrownBackInPlace) {
    SliceContext& c = decoder->context();
    c.ctx_flags = ctx_flag::kDecimation;
    c.decimation = 1;
    for (uint32_t x = 0; x < 4; ++x) {
        for (uint32_t y = 0; y < 4; ++y) {
            std::fill_n(band.macroblock(0, x, y), 256, 0x22000000u);
            band.blockState(x, y).quadrants[0].mode = 7;
        }
    }
    uint32_t* source = band.macroblock(0, 2, 0);
    for (uint32_t j = 0; j < 16; ++j) {
        for (uint32_t i = 0; i < 16; ++i) source[j * 16 + i] = sourcePixel(i, j);
    }
    stages->hook = [&](const std::string& stage, SliceDecoder& d) {
        if (stage == "entropy 2,0") {
            EXPECT_EQ(d.state().findMb(position::fromMacroblock(2, 0))->decimation_mark, 1u);
            EXPECT_EQ(d.state().findMb(position::fromMacroblock(3, 0))->decimation_mark, 0u);
            EXPECT_EQ(d.state().findMb(position::fromMacroblock(2, 1))->decimation_mark, 0u);
        }
        return QUIL_OK;
    };
    ASSERT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);

    // Group pixel (k, l) lies in macroblock (2 + k / 16, l / 16) at (k % 16, l % 16).
    auto at = [&](uint32_t k, uint32_t l) {
        return band.macroblock(0, 2 + k / 16, l / 16)[(l % 16) * 16 + k % 16];
    };
    EXPECT_EQ(at(0, 0), sourcePixel(0, 0));
    EXPECT_EQ(at(6, 20), sourcePixel(3, 10));
    EXPECT_EQ(at(31, 31), sourcePixel(15, 15));
    EXPECT_EQ(at(30, 31), sourcePixel(15, 15));
    EXPECT_EQ(at(31, 4), sourcePixel(15, 2));
    // An averaged pixel keeps its own fourth byte: 0x11 inside the source macroblock, which
    // is overwritten in place, 0x22 in the others.
    EXPECT_EQ(at(1, 0), 0x11400004u);   // blue (0 + 8) / 2
    EXPECT_EQ(at(0, 1), 0x11400400u);   // green (0 + 8) / 2
    EXPECT_EQ(at(3, 5), 0x1140140Cu);   // blue (8+16+8+16)/4 = 12, green (16+16+24+24)/4 = 20
    EXPECT_EQ(at(17, 3), 0x22400C44u);  // mean of four: blue 68, green 12
    EXPECT_EQ(at(31, 5), 0x22401478u);  // right edge: vertical mean of s(15, 2) and s(15, 3)
    EXPECT_EQ(at(5, 31), 0x22407814u);  // bottom edge: horizontal mean of s(2, 15) and s(3, 15)
    for (uint32_t x = 2; x < 4; ++x) {
        for (uint32_t y = 0; y < 2; ++y) {
            const BlockState& s = band.blockState(x, y);
            EXPECT_EQ(s.quadrants[0].mode, 2);
            EXPECT_EQ(s.quadrants[3].quality, 16);
            EXPECT_EQ(s.quadrants[1].losslessblk, 1);
        }
    }
    EXPECT_EQ(band.blockState(0, 2).quadrants[0].mode, 7) << "outside the group";
    EXPECT_EQ(band.macroblock(0, 0, 0)[0], 0x22000000u) << "group (0, 0) was not filled";
}

TEST_F(SliceDecoderTest, NarrowColumnGrowsIntoOneMacroblockColumn) {
    SliceContext& c = decoder->context();
    c.width = 48;  // the second column is 16 pixels wide
    c.height = 16;
    c.ctx_flags = ctx_flag::kDecimation;
    c.decimation = 1;
    std::fill_n(band.macroblock(0, 3, 0), 256, 0x01010101u);
    std::fill_n(band.macroblock(0, 2, 0), 256, sourcePixel(1, 1));
    ASSERT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    EXPECT_EQ(band.macroblock(0, 3, 0)[0], 0x01010101u);
    // Macroblock (2, 1) lies below the slice of one macroblock row and is written too; its
    // pixel (15, 15) is a mean, so it keeps its own fourth byte (0).
    EXPECT_EQ(band.macroblock(0, 2, 1)[255], sourcePixel(1, 1) & 0x00FFFFFFu);
}

TEST_F(SliceDecoderTest, ShowDecimatedOutlinesMarkedGroupsWithoutGrowingMarkTwo) {
    SliceContext& c = decoder->context();
    c.ctx_flags = ctx_flag::kDecimation;
    c.decimation = 2;
    for (uint32_t x = 0; x < 2; ++x) {
        for (uint32_t y = 0; y < 2; ++y) std::fill_n(band.macroblock(0, x, y), 256, 0x33204060u);
    }
    const uint32_t outlined = 0x3390A0B0u;  // each colour byte b becomes (b >> 1) | 0x80
    show_decimated = 0;
    ASSERT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    EXPECT_EQ(band.macroblock(0, 1, 1)[2 * 16 + 5], 0x33204060u);
    show_decimated = 1;
    ASSERT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    for (uint32_t x = 0; x < 2; ++x) {
        for (uint32_t y = 0; y < 2; ++y) {
            const uint32_t* mb = band.macroblock(0, x, y);
            EXPECT_EQ(mb[2 * 16 + 5], outlined);
            EXPECT_EQ(mb[13 * 16 + 13], outlined);
            EXPECT_EQ(mb[9 * 16 + 2], outlined);
            EXPECT_EQ(mb[13 * 16 + 5], outlined);
            EXPECT_EQ(mb[5 * 16 + 13], outlined);
            EXPECT_EQ(mb[5 * 16 + 5], 0x33204060u) << "inside the border";
            EXPECT_EQ(mb[12 * 16 + 5], 0x33204060u) << "inside the border";
            EXPECT_EQ(mb[1 * 16 + 5], 0x33204060u) << "outside the border";
            EXPECT_EQ(mb[14 * 16 + 5], 0x33204060u) << "outside the border";
        }
    }
    EXPECT_EQ(band.macroblock(0, 2, 0)[2 * 16 + 5], 0u) << "decimation 2 marks columns 0, 4, ...";
}

// Unless told otherwise, the decoder takes show_decimated from the environment manager at
// every slice: off while the manager is not running, on once an administrator's policy sets
// it and the manager has started.
class SliceDecoderConfigurationTest : public mgmt_env_testing::EnvTest {};

TEST_F(SliceDecoderConfigurationTest, ShowDecimatedComesFromTheAdministratorsPolicy) {
    DecoderSettings settings;
    SliceDecoder decoder(settings, std::make_unique<RecordingStages>());
    BandBuffers band{0, 8, 0, 0};
    bindTwoColumnsTwoRows(decoder, band);
    SliceContext& c = decoder.context();
    c.ctx_flags = ctx_flag::kDecimation;
    c.decimation = 2;
    const uint32_t plain = 0x33204060u;
    const uint32_t outlined = 0x3390A0B0u;
    uint32_t* mb = band.macroblock(0, 1, 1);
    std::fill_n(mb, 256, plain);

    ASSERT_EQ(decoder.decodeSlice(), SliceDecoder::kDecoded);
    EXPECT_EQ(mb[2 * 16 + 5], plain) << "no manager running: the outline is off";

    registry_.setValue(mgmt_env_testing::kPolicyKey,
                       vorna::platform::RegistryValue::dword("vorna.show_decimated", 1));
    start();
    ASSERT_EQ(mgmt_env_testing::u32("vorna.show_decimated"), 1u);
    ASSERT_EQ(decoder.decodeSlice(), SliceDecoder::kDecoded);
    EXPECT_EQ(mb[2 * 16 + 5], outlined);
    EXPECT_EQ(mb[5 * 16 + 5], plain) << "inside the border";
}

// Decimation 2 marks its groups for the outline only: the marked macroblock is not grown
// back over its neighbours, and their block states are kept.
TEST_F(SliceDecoderTest, DecimationTwoGrowsNothingBack) {
    SliceContext& c = decoder->context();
    c.ctx_flags = ctx_flag::kDecimation;
    c.decimation = 2;
    for (uint32_t i = 0; i < 256; ++i) band.macroblock(0, 0, 0)[i] = 0x00010101u * (i % 200);
    std::fill_n(band.macroblock(0, 1, 0), 256, 0x00556677u);
    band.blockState(1, 0).quadrants[0].mode = 1;
    show_decimated = 0;
    ASSERT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(band.macroblock(0, 0, 0)[i], 0x00010101u * (i % 200)) << i;
        ASSERT_EQ(band.macroblock(0, 1, 0)[i], 0x00556677u) << i;
    }
    EXPECT_EQ(band.blockState(1, 0).quadrants[0].mode, 1);
}

TEST_F(SliceDecoderTest, BankSelectChoosesTheMacroblockStore) {
    SliceContext& c = decoder->context();
    c.ctx_flags = ctx_flag::kDecimation;
    c.decimation = 1;
    ColumnMask bank;
    bank.set(0);  // column 1 addresses store 1
    decoder->bind(&band, bank, 6);
    std::fill_n(band.macroblock(1, 2, 0), 256, 0x00102030u);
    ASSERT_EQ(decoder->decodeSlice(), SliceDecoder::kDecoded);
    EXPECT_EQ(band.macroblock(1, 3, 1)[100], 0x00102030u);
    EXPECT_EQ(band.macroblock(0, 3, 1)[100], 0u);
}

TEST_F(SliceDecoderTest, BlockStateDumpAppendsOneLine) {
    vorna::testing::TempFolder folder("tile_dump");
    decoder->context().header.displayid = 1;
    decoder->context().header.fsp = 9;
    band.last_fsid = 44;
    resetBlockState(band.blockState(3, 2));
    band.blockState(3, 2).quadrants[2].count = 5;
    const std::string path = folder.file("client_block_state.csv").string();
    decoder->dumpBlockState(3, 2, path);
    decoder->dumpBlockState(3, 2, path);
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const std::string q = ",count=0,quality=16,mode=2,dlyflag=0,losslessblk=1";
    EXPECT_EQ(line,
              "1,9,44,3,2" + q + q + ",count=5,quality=16,mode=2,dlyflag=0,losslessblk=1" + q);
    EXPECT_TRUE(std::getline(in, line));
}

// A macroblock column past the band writes nothing: the band holds no block states for it.
TEST_F(SliceDecoderTest, DumpOfAColumnPastTheBandWritesNothing) {
    vorna::testing::TempFolder folder("tile_dump");
    const std::string path = folder.file("client_block_state.csv").string();
    decoder->dumpBlockState(band.mb_columns, 0, path);
    decoder->dumpBlockState(UINT32_MAX, 3, path);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A dump whose folder is missing, or a decoder bound to no band, writes nothing and goes on.
TEST_F(SliceDecoderTest, DumpThatCannotBeWrittenIsSkipped) {
    vorna::testing::TempFolder folder("tile_dump");
    const std::filesystem::path missing = folder.file("absent") / "client_block_state.csv";
    decoder->dumpBlockState(0, 0, missing.string());
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
    const std::string path = folder.file("client_block_state.csv").string();
    decoder->bind(nullptr, ColumnMask().set(), 5);
    decoder->dumpBlockState(0, 0, path);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A program the application starts while a dump line is written does not get the dump file.
TEST_F(SliceDecoderTest, AProgramStartedMidDumpDoesNotInheritTheFile) {
    vorna::testing::TempFolder folder("tile_dump");
    resetBlockState(band.blockState(3, 2));
    int seen = -1;
    {
        const vorna::testing::InheritableFilesMidWrite midWrite(
            8, std::filesystem::canonical(folder.path()));
        decoder->dumpBlockState(3, 2, folder.file("client_block_state.csv").string());
        seen = midWrite.most();
    }
    EXPECT_EQ(seen, 0);
}

// The whole intake: a written slice goes through the queue to the decoder, which stops at
// the first stage not built yet; aborting releases the slice's packets.
// The decoder's life in its log: construction, binding (which resets), an aborted slice
// named by its running number, and destruction, in that order.
TEST(SliceDecoderLogTest, LifecycleLinesInOrder) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
    {
        testing::DescriptorPools pools;
        testing::FakeImagingChannel channel;
        SlicePacketQueue queue(channel);
        DecoderSettings settings;
        SliceDecoder decoder(settings, std::make_unique<RecordingStages>());
        decoder.init(&queue);
        BandBuffers band{0, 8, 0, 0};
        decoder.bind(&band, ColumnMask().set(), 17);
        decoder.abortSlice();
    }
    log.close();
    std::vector<vorna::testing::LogLine> lines;
    for (const vorna::testing::LogLine& line : log.lines()) {
        if (line.text.rfind("cSW_CLIENT_DECODER:", 0) == 0) lines.push_back(line);
    }
    const std::vector<std::string> expected{
        "cSW_CLIENT_DECODER:constructor", "cSW_CLIENT_DECODER:init",
        "cSW_CLIENT_DECODER:reset",       "cSW_CLIENT_DECODER:abort_slice 17",
        "cSW_CLIENT_DECODER:destructor",
    };
    ASSERT_EQ(lines.size(), expected.size()) << log.allText();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].text, expected[i]);
    EXPECT_EQ(lines[0].level, QUIL_EVENT_LEVEL_INFO);
    EXPECT_EQ(lines[3].level, QUIL_EVENT_LEVEL_DEBUG);
}

TEST(SliceDecoderIntakeTest, ReceivedSliceDecodesUpToTheStagesNotBuiltAndAborts) {
    testing::DescriptorPools pools;
    testing::FakeImagingChannel channel;
    SlicePacketQueue queue(channel);
    queue.stopWaiting();
    DecoderSettings settings;
    SliceDecoder decoder(settings, nullptr);
    decoder.setSettingReader(nullptr);
    decoder.init(&queue);
    vorna::testing::tile::ContextFields fields;
    fields.f_seq_id = 12;
    fields.width = 96;
    vorna::testing::tile::SliceMuxer slice({});
    slice.stream(0, fields.write());
    const uint32_t free_before = testing::DescriptorPools::freeLarge();
    ASSERT_TRUE(channel.pushSlice(slice.packets(8), slice.headerWord()));
    EXPECT_EQ(decoder.receiveSlicePackets(), QUIL_OK);
    EXPECT_EQ(decoder.context().width, 96u);
    EXPECT_EQ(decoder.decodeSlice(), QUIL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(decoder.context().header.f_seq, 12);
    EXPECT_LT(testing::DescriptorPools::freeLarge(), free_before);
    decoder.abortSlice();
    EXPECT_EQ(testing::DescriptorPools::freeLarge(), free_before);
}

}  // namespace
}  // namespace vorna::imaging::tile
