// The writes a fuzz program's peer cuts its bytes into: lengths read from the input as
// little-endian 16-bit numbers, then the bytes cut at those lengths; and the answer scripts of
// the HTTPS clients' fuzz programs built on them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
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

// What a fuzz program's TLS peer answers a client's requests with, as the input gives it: a
// flags byte (bit 0: close once everything is written; bit 1: a second request follows), a
// byte whose low three bits give the number of cuts and whose next three bits the first piece
// held back for the second request's answer, then each cut as two bytes (little-endian length
// of the piece), and the answer's bytes after them.
struct AnswerScript {
    std::vector<std::string_view> pieces;  // empty for an input too short to be a script
    size_t heldFrom = 0;                   // pieces from here on answer the second request
    bool closeAtEnd = false;
    bool secondRequest = false;

    // Where the first request's answer ends among the pieces.
    size_t firstEnd() const {
        return secondRequest ? std::min(heldFrom, pieces.size()) : pieces.size();
    }
    // Pieces [from, to) as one text.
    std::string joined(size_t from, size_t to) const {
        std::string bytes;
        for (size_t i = from; i < to; ++i) bytes += pieces[i];
        return bytes;
    }
};

// The script `data` gives; it points into `data`.
inline AnswerScript readAnswerScript(const uint8_t* data, size_t size) {
    AnswerScript script;
    if (size < 2) return script;
    script.closeAtEnd = (data[0] & 1) != 0;
    script.secondRequest = (data[0] & 2) != 0;
    const size_t cuts = data[1] & 7;
    script.heldFrom = (data[1] >> 3) & 7;
    size_t at = 2;
    const std::vector<size_t> lengths = readWriteLengths(data, size, at, cuts);
    script.pieces = cutIntoWrites(
        std::string_view(reinterpret_cast<const char*>(data) + at, size - at), lengths);
    return script;
}

}  // namespace vorna::testing
