// Bit readers over the sub-streams of a slice. A reader walks a list of segments (pieces of
// packet payload appended in arrival order) without copying them. Both directions take the
// stream's bits most significant bit of each byte first; the forward reader assembles values
// most significant bit first, the reverse reader least significant bit first. Marks split a
// stream into sections that arithmetic-coded consumers skip between.
//
// Loads never touch a byte past a segment's last one: a word load stops at the segment's end
// as well as at the next 4-byte boundary.
//
// The register is a 64-bit window that holds up to two words of one segment, so that reads
// of a few bits reload half as often. The window keeps one count, of its bits not read yet:
// the forward reader's are its lowest ones (read from the highest of them down, the bits above
// them already read), so that a read only lowers the count and shifts the window by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorna::imaging::tile {

// The segments and sections of one sub-stream, and the loading of its words.
class BitSource {
public:
    static constexpr uint32_t kMaxSegments = 4000;
    static constexpr uint32_t kMaxMarks = 300;

    struct Segment {
        uint32_t bits = 0;
        const uint8_t* data = nullptr;
    };

    virtual ~BitSource() = default;
    BitSource(const BitSource&) = delete;
    BitSource& operator=(const BitSource&) = delete;

    void reset();
    // Appends a segment of `bits` bits starting at the most significant bit of data[0]; a
    // reader that already holds the most segments it can refuses the slice.
    void append(uint32_t bits, const uint8_t* data);
    // The next segment appended starts a new section; refused beyond the most marks.
    void mark();

    // Bits still readable in the current section (stops counting once it reaches limit).
    uint32_t availableBits(uint32_t limit) const;
    // Skips the rest of the current section and continues at the next mark, if one is pending.
    void nextSection();
    // Copies the whole bytes of every segment, in order, into dst (at most capacity bytes);
    // returns the bytes copied.
    size_t copyBytesOut(uint8_t* dst, size_t capacity) const;

    uint32_t totalBits() const { return total_bits_; }
    // Bits not read yet, across sections.
    uint32_t remainingBits() const { return bitsInRegister() + unloadedBits(); }
    // Bits loaded but not read yet.
    uint32_t bitsInRegister() const { return unread_; }
    uint32_t segmentCount() const { return segment_count_; }
    uint32_t markCount() const { return mark_count_; }
    const Segment& segment(uint32_t index) const { return segments_[index]; }
    uint32_t mark(uint32_t index) const { return marks_[index]; }

protected:
    explicit BitSource(bool reversed) : reversed_(reversed) {}
    // Tops the register up from the current segment; only once the register is empty does it
    // move on to the next segment. Leaves at least one bit in the register or raises the
    // decode error when the stream is out.
    void refill();
    // Tops the register up from the current segment, as refill() does, when the segment holds
    // at least two more words (which need no bounds checks); otherwise returns false.
    template <bool kReversed>
    bool topUpFromWholeWords();
    // Bits of the stream not loaded into the register yet.
    uint32_t unloadedBits() const;
    // Whether any are left: stops at the first segment that has some, where unloadedBits()
    // adds up every segment still to come.
    bool hasUnloadedBits() const;
    // Function name and check number of an exhausted stream.
    virtual const char* depletedName() const;
    virtual int32_t depletedCheck() const;

    // The unread bits in stream order: the forward reader's are the lowest unread_ bits, the
    // next one highest, with bits already read above them; the reverse reader's are the
    // lowest unread_ bits, the next one lowest, with zeros above them.
    uint64_t window_ = 0;
    uint32_t unread_ = 0;  // <= 64

private:
    void clearRegister();
    uint32_t wordAt(const uint8_t* p, uint32_t bits) const;
    void topUp();
    void startSegment(uint32_t index);

    const bool reversed_ = false;
    uint32_t total_bits_ = 0;
    std::array<Segment, kMaxSegments> segments_{};
    uint32_t segment_count_ = 0;
    uint32_t segment_index_ = 0;
    bool segment_started_ = false;
    const uint8_t* cursor_ = nullptr;  // next unread byte of the current segment
    uint32_t cursor_bits_ = 0;         // bits of the current segment not yet loaded
    std::array<uint32_t, kMaxMarks> marks_{};
    uint32_t mark_count_ = 0;
    uint32_t mark_cursor_ = 0;
};

// Assembles values most significant bit first: the register's next bit is its highest unread
// one.
class BitReader final : public BitSource {
public:
    BitReader() : BitSource(false) {}

    // n = 0..32 bits, the first bit read becomes the most significant.
    uint32_t read(uint32_t n) {
        if (n <= 32 && n <= unread_) {  // already in the register
            unread_ -= n;
            // The shift leaves the n bits lowest; those read before are cut by the mask. (The
            // count reaches 64 only when n is 0, whose mask is empty; `& 63` keeps the shift
            // defined there and costs nothing, x86 shifting modulo 64 anyway.)
            return static_cast<uint32_t>(window_ >> (unread_ & 63)) &
                   static_cast<uint32_t>((uint64_t{1} << n) - 1);
        }
        return readAcross(n);
    }
    // The unread bits of the register, the next one in bit 63, zeros past them (there are
    // bitsInRegister() of them); lets a decoder look at a whole code before it reads it.
    uint64_t peekRegister() const { return unread_ == 0 ? 0 : window_ << (64 - unread_); }
    // Drops n <= bitsInRegister() bits of the register.
    void skip(uint32_t n) { unread_ -= n; }

private:
    uint32_t readAcross(uint32_t n);
};

// Assembles values least significant bit first: the first bit read lands in bit 0 (the
// register's next bit is its lowest unread one).
class ReverseBitReader final : public BitSource {
public:
    ReverseBitReader() : BitSource(true) {}

    // n = 0..32 bits, placed from bit `shift` upwards.
    uint32_t readShifted(uint32_t n, uint32_t shift);
    uint32_t read(uint32_t n) { return readShifted(n, 0); }
    // Counts zero bits up to the next 1 bit, at most max + 1 of them (max 0..31): consumes
    // the zeros and the 1 and returns the zeros, or consumes max + 1 zeros and returns max + 1.
    uint32_t bitScan(uint32_t max);

private:
    uint32_t depletedRead(uint32_t n, uint32_t shift);
    const char* depletedName() const override;
    int32_t depletedCheck() const override;
};

// Exp-Golomb of order 0 with at most 4 leading zeros (values 0..30); a longer prefix is
// malformed data.
uint32_t decodeExpGolomb(BitReader& reader);
// Golomb-Rice with parameter k: a zero prefix q ended by a 1; q <= 6 gives (q << k) plus k
// more bits, q = 7 an escaped 8-bit value; eight zeros give 0 (only those eight are consumed).
uint32_t decodeGolombRice(BitReader& reader, uint32_t k);

}  // namespace vorna::imaging::tile
