#include "core/imaging/tile/entropy_stages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/imaging/tile/entropy_testing.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;
using testing::entropySlice;
using testing::EntropySliceRig;

writer::ContextFields fields(uint32_t width, uint32_t height) {
    writer::ContextFields f;
    f.width = width;
    f.height = height;
    return f;
}

// Background blocks with explicit codes and colour blocks, through the whole driver. Every
// new colour is a literal, so the colour sub-stream is consumed exactly when the decoders
// read in the right order, and each literal shows where it landed.
TEST(EntropyStagesTest, BackgroundAndColoursDecodeThroughTheDriver) {
    for (const bool sse2 : {false, true}) {
        SCOPED_TRACE(sse2 ? "vector forms" : "generic forms");
        std::mt19937 random(11);
        writer::EntropySliceWriter w(64, 32);
        std::map<uint32_t, std::array<uint32_t, 64>> wanted;  // block position: pixel or 0
        writer::BitWriter colours;
        uint32_t next_colour = 0x010101;
        auto literal = [&]() {
            next_colour = (next_colour * 7 + 0x030507) & 0xFFFFFF;
            return next_colour;
        };
        for (const auto& [bx, by] : w.sliceOrder()) {
            writer::TestBlock& b = w.block(bx, by);
            const uint32_t kind = random() % 4;
            if (kind == 0) continue;
            b.coded = true;
            std::array<uint32_t, 64>& pixels = wanted[position::fromBlock(bx, by)];
            pixels.fill(0);
            if (kind == 1) {
                b.bg = true;
                for (auto& code : b.bg_code) {
                    code = random() % 5 == 0 ? static_cast<int8_t>(random() % 4) : -1;
                }
            } else {
                b.ls = true;
                b.ls_single = kind == 3;
                for (auto& row : b.ls_mask) row = static_cast<uint8_t>(random());
            }
        }
        // The colour reads in decoding order: macroblock by macroblock, blocks in the order
        // upper-left, upper-right, lower-left, lower-right, which is slice order.
        for (const auto& [bx, by] : w.sliceOrder()) {
            const writer::TestBlock& b = w.block(bx, by);
            auto& pixels = wanted[position::fromBlock(bx, by)];
            if (b.bg) {
                for (uint32_t p = 0; p < 64; ++p) {
                    if (b.bg_code[p] != 0) continue;
                    const uint32_t c = literal();
                    colours.expGolomb(2).put(c & 0xFF, 8).put(c >> 8 & 0xFF, 8).put(c >> 16, 8);
                    pixels[p] = c;
                }
            }
            if (b.ls) {
                uint32_t c = 0;
                bool have = false;
                for (uint32_t p = 0; p < 64; ++p) {
                    if ((b.ls_mask[p / 8] >> (p % 8) & 1) == 0) continue;
                    if (!have || !b.ls_single) {
                        c = literal();
                        colours.expGolomb(2);
                        for (uint32_t byte = 0; byte < 3; ++byte) {
                            colours.bit(false).put(c >> (8 * byte) & 0xFF, 8);
                        }
                        have = true;
                    }
                    pixels[p] = c;
                }
            }
        }
        EntropySliceRig rig({}, sse2);
        std::map<uint32_t, std::array<uint32_t, 64>> seen;
        rig.passing->on_macroblock = [&](SliceMacroblock& mb) {
            for (uint32_t q = 0; q < 4; ++q) {
                auto& out = seen[mb.blocks[q].position];
                for (uint32_t p = 0; p < 64; ++p) out[p] = mb.blocks[q].pixels[p / 8 * 16 + p % 8];
            }
        };
        ASSERT_EQ(rig.decode(entropySlice(fields(64, 32), w, colours)), std::nullopt);
        EXPECT_EQ(rig.decoder->packets().forwardReader(5).remainingBits(), 0u)
            << "every colour read, in order";
        for (const auto& [position, pixels] : wanted) {
            for (uint32_t p = 0; p < 64; ++p) {
                if (pixels[p] == 0) continue;
                ASSERT_EQ(seen[position][p], pixels[p]) << "block " << position << " pixel " << p;
            }
        }
        for (const auto& [bx, by] : w.sliceOrder()) {
            const writer::TestBlock& b = w.block(bx, by);
            if (!b.bg) continue;
            for (uint32_t p = 0; p < 64; ++p) {
                const bool in_mask = (rig.block(bx, by).bg_mask[p / 8] >> (p % 8) & 1) != 0;
                ASSERT_EQ(in_mask, b.bg_code[p] != 3) << "block " << bx << "," << by;
            }
        }
    }
}

