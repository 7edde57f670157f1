// The background decoder gives every pixel of a block's background layer its colour. Each
// pixel repeats its left neighbour's colour (mode 1), its upper neighbour's (mode 2), takes
// a new colour from its colour decoder (mode 0) or is not background after all (mode 3).
// The mode is predicted from the modes of the left, upper and upper-left pixels; the
// background mask decoder has put every pixel whose mode differs from the prediction on the
// slice state's exception list. Blocks without a mask whose neighbourhood is uniform are
// filled by whole rows.
//
// BackgroundDecoderSse2 fills with vector stores; its fill from above also sets the first
// four upper colours of the block's half to the eighth, which the generic fill leaves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/colour_decoders.h"
#include "core/imaging/tile/slice_state.h"

namespace vorna::imaging::tile {

class BackgroundDecoder {
public:
    // with_colour_decoder: starts with a raw colour decoder of its own.
    explicit BackgroundDecoder(bool with_colour_decoder);
    virtual ~BackgroundDecoder() = default;
    BackgroundDecoder(const BackgroundDecoder&) = delete;
    BackgroundDecoder& operator=(const BackgroundDecoder&) = delete;

    // Replaces (and destroys) the colour decoder that new colours come from; handing back
    // the current one changes nothing.
    void setColourDecoder(std::unique_ptr<RawColourDecoder> decoder);
    RawColourDecoder* colourDecoder() const { return colour_decoder_.get(); }

    // At every slice start: binds the colour decoder and resets all context to white
    // colours and mode 1.
    void bind(BitReader* reader, RasterCursor* cursor, SliceState* state);
    // A block whose background flag is set, in slice order; malformed data leaves through
    // DecodeError.
    void decodeBlock(SliceBlock& block);

    uint32_t aboveColour(uint32_t i) const { return above_colour_[i & 15]; }
    uint32_t leftColour(uint32_t row) const { return left_colour_[row & 63]; }
    uint32_t aboveMode(uint32_t i) const { return above_mode_[i & 15]; }
    uint32_t leftMode(uint32_t row) const { return left_mode_[row & 63]; }
    uint32_t cornerMode(uint32_t half) const { return corner_mode_[half & 1]; }

protected:
    virtual bool tryUniformFill(SliceBlock& block);
    virtual void resetColumn();
    virtual void fillFromLeft(SliceBlock& block);
    virtual void fillFromAbove(SliceBlock& block);

    void checkExceptions(const SliceBlock& block) const;
    void updatePosition(const SliceBlock& block);
    void decodePixels(SliceBlock& block);
    uint32_t leftModeAbove(uint32_t r) const { return r == 0 ? 1 : left_mode_[r - 1]; }

    std::array<uint32_t, 16> above_colour_{};
    std::array<uint32_t, 64> left_colour_{};
    std::array<uint32_t, 16> above_mode_{};
    std::array<uint32_t, 64> left_mode_{};
    std::array<uint32_t, 2> corner_mode_{};
    uint32_t half_ = 0;      // 0 for a left block, 8 for a right block
    uint32_t row_base_ = 0;  // first band pixel row of the current block
    SliceState* state_ = nullptr;
    uint32_t last_position_ = 0;
    std::unique_ptr<RawColourDecoder> colour_decoder_;
};

class BackgroundDecoderSse2 : public BackgroundDecoder {
public:
    BackgroundDecoderSse2() : BackgroundDecoder(false) {}

protected:
    void fillFromLeft(SliceBlock& block) override;
    void fillFromAbove(SliceBlock& block) override;
};

}  // namespace vorna::imaging::tile
