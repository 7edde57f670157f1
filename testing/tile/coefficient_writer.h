// The writing side of the non-masked coefficient window for tests: given the coefficients a
// macroblock should end with (sign and magnitude per slot and component), the ones the
// decoder already holds and the plane limits, it writes the magnitude fields of every group
// in slot order and then the sign bits of the coefficients that become nonzero, the way the
// macroblock sub-stream carries them. The group layout is written out here from the layout
// table of the format, not taken from the decoder.
#pragma once

#include <array>
#include <cstdint>

#include "testing/tile/bit_writer.h"

namespace vorna::testing::tile {

using CoefSlots = std::array<std::array<int16_t, 3>, 260>;  // Y, U, V per slot
using GroupWidthTable = std::array<std::array<std::array<uint8_t, 4>, 4>, 26>;

struct CoefficientLimits {
    uint8_t luma_dc_top = 15, luma_dc_bottom = 1;
    uint8_t chroma_dc_top = 15, chroma_dc_bottom = 1;
    uint8_t top = 15, bottom = 1;
};

struct SlotGroup {
    uint16_t first = 0;
    uint16_t count = 0;
};

// The groups of width row `row`, entry `entry` ({0, 0} for an unused entry); row 1 is the
// five level-4 slots, row 0 the four corners.
SlotGroup coefficientGroup(uint32_t row, uint32_t entry);

// Per group and component, the bit length of the largest magnitude.
GroupWidthTable widthsOf(const CoefSlots& coefs);

// Appends one window of `coefs` to `out`; `known` is what the decoder holds before it.
void writeCoefficientWindow(ReverseBitWriter& out, const CoefSlots& coefs, const CoefSlots& known,
                            const GroupWidthTable& widths, const CoefficientLimits& limits);

}  // namespace vorna::testing::tile
