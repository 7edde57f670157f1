// Writes the seed corpora of the tile decoder's fuzz programs from slices made by the test
// slice writer: tile_fuzz_seeds <testdata/fuzz folder>.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/imaging/tile/shape_adaptive_grids.h"
#include "testing/tile/coefficient_writer.h"
#include "testing/tile/entropy_writer.h"
#include "testing/tile/masked_plane_writer.h"
#include "testing/tile/residual_writer.h"
#include "testing/tile/significance_writer.h"
#include "testing/tile/slice_writer.h"

namespace {

using namespace vorna::testing::tile;
using vorna::imaging::tile::BlockState;
using vorna::imaging::tile::ShapeAdaptiveGrids;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

void save(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Settings byte, packet-header byte and packet size, then the slice's payload.
Bytes sliceSeed(uint8_t settings, const SliceMuxer& slice, uint8_t packet_size) {
    const uint64_t word = slice.headerWord();
    Bytes out{settings, static_cast<uint8_t>((word >> 52 & 1) | (word >> 38 & 1) << 1),
              packet_size};
    out.insert(out.end(), slice.payload().begin(), slice.payload().end());
    return out;
}

void packetManagerSeeds(const fs::path& folder) {
    ContextFields plain;
    plain.width = 200;
    SliceMuxer simple({});
    simple.stream(0, plain.write());
    BitWriter colours;
    for (uint32_t v = 0; v < 40; ++v) colours.expGolomb(v % 31);
    simple.stream(5, colours);
    save(folder, "plain_slice", sliceSeed(0, simple, 0));

    PacketHeaderFields cached;
    cached.has_cache_preamble = true;
    cached.end_of_frame = true;
    ContextFields rich;
    rich.width = 4096;
    rich.ctx_flags = 0x2000 | 0x800 | 0x10 | 0x4;
    rich.frame_hash = 0x12345678;
    rich.band_offsets = 0x00010002;
    rich.tcache_pos = 7;
    rich.decimation = 1;
    rich.ref = 3;
    rich.has_offsets = true;
    rich.hor_offset = -2;
    rich.vert_offset = 4;
    rich.column_mask = Bytes(16, 0xFF);
    SliceMuxer preamble(cached);
    preamble.tileList({{1, {2, 1, 5, 9, 0}}}).pairList({{4, 3, {1, 0, 2, 3, 4}, {5, 0, 2, 3, 4}}});
    preamble.stream(0, rich.write());
    for (int i = 0; i < 4; ++i)
        preamble.chunk(1, {0xA5, 0x5A}, 12, true, static_cast<uint16_t>(i), 1);
    preamble.chunk(2, {0xF0}, 5, true).chunk(3, {0x0F}, 8).chunk(4, {0x33}, 6, true);
    preamble.chunk(6, {0x81, 0x42}).chunk(7, {0xC3, 0x3C, 0x99});
    // vertical-offset caching, coded column mask, both offsets, tile and temporal caching
    save(folder, "preamble_slice", sliceSeed(0x01 | 0x02 | 0x18 | 0x20 | 0x40, preamble, 7));

    ContextFields bad;
    bad.extension = Bytes{0x04, 0x00};
    save(folder, "missing_hash",
         sliceSeed(
             0,
             [&] {
                 SliceMuxer s({});
                 s.stream(0, bad.write());
                 return s;
             }(),
             16));
}

void bitReaderSeeds(const fs::path& folder) {
    BitWriter codes;
    for (uint32_t v = 0; v < 31; ++v) codes.expGolomb(v).golombRice(v % 20, 2);
    const Bytes& bytes = codes.data();
    const auto total = static_cast<uint32_t>(codes.bitCount());
    const uint32_t first = total / 3;
    const uint32_t second = total - first;  // the second segment starts on a byte of its own
    Bytes out{2};
    out.push_back(static_cast<uint8_t>(0x80 | 1 << 5 | first >> 8));  // mark, offset 1
    out.push_back(static_cast<uint8_t>(first));
    out.push_back(static_cast<uint8_t>(3 << 5 | second >> 8));
    out.push_back(static_cast<uint8_t>(second));
    out.insert(out.end(), bytes.begin(), bytes.begin() + (first + 7) / 8);
    out.insert(out.end(), bytes.begin(), bytes.end());
    save(folder, "golomb_codes", out);
    save(folder, "short_segments",
         Bytes{4, 0x00, 5, 0x20, 3, 0x80, 9, 0x60, 0, 0xF8, 0x5A, 0xA5, 0x3C});
}

void prefilterSeeds(const fs::path& folder) {
    save(folder, "escape_self", Bytes{16, 2, 0x41, 0x42, 0x41, 0x00});
    save(folder, "definitions",
         Bytes{32, 7, 0xFF, 0xFF, 5, 2, 0x01, 1,  2,  3,    0x05, 4,    5,    6,   0xFF,
               21, 3, 0x20, 7,    8, 9, 10,   11, 12, 0x01, 0x20, 0x21, 0x22, 0x05});
    save(folder, "restore_identity", Bytes{4, 3, 0x30, 0x30, 2, 0x40, 0x30, 0x40, 1, 0x22, 0x10});
    save(folder, "definition_too_long", Bytes{4, 3, 0x41, 0x42, 0x41, 19, 1, 0x50});
    save(folder, "definition_count_zero", Bytes{4, 4, 0x41, 0x41, 20, 0, 0xFE, 1, 2, 3});
    // Calls of 21 bytes: the first sets the escape and starts two consecutive definitions of
    // 16 bytes at entry 255, whose second would lie past the last entry, so it is refused;
    // the second call's bytes come after the refusal.
    Bytes refusal{16, 21, 0x41, 0x41, 0x23, 2, 0xFF};
    for (uint8_t b = 0x80; b < 0x90; ++b) refusal.push_back(b);
    refusal.insert(refusal.end(), {0x99, 0x98, 0x97, 0x96});
    save(folder, "refusal_then_later_calls", refusal);
}

// Deflated with a sync flush per datagram, the flush marker cut off, as the host sends them.
void datagramSeeds(const fs::path& folder) {
    z_stream z{};
    deflateInit(&z, 6);
    Bytes out;
    for (int d = 0; d < 3; ++d) {
        Bytes plain(600);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % (7 + d));
        Bytes packed(1024);
        z.next_in = plain.data();
        z.avail_in = static_cast<uInt>(plain.size());
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_SYNC_FLUSH);
        const size_t n = packed.size() - z.avail_out - 4;
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), packed.begin(), packed.begin() + static_cast<ptrdiff_t>(n));
    }
    deflateEnd(&z);
    save(folder, "three_datagrams", out);
}

