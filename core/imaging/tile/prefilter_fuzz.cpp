// libFuzzer target: the raster prefilter over two calls that share its dictionary. Input: the
// output capacity, where the input is split, then the input; nothing may be written past the
// capacity. A definition that does not fit the dictionary refuses the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/prefilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t capacity = static_cast<size_t>(data[0]) * 16;
    const uint8_t* in = data + 2;
    const size_t in_size = size - 2;
    const size_t split = in_size == 0 ? 0 : data[1] % (in_size + 1);
    vorna::imaging::tile::PrefilterState state;
    vorna::imaging::tile::prefilterInit(state);
    std::vector<uint8_t> out(capacity);
    try {
        const size_t first =
            vorna::imaging::tile::prefilter(state, in, split, out.data(), capacity);
        const size_t second = vorna::imaging::tile::prefilter(state, in + split, in_size - split,
                                                              out.data(), capacity);
        if (first > capacity || second > capacity) std::abort();
    } catch (const vorna::imaging::tile::DecodeError&) {
    }
    return 0;
}
