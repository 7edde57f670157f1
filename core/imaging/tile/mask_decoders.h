// The three mask decoders that run after the block-flag decoder, one per mask list: the
// background decoder (sub-stream 2) finds the background pixels whose mode is given
// explicitly, the transform-layer decoder (sub-stream 4) and the colour-layer decoder
// (sub-stream 3) decode one bit per pixel. Each is arithmetic-coded on the engine of the
// block-flag decoder, with contexts chosen from already decoded pixels of the block and its
// neighbours' masks, or reads plain bits when its setting asks for it.
#pragma once

#include <cstdint>
#include <deque>

#include "core/imaging/tile/arith_decoder.h"
#include "core/imaging/tile/entropy_settings.h"
#include "core/imaging/tile/slice_context.h"
#include "core/imaging/tile/slice_state.h"

namespace vorna::imaging::tile {

// Template masks of the row contexts and of the first-row contexts, by mask model 0-3.
struct MaskTemplate {
    uint32_t row;
    uint32_t first_row;
};
MaskTemplate maskTemplate(uint32_t model);

class MaskDecoder {
public:
    virtual ~MaskDecoder() = default;
    MaskDecoder(const MaskDecoder&) = delete;
    MaskDecoder& operator=(const MaskDecoder&) = delete;

    void bindStreams(BitReader* reader, SliceState* state);
    // Decodes every block of the list, taking them off its front; malformed data leaves
    // through DecodeError.
    void decode(const SliceContext& context, uint32_t marker_count, const ChunkMarker* markers,
                std::deque<SliceBlock*>& list);

    ArithDecoder& engine() { return engine_; }
    ContextSet<256>& rowContexts() { return row_; }
    ContextSet<8>& firstRowContexts() { return first_row_; }

protected:
    MaskDecoder(const EntropySettings& settings, uint32_t banks)
        : settings_(settings), banks_(banks) {}

    virtual void initContexts() = 0;
    virtual void decodeBlock(SliceBlock& block) = 0;

    // Decodes the eight rows of a pixel mask with the row and first-row contexts; the
    // neighbour masks given are those of the same kind (or null).
    void decodePixelMask(SliceBlock& block, const uint8_t* left, const uint8_t* up,
                         const uint8_t* corner, std::array<uint8_t, 8>& out);
    void readRawMask(std::array<uint8_t, 8>& out);

    const EntropySettings& settings_;
    const SliceContext* context_ = nullptr;
    const uint32_t banks_;
    BitReader* reader_ = nullptr;
    SliceState* state_ = nullptr;
    ArithDecoder engine_;
    ContextSet<256> row_;
    ContextSet<8> first_row_;
    uint32_t bank_ = 0;  // the background decoder keeps its previous bin here
    uint32_t row_template_ = 0;
    uint32_t first_row_template_ = 0;
};

// Queues the background pixels whose mode is coded explicitly on the slice state's
// background exception list, with their 2-bit codes.
class BackgroundMaskDecoder final : public MaskDecoder {
public:
    explicit BackgroundMaskDecoder(const EntropySettings& settings) : MaskDecoder(settings, 1) {}
    uint32_t previousBin() const { return bank_; }

private:
    void initContexts() override;
    void decodeBlock(SliceBlock& block) override;
};

// The colour-layer mask; bank 0 serves colour blocks, bank 1 blocks with an implied mask.
class ColourMaskDecoder final : public MaskDecoder {
public:
    explicit ColourMaskDecoder(const EntropySettings& settings) : MaskDecoder(settings, 2) {}

private:
    void initContexts() override;
    void decodeBlock(SliceBlock& block) override;
};

class LayerMaskDecoder final : public MaskDecoder {
public:
    explicit LayerMaskDecoder(const EntropySettings& settings) : MaskDecoder(settings, 1) {}

private:
    void initContexts() override;
    void decodeBlock(SliceBlock& block) override;
};

}  // namespace vorna::imaging::tile
