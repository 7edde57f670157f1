// libFuzzer target: the raster prefilter over calls that share its dictionary, as the slices of
// one band do. Input: the output capacity, the bytes per call, then the input: it is fed in
// calls of that many bytes (bits 0-6, 0 = all at once; with bit 7 set the dictionary is reset
// between the calls, keeping the state), then whole once more. A refused call does not end the
// run: the later calls must be refused too or expand within the capacity and the dictionary.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/prefilter.h"

namespace {

using vorna::imaging::tile::PrefilterState;

void feed(PrefilterState& state, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    try {
        if (vorna::imaging::tile::prefilter(state, in, n, out.data(), out.size()) > out.size()) {
            std::abort();
        }
    } catch (const vorna::imaging::tile::DecodeError&) {
    }
    // A definition in progress always has room left in its entry.
    if (state.def_entry > 255 || state.def_pos > 16 || state.def_len > 17) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t capacity = static_cast<size_t>(data[0]) * 16;
    const uint8_t* in = data + 2;
    const size_t in_size = size - 2;
    const size_t step = (data[1] & 0x7F) == 0 ? in_size : data[1] & 0x7F;
    const bool reset_between = (data[1] & 0x80) != 0;
    PrefilterState state;
    vorna::imaging::tile::prefilterInit(state);
    std::vector<uint8_t> out(capacity);
    for (size_t at = 0; at < in_size; at += step) {
        if (reset_between && at > 0) vorna::imaging::tile::prefilterResetDictionary(state);
        feed(state, in + at, std::min(step, in_size - at), out);
    }
    feed(state, in, in_size, out);
    return 0;
}
