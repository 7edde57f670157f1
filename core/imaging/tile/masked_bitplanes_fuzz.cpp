// libFuzzer target: the bit planes of a masked macroblock over a macroblock sub-stream from
// the input, fresh or as a refinement of the record's samples, with both transforms.
// Input: six plane-limit bytes, 32 bytes of mask rows, a byte of transform blocks (low four
// bits) and fresh flag (bit 4), a shift byte and an offset byte, then the sub-stream, which
// sits at the end of its own allocation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/fuzz_input_testing.h"
#include "core/imaging/tile/masked_bitplanes.h"

namespace {

using namespace vorna::imaging::tile;
using vorna::imaging::tile::testing::FuzzSubStream;
using vorna::imaging::tile::testing::planeLimitsOf;

constexpr size_t kHeader = 6 + 32 + 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const PlaneLimits limits = planeLimitsOf(data);
    auto record = std::make_unique<BlockState>();
    for (uint32_t j = 0; j < 16; ++j)
        record->mask_rows[j] = static_cast<uint16_t>(data[6 + 2 * j] | data[7 + 2 * j] << 8);
    for (uint32_t i = 0; i < 768; ++i)
        record->planes[i] = static_cast<int16_t>(static_cast<int32_t>(i * 37 % 511) - 255);
    const uint8_t blocks = data[38];
    const std::array<bool, 4> transform{(blocks & 1) != 0, (blocks & 2) != 0, (blocks & 4) != 0,
                                        (blocks & 8) != 0};
    const bool fresh = (blocks & 16) != 0;
    std::array<uint8_t, 26> shifts;
    shifts.fill(static_cast<uint8_t>(data[39] % 8));
    const MaskedDecodeSettings settings{{}, static_cast<uint32_t>(data[40] % 16)};

    FuzzSubStream stream(data + kHeader, size - kHeader);
    ReverseBitReader& reader = stream.reader;

    auto grids = std::make_unique<ShapeAdaptiveGrids>();
    grids->configure(shifts);
    try {
        decodeMaskedPlanes(*grids, *record, transform, fresh, limits, settings, reader);
    } catch (const DecodeError&) {
    }
    return 0;
}
