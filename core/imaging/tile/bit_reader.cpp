#include "core/imaging/tile/bit_reader.h"

#include <algorithm>
#include <cstring>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/runtime/event_log.h"

namespace vorna::imaging::tile {

namespace {

uint8_t reverseByte(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

uint32_t lowMask(uint32_t n) {
    return n >= 32 ? ~0u : (1u << n) - 1u;
}

uint32_t bytesFor(uint32_t bits) {
    return (bits + 7) / 8;
}

}  // namespace

void BitSource::reset() {
    bit_register_ = 0;
    bits_left_ = 0;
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

// Places `bytes` bytes of the current segment in the register, `bits` of them valid, and
// moves past them; never reads beyond those bytes.
void BitSource::loadBytes(uint32_t bytes, uint32_t bits) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        word |= reversed_ ? static_cast<uint32_t>(reverseByte(cursor_[i])) << (8 * i)
                          : static_cast<uint32_t>(cursor_[i]) << (24 - 8 * i);
    }
    bit_register_ = reversed_ ? word & lowMask(bits) : (bits == 0 ? 0 : word & ~lowMask(32 - bits));
    bits_left_ = bits;
    cursor_ += bytes;
    cursor_bits_ -= bits;
}

// A segment may start anywhere in a word: its first load ends at the next 4-byte boundary.
void BitSource::startSegment(uint32_t index) {
    segment_index_ = index;
    segment_started_ = true;
    cursor_ = segments_[index].data;
    cursor_bits_ = segments_[index].bits;
    const auto misalignment = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cursor_) % 4);
    const uint32_t bits = std::min(8 * (4 - misalignment), cursor_bits_);
    loadBytes(bytesFor(bits), bits);
}

void BitSource::refill() {
    for (;;) {
        if (segment_index_ < segment_count_) {
            if (!segment_started_) {
                startSegment(segment_index_);
                if (bits_left_ > 0) return;
                continue;
            }
            if (cursor_bits_ > 0) {
                const uint32_t bits = std::min(32u, cursor_bits_);
                loadBytes(bytesFor(bits), bits);
                return;
            }
        }
        if (segment_index_ + 1 >= segment_count_) {
            bits_left_ = 0;
            raiseDecodeError(depletedName(), depletedCheck());
        }
        ++segment_index_;
        segment_started_ = false;
    }
}

uint32_t BitSource::availableBits(uint32_t limit) const {
    uint32_t sum = bits_left_;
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

void BitSource::nextSection() {
    if (mark_cursor_ >= mark_count_) return;
    const uint32_t target = marks_[mark_cursor_++];
    if (target >= segment_count_) {  // nothing follows the mark: the reader is empty
        bit_register_ = 0;
        bits_left_ = 0;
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
    uint32_t value = 0;
    while (n > 0) {
        if (bits_left_ == 0) refill();
        const uint32_t take = std::min(n, bits_left_);
        const uint32_t part = bit_register_ >> (32 - take);
        bit_register_ = take == 32 ? 0 : bit_register_ << take;
        bits_left_ -= take;
        value = take == 32 ? part : (value << take) | part;
        n -= take;
    }
    return value;
}

const char* ReverseBitReader::depletedName() const {
    return where::kReverseReaderDepleted;
}
int32_t ReverseBitReader::depletedCheck() const {
    return check::kReverseReaderDepleted;
}

uint32_t ReverseBitReader::readShifted(uint32_t n, uint32_t shift) {
    if (n > 32) quil_assert(2, "KIC2::cSW_CLIENT_REVERSE_FIFO::read_bits_shifted", __LINE__);
    if (n <= bits_left_) {
        const uint32_t part = bit_register_ & lowMask(n);
        bit_register_ = n == 32 ? 0 : bit_register_ >> n;
        bits_left_ -= n;
        return static_cast<uint32_t>(static_cast<uint64_t>(part) << shift);
    }
    return depletedRead(n, shift);
}

uint32_t ReverseBitReader::depletedRead(uint32_t n, uint32_t shift) {
    uint64_t value = 0;
    uint32_t got = 0;
    while (got < n) {
        if (bits_left_ == 0) {
            if (unloadedBits() == 0) {
                raiseDecodeError(where::kReverseReaderDepletedRead, check::kReverseReaderDepleted);
            }
            refill();
        }
        const uint32_t take = std::min(n - got, bits_left_);
        const uint64_t part = bit_register_ & lowMask(take);
        bit_register_ = take == 32 ? 0 : bit_register_ >> take;
        bits_left_ -= take;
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

uint32_t decodeExpGolomb(BitReader& reader) {
    uint32_t zeros = 0;
    while (reader.read(1) == 0) {
        if (++zeros > 4) raiseDecodeError(where::kExpGolomb, check::kExpGolombPrefix);
    }
    return zeros == 0 ? 0 : reader.read(zeros) + (1u << zeros) - 1;
}

uint32_t decodeGolombRice(BitReader& reader, uint32_t k) {
    uint32_t q = 0;
    while (q < 8 && reader.read(1) == 0) ++q;
    if (q == 8) return 0;
    if (q == 7) return reader.read(8);
    return static_cast<uint32_t>((static_cast<uint64_t>(q) << k) + reader.read(k));
}

}  // namespace vorna::imaging::tile
