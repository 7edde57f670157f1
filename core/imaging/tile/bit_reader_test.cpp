#include "core/imaging/tile/bit_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/runtime/event_log_testing.h"
#include "testing/support/bytes.h"

namespace vorna::imaging::tile {
namespace {

using vorna::testing::bitsOf;

size_t bitCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '0' || c == '1';
    return n;
}

template <class Reader>
DecodeError errorOf(Reader& reader, uint32_t n) {
    try {
        (void)reader.read(n);
    } catch (const DecodeError& e) {
        return e;
    }
    ADD_FAILURE() << "no decode error";
    return {};
}

TEST(BitReaderTest, ForwardAssemblesMostSignificantFirstAcrossSegments) {
    const auto a = bitsOf("1011 0011 01");  // 10 bits
    const auto b = bitsOf("1110 0");        // 5 bits
    BitReader r;
    r.append(10, a.data());
    r.append(5, b.data());
    EXPECT_EQ(r.totalBits(), 15u);
    EXPECT_EQ(r.read(3), 0b101u);
    EXPECT_EQ(r.read(9), 0b100110111u);  // 7 bits of a, then 2 of b
    EXPECT_EQ(r.read(3), 0b100u);
    EXPECT_EQ(errorOf(r, 1).check, check::kForwardReaderDepleted);
}

TEST(BitReaderTest, ReverseAssemblesLeastSignificantFirst) {
    const auto a = bitsOf("1100 0001 1");  // 9 bits
    ReverseBitReader r;
    r.append(9, a.data());
    EXPECT_EQ(r.read(8), 0x83u);  // stream bits 1,1,0,0,0,0,0,1
    EXPECT_EQ(r.readShifted(1, 4), 0x10u);
    const DecodeError e = errorOf(r, 1);
    EXPECT_EQ(e.check, check::kReverseReaderDepleted);
    EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_REVERSE_FIFO::depleted_read");
}

TEST(BitReaderTest, SegmentStartingThreeBytesBeforeAWordBoundaryLoadsEightBits) {
    alignas(4) uint8_t buffer[12] = {0, 0, 0, 0xA5, 0x3C, 0xFF, 0, 0, 0, 0, 0, 0};
    BitReader r;
    r.append(24, buffer + 3);
    EXPECT_EQ(r.read(1), 1u);
    EXPECT_EQ(r.bitsInRegister(), 7u);
    EXPECT_EQ(r.read(7), 0x25u);
    EXPECT_EQ(r.read(16), 0x3CFFu);
    EXPECT_EQ(r.bitsInRegister(), 0u);
}

TEST(BitReaderTest, FiveBitSegmentLoadsFiveBits) {
    alignas(4) uint8_t buffer[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    BitReader r;
    r.append(5, buffer);
    EXPECT_EQ(r.read(2), 3u);
    EXPECT_EQ(r.bitsInRegister(), 3u);
    EXPECT_EQ(r.read(3), 7u);  // exactly to the end
    EXPECT_EQ(errorOf(r, 1).check, check::kForwardReaderDepleted);
}

TEST(BitReaderTest, EmptyReaderAndEmptySegmentsRunDry) {
    BitReader empty;
    const DecodeError e = errorOf(empty, 1);
    EXPECT_EQ(e.code, 1);
    EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_FIFO::bit_register_depleted");
    const uint8_t byte = 0x80;
    BitReader gaps;
    gaps.append(0, &byte);
    gaps.append(1, &byte);
    gaps.append(0, &byte);
    EXPECT_EQ(gaps.read(1), 1u);
    EXPECT_EQ(errorOf(gaps, 1).check, check::kForwardReaderDepleted);
}

struct RaggedStream {
    struct Piece {
        std::vector<uint8_t> bytes;
        uint32_t offset;
        uint32_t bits;
    };
    std::vector<Piece> pieces;
    std::vector<int> bits;

    explicit RaggedStream(uint32_t seed) {
        std::mt19937 random(seed);
        const uint32_t count = 1 + random() % 12;
        for (uint32_t s = 0; s < count; ++s) {
            Piece piece{
                {}, static_cast<uint32_t>(random() % 4), static_cast<uint32_t>(random() % 70)};
            piece.bytes.resize(piece.offset + (piece.bits + 7) / 8);
            for (uint32_t i = 0; i < piece.bits; ++i) {
                const int b = static_cast<int>(random() & 1);
                bits.push_back(b);
                if (b) piece.bytes[piece.offset + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
            pieces.push_back(std::move(piece));
        }
    }
    void appendTo(BitSource& reader) const {
        for (const Piece& p : pieces) reader.append(p.bits, p.bytes.data() + p.offset);
    }
};

// Random segment lengths at random offsets: both readers give back the bits in order, in
// reads of random sizes, and run dry exactly at the end.
TEST(BitReaderTest, RoundTripOverRaggedSegments) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        const RaggedStream stream(seed);
        BitReader forward;
        ReverseBitReader reverse;
        stream.appendTo(forward);
        stream.appendTo(reverse);
        std::mt19937 sizes(seed);
        size_t at = 0;
        while (at < stream.bits.size()) {
            const uint32_t n = std::min<uint32_t>(1 + sizes() % 32,
                                                  static_cast<uint32_t>(stream.bits.size() - at));
            uint32_t expected_forward = 0;
            uint32_t expected_reverse = 0;
            for (uint32_t i = 0; i < n; ++i) {
                expected_forward =
                    expected_forward << 1 | static_cast<uint32_t>(stream.bits[at + i]);
                expected_reverse |= static_cast<uint32_t>(stream.bits[at + i]) << i;
            }
            ASSERT_EQ(forward.read(n), expected_forward) << "seed " << seed << " bit " << at;
            ASSERT_EQ(reverse.read(n), expected_reverse) << "seed " << seed << " bit " << at;
            at += n;
        }
        EXPECT_EQ(errorOf(forward, 1).check, check::kForwardReaderDepleted);
        EXPECT_EQ(errorOf(reverse, 1).check, check::kReverseReaderDepleted);
    }
}

// Each segment sits at the very end of its own allocation: a load that strayed past the
// segment's last byte would be reported by AddressSanitizer.
TEST(BitReaderTest, LoadsStopAtTheSegmentsLastByte) {
    for (uint32_t bytes = 1; bytes <= 9; ++bytes) {
        for (uint32_t lead = 0; lead < 4; ++lead) {
            auto block = std::make_unique<uint8_t[]>(lead + bytes);
            for (uint32_t i = 0; i < lead + bytes; ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
            const uint8_t* segment = block.get() + lead;
            BitReader forward;
            ReverseBitReader reverse;
            forward.append(bytes * 8, segment);
            reverse.append(bytes * 8 - 3, segment);
            for (uint32_t i = 0; i < bytes; ++i) EXPECT_EQ(forward.read(8), segment[i]);
            uint32_t first_five = 0;
            for (uint32_t i = 0; i < 5; ++i)
                first_five |= static_cast<uint32_t>(segment[0] >> (7 - i) & 1) << i;
            EXPECT_EQ(reverse.read(5), first_five);
            for (uint32_t left = bytes * 8 - 8; left > 0;) {
                const uint32_t n = std::min(left, 32u);
                (void)reverse.read(n);
                left -= n;
            }
            EXPECT_EQ(reverse.availableBits(64), 0u);
            EXPECT_EQ(forward.availableBits(64), 0u);
        }
    }
}

// How many bits the register holds after each read of n bits from one segment that starts
// `lead` bytes past a 4-byte boundary: the segment's first load stops at the next boundary;
// then further words are loaded (the last one cut at the segment's end) while the register
// holds 32 bits or fewer, by the forward reader as soon as a read finds too few bits in the
// register, by the reverse reader once a read has taken all of them.
struct RegisterFill {
    uint32_t unread = 0;
    uint32_t unloaded;
    uint32_t first;
    bool reverse;
    bool started = false;

    RegisterFill(uint32_t bits, uint32_t lead, bool reversed)
        : unloaded(bits), first(8 * (4 - lead)), reverse(reversed) {}
    void read(uint32_t n) {
        while (n > 0) {
            if (unread < n && !started) {
                started = true;
                unread = std::min(first, unloaded);
                unloaded -= unread;
            } else if (reverse ? unread == 0 : unread < n) {
                while (unread <= 32 && unloaded > 0) {
                    const uint32_t word = std::min(32u, unloaded);
                    unread += word;
                    unloaded -= word;
                }
            }
            const uint32_t take = std::min(n, unread);
            unread -= take;
            n -= take;
        }
    }
};

// Segments of a few words, each at the very end of its own allocation (so that AddressSanitizer
// reports a load past its last byte) and read in fields of one size as the decoders read them:
// every field is the stream's next bits, and the register fills as RegisterFill says, which is
// what a decoder that looks at the register before it reads sees.
TEST(BitReaderTest, FieldsOfEverySizeOverSegmentsOfAFewWords) {
    for (const uint32_t bits : {93u, 96u, 97u, 128u, 131u, 259u}) {
        for (uint32_t lead = 0; lead < 4; ++lead) {
            const uint32_t bytes = (bits + 7) / 8;
            auto block = std::make_unique<uint8_t[]>(lead + bytes);
            std::mt19937 random(bits * 4 + lead);
            for (uint32_t i = 0; i < lead + bytes; ++i) block[i] = static_cast<uint8_t>(random());
            const uint8_t* segment = block.get() + lead;
            auto bitAt = [segment](uint32_t i) {
                return uint32_t{segment[i / 8]} >> (7 - i % 8) & 1;
            };
            for (uint32_t n = 1; n <= 32; ++n) {
                BitReader forward;
                ReverseBitReader reverse;
                forward.append(bits, segment);
                reverse.append(bits, segment);
                RegisterFill forward_fill(bits, lead, false);
                RegisterFill reverse_fill(bits, lead, true);
                for (uint32_t at = 0; at + n <= bits; at += n) {
                    uint32_t expected_forward = 0;
                    uint32_t expected_reverse = 0;
                    for (uint32_t i = 0; i < n; ++i) {
                        expected_forward = expected_forward << 1 | bitAt(at + i);
                        expected_reverse |= bitAt(at + i) << i;
                    }
                    forward_fill.read(n);
                    reverse_fill.read(n);
                    const std::string where = std::to_string(bits) + " bits from byte " +
                                              std::to_string(lead) + ", fields of " +
                                              std::to_string(n) + ", at bit " + std::to_string(at);
                    ASSERT_EQ(forward.read(n), expected_forward) << where;
                    ASSERT_EQ(reverse.read(n), expected_reverse) << where;
                    ASSERT_EQ(forward.bitsInRegister(), forward_fill.unread) << where;
                    ASSERT_EQ(reverse.bitsInRegister(), reverse_fill.unread) << where;
                }
            }
        }
    }
}

TEST(BitReaderTest, SectionsEndAtMarks) {
    const auto a = bitsOf("1010 1010 10");    // 10 bits
    const auto b = bitsOf("0101 0101 0101");  // 12 bits
    const auto c = bitsOf("11111");           // 5 bits
    BitReader r;
    r.append(10, a.data());
    r.mark();
    r.append(12, b.data());
    r.mark();
    r.append(5, c.data());
    r.mark();
    EXPECT_EQ(r.availableBits(1000), 10u);
    EXPECT_EQ(r.read(3), 0b101u);
    EXPECT_EQ(r.availableBits(1000), 7u);
    r.nextSection();
    EXPECT_EQ(r.availableBits(1000), 12u);
    EXPECT_EQ(r.read(4), 0b0101u);
    r.nextSection();
    EXPECT_EQ(r.availableBits(1000), 5u);
    EXPECT_EQ(r.read(5), 0b11111u);
    r.nextSection();  // the last mark names no segment: the reader is empty
    EXPECT_EQ(r.availableBits(1000), 0u);
    EXPECT_EQ(errorOf(r, 1).check, check::kForwardReaderDepleted);
    r.nextSection();  // no mark pending: nothing happens
}

// With no mark pending, nextSection leaves the reader where it is.
TEST(BitReaderTest, NextSectionWithoutAMarkChangesNothing) {
    const auto a = bitsOf("1010 1010 10");
    BitReader r;
    r.append(10, a.data());
    EXPECT_EQ(r.read(3), 0b101u);
    r.nextSection();
    EXPECT_EQ(r.availableBits(1000), 7u);
    EXPECT_EQ(r.read(7), 0b0101010u);
    r.nextSection();
    EXPECT_EQ(r.availableBits(1000), 0u);
    EXPECT_EQ(errorOf(r, 1).check, check::kForwardReaderDepleted);
}

// A reader used again after reset knows only its new segments and marks: neither the marks
// passed before nor a segment of the old list past the new ones is read.
TEST(BitReaderTest, ResetForgetsTheSegmentsAndMarksOfTheLastUse) {
    const auto a = bitsOf("1111 1111");
    const auto b = bitsOf("0000 0000 0000");
    const auto c = bitsOf("11011");
    const auto x = bitsOf("1001");
    const auto y = bitsOf("011");
    BitReader r;
    r.append(8, a.data());
    r.mark();
    r.append(12, b.data());
    r.mark();
    r.append(5, c.data());
    r.nextSection();
    r.nextSection();
    EXPECT_EQ(r.read(5), 0b11011u);
    r.reset();
    r.append(4, x.data());
    r.mark();
    r.append(3, y.data());
    r.mark();
    EXPECT_EQ(r.totalBits(), 7u);
    EXPECT_EQ(r.availableBits(1000), 4u);
    EXPECT_EQ(r.read(4), 0b1001u);
    r.nextSection();
    EXPECT_EQ(r.availableBits(1000), 3u);
    EXPECT_EQ(r.read(3), 0b011u);
    r.nextSection();  // the last mark names no segment
    EXPECT_EQ(r.availableBits(1000), 0u);
    EXPECT_EQ(errorOf(r, 1).check, check::kForwardReaderDepleted);
}

// The bits of a segment's last byte past its end are not part of the stream: the register
// shows zeros there, whatever the byte holds.
TEST(BitReaderTest, PeekShowsZerosPastTheSegmentsEnd) {
    struct Case {
        uint32_t bits;
        uint32_t read;
        uint64_t ahead;
    };
    const Case cases[] = {
        {10, 1, 0x1FFull << 55},  // first load, ending inside the second byte
        {36, 33, 0x7ull << 61},   // a top-up load of 4 bits from the fifth byte
        {3, 1, 0x3ull << 62},     // a segment of less than a byte
        {40, 33, 0x7Full << 57},  // a whole fifth byte: nothing to cut
    };
    alignas(4) const std::array<uint8_t, 8> ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const Case& c : cases) {
        BitReader r;
        r.append(c.bits, ones.data());
        for (uint32_t left = c.read; left > 0;) {
            const uint32_t n = std::min(left, 32u);
            (void)r.read(n);
            left -= n;
        }
        EXPECT_EQ(r.bitsInRegister(), c.bits - c.read) << c.bits;
        EXPECT_EQ(r.peekRegister(), c.ahead) << c.bits << " bits, " << c.read << " read";
    }
}

// Two sections: 16 bytes, then 4.
struct TwoSections {
    alignas(4) std::array<uint8_t, 16> first = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    alignas(4) std::array<uint8_t, 4> second = {0xC3, 0x5A, 0x0F, 0xF0};

    void appendTo(BitSource& reader) const {
        reader.append(128, first.data());
        reader.mark();
        reader.append(32, second.data());
    }
};

// A section skipped while the register holds two words of it: nothing of it is read after.
TEST(BitReaderTest, NextSectionDropsAFullRegister) {
    const TwoSections sections;
    BitReader forward;
    sections.appendTo(forward);
    EXPECT_EQ(forward.read(32), 0x00112233u);
    EXPECT_EQ(forward.read(8), 0x44u);
    EXPECT_EQ(forward.availableBits(1000), 88u);
    forward.nextSection();
    EXPECT_EQ(forward.availableBits(1000), 32u);
    EXPECT_EQ(forward.remainingBits(), 32u);
    EXPECT_EQ(forward.read(12), 0xC35u);
    EXPECT_EQ(forward.read(20), 0xA0FF0u);
    EXPECT_EQ(errorOf(forward, 1).check, check::kForwardReaderDepleted);

    ReverseBitReader reverse;
    sections.appendTo(reverse);
    (void)reverse.read(32);
    EXPECT_EQ(reverse.read(8), 0x22u);  // stream bits 0,1,0,0,0,1,0,0
    EXPECT_EQ(reverse.availableBits(1000), 88u);
    reverse.nextSection();
    EXPECT_EQ(reverse.availableBits(1000), 32u);
    EXPECT_EQ(reverse.read(8), 0xC3u);  // stream bits 1,1,0,0,0,0,1,1
    EXPECT_EQ(reverse.read(24), 0x0FF05Au);
    EXPECT_EQ(errorOf(reverse, 1).check, check::kReverseReaderDepleted);
}

TEST(BitReaderTest, AvailableBitsMayStopAtTheLimit) {
    const std::vector<uint8_t> data(4, 0xFF);
    BitReader r;
    for (int i = 0; i < 10; ++i) r.append(32, data.data());
    EXPECT_GE(r.availableBits(40), 40u);
    EXPECT_LT(r.availableBits(40), 320u);
    EXPECT_EQ(r.availableBits(1000), 320u);
}

TEST(BitReaderTest, CopyBytesOutTakesWholeBytesOfEverySegment) {
    const std::vector<uint8_t> a{1, 2, 3};
    const std::vector<uint8_t> b{4, 5};
    BitReader r;
    r.append(20, a.data());  // two whole bytes
    r.append(16, b.data());
    std::vector<uint8_t> out(8, 0xEE);
    EXPECT_EQ(r.copyBytesOut(out.data(), out.size()), 4u);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 4, 5, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(r.copyBytesOut(out.data(), 3), 3u);
}

TEST(BitReaderTest, SegmentAndMarkTablesRefuseOverflow) {
    const uint8_t byte = 0xFF;
    BitReader r;
    for (uint32_t i = 0; i < BitSource::kMaxSegments; ++i) r.append(8, &byte);
    EXPECT_EQ(r.segmentCount(), 4000u);
    try {
        r.append(8, &byte);
        FAIL() << "segment 4001 accepted";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.check, check::kTooManySegments);
        EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_FIFO::append");
    }
    for (uint32_t i = 0; i < BitSource::kMaxMarks; ++i) r.mark();
    try {
        r.mark();
        FAIL() << "mark 301 accepted";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.check, check::kTooManyMarks);
    }
}

