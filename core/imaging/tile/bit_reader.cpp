#include "core/imaging/tile/bit_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/runtime/event_log.h"

namespace vorna::imaging::tile {

namespace {

// Reverses the bit order inside each of the word's bytes.
uint32_t reverseBitsOfBytes(uint32_t w) {
    w = (w & 0xF0F0F0F0u) >> 4 | (w & 0x0F0F0F0Fu) << 4;
    w = (w & 0xCCCCCCCCu) >> 2 | (w & 0x33333333u) << 2;
    return (w & 0xAAAAAAAAu) >> 1 | (w & 0x55555555u) << 1;
}

uint32_t lowMask(uint32_t n) {
    return n >= 32 ? ~0u : (1u << n) - 1u;
}

uint64_t lowMask64(uint32_t n) {
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1u;
}

uint32_t bytesFor(uint32_t bits) {
    return (bits + 7) / 8;
}

// The first `bytes` (0..4) bytes at p, the first one highest (forward) or lowest (reverse).
// The whole-word forms compile to one load.
uint32_t firstByteHighest(const uint8_t* p, uint32_t bytes) {
    if (bytes == 4) {
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    }
    uint32_t word = 0;
    for (uint32_t i = 0; i < bytes; ++i) word |= static_cast<uint32_t>(p[i]) << (24 - 8 * i);
    return word;
}

uint32_t firstByteLowest(const uint8_t* p, uint32_t bytes) {
    if (bytes == 4) {
        return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[1]) << 8 | p[0];
    }
    uint32_t word = 0;
    for (uint32_t i = 0; i < bytes; ++i) word |= static_cast<uint32_t>(p[i]) << (8 * i);
    return word;
}

// BitSource::wordAt(p, 32) in one load, for the loop that tops the window up.
inline uint32_t wholeWordAt(const uint8_t* p, bool reversed) {
    return reversed ? reverseBitsOfBytes(firstByteLowest(p, 4)) : firstByteHighest(p, 4);
}

// Places the first `bits` (0..32) bits of a word, as BitSource::wordAt() gives them, behind
// the `unread` (at most 32) bits of the window.
inline uint64_t behind(bool reversed, uint64_t window, uint32_t unread, uint32_t word,
                       uint32_t bits) {
    if (reversed) return window | static_cast<uint64_t>(word) << unread;
    return window << bits | static_cast<uint64_t>(word) >> (32 - bits);
}

}  // namespace

void BitSource::reset() {
    clearRegister();
    total_bits_ = 0;
    segment_count_ = 0;
    segment_index_ = 0;
    segment_started_ = false;
    cursor_ = nullptr;
    cursor_bits_ = 0;
    mark_count_ = 0;
    mark_cursor_ = 0;
}

void BitSource::append(uint32_t bits, const uint8_t* data) {
    if (segment_count_ == kMaxSegments) {
        raiseDecodeError(where::kReaderAppend, check::kTooManySegments);
    }
    segments_[segment_count_++] = {bits, data};
    total_bits_ += bits;
}

void BitSource::mark() {
    if (mark_count_ == kMaxMarks) raiseDecodeError(where::kReaderMark, check::kTooManyMarks);
    marks_[mark_count_++] = segment_count_;
}

const char* BitSource::depletedName() const {
    return where::kForwardReaderDepleted;
}
int32_t BitSource::depletedCheck() const {
    return check::kForwardReaderDepleted;
}

void BitSource::clearRegister() {
    window_ = 0;
    unread_ = 0;
}

// The next `bits` (0..32) bits at p as the reader takes them: for the forward reader the
// first byte highest, for the reverse reader the first byte lowest with the bits of each byte
// mirrored, so that its next bit (the lowest) is still the most significant bit of the first
// byte. Reads only the bytes that hold those bits; the bits past them are zero.
uint32_t BitSource::wordAt(const uint8_t* p, uint32_t bits) const {
    const uint32_t bytes = bytesFor(bits);
    if (reversed_) return reverseBitsOfBytes(firstByteLowest(p, bytes)) & lowMask(bits);
    return firstByteHighest(p, bytes) & ~lowMask(32 - bits);
}

// Where the current segment holds two more words, tops the window up as topUp() does, with
// one or two of them (two when the window is empty), without its loop; called with the
// reader's direction written in, so that it compiles to straight loads and shifts.
template <bool kReversed>
inline bool BitSource::topUpFromWholeWords() {
    if (cursor_bits_ < 64) return false;
    uint64_t window = behind(kReversed, window_, unread_, wholeWordAt(cursor_, kReversed), 32);
    uint32_t unread = unread_ + 32;
    const uint8_t* cursor = cursor_ + 4;
    uint32_t cursor_bits = cursor_bits_ - 32;
    if (unread <= 32) {
        window = behind(kReversed, window, unread, wholeWordAt(cursor, kReversed), 32);
        unread += 32;
        cursor += 4;
        cursor_bits -= 32;
    }
    window_ = window;
    unread_ = unread;
    cursor_ = cursor;
    cursor_bits_ = cursor_bits;
    return true;
}

