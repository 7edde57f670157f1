// The entropy stage of one macroblock: runs the background and colour decoders on its four
// blocks, clips transform masks at the slice edge, refuses overlapping colour and transform
// layers and records which blocks background and colour pixels already cover. It also owns
// the raster path: in raster mode the colour sub-stream is one compressed run of 24-bit
// pixels, expanded into the raster pixel buffer from which raw colours are read and raster
// pixels are written straight into the band's macroblock store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/imaging/tile/background_decoder.h"
#include "core/imaging/tile/band.h"
#include "core/imaging/tile/colour_decoders.h"
#include "core/imaging/tile/slice_context.h"
#include "core/imaging/tile/slice_state.h"

namespace vorna::imaging::tile {

class EntropyDecoder {
public:
    // Each raster buffer: the packed (compressed) bytes, the first stage's output and the
    // raster pixels.
    static constexpr size_t kRasterBufferBytes = 1u << 20;

    // sse2: the background decoder with the vector fills.
    explicit EntropyDecoder(bool sse2);
    EntropyDecoder(const EntropyDecoder&) = delete;
    EntropyDecoder& operator=(const EntropyDecoder&) = delete;

    void bindStreams(BitReader* colour_reader, SliceState* state);
    // Once per slice, after the masks: new pixel decoders for the slice's mode, bound.
    void prepareSlice(const SliceContext& context, bool recreate);
    // Raster mode, after prepareSlice: expands the colour sub-stream into raster pixels.
    // More raster data than the packed buffer holds refuses the slice.
    void loadRasterData(const SliceContext& context, BandBuffers& band);
    // Once per macroblock, in slice order; malformed data leaves through DecodeError.
    void decode(SliceMacroblock& mb);
    // Raster mode with insertion, after the macroblocks: writes the listed raster pixels.
    void insertRasterPixels(BandBuffers& band, const ColumnMask& bank_select);

    BackgroundDecoder& background() { return *background_; }
    RawColourDecoder& colourDecoder() { return *colour_; }
    NorthColourDecoder& impliedDecoder() { return *implied_; }
    RasterLists& rasterLists() { return raster_lists_; }
    const uint8_t* rasterPixels() const { return pixels_.data(); }
    size_t packedBytes() const { return packed_bytes_; }
    size_t rasterBytes() const { return raster_bytes_; }

private:
    void clipToSlice(const SliceMacroblock& mb, SliceBlock& block) const;
    bool decodeBlock(SliceBlock& block);

    const SliceContext* context_ = nullptr;
    std::unique_ptr<BackgroundDecoder> background_;
    std::unique_ptr<NorthColourDecoder> implied_;
    std::unique_ptr<RawColourDecoder> colour_;
    std::vector<uint8_t> packed_;
    std::vector<uint8_t> intermediate_;
    std::vector<uint8_t> pixels_;
    size_t packed_bytes_ = 0;
    size_t raster_bytes_ = 0;
    RasterCursor cursor_;
    RasterLists raster_lists_;
    BitReader* colour_reader_ = nullptr;
    SliceState* state_ = nullptr;
};

}  // namespace vorna::imaging::tile