// Deflated with a sync flush, the flush marker cut off: one datagram of raster pixels.
Bytes deflatedDatagram(const Bytes& plain) {
    z_stream z{};
    deflateInit(&z, 6);
    Bytes packed(plain.size() + 1024);
    z.next_in = const_cast<uint8_t*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_SYNC_FLUSH);
    packed.resize(packed.size() - z.avail_out - 4);
    deflateEnd(&z);
    return packed;
}

// A 64x32 slice whose blocks take every kind of content in turn, with masks and codes; the
// transform layer takes the pixels the colour layer leaves, as a block's two may not share one.
EntropySliceWriter mixedBlocks(uint32_t mode) {
    EntropySliceWriter w(64, 32);
    w.content_mode = mode;
    uint32_t k = 0;
    for (const auto& [bx, by] : w.sliceOrder()) {
        TestBlock& b = w.block(bx, by);
        ++k;
        b.coded = k % 5 != 0;
        b.copy = k % 11 == 0;
        b.bg = k % 2 == 0;
        b.bg_nomask = k % 4 == 0;
        b.ls = k % 3 == 0;
        b.ls_single = k % 6 == 0;
        b.ly = mode == 0 && k % 7 == 1;
        b.alt = k % 9 == 2;
        for (uint32_t i = 0; i < 8; ++i) {
            b.ls_mask[i] = static_cast<uint8_t>(0x0F << (i % 4));
            b.ly_mask[i] = static_cast<uint8_t>(~b.ls_mask[i]);
        }
        if (b.bg) b.bg_code[k % 64] = static_cast<int8_t>(k / 4 % 4);  // each mode in turn
    }
    w.markers = {{3, 3}, {7, 3}};
    return w;
}

// The n-th colour of a slice's colour sub-stream: every other one a literal, the others codes
// that cycle through the cache (and, for the colour layer, the colour above).
uint32_t colourCode(uint32_t n) {
    return n % 2 == 0 ? 2 : n % 15;
}

uint32_t literalOf(uint32_t n) {
    return n * 0x10203 & 0xFFFFFF;
}

// A new background colour, as the plain cached decoder reads it: a literal is three bytes,
// blue first.
void putBackgroundColour(BitWriter& colours, uint32_t n) {
    const uint32_t code = colourCode(n);
    colours.expGolomb(code);
    if (code != 2) return;
    for (uint32_t byte = 0; byte < 3; ++byte) colours.put(literalOf(n) >> (8 * byte) & 0xFF, 8);
}

