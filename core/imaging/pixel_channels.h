// Channel reordering between the 8-bit packed formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/imaging/pixel_shuffle.h"
#include "core/imaging/pixel_types.h"

namespace vorna::imaging {

// Source rows from `source`, each next one `sourceStep` bytes on (negative for a flipped read);
// destination rows `destinationPitch` bytes apart.
struct PixelRows {
    const uint8_t* source;
    std::ptrdiff_t sourceStep;
    uint8_t* destination;
    uint64_t destinationPitch;
    uint64_t width;
    uint64_t height;
};

// Reads each pixel into red, green, blue and alpha by the source format and writes it by the
// destination format. Channels a source lacks read as 0 (alpha of RGB, BGR and LUMA). Throws
// std::invalid_argument "Unsupported pixel Format" before writing anything when either format
// is not one of the 8-bit formats.
// Pairs of 32-bit formats go through the fastest byte shuffle this processor has.
void convertPixelRows(PixelFormat sourceFormat, PixelFormat destinationFormat,
                      const PixelRows& rows);
// The same on a given shuffle path, which must be available.
void convertPixelRows(PixelFormat sourceFormat, PixelFormat destinationFormat,
                      const PixelRows& rows, ShufflePath path);

}  // namespace vorna::imaging
