// Bit writers for building sub-streams of test slices. Both put bits into bytes most
// significant bit first; BitWriter takes a value's most significant bit first, and
// ReverseBitWriter its least significant bit first (the form the reverse reader assembles).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorna::testing::tile {

class BitWriter {
public:
    // The low n bits of value, most significant first (bits above 64 are zeros).
    BitWriter& put(uint64_t value, uint32_t n);
    BitWriter& bit(bool one) { return put(one ? 1 : 0, 1); }
    BitWriter& bytes(const std::vector<uint8_t>& data);
    // Exp-Golomb of order 0; Golomb-Rice of parameter k with the prefix quotient q.
    BitWriter& expGolomb(uint32_t value);
    BitWriter& golombRice(uint32_t value, uint32_t k);

    size_t bitCount() const { return bits_; }
    // The bytes written so far; a last partial byte is padded with zeros.
    const std::vector<uint8_t>& data() const { return data_; }

protected:
    void putBit(bool one);

private:
    std::vector<uint8_t> data_;
    size_t bits_ = 0;
};

class ReverseBitWriter : public BitWriter {
public:
    // The low n bits of value, least significant first.
    ReverseBitWriter& putReversed(uint64_t value, uint32_t n);
};

}  // namespace vorna::testing::tile
