// libFuzzer target: the significance trees over a macroblock sub-stream from the input: the
// fresh trees and their window, then the plane statistics and refinement trees of a second,
// lower window and its coefficients.
// Input: six plane-limit bytes of each window, four cap bytes, then the sub-stream, which
// sits at the end of its own allocation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/fuzz_input_testing.h"
#include "core/imaging/tile/significance_trees.h"

namespace {

using namespace vorna::imaging::tile;
using vorna::imaging::tile::testing::FuzzSubStream;
using vorna::imaging::tile::testing::planeLimitsOf;

constexpr size_t kHeader = 6 + 6 + 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const PlaneLimits first = planeLimitsOf(data);
    const PlaneLimits second = planeLimitsOf(data + 6);
    const SignificanceCaps caps{data[12], data[13], data[14], data[15]};

    FuzzSubStream stream(data + kHeader, size - kHeader);
    ReverseBitReader& reader = stream.reader;

    auto tile = std::make_unique<NonMaskedTile>(8);
    NonMaskedNodeCounts counts;
    try {
        tile->clearCoefs();
        tile->clearGroupWidths();
        decodeFirstTrees(*tile, first, caps, reader);
        tile->decodeCoefsFirst(first, reader);
        tile->scaleQuant(second);
        planeStatistics(*tile, second, counts);
        decodeRefinementTrees(*tile, second, caps, counts, reader);
        tile->decodeCoefs(second, reader);
    } catch (const DecodeError&) {
    }
    return 0;
}
