// The writing side of a masked macroblock's bit planes for tests: from the coefficients the
// macroblock should end with on the 17x17 lattice and which positions hold one, it writes
// the significance tree over the scan groups, the magnitude bits of the window and the signs
// of the coefficients that become nonzero in it, the way the macroblock sub-stream carries
// them. The scan order is built here from the format's description.
#pragma once

#include <array>
#include <cstdint>

#include "testing/tile/bit_writer.h"
#include "testing/tile/coefficient_writer.h"
#include "testing/tile/significance_writer.h"

namespace vorna::testing::tile {

using LatticeValues = std::array<std::array<int16_t, 289>, 3>;  // Y, U, V at row * 17 + column
using LatticePresence = std::array<uint8_t, 289>;               // 1: the position holds one

// Appends one window. Unless `fresh`, the decoder already holds every coefficient's planes
// from the window's top upwards.
void writeMaskedPlanes(ReverseBitWriter& out, const LatticeValues& coefs,
                       const LatticePresence& present, bool fresh, const CoefficientLimits& limits,
                       const TreeCaps& caps = {});

}  // namespace vorna::testing::tile