// A colour-layer colour, as the north decoder reads it: each byte of a literal, blue first,
// is a flag bit and then either its 8 bits or an index into the cache of recent bytes.
void putLayerColour(BitWriter& colours, uint32_t n) {
    const uint32_t code = colourCode(n);
    colours.expGolomb(code);
    if (code != 2) return;
    for (uint32_t byte = 0; byte < 3; ++byte) {
        const bool cached = (n / 2 + byte) % 3 == 0;
        colours.bit(cached);
        if (cached) {
            colours.expGolomb((n + byte) % 15);
        } else {
            colours.put(literalOf(n) >> (8 * byte) & 0xFF, 8);
        }
    }
}

uint32_t pixelCount(const std::array<uint8_t, 8>& mask) {
    uint32_t count = 0;
    for (const uint8_t row : mask) count += static_cast<uint32_t>(std::popcount(row));
    return count;
}

// The colour sub-stream of a slice of `w`'s blocks, in the order the decoders read it: block
// by block in slice order, the background's new colours (its exceptions of code 0), then one
// colour per colour-layer pixel, or one for the block when it is single-coloured.
BitWriter colourStream(const EntropySliceWriter& w) {
    const std::vector<TestBlock> grid = w.codedGrid();
    BitWriter colours;
    uint32_t n = 0;
    for (const auto& [bx, by] : w.sliceOrder()) {
        const TestBlock& b = grid[by * w.blockCols() + bx];
        if (!b.coded || b.copy) continue;
        if (b.bg && !b.bg_nomask) {
            for (const int8_t code : b.bg_code) {
                if (code == 0) putBackgroundColour(colours, n++);
            }
        }
        const bool implied = !b.ls && b.alt && w.content_mode == 0;
        if (!b.ls && !implied) continue;
        const uint32_t pixels = pixelCount(b.ls_mask);
        const uint32_t reads = b.ls && b.ls_single ? std::min(pixels, 1u) : pixels;
        for (uint32_t i = 0; i < reads; ++i) putLayerColour(colours, n++);
    }
    return colours;
}

SliceMuxer entropySliceOf(ContextFields fields, const EntropySliceWriter& w,
                          const BitWriter& colours) {
    fields.content_mode = w.content_mode;
    fields.ls_mask_model = w.ls_mask_model;
    fields.ls_implied_mask_model = w.ls_implied_mask_model;
    fields.ly_mask_model = w.ly_mask_model;
    SliceMuxer slice({});
    BitWriter header = fields.write();
    w.write(header, slice);
    slice.stream(0, header);
    if (colours.bitCount() > 0) slice.stream(5, colours);
    return slice;
}

// Settings byte, packet-header byte, packet size, entropy-settings byte, payload.
Bytes entropySeed(uint8_t settings, uint8_t entropy, const SliceMuxer& slice) {
    Bytes out{settings, 0, 0, entropy};
    out.insert(out.end(), slice.payload().begin(), slice.payload().end());
    return out;
}

void entropySeeds(const fs::path& folder) {
    ContextFields fields;
    fields.width = 64;
    fields.height = 32;
    fields.ctx_flags = 0x2000;
    fields.decimation = 0;
    fields.has_offsets = true;
    const EntropySliceWriter mixed = mixedBlocks(0);
    save(folder, "mixed_blocks",
         entropySeed(0, 0, entropySliceOf(fields, mixed, colourStream(mixed))));
    const EntropySliceWriter mixed2 = mixedBlocks(2);
    save(folder, "mixed_blocks_mode2",
         entropySeed(0, 0x80, entropySliceOf(fields, mixed2, colourStream(mixed2))));

    EntropySliceWriter raster(64, 32);
    for (uint32_t bx = 0; bx < 8; bx += 3) {
        raster.block(bx, 1).coded = raster.block(bx, 1).ls = true;
        raster.block(bx, 1).ls_single = bx == 3;
        raster.block(bx, 1).ls_mask = {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81};
    }
    ContextFields raster_fields = fields;
    raster_fields.ctx_flags = 0x20 | 0x80;
    raster_fields.decimation.reset();  // its flags announce no decimation byte
    Bytes pixels(3 * 64);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37);
    BitWriter packed;
    packed.bytes(deflatedDatagram(pixels));
    save(folder, "raster_insertion",
         entropySeed(0x80 | 0x40, 0, entropySliceOf(raster_fields, raster, packed)));

    // Two stages: the datagram holds prefilter input whose escape defines entry 7 as one
    // whole pixel, which every eighth pixel then is; literal bytes keep clear of both codes.
    Bytes filtered{0xFE, 0xFE, 5, 1, 0x07, 0x11, 0x22, 0x33};
    for (size_t p = 0; p < 64; ++p) {
        if (p % 8 == 0) {
            filtered.push_back(0x07);
            continue;
        }
        for (size_t i = 3 * p; i < 3 * p + 3; ++i) {
            const uint8_t b = pixels[i];
            filtered.push_back(b == 0xFE || b == 0x07 ? 0x08 : b);
        }
    }
    BitWriter two_stage;
    two_stage.bytes(deflatedDatagram(filtered));
    save(folder, "raster_two_stage",
         entropySeed(0x80 | 0x20, 0, entropySliceOf(raster_fields, raster, two_stage)));

    // Raster insertion into a band narrower than the slice: the pixels right of the band's
    // last macroblock column end the insertion.
    EntropySliceWriter wide(256, 32);
    for (const uint32_t bx : {2u, 17u, 20u}) {
        wide.block(bx, 1).coded = wide.block(bx, 1).ls = true;
        wide.block(bx, 1).ls_mask = {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81};
    }
    ContextFields wide_fields = raster_fields;
    wide_fields.width = 256;
    save(folder, "raster_past_band",
         entropySeed(0x80 | 0x40, 0, entropySliceOf(wide_fields, wide, packed)));

    // Plain flag and mask bits: one range of two blocks, the first coded with background.
    SliceMuxer plain({});
    BitWriter header = fields.write();
    header.put(0, 3).put(0, 9).put(0, 3).put(1, 9);
    plain.stream(0, header);
    plain.chunk(1, {0b10100000, 0}, 9, true, 1, 0);
    BitWriter bmask;
    bmask.put(0, 1).put(~0ull, 63).put(0b10, 2);
    plain.stream(2, bmask);
    save(folder, "plain_bits", entropySeed(0, 0x0F, plain));
}

