#include "core/imaging/tile/colour_decoders.h"

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"

namespace vorna::imaging::tile {

uint32_t RasterCursor::takeColour() {
    if (next == nullptr || end - next < 3) {
        raiseDecodeError(where::kRasterColour, check::kRasterPixelsDepleted);
    }
    const uint32_t colour =
        static_cast<uint32_t>(next[0]) << 16 | static_cast<uint32_t>(next[1]) << 8 | next[2];
    next += 3;
    return colour;
}

void RawColourDecoder::init(BitReader* reader, RasterCursor* cursor, SliceState* state) {
    reader_ = reader;
    cursor_ = cursor;
    state_ = state;
}

uint32_t RawColourDecoder::getColour() {
    return cursor_->takeColour();
}

void RawColourDecoder::decodeBlock(SliceBlock& block) {
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            if ((block.ls_mask[i] >> j & 1) != 0) blockPixel(block, i, j) = getColour();
        }
    }
}

void RawColourDecoder::decodeBlockSingle(SliceBlock& block) {
    const uint32_t colour = getColour();
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            if ((block.ls_mask[i] >> j & 1) != 0) blockPixel(block, i, j) = colour;
        }
    }
}

void RawColourDecoder::collectRasterPositions(const SliceBlock& block, RasterLists& lists) const {
    const uint32_t x = position::pixelX(block.position);
    const uint32_t y = position::pixelY(block.position);
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            if ((block.ls_mask[i] >> j & 1) != 0) lists[(y + i) & 63].push_back(x + j);
        }
    }
}

void CachedColourDecoder::init(BitReader* reader, RasterCursor* cursor, SliceState* state) {
    RawColourDecoder::init(reader, cursor, state);
    for (uint32_t i = 0; i < 15; ++i) cache_[i] = kWhite;
}

void CachedColourDecoder::moveToFront(uint32_t t, uint32_t colour) {
    for (uint32_t i = t; i > 0; --i) cache_[i] = cache_[i - 1];
    cache_[0] = colour;
}

uint32_t CachedColourDecoder::readLiteral() {
    const uint32_t blue = reader_->read(8);
    const uint32_t green = reader_->read(8);
    const uint32_t red = reader_->read(8);
    return blue | green << 8 | red << 16;
}

uint32_t CachedColourDecoder::getColour() {
    const uint32_t k = decodeExpGolomb(*reader_);
    if (k >= 15) raiseDecodeError(where::kCachedColour, check::kColourCode);
    if (k == 2) {
        const uint32_t colour = readLiteral();
        moveToFront(15, colour);
        return colour;
    }
    const uint32_t slot = k < 2 ? k : k - 1;
    const uint32_t colour = cache_[slot];
    if (slot > 0) moveToFront(slot, colour);
    return colour;
}

void NorthColourDecoder::init(BitReader* reader, RasterCursor* cursor, SliceState* state) {
    CachedColourDecoder::init(reader, cursor, state);
    for (auto& half : north_) half.fill(kWhite);
    for (uint32_t i = 0; i < 15; ++i) byte_cache_[i] = 0xFF;
}

uint32_t NorthColourDecoder::findColour(uint32_t colour) const {
    for (uint32_t i = 0; i < 15; ++i) {
        if (cache_[i] == colour) return i;
    }
    return 15;
}

void NorthColourDecoder::byteMoveToFront(uint32_t t, uint8_t byte) {
    for (uint32_t i = t; i > 0; --i) byte_cache_[i] = byte_cache_[i - 1];
    byte_cache_[0] = byte;
}

uint8_t NorthColourDecoder::literalByte() {
    if (reader_->read(1) == 1) {
        const uint32_t p = decodeExpGolomb(*reader_);
        if (p > 14) raiseDecodeError(where::kNorthColour, check::kNorthByteIndex);
        const uint8_t byte = byte_cache_[p];
        if (p > 0) byteMoveToFront(p, byte);
        return byte;
    }
    const auto byte = static_cast<uint8_t>(reader_->read(8));
    byteMoveToFront(14, byte);
    return byte;
}

uint32_t NorthColourDecoder::northColour(uint32_t north) {
    const uint32_t k = decodeExpGolomb(*reader_);
    if (k > 14) raiseDecodeError(where::kNorthColour, check::kNorthColourCode);
    if (k == 2) {
        uint32_t value = 0;
        for (uint32_t b = 0; b < 3; ++b) value |= static_cast<uint32_t>(literalByte()) << (8 * b);
        moveToFront(15, value);
        return value;
    }
    if (k == 3) {
        const uint32_t f = findColour(north);
        if (f > 0) moveToFront(f, north);
        return north;
    }
    const uint32_t slot = k < 2 ? k : k - 2;
    const uint32_t value = cache_[slot];
    if (slot > 0) moveToFront(slot, value);
    return value;
}

void NorthColourDecoder::decodeBlock(SliceBlock& block) {
    const uint32_t h = block.position >> 6 & 1;
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            if ((block.ls_mask[i] >> j & 1) == 0) continue;
            const uint32_t colour = northColour(north_[h][j]);
            blockPixel(block, i, j) = colour;
            north_[h][j] = colour;
        }
    }
}

void NorthColourDecoder::decodeBlockSingle(SliceBlock& block) {
    const uint32_t h = block.position >> 6 & 1;
    bool have = false;
    uint32_t colour = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            if ((block.ls_mask[i] >> j & 1) == 0) continue;
            if (!have) {
                colour = northColour(north_[h][j]);
                have = true;
            }
            blockPixel(block, i, j) = colour;
            north_[h][j] = colour;
        }
    }
}

}  // namespace vorna::imaging::tile