TEST(BitReaderTest, BitScanCountsZerosUpToItsLimit) {
    struct Case {
        const char* bits;
        uint32_t max;
        uint32_t result;
        uint32_t consumed;
    };
    const Case cases[] = {
        {"00001 111", 3, 4, 4},  {"01 000000", 3, 1, 2},  {"1 0000000", 0, 0, 1},
        {"0000000 1", 31, 7, 8}, {"00 1 00000", 1, 2, 2},
    };
    for (const Case& c : cases) {
        const auto data = bitsOf(c.bits);
        ReverseBitReader r;
        r.append(static_cast<uint32_t>(bitCount(c.bits)), data.data());
        EXPECT_EQ(r.bitScan(c.max), c.result) << c.bits;
        EXPECT_EQ(r.availableBits(100), bitCount(c.bits) - c.consumed) << c.bits;
    }
}

// Exp-Golomb and Golomb-Rice codes of the examples, at every starting bit of a word.
TEST(GolombTest, ExamplesDecodeAtEveryBitOffset) {
    struct Case {
        const char* bits;
        int32_t k;  // -1: exp-Golomb
        uint32_t value;
    };
    const Case cases[] = {
        {"1", -1, 0},          {"010", -1, 1},    {"00111", -1, 6},
        {"000011111", -1, 30}, {"001 10", 2, 10}, {"0000000 1 01011010", 3, 0x5A},
        {"1", 0, 0},           {"0000001", 0, 6}, {"000001 111", 3, 47},
        {"00000000", 2, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t lead = 0; lead < 32; ++lead) {
            const std::string text = std::string(lead, '1') + c.bits + "1";
            const auto data = bitsOf(text);
            BitReader r;
            r.append(static_cast<uint32_t>(bitCount(text)), data.data());
            (void)r.read(lead);
            const uint32_t value =
                c.k < 0 ? decodeExpGolomb(r) : decodeGolombRice(r, static_cast<uint32_t>(c.k));
            EXPECT_EQ(value, c.value) << c.bits << " after " << lead;
            EXPECT_EQ(r.read(1), 1u) << c.bits << ": the code's bits were consumed exactly";
        }
    }
}