// Block count, then per block a flags byte and its explicit modes, then the colours: blocks
// whose last row or first column takes one mode, so the blocks after them start from upper
// and left modes of every kind, and uniform blocks among them; every colour code 0 (a 1 bit).
void backgroundSeeds(const fs::path& folder) {
    for (const uint32_t variant : {0u, 1u}) {
        Bytes out{64};
        for (uint32_t b = 0; b < 64; ++b) {
            const uint32_t kind = (b + variant) % 4;
            if (kind == 3 || (variant == 1 && b % 7 == 0)) {
                out.push_back(0x03);  // background without a mask
                continue;
            }
            const uint32_t mode = (b / 4 + kind) % 3;
            out.push_back(static_cast<uint8_t>(0x01 | 7 << 2));
            for (uint32_t i = 0; i < 7; ++i) {
                const uint32_t at = kind == 1 ? 8 * (i + 1) : 56 + i;  // first column or last row
                out.push_back(static_cast<uint8_t>(mode << 6 | at));
            }
        }
        out.insert(out.end(), 64, 0xFF);
        save(folder, variant == 0 ? "edges_of_each_mode" : "edges_and_uniform", out);
    }
    // A uniform block whose upper row is all mode 2 and whose left neighbour ended its first
    // row on a new colour: blocks 3 (the right block of block row 1), 16 (the next macroblock
    // column's top left) and 18 below it, in slice order.
    Bytes fill{19};
    for (uint32_t b = 0; b < 19; ++b) {
        if (b == 3) {
            fill.insert(fill.end(), {0x01 | 1 << 2, 7});  // mode 0 at the end of row 0
        } else if (b == 16) {
            fill.push_back(0x01 | 8 << 2);
            for (uint8_t j = 0; j < 8; ++j) fill.push_back(static_cast<uint8_t>(2 << 6 | (56 + j)));
        } else {
            fill.push_back(b == 18 ? 0x03 : 0x00);
        }
    }
    fill.insert(fill.end(), 8, 0xFF);
    save(folder, "uniform_below_mode_two", fill);
}

// Settings byte, the 32 blocks' kinds in slice order, then the payload.
void maskSeeds(const fs::path& folder) {
    for (uint32_t mode : {0u, 1u}) {
        const EntropySliceWriter w = mixedBlocks(mode);
        const std::vector<TestBlock> grid = w.codedGrid();
        Bytes out{static_cast<uint8_t>(mode << 3)};
        for (const auto& [bx, by] : w.sliceOrder()) {
            const TestBlock& b = grid[by * w.blockCols() + bx];
            const bool listed = b.coded && !b.copy;
            out.push_back(listed ? static_cast<uint8_t>((b.bg && !b.bg_nomask) | b.ls << 1 |
                                                        b.alt << 2 | b.ly << 3 | b.ly_full << 4)
                                 : 0);
        }
        ContextFields fields;
        fields.width = 64;
        fields.height = 32;
        const SliceMuxer slice = entropySliceOf(fields, w, {});
        out.insert(out.end(), slice.payload().begin(), slice.payload().end());
        save(folder, mode == 0 ? "lists_mode0" : "lists_mode1", out);
    }
}

