#include "testing/tile/bit_writer.h"

namespace vorna::testing::tile {

void BitWriter::putBit(bool one) {
    if (bits_ % 8 == 0) data_.push_back(0);
    if (one) data_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
    ++bits_;
}

BitWriter& BitWriter::put(uint64_t value, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) putBit(i < 64 && (value >> i & 1) != 0);  // n may exceed 64
    return *this;
}

BitWriter& BitWriter::bytes(const std::vector<uint8_t>& data) {
    for (uint8_t b : data) put(b, 8);
    return *this;
}

BitWriter& BitWriter::expGolomb(uint32_t value) {
    const uint64_t coded = static_cast<uint64_t>(value) + 1;
    uint32_t length = 0;
    while ((coded >> length) > 1) ++length;
    put(0, length);
    return put(coded, length + 1);
}

BitWriter& BitWriter::golombRice(uint32_t value, uint32_t k) {
    put(0, value >> k);
    put(1, 1);
    return put(value, k);
}

ReverseBitWriter& ReverseBitWriter::putReversed(uint64_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) putBit(i < 64 && (value >> i & 1) != 0);
    return *this;
}

}  // namespace vorna::testing::tile