// The raster stages write into the band: a raster slice with no band bound stops at its
// raster data.
TEST(EntropyStagesTest, RasterSliceWithoutABandStops) {
    EntropySliceRig rig;
    rig.settings.raster_allowed = true;
    rig.decoder->bind(nullptr, ColumnMask().set(), 1);
    writer::ContextFields f = fields(64, 32);
    f.ctx_flags = ctx_flag::kRaster;
    ASSERT_EQ(rig.decode(entropySlice(f, writer::EntropySliceWriter(64, 32))), std::nullopt);
    EXPECT_EQ(rig.result, QUIL_ERR_NOT_INIT);
}

// Each check of the entropy stage, on the input that trips it, with the operation its
// report names.
TEST(EntropyStagesTest, ChecksFireOnTheirInputs) {
    struct Case {
        const char* name;
        int32_t check;
        std::string_view function;
        std::function<std::optional<DecodeError>()> run;
    };
    constexpr std::string_view kFlags = "KIC2::cSW_CLIENT_ENTROPY_CTX_ORDR::decode";
    constexpr std::string_view kSubContext =
        "KIC2::cSW_CLIENT_ENTROPY_CTX_ORDR::update_sub_context";
    constexpr std::string_view kLists = "KIC2::cSW_CLIENT_ENTROPY_CTX_ORDR::update_blk_mask_lists";
    constexpr std::string_view kMasks = "KIC2::cSW_CLIENT_ENTROPY_MASK::decode";
    constexpr std::string_view kCached = "KIC2::cSW_CLIENT_COLOR_GOL::get_color";
    constexpr std::string_view kNorth = "KIC2::cSW_CLIENT_COLOR_GOL_NORTH::get_color";
    constexpr std::string_view kEntropy = "KIC2::cSW_CLIENT_ENTROPY::decode";
    // A slice written from `change`d blocks of a 64x32 slice.
    auto slice = [](std::function<void(writer::EntropySliceWriter&, writer::ContextFields&)> change,
                    EntropySettings settings = {},
                    std::function<void(EntropySliceRig&)> rig_change = {}, uint32_t width = 64,
                    uint32_t height = 32) {
        return [=]() {
            writer::EntropySliceWriter w(width, height);
            writer::ContextFields f = fields(width, height);
            change(w, f);
            EntropySliceRig rig(settings);
            if (rig_change) rig_change(rig);
            return rig.decode(entropySlice(f, w));
        };
    };
    // A slice from raw parts: sub-stream 0 after the context header, and chunks.
    auto raw = [](std::function<void(writer::BitWriter&, writer::SliceMuxer&)> build,
                  EntropySettings settings = {}) {
        return [=]() {
            writer::SliceMuxer s({});
            writer::BitWriter header = fields(64, 32).write();
            build(header, s);
            s.stream(0, header);
            EntropySliceRig rig(settings);
            return rig.decode(s);
        };
    };
    auto coded = [](writer::TestBlock& b) -> writer::TestBlock& {
        b.coded = true;
        return b;
    };
    EntropySettings raw_flags;
    raw_flags.ctx_ordr_raw = 1;
    const std::vector<Case> cases{
        {"sub-context header without markers", 169, kFlags,
         raw([](writer::BitWriter& h, writer::SliceMuxer&) { h.put(0, 24); })},
        {"markers without a sub-context header", 192, kFlags,
         raw([](writer::BitWriter&, writer::SliceMuxer& s) { s.chunk(1, {0}, 8, true, 0, 0); })},
        {"plain flags run out", 219, kFlags,
         raw(
             [](writer::BitWriter& h, writer::SliceMuxer& s) {
                 h.put(0, 3).put(0, 9).put(0, 3).put(1, 9);
                 s.chunk(1, {0}, 1, true, 0, 0);
             },
             raw_flags)},
        {"block past the next marker", 253, kFlags, slice([&](auto& w, auto&) {
             w.ranges = {{0, 0, 1, 0}};
             w.markers = {{0, 0}};
         })},
        {"edge block right of the slice", 320, kFlags,
         slice([&](auto& w, auto&) { coded(w.block(5, 0)); }, {}, {}, 40, 32)},
        {"edge block below the slice", 321, kFlags,
         slice([&](auto& w, auto&) { coded(w.block(0, 3)); }, {}, {}, 64, 20)},
        {"edge block starting at the slice height", 321, kFlags,
         slice([&](auto& w, auto&) { coded(w.block(0, 3)); }, {}, {}, 64, 24)},
        {"implied and full transform masks in one macroblock", 373, kFlags,
         slice([&](auto& w, auto&) {
             w.content_mode = 1;
             coded(w.block(0, 0)).alt = true;
             coded(w.block(1, 0)).ly = w.block(1, 0).ly_full = true;
         })},
        {"sub-contexts out of order", 99, kSubContext, slice([&](auto& w, auto&) {
             w.ranges = {{0, 0, 1, 1}, {0, 1, 2, 1}};
         })},
        {"sub-context starting where the previous ended", 99, kSubContext,
         slice([&](auto& w, auto&) {
             w.ranges = {{0, 0, 1, 1}, {1, 1, 2, 1}};
         })},
        {"sub-context start row outside the slice", 109, kSubContext,
         slice(
             [&](auto& w, auto&) {
                 w.ranges = {{0, 2, 2, 0}};
             },
             {}, {}, 64, 16)},
        {"sub-context end column outside the slice", 109, kSubContext, slice([&](auto& w, auto&) {
             w.ranges = {{0, 0, 8, 0}};
         })},
        {"sub-context row outside the slice", 109, kSubContext,
         slice(
             [&](auto& w, auto&) {
                 w.ranges = {{0, 0, 0, 3}};
             },
             {}, {}, 64, 16)},
        {"sub-context over a column the slice lacks", 118, kSubContext,
         slice(
             [&](auto& w, auto& f) {
                 f.column_mask = std::vector<uint8_t>{0x01};
                 w.ranges = {{0, 0, 4, 0}};
             },
             {}, [](EntropySliceRig& r) { r.settings.column_mask_coded = true; })},
        {"copy without offsets", 662, kLists,
         slice([&](auto& w, auto&) { coded(w.block(2, 1)).copy = true; })},
        {"background in content mode 3", 684, kLists, slice([&](auto& w, auto&) {
             w.content_mode = 3;
             coded(w.block(0, 0)).bg = true;
         })},
        {"colour in content mode 2", 684, kLists, slice([&](auto& w, auto&) {
             w.content_mode = 2;
             coded(w.block(0, 0)).ls = true;
         })},
        {"colour in content mode 3", 684, kLists, slice([&](auto& w, auto&) {
             w.content_mode = 3;
             coded(w.block(0, 0)).ls = true;
         })},
        {"transform mask and implied mask", 688, kLists, slice([&](auto& w, auto&) {
             w.content_mode = 2;
             coded(w.block(0, 0)).ly = w.block(0, 0).alt = true;
         })},
        {"masked block past the last marker", 371, kMasks,
         raw(
             [](writer::BitWriter& h, writer::SliceMuxer& s) {
                 h.put(0, 3).put(0, 9).put(0, 3).put(1, 9);
                 // Block (0, 0) not coded; block (1, 0) coded with background.
                 s.chunk(1, {0b01010000, 0}, 9, true, 0, 0);
             },
             raw_flags)},
        {"colour code 15", 175, kCached,
         [&]() {
             writer::EntropySliceWriter w(64, 32);
             coded(w.block(0, 0)).bg = true;
             w.block(0, 0).bg_code[0] = 0;
             EntropySliceRig rig;
             return rig.decode(entropySlice(fields(64, 32), w, writer::BitWriter().expGolomb(15)));
         }},
        {"north code 15", 300, kNorth,
         [&]() {
             writer::EntropySliceWriter w(64, 32);
             coded(w.block(0, 0)).ls = true;
             w.block(0, 0).ls_mask[0] = 1;
             EntropySliceRig rig;
             return rig.decode(entropySlice(fields(64, 32), w, writer::BitWriter().expGolomb(15)));
         }},
        {"north byte index 15", 310, kNorth,
         [&]() {
             writer::EntropySliceWriter w(64, 32);
             coded(w.block(0, 0)).ls = true;
             w.block(0, 0).ls_mask[0] = 1;
             EntropySliceRig rig;
             return rig.decode(entropySlice(
                 fields(64, 32), w, writer::BitWriter().expGolomb(2).bit(true).expGolomb(15)));
         }},
        {"colour and transform pixels overlap", 313, kEntropy, slice([&](auto& w, auto&) {
             coded(w.block(0, 0)).ls = w.block(0, 0).ly = true;
             w.block(0, 0).ls_mask[2] = 0x18;
             w.block(0, 0).ly_mask[2] = 0x08;
         })},
        {"mask list without markers", 329, kMasks,
         [&]() -> std::optional<DecodeError> {
             EntropySettings settings;
             SliceState state;
             state.setup(ColumnMask().set(), 64, 32);
             std::deque<SliceBlock*> list{state.findBlock(0)};
             LayerMaskDecoder decoder(settings);
             try {
                 decoder.decode(SliceContext{}, 0, nullptr, list);
             } catch (const DecodeError& e) {
                 return e;
             }
             return std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        const std::optional<DecodeError> error = c.run();
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->check, c.check) << c.name << " (" << error->function << ")";
        EXPECT_EQ(error->function, c.function) << c.name;
    }
}

// The inputs just beside those checks pass: a copy block outside the slice needs no
// offsets, background is barred in content mode 3 only and colour in modes 2 and 3 only,
// and a coded block of an edge macroblock that starts inside the slice is taken.
TEST(EntropyStagesTest, InputsBesideTheChecksAreAccepted) {
    struct Case {
        const char* name;
        uint32_t width;
        uint32_t height;
        std::function<void(writer::EntropySliceWriter&)> change;
    };
    auto coded = [](writer::TestBlock& b) -> writer::TestBlock& {
        b.coded = true;
        return b;
    };
    const std::vector<Case> cases{
        {"copy right of the slice without offsets", 40, 32,
         [&](auto& w) { coded(w.block(5, 0)).copy = true; }},
        {"background in content mode 2", 64, 32,
         [&](auto& w) {
             w.content_mode = 2;
             coded(w.block(0, 0)).bg = true;
         }},
        {"colour in content mode 1", 64, 32,
         [&](auto& w) {
             w.content_mode = 1;
             coded(w.block(0, 0)).ls = true;
         }},
        {"edge block starting on the slice's last rows", 64, 24,
         [&](auto& w) { coded(w.block(0, 2)).bg = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer::EntropySliceWriter w(c.width, c.height);
        c.change(w);
        EntropySliceRig rig;
        const std::optional<DecodeError> error =
            rig.decode(entropySlice(fields(c.width, c.height), w));
        EXPECT_FALSE(error.has_value()) << "refused with check " << (error ? error->check : 0);
        EXPECT_EQ(rig.result, SliceDecoder::kDecoded);
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
