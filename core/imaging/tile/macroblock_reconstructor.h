// Reconstruction of one decoded macroblock into the band: it advances the quality states of
// the four blocks, copies unchanged blocks from the reference bank, has mode-2 blocks refined,
// decodes the transform bit planes the slice carries for the macroblock and converts them to
// pixels, writes the background and colour pixels, and stores the new block states. Two
// shortcuts replace all of this: a macroblock wholly transform-coded afresh, and one wholly
// covered by background and colour.
//
// The pieces that belong to other decoders (lossless refinement, the significance trees,
// the masked transform path, the displaced block copy) come through IReconstructionParts;
// one that is not available reports QUIL_ERR_NOT_SUPPORTED, which ends the slice.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/band.h"
#include "core/imaging/tile/colour_output.h"
#include "core/imaging/tile/nonmasked_tile.h"
#include "core/imaging/tile/quality_schedule.h"
#include "core/imaging/tile/slice_context.h"
#include "core/imaging/tile/slice_state.h"
#include "core/runtime/quil_result.h"

namespace vorna::imaging::tile {

class SliceDecoder;

struct ReconstructionSettings {
    ColourGains gains{128, 128};
    int32_t dc_offset_y = 0;  // plane offsets of the low-pass coefficients
    int32_t dc_offset_uv = 0;
    bool invert_lossy_image = false;
    bool vector_conversion = false;          // the 16-bit vector forms of the colour conversion
    std::array<uint8_t, 26> coef_weights{};  // the transform's shift bytes
    uint32_t recon_offset = 8;               // sixteenths of the lowest plane's weight
};

// The reconstructed samples of a masked macroblock on the 17x17 lattice (row g, column k at
// g * 17 + k; lattice coordinate 16 is sample 15), with the positions that hold a sample.
struct MaskedGrids {
    std::array<std::array<int16_t, 17 * 17>, 3> component{};  // Y, U, V
    std::array<uint8_t, 17 * 17> present{};
};

// Everything about the macroblock in hand that the parts may need.
struct MacroblockWork {
    SliceDecoder* decoder = nullptr;
    SliceMacroblock* mb = nullptr;
    BlockState* record = nullptr;
    const uint32_t* reference = nullptr;  // the macroblock's reference tile (16x16, stride 16)
    uint32_t* target = nullptr;           // its target tile
    std::array<QuadrantState, 4> previous{};
    QuadrantStep step;
    PlaneLimits limits;
    bool final = false;
};

class IReconstructionParts {
public:
    virtual ~IReconstructionParts() = default;
    // Takes the reconstruction settings (at start and with new shift bytes).
    virtual void configure(const ReconstructionSettings&) {}
    // Called at the start of every slice, before its first macroblock.
    virtual void beginSlice(SliceDecoder&) {}
    // Refines the pixels of mode-2 blocks from the reference tile into the target tile.
    virtual int32_t refineLossless(MacroblockWork& work, bool* changed) = 0;
    // Sets the tile's group widths before a decode: the first trees when work.step.fresh,
    // else the plane statistics and refinement trees.
    virtual int32_t decodeSignificance(MacroblockWork& work, NonMaskedTile& tile,
                                       ReverseBitReader& reader) = 0;
    // The transform decode of a macroblock with a masked transform layer, up to the
    // reconstructed samples and their presence in `out`.
    virtual int32_t decodeMasked(MacroblockWork& work, ReverseBitReader& reader,
                                 MaskedGrids& out) = 0;
    // Fills block `k` from its displaced source.
    virtual int32_t copyDisplaced(MacroblockWork& work, uint32_t k) = 0;
};

class UnavailableReconstructionParts : public IReconstructionParts {
public:
    int32_t refineLossless(MacroblockWork&, bool*) override { return QUIL_ERR_NOT_SUPPORTED; }
    int32_t decodeSignificance(MacroblockWork&, NonMaskedTile&, ReverseBitReader&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t decodeMasked(MacroblockWork&, ReverseBitReader&, MaskedGrids&) override {
        return QUIL_ERR_NOT_SUPPORTED;
    }
    int32_t copyDisplaced(MacroblockWork&, uint32_t) override { return QUIL_ERR_NOT_SUPPORTED; }
};

class MacroblockReconstructor {
public:
    MacroblockReconstructor(const ReconstructionSettings& settings,
                            std::unique_ptr<IReconstructionParts> parts = nullptr);

    // Takes new shift bytes (at decoder start and reset).
    void configure(const std::array<uint8_t, 26>& coef_weights);
    // Takes the slice's gains, DC offsets, reconstruction offset and inversion from the
    // decoder settings, then starts the parts.
    void beginSlice(SliceDecoder& decoder);
    // QUIL_OK (also for a macroblock skipped as misplaced), or the result of a part that
    // is not available. Malformed data leaves through DecodeError.
    int32_t decode(SliceDecoder& decoder, SliceMacroblock& mb);

    const ReconstructionSettings& settings() const { return settings_; }
    NonMaskedTile& tile() { return tile_; }
    // Converts the work planes into `target`; unless final, keeps them in the block state.
    void outputPlanes(uint32_t* target, bool final, BlockState& record);
    // Writes the present samples of a masked macroblock into the record's planes and, as
    // pixels, into `target`; absent positions keep both.
    void outputMasked(MaskedGrids& grids, uint32_t* target, BlockState& record) const;

private:
    void takeSliceSettings(const DecoderSettings& settings);
    bool load(MacroblockWork& work, SliceDecoder& decoder, SliceMacroblock& mb);
    int32_t allTransform(MacroblockWork& work);
    void completeShortcut(MacroblockWork& work);
    void copyReference(MacroblockWork& work) const;
    int32_t refine(MacroblockWork& work, bool* refined);
    bool planeLimits(MacroblockWork& work, int32_t top) const;
    int32_t decodeNonMasked(MacroblockWork& work);
    int32_t decodeMasked(MacroblockWork& work);
    int32_t writeLayers(MacroblockWork& work);

    ReconstructionSettings settings_;
    std::unique_ptr<IReconstructionParts> parts_;
    NonMaskedTile tile_;
    alignas(16) WorkPlanes work_{};
    MaskedGrids masked_{};
};

// Every block's visit as the slice flags it.
std::array<BlockVisit, 4> visitsOf(const SliceMacroblock& mb, bool own_alt);
// The mask rows of the block state after this slice.
void updateMaskRows(const SliceMacroblock& mb, std::array<uint16_t, 16>& rows);

}  // namespace vorna::imaging::tile