// Loads words of the current segment behind the window's unread bits while one fits. Works
// on copies, so that the loads do not wait on one another through memory.
void BitSource::topUp() {
    if (reversed_ ? topUpFromWholeWords<true>() : topUpFromWholeWords<false>()) return;
    uint64_t window = window_;
    uint32_t unread = unread_;
    const uint8_t* cursor = cursor_;
    uint32_t cursor_bits = cursor_bits_;
    while (unread <= 32 && cursor_bits > 0) {  // after the first load, cursor is word-aligned
        const uint32_t bits = std::min(32u, cursor_bits);
        window = behind(reversed_, window, unread,
                        bits == 32 ? wholeWordAt(cursor, reversed_) : wordAt(cursor, bits), bits);
        unread += bits;
        cursor += bytesFor(bits);
        cursor_bits -= bits;
    }
    window_ = window;
    unread_ = unread;
    cursor_ = cursor;
    cursor_bits_ = cursor_bits;
}

// A segment may start anywhere in a word: its first load ends at the next 4-byte boundary.
void BitSource::startSegment(uint32_t index) {
    segment_index_ = index;
    segment_started_ = true;
    const uint8_t* data = segments_[index].data;
    const uint32_t segment_bits = segments_[index].bits;
    const auto misalignment = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data) % 4);
    const uint32_t bits = std::min(8 * (4 - misalignment), segment_bits);
    window_ = behind(reversed_, 0, 0, wordAt(data, bits), bits);
    unread_ = bits;
    cursor_ = data + bytesFor(bits);
    cursor_bits_ = segment_bits - bits;
}

void BitSource::refill() {
    for (;;) {
        if (segment_index_ < segment_count_) {
            if (!segment_started_) {
                startSegment(segment_index_);
                if (bitsInRegister() > 0) return;
                continue;
            }
            if (cursor_bits_ > 0) {
                topUp();
                return;
            }
        }
        // The register keeps bits of one segment only: its rest is read before moving on.
        if (bitsInRegister() > 0) return;
        if (segment_index_ + 1 >= segment_count_) {
            clearRegister();
            raiseDecodeError(depletedName(), depletedCheck());
        }
        ++segment_index_;
        segment_started_ = false;
    }
}

uint32_t BitSource::availableBits(uint32_t limit) const {
    uint32_t sum = bitsInRegister();
    uint32_t next = segment_index_;
    if (segment_started_) {
        sum += cursor_bits_;
        ++next;
    }
    const uint32_t end = mark_cursor_ < mark_count_ ? marks_[mark_cursor_] : segment_count_;
    for (uint32_t j = next; j < end && j < segment_count_ && sum < limit; ++j) {
        sum += segments_[j].bits;
    }
    return sum;
}

uint32_t BitSource::unloadedBits() const {
    uint32_t sum = 0;
    uint32_t next = segment_index_;
    if (segment_started_) {
        sum += cursor_bits_;
        ++next;
    }
    for (uint32_t j = next; j < segment_count_; ++j) sum += segments_[j].bits;
    return sum;
}

bool BitSource::hasUnloadedBits() const {
    uint32_t next = segment_index_;
    if (segment_started_) {
        if (cursor_bits_ > 0) return true;
        ++next;
    }
    for (uint32_t j = next; j < segment_count_; ++j) {
        if (segments_[j].bits > 0) return true;
    }
    return false;
}

void BitSource::nextSection() {
    if (mark_cursor_ >= mark_count_) return;
    const uint32_t target = marks_[mark_cursor_++];
    if (target >= segment_count_) {  // nothing follows the mark: the reader is empty
        clearRegister();
        segment_index_ = segment_count_ == 0 ? 0 : segment_count_ - 1;
        segment_started_ = true;
        cursor_bits_ = 0;
        return;
    }
    startSegment(target);
}

size_t BitSource::copyBytesOut(uint8_t* dst, size_t capacity) const {
    size_t copied = 0;
    for (uint32_t i = 0; i < segment_count_ && copied < capacity; ++i) {
        const size_t n = std::min<size_t>(segments_[i].bits / 8, capacity - copied);
        if (n > 0) std::memcpy(dst + copied, segments_[i].data, n);
        copied += n;
    }
    return copied;
}

