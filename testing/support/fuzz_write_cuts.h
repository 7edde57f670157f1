// The writes a fuzz program's peer cuts its bytes into: lengths read from the input as
// little-endian 16-bit numbers, then the bytes cut at those lengths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorna::testing {

// Up to `count` lengths from data[at..size), two bytes each; `at` moves past those read.
inline std::vector<size_t> readWriteLengths(const uint8_t* data, size_t size, size_t& at,
                                            size_t count) {
    std::vector<size_t> lengths;
    for (size_t i = 0; i < count && at + 2 <= size; ++i, at += 2) {
        lengths.push_back(data[at] | (static_cast<size_t>(data[at + 1]) << 8));
    }
    return lengths;
}

// `bytes` cut into pieces of those lengths (shorter, or empty, once the bytes run out) and a
// last piece with the rest.
inline std::vector<std::string_view> cutIntoWrites(std::string_view bytes,
                                                   const std::vector<size_t>& lengths) {
    std::vector<std::string_view> pieces;
    for (size_t length : lengths) {
        const size_t taken = std::min(length, bytes.size());
        pieces.push_back(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }
    pieces.push_back(bytes);
    return pieces;
}

}  // namespace vorna::testing
