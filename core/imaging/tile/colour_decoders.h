// The colour decoders: 24-bit colours (blue in bits 0-7, green 8-15, red 16-23) for the
// pixels of a block's colour layer and for new background colours. Three kinds:
//  - RawColourDecoder reads three bytes (red, green, blue) from the raster pixel buffer;
//  - CachedColourDecoder reads an exp-Golomb index into a move-to-front cache of the 15
//    most recent colours, code 2 escaping to a literal colour;
//  - NorthColourDecoder adds a code that repeats the colour last produced at the same
//    column of a macroblock column, and literal colours whose bytes can come from a
//    move-to-front cache of recent byte values.
// Every cache starts white at each slice.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/imaging/tile/bit_reader.h"
#include "core/imaging/tile/slice_state.h"

namespace vorna::imaging::tile {

inline constexpr uint32_t kWhite = 0xFFFFFF;

// The read cursor into the raster pixel buffer, shared by the decoders that take raw
// colours from it.
struct RasterCursor {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;

    // The next pixel as red, green, blue bytes; past the buffer's end is malformed data.
    uint32_t takeColour();
};

// One list per band pixel row of the x positions of its raster pixels.
using RasterLists = std::array<std::vector<uint32_t>, 64>;

// A block's pixel (row i, column j): rows are 16 words apart.
inline uint32_t& blockPixel(SliceBlock& block, uint32_t i, uint32_t j) {
    return block.pixels[i * 16 + j];
}

class RawColourDecoder {
public:
    RawColourDecoder() = default;
    virtual ~RawColourDecoder() = default;
    RawColourDecoder(const RawColourDecoder&) = delete;
    RawColourDecoder& operator=(const RawColourDecoder&) = delete;

    virtual void init(BitReader* reader, RasterCursor* cursor, SliceState* state);
    virtual uint32_t getColour();
    // One colour per pixel of the block's colour mask.
    virtual void decodeBlock(SliceBlock& block);
    // One colour for every pixel of the block's colour mask.
    virtual void decodeBlockSingle(SliceBlock& block);
    // Appends the x position of each colour-mask pixel to its row's raster list.
    void collectRasterPositions(const SliceBlock& block, RasterLists& lists) const;

protected:
    SliceState* state_ = nullptr;
    BitReader* reader_ = nullptr;
    RasterCursor* cursor_ = nullptr;
};

class CachedColourDecoder : public RawColourDecoder {
public:
    void init(BitReader* reader, RasterCursor* cursor, SliceState* state) override;
    uint32_t getColour() override;
    void decodeBlock(SliceBlock&) override {}
    void decodeBlockSingle(SliceBlock&) override {}

    const std::array<uint32_t, 16>& cache() const { return cache_; }

protected:
    void moveToFront(uint32_t t, uint32_t colour);
    uint32_t readLiteral();  // 24 bits, blue first

    std::array<uint32_t, 16> cache_{};  // entries 0-14 addressable, 15 the spare
};

class NorthColourDecoder final : public CachedColourDecoder {
public:
    void init(BitReader* reader, RasterCursor* cursor, SliceState* state) override;
    uint32_t getColour() override { return 0; }  // reads nothing: colours need a column
    void decodeBlock(SliceBlock& block) override;
    void decodeBlockSingle(SliceBlock& block) override;

    // A north-coded colour for a column whose north colour is `north`.
    uint32_t northColour(uint32_t north);
    const std::array<uint8_t, 16>& byteCache() const { return byte_cache_; }
    uint32_t north(uint32_t half, uint32_t column) const { return north_[half & 1][column & 7]; }

private:
    uint32_t findColour(uint32_t colour) const;
    void byteMoveToFront(uint32_t t, uint8_t byte);
    uint8_t literalByte();

    std::array<std::array<uint32_t, 8>, 2> north_{};
    std::array<uint8_t, 16> byte_cache_{};
};

}  // namespace vorna::imaging::tile
