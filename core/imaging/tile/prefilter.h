// The prefilter: the byte-level dictionary expander that forms the second stage of the
// raster path. Each of the 256 byte values expands to up to 16 bytes; one byte value is the
// escape, which introduces commands that restore the identity dictionary, choose a new
// escape or define expansions. The dictionary carries over from slice to slice of a band.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorna::imaging::tile {

struct PrefilterEntry {
    uint8_t index = 0;
    uint8_t length = 0;  // above 16 on the escape entry: its true length + 17
    std::array<uint8_t, 16> expansion{};
};

struct PrefilterState {
    std::array<PrefilterEntry, 256> entries{};
    int32_t escape = -1;
    uint32_t state = 0;
    uint32_t def_len = 0;
    uint32_t def_count = 0;
    int32_t def_entry = -1;  // -1: the next byte names the entry
    uint32_t def_pos = 0;
    bool def_consecutive = false;
};

// The identity dictionary, no escape, the next byte chooses the escape.
void prefilterInit(PrefilterState& state);
// The identity dictionary and no escape, keeping the state.
void prefilterResetDictionary(PrefilterState& state);
// Expands src into dst; the bytes written, or 0 on malformed input or when dst is too small
// (nothing is written past dst_len). A definition longer than an entry's 16 bytes, or
// consecutive definitions past entry 255, refuse the slice through DecodeError; every later
// call is refused too until prefilterInit.
size_t prefilter(PrefilterState& state, const uint8_t* src, size_t src_len, uint8_t* dst,
                 size_t dst_len);

}  // namespace vorna::imaging::tile