// Codes decoded bit by bit through read(1), as the decoders' definitions read them.
uint32_t expGolombBitByBit(BitReader& r) {
    uint32_t zeros = 0;
    while (r.read(1) == 0) {
        if (++zeros > 4) return ~0u;
    }
    return zeros == 0 ? 0 : r.read(zeros) + (1u << zeros) - 1;
}

uint32_t golombRiceBitByBit(BitReader& r, uint32_t k) {
    uint32_t q = 0;
    while (q < 8 && r.read(1) == 0) ++q;
    if (q == 8) return 0;
    if (q == 7) return r.read(8);
    return (q << k) + r.read(k);
}

// Random bits (so also malformed and cut-off codes) over ragged segments, so that codes
// straddle words and segments: taking a whole code from the register gives what reading it
// bit by bit gives, and leaves the reader at the same place.
TEST(GolombTest, CodesInTheRegisterDecodeAsBitByBit) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        const RaggedStream stream(seed);
        BitReader fast;
        BitReader slow;
        stream.appendTo(fast);
        stream.appendTo(slow);
        std::mt19937 choice(seed);
        for (;;) {
            const uint32_t k = choice() % 10;  // 9: exp-Golomb
            uint32_t expected = 0;
            try {
                expected = k == 9 ? expGolombBitByBit(slow) : golombRiceBitByBit(slow, k);
            } catch (const DecodeError&) {
                EXPECT_THROW(k == 9 ? decodeExpGolomb(fast) : decodeGolombRice(fast, k),
                             DecodeError)
                    << "seed " << seed;
                break;
            }
            if (expected == ~0u) {
                EXPECT_THROW(decodeExpGolomb(fast), DecodeError) << "seed " << seed;
                break;
            }
            ASSERT_EQ(k == 9 ? decodeExpGolomb(fast) : decodeGolombRice(fast, k), expected)
                << "seed " << seed << " k " << k;
            ASSERT_EQ(fast.remainingBits(), slow.remainingBits()) << "seed " << seed;
        }
    }
}

