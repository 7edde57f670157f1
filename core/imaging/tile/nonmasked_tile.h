// The coefficient store of a macroblock whose 256 pixels are all transform-coded: the
// wavelet coefficients of the three components on the 17x17 lattice, the group widths that
// bound their magnitudes, the decoding of one window of bit planes from the macroblock
// sub-stream, the 5/3 lifting transform and the scaling between magnitudes and transform
// values.
//
// Lattice coordinate 16 is sample 15 of the macroblock; coordinate 15 has no sample, so the
// points with x or y = 15 carry no coefficient. Coefficients are held as sign and magnitude
// in one signed 16-bit value.
#pragma once

#include <array>
#include <cstdint>

#include "core/imaging/tile/bit_reader.h"

namespace vorna::imaging::tile {

// Three planes (Y, U, V) of 16x16 signed samples, row-major.
using WorkPlanes = std::array<int16_t, 768>;

// The six plane limits of one decode: luma DC top and bottom, chroma DC top and bottom, top
// and bottom of every other group. A bottom b reads down to plane b - 1; a top t up to t - 1.
struct PlaneLimits {
    uint8_t luma_dc_top = 0;
    uint8_t luma_dc_bottom = 1;
    uint8_t chroma_dc_top = 0;
    uint8_t chroma_dc_bottom = 1;
    uint8_t top = 0;
    uint8_t bottom = 1;
};

class NonMaskedTile {
public:
    static constexpr uint32_t kSlots = 260;
    static constexpr uint32_t kLatticePoints = 289;
    static constexpr uint32_t kWidthRows = 26;
    static constexpr uint32_t kMaxNewSignificant = 768;

    using Slot = std::array<int16_t, 4>;         // Y, U, V, spare
    using WidthEntry = std::array<uint8_t, 4>;   // Y, U, V widths, 0
    using WidthRow = std::array<WidthEntry, 4>;  // four groups
    struct LatticeEntry {
        int32_t pos = 0;  // y * 17 + x
        int32_t x = 0;
        int32_t y = 0;
    };
    // A coefficient group: `count` consecutive slots from `first` (0 for an unused entry).
    struct Group {
        uint16_t first = 0;
        uint16_t count = 0;
    };

    // `recon_offset`: the reconstruction offset of the inverse scaling, in sixteenths of the
    // lowest decoded plane's weight.
    explicit NonMaskedTile(uint32_t recon_offset = 0);
    virtual ~NonMaskedTile() = default;
    NonMaskedTile(const NonMaskedTile&) = delete;
    NonMaskedTile& operator=(const NonMaskedTile&) = delete;

    // The 26 shift bytes: LL Y, LL C, x-detail Y levels 4..1, x-detail C 4..1, y-detail Y,
    // y-detail C, diagonal Y, diagonal C.
    void configureScaling(const std::array<uint8_t, 26>& shifts) { shifts_ = shifts; }
    void setReconOffset(uint32_t recon_offset) { recon_offset_ = recon_offset; }

    // Coefficient decoding. decodeCoefs reads one window of bit planes of every group (whose
    // widths the significance trees set), merges them into the coefficients, then reads the
    // signs of the coefficients that became nonzero. A sub-stream that runs out raises the
    // decode error; what was merged stays.
    void clearCoefs() { coefs_.fill(Slot{}); }
    virtual void clearGroupWidths();
    virtual void decodeCoefsFirst(const PlaneLimits& limits, ReverseBitReader& reader) {
        decodeCoefs(limits, reader);
    }
    virtual void decodeCoefs(const PlaneLimits& limits, ReverseBitReader& reader);

    // Transform and scaling.
    virtual void forwardTransform(WorkPlanes& block);
    virtual void inverseTransform(WorkPlanes& block);
    // Keeps only the bit planes from the window's top upwards.
    virtual void scaleQuant(const PlaneLimits& limits);
    // Magnitudes to transform values: the interval's middle, scaled by the group's shift.
    virtual void invScaleQuantRefine(const PlaneLimits& limits) { invScaleQuant(limits); }
    virtual void invScaleQuantFirst(const PlaneLimits& limits) { invScaleQuant(limits); }

    // Row -1 is the working row of the significance trees.
    WidthRow& widthRow(int32_t row) { return widths_[static_cast<uint32_t>(row + 1)]; }
    WidthEntry& width(int32_t row, uint32_t entry) { return widthRow(row)[entry & 3]; }
    Slot& coef(uint32_t slot) { return coefs_[slot]; }
    const Slot& coef(uint32_t slot) const { return coefs_[slot]; }
    const std::array<Slot, kSlots>& coefs() const { return coefs_; }
    const LatticeEntry& lattice(uint32_t index) const { return lattice_order_[index]; }
    // The slot of lattice point (x, y), or -1 for a point without one.
    static int32_t slotOf(uint32_t x, uint32_t y);
    static Group group(uint32_t row, uint32_t entry);
    uint32_t newSignificantCount() const { return new_sig_count_; }

private:
    void buildLatticeOrder();
    void decodeGroup(const WidthEntry& n, uint32_t first, uint32_t count, ReverseBitReader& reader);
    void merge(int16_t& c, uint32_t v);
    void decodeSigns(ReverseBitReader& reader);
    void invScaleQuant(const PlaneLimits& limits);

    uint32_t recon_offset_ = 0;
    std::array<Slot, kSlots> coefs_{};
    alignas(16) std::array<WidthRow, kWidthRows + 1> widths_{};
    std::array<LatticeEntry, kLatticePoints> lattice_order_{};
    std::array<uint8_t, 26> shifts_{};
    int32_t coef_shift_ = 0;
    std::array<int16_t*, kMaxNewSignificant> new_sig_{};
    uint32_t new_sig_count_ = 0;
};

}  // namespace vorna::imaging::tile
