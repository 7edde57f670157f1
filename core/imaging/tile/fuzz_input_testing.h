// Pieces of a fuzz input that the tile decoder's fuzz programs share: plane limits in the
// ranges the reconstruction keeps, and a sub-stream read least significant bit first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/bit_reader.h"
#include "core/imaging/tile/nonmasked_tile.h"

namespace vorna::imaging::tile::testing {

// Six bytes as tops 0..15 and bottoms 1..15 of the three planes.
inline PlaneLimits planeLimitsOf(const uint8_t* d) {
    auto top = [](uint8_t b) { return static_cast<uint8_t>(b % 16); };
    auto bottom = [](uint8_t b) { return static_cast<uint8_t>(b % 15 + 1); };
    return {top(d[0]), bottom(d[1]), top(d[2]), bottom(d[3]), top(d[4]), bottom(d[5])};
}

// The input's remaining bytes as a sub-stream at the end of its own allocation (plus the one
// byte the reader may look at), so a read past its end is the sanitizer's to see.
class FuzzSubStream {
    std::unique_ptr<uint8_t[]> bytes_;

public:
    FuzzSubStream(const uint8_t* data, size_t size)
        : bytes_(std::make_unique<uint8_t[]>(size + 1)) {
        std::copy_n(data, size, bytes_.get());
        if (size > 0) {
            reader.append(static_cast<uint32_t>(std::min<size_t>(size, 1 << 20) * 8), bytes_.get());
        }
    }

    ReverseBitReader reader;
};

}  // namespace vorna::imaging::tile::testing