TEST(GolombTest, ExpGolombPrefixBeyondFourZerosIsRefused) {
    const auto data = bitsOf("00000 1111");
    BitReader r;
    r.append(10, data.data());
    try {
        (void)decodeExpGolomb(r);
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_GOLOMB::decode_exp_golomb");
        EXPECT_EQ(e.check, check::kExpGolombPrefix);
    }
}

// A read of more than 32 bits is a caller's bug, not malformed data: it stops the process.
TEST(BitReaderDeathTest, ReadsOfMoreThan32BitsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(4) const std::array<uint8_t, 8> data{};
    EXPECT_EXIT(
        {
            quil_event_log_set_assert_sleep([](uint32_t) {});
            BitReader r;
            r.append(64, data.data());
            (void)r.read(33);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(
        {
            quil_event_log_set_assert_sleep([](uint32_t) {});
            ReverseBitReader r;
            r.append(64, data.data());
            (void)r.read(33);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // A Golomb-Rice parameter past 32 is one too: its plain bits are a read of more than 32.
    alignas(4) const std::array<uint8_t, 12> code{0, 0, 0, 0, 0xC0};
    EXPECT_EXIT(
        {
            quil_event_log_set_assert_sleep([](uint32_t) {});
            BitReader r;
            r.append(96, code.data());
            (void)r.read(32);
            (void)r.read(1);  // the register now holds the next 63 bits, the whole code
            (void)decodeGolombRice(r, 33);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace vorna::imaging::tile