uint32_t BitReader::readAcross(uint32_t n) {
    if (n > 32) quil_assert(2, "KIC2::cSW_CLIENT_FIFO::read", __LINE__);
    // Here the register holds fewer than n bits; with two more words in the segment, the
    // read is whole after one top-up.
    if (topUpFromWholeWords<false>()) {
        unread_ -= n;
        return static_cast<uint32_t>(window_ >> unread_) & lowMask(n);
    }
    uint64_t value = 0;
    while (n > 0) {
        if (bitsInRegister() < n) refill();
        const uint32_t take = std::min(n, bitsInRegister());
        unread_ -= take;
        value = value << take | ((window_ >> unread_) & lowMask64(take));  // unread_ < 64
        n -= take;
    }
    return static_cast<uint32_t>(value);
}

const char* ReverseBitReader::depletedName() const {
    return where::kReverseReaderDepleted;
}
int32_t ReverseBitReader::depletedCheck() const {
    return check::kReverseReaderDepleted;
}

uint32_t ReverseBitReader::readShifted(uint32_t n, uint32_t shift) {
    if (n > 32) quil_assert(2, "KIC2::cSW_CLIENT_REVERSE_FIFO::read_bits_shifted", __LINE__);
    if (n - 1 < 32 && n <= bitsInRegister()) {  // 1..32 bits already in the register
        const uint64_t part = window_ & lowMask64(n);
        window_ >>= n;
        unread_ -= n;
        return static_cast<uint32_t>(part << shift);
    }
    return depletedRead(n, shift);
}

uint32_t ReverseBitReader::depletedRead(uint32_t n, uint32_t shift) {
    uint64_t value = 0;
    uint32_t got = 0;
    while (got < n) {
        if (bitsInRegister() == 0) {
            // Asked once a register's worth of bits: a sum over the segments left made a
            // stream of thousands of short segments many times slower to read.
            if (!hasUnloadedBits()) {
                raiseDecodeError(where::kReverseReaderDepletedRead, check::kReverseReaderDepleted);
            }
            refill();
        }
        const uint32_t take = std::min(n - got, bitsInRegister());
        const uint64_t part = window_ & lowMask64(take);
        window_ >>= take;
        unread_ -= take;
        if (shift + got < 64) value |= part << (shift + got);
        got += take;
    }
    return static_cast<uint32_t>(value);
}

uint32_t ReverseBitReader::bitScan(uint32_t max) {
    for (uint32_t zeros = 0; zeros <= max; ++zeros) {
        if (readShifted(1, 0) != 0) return zeros;
    }
    return max + 1;
}

namespace {

// The n (0..32) bits of `ahead` that follow its first `skip` (at most 63) bits.
uint32_t bitsAfter(uint64_t ahead, uint32_t skip, uint32_t n) {
    return n == 0 ? 0 : static_cast<uint32_t>((ahead << skip) >> (64 - n));
}

}  // namespace

// Both decoders take a code the register holds whole at once; a code that runs past the
// register, or a malformed one, goes bit by bit through the reloads.
uint32_t decodeExpGolomb(BitReader& reader) {
    const uint64_t ahead = reader.peekRegister();
    const auto leading = static_cast<uint32_t>(std::countl_zero(ahead));
    if (leading <= 4 && 2 * leading + 1 <= reader.bitsInRegister()) {
        reader.skip(2 * leading + 1);
        return leading == 0 ? 0 : bitsAfter(ahead, leading + 1, leading) + (1u << leading) - 1;
    }
    uint32_t zeros = 0;
    while (reader.read(1) == 0) {
        if (++zeros > 4) raiseDecodeError(where::kExpGolomb, check::kExpGolombPrefix);
    }
    return zeros == 0 ? 0 : reader.read(zeros) + (1u << zeros) - 1;
}

uint32_t decodeGolombRice(BitReader& reader, uint32_t k) {
    const uint64_t ahead = reader.peekRegister();
    const uint32_t held = reader.bitsInRegister();
    const auto leading = static_cast<uint32_t>(std::countl_zero(ahead));
    if (leading >= 8 && held >= 8) {
        reader.skip(8);
        return 0;
    }
    if (leading == 7 && held >= 16) {
        reader.skip(16);
        return bitsAfter(ahead, 8, 8);
    }
    if (leading <= 6 && k <= 32 && leading + 1 + k <= held) {
        reader.skip(leading + 1 + k);
        return static_cast<uint32_t>((static_cast<uint64_t>(leading) << k) +
                                     bitsAfter(ahead, leading + 1, k));
    }
    uint32_t q = 0;
    while (q < 8 && reader.read(1) == 0) ++q;
    if (q == 8) return 0;
    if (q == 7) return reader.read(8);
    return static_cast<uint32_t>((static_cast<uint64_t>(q) << k) + reader.read(k));
}

}  // namespace vorna::imaging::tile