// Coefficients of every slot, small enough for the given luma and chroma bit lengths.
CoefSlots syntheticCoefficients(uint32_t luma_bits, uint32_t chroma_bits) {
    CoefSlots coefs{};
    for (uint32_t s = 0; s < coefs.size(); ++s) {
        if (s == 9 || s == 145 || s == 209 || s == 259) continue;
        for (uint32_t c = 0; c < 3; ++c) {
            const uint32_t bits = c == 0 ? luma_bits : chroma_bits;
            const int32_t m = static_cast<int32_t>((s * 7 + c * 3) % (1u << bits));
            coefs[s][c] = static_cast<int16_t>(s % 3 == 0 ? -m : m);
        }
    }
    return coefs;
}

// Limit bytes, shift byte, offset byte, two bytes per width entry, then the sub-stream.
void nonmaskedTileSeeds(const fs::path& folder) {
    for (const uint32_t bottom : {1u, 4u}) {
        const CoefSlots coefs = syntheticCoefficients(9, 6);
        const GroupWidthTable widths = widthsOf(coefs);
        const uint8_t b = static_cast<uint8_t>(bottom - 1);  // read back as b % 15 + 1
        Bytes out{15, b, 15, b, 15, b, 0, 8};
        for (const auto& row : widths) {
            for (const auto& entry : row) {
                out.push_back(static_cast<uint8_t>(entry[0] | entry[1] << 4));
                out.push_back(entry[2]);
            }
        }
        const uint8_t top = static_cast<uint8_t>(bottom);
        const uint8_t bottom8 = static_cast<uint8_t>(bottom);
        ReverseBitWriter stream;
        writeCoefficientWindow(stream, coefs, {}, widths, {15, bottom8, 15, bottom8, 15, bottom8});
        writeCoefficientWindow(stream, coefs, {}, widths, {top, 1, top, 1, top, 1});
        out.insert(out.end(), stream.data().begin(), stream.data().end());
        save(folder, bottom == 1 ? "full_window" : "two_windows", out);
    }
}

// Two windows' limits, four caps, then fresh trees and window, refinement trees and window.
void significanceSeeds(const fs::path& folder) {
    for (const uint8_t top : {2, 5}) {
        const CoefSlots coefs = syntheticCoefficients(4 + top, 8);
        CoefSlots known{};
        for (uint32_t s = 0; s < 260; ++s) {
            for (uint32_t c = 0; c < 3; ++c) {
                const int32_t m = std::abs(coefs[s][c]) >> top << top;
                known[s][c] = static_cast<int16_t>(coefs[s][c] < 0 ? -m : m);
            }
        }
        const uint8_t b = static_cast<uint8_t>(top);  // read back as b % 15 + 1
        Bytes out{15, b, 15, b, 15, b, top, 0, top, 0, top, 0, 15, 15, 15, 15};
        const CoefficientLimits first{15, static_cast<uint8_t>(top + 1),
                                      15, static_cast<uint8_t>(top + 1),
                                      15, static_cast<uint8_t>(top + 1)};
        const CoefficientLimits second{top, 1, top, 1, top, 1};
        ReverseBitWriter stream;
        writeSignificanceTrees(stream, coefs, {}, true, first);
        writeCoefficientWindow(stream, coefs, {}, treeWidthsOf(coefs), first);
        writeSignificanceTrees(stream, coefs, known, false, second);
        writeCoefficientWindow(stream, coefs, known, treeWidthsOf(coefs), second);
        out.insert(out.end(), stream.data().begin(), stream.data().end());
        save(folder, top == 2 ? "two_low_planes" : "five_low_planes", out);
    }
}

// A triangle of pixels (row j holds columns 0..15-j) and a handful of coefficients at
// lattice positions every triangle of this size keeps.
struct Triangle {
    std::array<uint16_t, 16> rows{};
    LatticePresence present{};
    LatticeValues values{};
};

Triangle triangle() {
    Triangle t;
    for (uint32_t j = 0; j < 16; ++j) t.rows[j] = static_cast<uint16_t>((1u << (16 - j)) - 1);
    for (const uint32_t p : {0u, 8u, 16u, 4u * 17u, 8u * 17u + 4u}) {
        t.present[p] = 1;
        for (uint32_t c = 0; c < 3; ++c)
            t.values[c][p] =
                static_cast<int16_t>((p % 2 ? -1 : 1) * static_cast<int32_t>(40 + p + c));
    }
    return t;
}

