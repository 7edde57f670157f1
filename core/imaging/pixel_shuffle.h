// Byte shuffles of 4-byte pixels with the processor's vector unit: the fast path of channel
// reordering between the 32-bit packed formats.
#pragma once

#include <array>
#include <cstdint>

namespace vorna::imaging {

enum class ShufflePath { Scalar, Ssse3, Avx2 };

// For each byte of an output pixel, the byte of the input pixel it takes.
using PixelByteOrder = std::array<uint8_t, 4>;

// Whether this processor can run a path (Scalar always can).
bool shufflePathAvailable(ShufflePath path);
// The widest available path: read from the processor capability word once the system has
// filled it (so a restricted word is honoured), else from the processor itself.
ShufflePath bestShufflePath();

// Reorders the leading pixels of a row that `path` handles in whole vectors and returns how
// many it did; the caller finishes the rest. Scalar does none. `path` must be available.
uint64_t shufflePixelsHead(ShufflePath path, const uint8_t* in, uint8_t* out, uint64_t pixels,
                           const PixelByteOrder& order);

}  // namespace vorna::imaging
