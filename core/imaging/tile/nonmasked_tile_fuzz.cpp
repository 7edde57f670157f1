// libFuzzer target: the non-masked coefficient decoder over a macroblock sub-stream from the
// input, a first window and a refinement window with the transform and scaling between them.
// Input: six plane-limit bytes, a shift byte, a reconstruction-offset byte, two bytes per
// width entry (26 rows of 4: Y in the low and U in the high half of the first, V in the low
// half of the second), then the sub-stream, which sits at the end of its own allocation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/fuzz_input_testing.h"
#include "core/imaging/tile/nonmasked_tile.h"

namespace {

using namespace vorna::imaging::tile;
using vorna::imaging::tile::testing::FuzzSubStream;
using vorna::imaging::tile::testing::planeLimitsOf;

constexpr size_t kLimitBytes = 6;
constexpr size_t kWidthBytes = NonMaskedTile::kWidthRows * 4 * 2;
constexpr size_t kHeader = kLimitBytes + 2 + kWidthBytes;

void setWidths(NonMaskedTile& tile, const uint8_t* d) {
    for (uint32_t row = 0; row < NonMaskedTile::kWidthRows; ++row) {
        for (uint32_t e = 0; e < 4; ++e) {
            const uint8_t* pair = d + (row * 4 + e) * 2;
            tile.width(static_cast<int32_t>(row), e) = {static_cast<uint8_t>(pair[0] & 15),
                                                        static_cast<uint8_t>(pair[0] >> 4),
                                                        static_cast<uint8_t>(pair[1] & 15), 0};
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const PlaneLimits limits = planeLimitsOf(data);
    std::array<uint8_t, 26> shifts;
    shifts.fill(static_cast<uint8_t>(data[kLimitBytes] % 40));
    auto tile = std::make_unique<NonMaskedTile>(data[kLimitBytes + 1]);
    tile->configureScaling(shifts);
    const uint8_t* widths = data + kLimitBytes + 2;

    FuzzSubStream stream(data + kHeader, size - kHeader);
    ReverseBitReader& reader = stream.reader;

    WorkPlanes work{};
    try {
        tile->clearCoefs();
        tile->clearGroupWidths();
        setWidths(*tile, widths);
        tile->decodeCoefsFirst(limits, reader);
        tile->invScaleQuantFirst(limits);
        tile->inverseTransform(work);
        tile->forwardTransform(work);
        tile->scaleQuant(limits);
        setWidths(*tile, widths);
        tile->decodeCoefs(limits, reader);
        tile->invScaleQuantRefine(limits);
        tile->inverseTransform(work);
    } catch (const DecodeError&) {
    }
    return 0;
}