// Limits, mask rows, block byte, shift and offset bytes, then the planes of a masked
// macroblock whose coefficients come from the writer's own values on a triangle of pixels.
void maskedPlaneSeeds(const fs::path& folder) {
    const Triangle t = triangle();
    for (const bool fresh : {true, false}) {
        Bytes out{15, 0, 15, 0, static_cast<uint8_t>(fresh ? 15 : 3), 0};
        for (const uint16_t row : t.rows) {
            out.push_back(static_cast<uint8_t>(row & 0xFF));
            out.push_back(static_cast<uint8_t>(row >> 8));
        }
        out.push_back(static_cast<uint8_t>(fresh ? 0x1F : 0x0F));
        out.push_back(0);
        out.push_back(8);
        ReverseBitWriter stream;
        const uint8_t top = fresh ? 15 : 3;
        writeMaskedPlanes(stream, t.values, t.present, fresh, {15, 1, 15, 1, top, 1});
        out.insert(out.end(), stream.data().begin(), stream.data().end());
        save(folder, fresh ? "fresh_triangle" : "refined_triangle", out);
    }
}

// Fixed-parameter, invert and mask bytes, four level bytes, then the residuals of four steps
// over a macroblock whose every pixel is refined.
void residualSeeds(const fs::path& folder) {
    for (const uint8_t fixed : {0, 2}) {
        std::array<uint32_t, 256> lossy;
        std::array<uint32_t, 256> exact;
        for (uint32_t i = 0; i < 256; ++i) {
            lossy[i] = i * 0x01010101u;
            exact[i] = lossy[i] + (i % 7) * 0x00010203u;
        }
        std::array<uint16_t, 16> mask;
        mask.fill(0xFFFF);
        Bytes out{fixed, 0, 1, 4, 8, 12, 16};
        BitWriter stream;
        ResidualWriter w(fixed);
        for (uint32_t level = 4; level <= 16; level += 4) {
            for (uint32_t q = 0; q < 4; ++q)
                w.block(stream, q, level - 4, level, lossy.data(), exact.data(), mask);
        }
        out.insert(out.end(), stream.data().begin(), stream.data().end());
        save(folder, fixed == 0 ? "adaptive_steps" : "fixed_steps", out);
    }
}

// Settings byte, packet-header byte, packet size, width byte, then the slice payload: a
// transform-coded macroblock beside one of colours.
void reconstructionSeeds(const fs::path& folder) {
    EntropySliceWriter w(32, 16);
    for (uint32_t k = 0; k < 4; ++k) {
        TestBlock& b = w.block(k & 1, k >> 1);
        b.coded = b.ly = b.ly_full = true;
        TestBlock& c = w.block(2 + (k & 1), k >> 1);
        c.coded = c.ls = c.ls_single = true;
        c.ls_mask.fill(k == 3 ? 0x3C : 0xFF);
    }
    ContextFields fields;
    fields.width = 32;
    fields.height = 16;
    fields.q_base = 15;
    GroupWidthTable widths{};
    for (auto& row : widths) {
        for (auto& entry : row) entry = {3, 2, 2, 0};
    }
    ReverseBitWriter coefficients;
    writeCoefficientWindow(coefficients, syntheticCoefficients(3, 2), {}, widths, {});
    SliceMuxer slice = entropySliceOf(fields, w, colourStream(w));
    slice.stream(7, coefficients);
    Bytes out{0, 0, 0, 0x23};
    out.insert(out.end(), slice.payload().begin(), slice.payload().end());
    save(folder, "picture_and_colours", out);
    fields.ref = 0;
    fields.width = 64;
    fields.height = 32;
    fields.has_offsets = true;  // for its displaced copies
    const EntropySliceWriter mixed = mixedBlocks(0);
    SliceMuxer refined = entropySliceOf(fields, mixed, colourStream(mixed));
    out = {0, 0, 0, 0x23};
    out.insert(out.end(), refined.payload().begin(), refined.payload().end());
    save(folder, "mixed_blocks_over_reference", out);
}

// Settings, caps, residual and offset, plane-offset, shift and packet-size bytes, then each
// slice as a packet-header byte and a big-endian length before its payload.
Bytes slicesSeed(const Bytes& settings, const std::vector<SliceMuxer>& slices) {
    Bytes out = settings;
    for (const SliceMuxer& slice : slices) {
        const size_t n = slice.payload().size();
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), slice.payload().begin(), slice.payload().end());
    }
    return out;
}

TestBlock pictureBlock() {
    TestBlock b;
    b.coded = b.ly = b.ly_full = true;
    return b;
}

// Colours that each take the first entry of the colour cache (exp-Golomb code 0), so a slice
// of any shape reads a colour for every colour-layer pixel.
BitWriter firstCachedColours(uint32_t count) {
    BitWriter colours;
    for (uint32_t i = 0; i < count; ++i) colours.expGolomb(0);
    return colours;
}

