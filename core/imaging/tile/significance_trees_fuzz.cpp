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
#include "core/imaging/tile/significance_trees.h"

namespace {

using namespace vorna::imaging::tile;

constexpr size_t kHeader = 6 + 6 + 4;

// Tops 0..15 and bottoms 1..15, as the reconstruction keeps them.
PlaneLimits windowOf(const uint8_t* d) {
    auto top = [](uint8_t b) { return static_cast<uint8_t>(b % 16); };
    auto bottom = [](uint8_t b) { return static_cast<uint8_t>(b % 15 + 1); };
    return {top(d[0]), bottom(d[1]), top(d[2]), bottom(d[3]), top(d[4]), bottom(d[5])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const PlaneLimits first = windowOf(data);
    const PlaneLimits second = windowOf(data + 6);
    const SignificanceCaps caps{data[12], data[13], data[14], data[15]};

    const size_t bytes = size - kHeader;
    auto stream = std::make_unique<uint8_t[]>(bytes + 1);
    std::copy_n(data + kHeader, bytes, stream.get());
    ReverseBitReader reader;
    if (bytes > 0)
        reader.append(static_cast<uint32_t>(std::min<size_t>(bytes, 1 << 20) * 8), stream.get());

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
