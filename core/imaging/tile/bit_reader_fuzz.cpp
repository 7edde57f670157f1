// libFuzzer target: both bit readers and the Golomb decoders over segments cut from the
// input. Input: a segment count, then per segment a 16-bit word (bits 0-12 the length in
// bits, bit 13-14 the offset of its first byte in a 4-byte word, bit 15 a mark after it),
// then the bytes the segments take in turn; each segment sits at the end of an allocation
// of its own, so a load past its last byte is caught. Besides, fresh readers over the same
// segments must give back their bits in order, in reads of sizes taken from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/imaging/tile/bit_reader.h"
#include "core/imaging/tile/decode_error.h"

namespace {

using namespace vorna::imaging::tile;

struct Segment {
    std::unique_ptr<uint8_t[]> storage;
    const uint8_t* data;
    uint32_t bits;
    bool mark;
};

// Reads every bit of the segments (marks aside) with both readers, comparing each value
// with the bits assembled one at a time; aborts on a difference.
void checkRoundTrip(const std::vector<Segment>& segments, const uint8_t* sizes, size_t count) {
    std::vector<uint8_t> bits;
    auto forward = std::make_unique<BitReader>();
    auto reverse = std::make_unique<ReverseBitReader>();
    for (const Segment& s : segments) {
        for (uint32_t i = 0; i < s.bits; ++i) bits.push_back(s.data[i / 8] >> (7 - i % 8) & 1);
        forward->append(s.bits, s.data);
        reverse->append(s.bits, s.data);
    }
    size_t at = 0;
    for (size_t i = 0; at < bits.size(); ++i) {
        const auto n = static_cast<uint32_t>(
            std::min<size_t>(1 + (count == 0 ? i : sizes[i % count]) % 32, bits.size() - at));
        uint32_t expected_forward = 0;
        uint32_t expected_reverse = 0;
        for (uint32_t b = 0; b < n; ++b) {
            expected_forward = expected_forward << 1 | bits[at + b];
            expected_reverse |= static_cast<uint32_t>(bits[at + b]) << b;
        }
        if (forward->read(n) != expected_forward || reverse->read(n) != expected_reverse) {
            std::abort();
        }
        at += n;
    }
    if (forward->remainingBits() != 0 || reverse->remainingBits() != 0) std::abort();
}

template <class Op>
void untilDry(Op op) {
    try {
        for (uint32_t i = 0; i < 100000; ++i) op(i);
    } catch (const DecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t count = std::min<size_t>(data[0] % 17, (size - 1) / 2);
    size_t body = 1 + 2 * count;
    std::vector<Segment> segments;
    for (size_t s = 0; s < count; ++s) {
        const uint32_t word = static_cast<uint32_t>(data[1 + 2 * s]) << 8 | data[2 + 2 * s];
        const uint32_t offset = (word >> 13) & 3;
        const size_t available = size - body;
        const uint32_t bits =
            std::min<uint32_t>(word & 0x1FFF, static_cast<uint32_t>(available * 8));
        const size_t bytes = (bits + 7) / 8;
        auto storage = std::make_unique<uint8_t[]>(offset + bytes);
        std::copy_n(data + body, bytes, storage.get() + offset);
        body += bytes;
        const uint8_t* start = storage.get() + offset;
        segments.push_back({std::move(storage), start, bits, (word & 0x8000) != 0});
    }
    auto forward = std::make_unique<BitReader>();
    auto golomb = std::make_unique<BitReader>();
    auto reverse = std::make_unique<ReverseBitReader>();
    for (const Segment& s : segments) {
        for (BitSource* r :
             {static_cast<BitSource*>(forward.get()), static_cast<BitSource*>(golomb.get()),
              static_cast<BitSource*>(reverse.get())}) {
            r->append(s.bits, s.data);
            if (s.mark) r->mark();
        }
    }
    untilDry([&](uint32_t i) {
        (void)forward->availableBits(i % 100);
        if (i % 5 == 4) forward->nextSection();
        (void)forward->read(i % 33);
    });
    untilDry([&](uint32_t i) {
        if (i % 2 == 0) {
            (void)decodeExpGolomb(*golomb);
        } else {
            (void)decodeGolombRice(*golomb, i % 9);
        }
    });
    untilDry([&](uint32_t i) {
        (void)reverse->bitScan(i % 32);
        (void)reverse->readShifted(i % 33, (i * 7) % 32);
    });
    std::vector<uint8_t> out(2048);
    (void)forward->copyBytesOut(out.data(), out.size());
    checkRoundTrip(segments, data, size);
    return 0;
}