// A 16x16 picture sent the way a host refines it: masked or whole, a first window, a
// refinement of its lowest planes, then (whole) a step of pixel refinement.
void tilePartsSeeds(const fs::path& folder) {
    const Bytes settings{0, 0xFF, 0xFF, 0x02, 0, 0, 0};
    ContextFields fields;
    fields.width = 16;
    fields.height = 16;
    fields.q_base = 13;
    fields.q_knee = 15;
    fields.q_step_low = 2;
    fields.ll_step = 4;
    ContextFields refining = fields;
    refining.ref = 0;

    // The host's coefficients of a smooth picture inside the triangle, from the decoder's own
    // forward transform over the shape.
    const Triangle t = triangle();
    EntropySliceWriter shape(16, 16);
    for (uint32_t k = 0; k < 4; ++k) {
        TestBlock b;
        b.coded = b.ly = true;
        for (uint32_t i = 0; i < 8; ++i)
            b.ly_mask[i] = static_cast<uint8_t>(t.rows[(k >> 1) * 8 + i] >> (k & 1) * 8);
        shape.block(k & 1, k >> 1) = b;
    }
    BlockState host;
    host.mask_rows = t.rows;
    for (uint32_t i = 0; i < 256; ++i) {
        host.planes[i] = static_cast<int16_t>(3 * (i % 16) + 2 * (i / 16) - 40);
        host.planes[256 + i] = static_cast<int16_t>(static_cast<int32_t>(i % 16) - 8);
        host.planes[512 + i] = static_cast<int16_t>(12 - static_cast<int32_t>(i / 16));
    }
    ShapeAdaptiveGrids grids;
    grids.loadSamples(host, {true, true, true, true});
    grids.forwardTransform();
    LatticePresence present{};
    for (uint32_t p = 0; p < 289; ++p) present[p] = static_cast<uint8_t>(grids.presence[p] & 1);
    ReverseBitWriter first_planes;
    writeMaskedPlanes(first_planes, grids.component, present, true, {15, 3, 15, 3, 15, 3});
    SliceMuxer masked = entropySliceOf(fields, shape, {});
    masked.stream(7, first_planes);
    ReverseBitWriter low_planes;
    writeMaskedPlanes(low_planes, grids.component, present, false, {2, 1, 2, 1, 2, 1});
    SliceMuxer masked_refined = entropySliceOf(refining, EntropySliceWriter(16, 16), {});
    masked_refined.stream(7, low_planes);
    save(folder, "masked_triangle", slicesSeed(settings, {masked, masked_refined}));

    const CoefSlots coefs = syntheticCoefficients(7, 5);
    CoefSlots known{};
    for (uint32_t s = 0; s < 260; ++s) {
        for (uint32_t c = 0; c < 3; ++c) {
            const int32_t m = std::abs(coefs[s][c]) >> 2 << 2;
            known[s][c] = static_cast<int16_t>(coefs[s][c] < 0 ? -m : m);
        }
    }
    EntropySliceWriter whole(16, 16);
    for (uint32_t k = 0; k < 4; ++k) whole.block(k & 1, k >> 1) = pictureBlock();
    const CoefficientLimits first{15, 3, 15, 3, 15, 3};
    ReverseBitWriter trees;
    writeSignificanceTrees(trees, coefs, {}, true, first);
    writeCoefficientWindow(trees, coefs, {}, treeWidthsOf(coefs), first);
    SliceMuxer picture = entropySliceOf(fields, whole, {});
    picture.stream(7, trees);
    const CoefficientLimits second{2, 1, 2, 1, 2, 1};
    ReverseBitWriter refinement;
    writeSignificanceTrees(refinement, coefs, known, false, second);
    writeCoefficientWindow(refinement, coefs, known, treeWidthsOf(coefs), second);
    SliceMuxer refined = entropySliceOf(refining, EntropySliceWriter(16, 16), {});
    refined.stream(7, refinement);
    std::array<uint32_t, 256> lossy;
    std::array<uint32_t, 256> exact;
    for (uint32_t i = 0; i < 256; ++i) {
        lossy[i] = i * 0x00010101u;
        exact[i] = lossy[i] + (i % 5) * 0x00010001u;
    }
    std::array<uint16_t, 16> all;
    all.fill(0xFFFF);
    BitWriter residuals;
    ResidualWriter w(2);
    for (uint32_t q = 0; q < 4; ++q) w.block(residuals, q, 0, 4, lossy.data(), exact.data(), all);
    SliceMuxer pixels = entropySliceOf(refining, EntropySliceWriter(16, 16), {});
    pixels.stream(6, residuals);
    save(folder, "picture_refined_to_pixels", slicesSeed(settings, {picture, refined, pixels}));
    // Adaptive residual parameters over two steps of pixel refinement, the second from the
    // level the first reached; the pixels refined stay cleared from the mask between them.
    std::array<uint16_t, 16> unrefined;
    unrefined.fill(0xFFFF);
    std::vector<SliceMuxer> adaptive_slices{picture, refined};
    for (uint32_t from : {0u, 4u}) {
        BitWriter step;
        ResidualWriter adaptive(0);
        for (uint32_t q = 0; q < 4; ++q)
            adaptive.block(step, q, from, from + 4, lossy.data(), exact.data(), unrefined);
        adaptive_slices.push_back(entropySliceOf(refining, EntropySliceWriter(16, 16), {}));
        adaptive_slices.back().stream(6, step);
    }
    const Bytes adaptive_settings{0, 0xFF, 0xFF, 0x80, 0, 0, 0};
    save(folder, "picture_to_pixels_adaptive", slicesSeed(adaptive_settings, adaptive_slices));

    // A macroblock wholly covered by uniform background, then a picture over it.
    EntropySliceWriter background(16, 16);
    for (uint32_t k = 0; k < 4; ++k) {
        TestBlock& b = background.block(k & 1, k >> 1);
        b.coded = b.bg = b.bg_nomask = true;
    }
    save(folder, "background_then_picture",
         slicesSeed(settings, {entropySliceOf(fields, background, {}), picture}));
    save(folder, "picture_vector_inverted",
         slicesSeed({0x21, 0xFF, 0xFF, 0x02, 0, 0, 64}, {picture, refined}));

    ContextFields mixed;
    mixed.width = 64;
    mixed.height = 32;
    mixed.ctx_flags = 0x2000;
    mixed.decimation = 0;
    mixed.has_offsets = true;
    save(folder, "mixed_blocks",
         slicesSeed(settings, {entropySliceOf(mixed, mixedBlocks(0), firstCachedColours(400))}));
}

