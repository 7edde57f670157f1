// Byte strings for tests, written the way a test reads best: as text, as hex or as bits.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::testing {

// The bytes of `text`, as they stand.
inline std::vector<uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// "0a1B ff" -> {0x0a, 0x1b, 0xff}: pairs of hex digits; spaces between pairs are skipped.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit: " + std::string(1, c));
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= hex.size()) throw std::invalid_argument("odd number of hex digits");
        out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
        i += 2;
    }
    return out;
}

// "1011 0001 1" -> {0xb1, 0x80}: the bits most significant first, the last byte padded with
// zeros; anything but 0 and 1 is a separator.
inline std::vector<uint8_t> bitsOf(std::string_view text) {
    std::vector<uint8_t> out;
    size_t n = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

}  // namespace vorna::testing