// Gains (blue, red) and then samples: a ramp over every plane, and extremes with the
// largest gains.
void colourOutputSeeds(const fs::path& folder) {
    Bytes ramp{128, 0, 128, 0};
    for (uint32_t i = 0; i < 768; ++i) {
        const auto v = static_cast<uint16_t>(static_cast<int32_t>(i % 512) - 256);
        ramp.push_back(static_cast<uint8_t>(v));
        ramp.push_back(static_cast<uint8_t>(v >> 8));
    }
    save(folder, "ramp", ramp);
    save(folder, "extremes",
         Bytes{0xFF, 0x03, 0x00, 0x04, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF});
}

// Operations on the slice packet queue: a slice in packets of 100 bytes received and
// demultiplexed, one of more packets than the queue holds records for, one taken packet by
// packet, signals and queries.
void slicePacketQueueSeeds(const fs::path& folder) {
    ContextFields plain;
    plain.width = 200;
    SliceMuxer slice({});
    slice.stream(0, plain.write());
    BitWriter colours;
    for (uint32_t v = 0; v < 40; ++v) colours.expGolomb(v % 31);
    slice.stream(5, colours);
    const std::vector<Bytes> packets = slice.packets(100);
    Bytes push{0, 0, static_cast<uint8_t>(packets.size()), 0};
    for (const Bytes& packet : packets) {
        push.push_back(static_cast<uint8_t>(packet.size()));
        push.insert(push.end(), packet.begin(), packet.end());
    }
    Bytes out{0x10};
    out.insert(out.end(), push.begin(), push.end());
    out.insert(out.end(), {1, 3, 1, 4});
    out.insert(out.end(), push.begin(), push.end());
    out.insert(out.end(), {2, 4});
    save(folder, "received_and_taken", out);
    // 1025 packets of no bytes, then a slice to receive after them.
    out = {0x20, 0, 1, 0x01, 0x04};
    out.insert(out.end(), 1025, 0);
    out.insert(out.end(), push.begin(), push.end());
    out.insert(out.end(), {1, 1, 5, 1});
    save(folder, "too_many_packets", out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <testdata/fuzz folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    packetManagerSeeds(root / "packet_manager_fuzz");
    bitReaderSeeds(root / "bit_reader_fuzz");
    prefilterSeeds(root / "prefilter_fuzz");
    datagramSeeds(root / "datagram_codec_fuzz");
    entropySeeds(root / "entropy_fuzz");
    backgroundSeeds(root / "background_decoder_fuzz");
    maskSeeds(root / "mask_decoders_fuzz");
    nonmaskedTileSeeds(root / "nonmasked_tile_fuzz");
    reconstructionSeeds(root / "reconstruction_fuzz");
    significanceSeeds(root / "significance_trees_fuzz");
    residualSeeds(root / "lossless_residual_fuzz");
    maskedPlaneSeeds(root / "masked_bitplanes_fuzz");
    tilePartsSeeds(root / "tile_parts_fuzz");
    colourOutputSeeds(root / "colour_output_fuzz");
    slicePacketQueueSeeds(root / "slice_packet_queue_fuzz");
    return 0;
}
