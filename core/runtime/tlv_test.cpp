#include "core/runtime/tlv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "testing/support/event_log_capture.h"

using vorna::testing::EventLogCapture;

namespace {

constexpr uint32_t kAudi = quil_tlv_fourcc('a', 'u', 'd', 'i');

struct Stream {
    explicit Stream(std::vector<uint8_t> initial) : bytes(std::move(initial)) {
        quil_bstream_init(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    std::vector<uint8_t> bytes;
    quil_bstream stream{};
};

TEST(Tlv, FiveByteValueIsPaddedToSixteenBytes) {
    Stream s(std::vector<uint8_t>(16, 0xEE));
    const uint8_t value[5] = {1, 2, 3, 4, 5};
    quil_tlv_set_tlvraw(&s.stream, kAudi, sizeof value, value);
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), 16u);
    EXPECT_EQ(s.bytes,
              (std::vector<uint8_t>{'a', 'u', 'd', 'i', 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));

    quil_bstream_set_curpos(&s.stream, 0);
    uint32_t type = 0, length = 0, next = 0;
    ASSERT_EQ(quil_tlv_get_tl(&s.stream, &type, &length, &next), QUIL_OK);
    EXPECT_EQ(type, kAudi);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(next, 16u);
    uint8_t back[5];
    EXPECT_EQ(quil_tlv_get_vraw(&s.stream, sizeof back, back), QUIL_OK);
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), 16u);
    EXPECT_EQ(back[4], 5);
}

TEST(Tlv, ThreeByteValueGetsOnePaddingByte) {
    Stream s(std::vector<uint8_t>(12, 0xEE));
    const uint8_t value[3] = {7, 8, 9};
    quil_tlv_set_tlvraw(&s.stream, kAudi, sizeof value, value);
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), 12u);
    EXPECT_EQ(s.bytes, (std::vector<uint8_t>{'a', 'u', 'd', 'i', 0, 0, 0, 3, 7, 8, 9, 0}));
}

TEST(Tlv, FixedWidthWritersUseBigEndianAndPadding) {
    Stream s(std::vector<uint8_t>(36, 0xEE));
    quil_tlv_set_tlvraw_u8(&s.stream, 1, 0xAB);
    quil_tlv_set_tlvraw_u16(&s.stream, 2, 0x1234);
    quil_tlv_set_tlvraw_u32(&s.stream, 3, 0x01020304);
    EXPECT_EQ(s.bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 0xAB, 0,    0, 0,  //
                                             0, 0, 0, 2, 0, 0, 0, 2, 0x12, 0x34, 0, 0,  //
                                             0, 0, 0, 3, 0, 0, 0, 4, 1,    2,    3, 4}));

    quil_bstream_set_curpos(&s.stream, 0);
    uint32_t type, length, next;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    ASSERT_EQ(quil_tlv_get_tl(&s.stream, &type, &length, &next), QUIL_OK);
    EXPECT_EQ(quil_tlv_get_vraw_u8(&s.stream, &u8), QUIL_OK);
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), next);
    ASSERT_EQ(quil_tlv_get_tl(&s.stream, &type, &length, &next), QUIL_OK);
    EXPECT_EQ(quil_tlv_get_vraw_u16(&s.stream, &u16), QUIL_OK);
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), next);
    ASSERT_EQ(quil_tlv_get_tl(&s.stream, &type, &length, &next), QUIL_OK);
    EXPECT_EQ(quil_tlv_get_vraw_u32(&s.stream, &u32), QUIL_OK);
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), 36u);
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u32, 0x01020304u);
}

TEST(Tlv, SixByteStreamGivesTypeAndZeroLength) {
    Stream s({'a', 'u', 'd', 'i', 0, 0});
    uint32_t type = 0, length = 99, next = 0;
    EXPECT_EQ(quil_tlv_get_tl(&s.stream, &type, &length, &next), QUIL_ERR_FAILURE);
    EXPECT_EQ(type, kAudi);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), 4u);
    // A walk that moves to next always ends: next is the stream's end, not the current position.
    EXPECT_EQ(next, 6u);
}

// A header cut short anywhere is refused, with the walk sent to the end.
TEST(Tlv, HeaderShorterThanEightBytesIsRefused) {
    for (uint32_t size = 1; size < 8; ++size) {
        SCOPED_TRACE(size);
        Stream s(std::vector<uint8_t>(size, 0));
        uint32_t type, length, next = 99;
        EXPECT_EQ(quil_tlv_get_tl(&s.stream, &type, &length, &next), QUIL_ERR_FAILURE);
        EXPECT_EQ(next, size);
    }
}

// Peer-given lengths that would pass the end, including ones that wrap 32-bit arithmetic.
TEST(Tlv, LengthPastTheEndIsRefusedWithoutWrapping) {
    for (const uint32_t length : {5u, 0x7FFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        Stream s({0, 0, 0, 7, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                  uint8_t(length), 1, 2, 3, 4});
        uint32_t type, got, next;
        EXPECT_EQ(quil_tlv_get_tl(&s.stream, &type, &got, &next), QUIL_ERR_FAILURE);
        EXPECT_EQ(got, length);
        EXPECT_EQ(next, 12u);
    }
}

TEST(Tlv, LastRecordWithoutPaddingIsAccepted) {
    Stream s({0, 0, 0, 7, 0, 0, 0, 1, 0x42});
    uint32_t type, length, next;
    uint8_t value = 0;
    EXPECT_EQ(quil_tlv_get_tl(&s.stream, &type, &length, &next), QUIL_OK);
    EXPECT_EQ(next, 9u);
    EXPECT_EQ(quil_tlv_get_vraw_u8(&s.stream, &value), QUIL_OK);
    EXPECT_EQ(value, 0x42);
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), 9u);  // the padding move is dropped
}

// A record with no value whose header fills the stream to its last byte is whole.
TEST(Tlv, EmptyValueEndingTheStreamIsAccepted) {
    Stream s({'a', 'u', 'd', 'i', 0, 0, 0, 0});
    uint32_t type = 0, length = 99, next = 0;
    EXPECT_EQ(quil_tlv_get_tl(&s.stream, &type, &length, &next), QUIL_OK);
    EXPECT_EQ(type, kAudi);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(next, 8u);
}

TEST(Tlv, ShortValueReadsAsZeros) {
    Stream s({0xFF, 0xFF, 0xFF});
    uint32_t u32 = 7;
    uint16_t u16 = 7;
    EXPECT_EQ(quil_tlv_get_vraw_u32(&s.stream, &u32), QUIL_ERR_FAILURE);
    EXPECT_EQ(u32, 0u);
    EXPECT_EQ(quil_tlv_get_vraw_u16(&s.stream, &u16), QUIL_OK);
    EXPECT_EQ(u16, 0xFFFF);
    // The 2-byte padding move would pass the end and is dropped.
    EXPECT_EQ(quil_bstream_get_curpos(&s.stream), 2u);
}

TEST(Tlv, RecordWalkVisitsEveryRecordOnce) {
    Stream s(std::vector<uint8_t>(12 + 16 + 12 + 12, 0));
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    const uint8_t four[4] = {};
    quil_tlv_set_tlvraw_u32(&s.stream, 1, 10);
    quil_tlv_set_tlvraw(&s.stream, 2, sizeof five, five);
    quil_tlv_set_tlvraw(&s.stream, 3, sizeof four, four);
    quil_tlv_set_tlvraw_u8(&s.stream, 4, 1);
    quil_bstream_set_curpos(&s.stream, 0);

    std::vector<uint32_t> types;
    while (quil_bstream_get_num_left(&s.stream) > 0) {
        uint32_t type, length, next;
        if (quil_tlv_get_tl(&s.stream, &type, &length, &next) != QUIL_OK) {
            break;
        }
        types.push_back(type);
        quil_bstream_set_curpos(&s.stream, next);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(Tlv, LogsTheTypeAsFourCharacters) {
    EventLogCapture log(EventLogCapture::FilterMode{3});
    quil_tlv_log_fourcc(kAudi);
    const auto lines = log.closeAndFind();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FourCC Type: audi"), lines.end());
}

}  // namespace

// A caller that hands in no stream, no answer or no bytes made a programming error: the
// assertion stops the process (an abort, not a fault through the missing pointer).
TEST(TlvDeathTest, MissingPointersAndEmptyValuesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        void (*call)();
    } cases[] = {
        {"no stream for a header",
         [] {
             uint32_t type, length, next;
             (void)quil_tlv_get_tl(nullptr, &type, &length, &next);
         }},
        {"no answer for the length",
         [] {
             Stream s(std::vector<uint8_t>(8));
             uint32_t type, next;
             (void)quil_tlv_get_tl(&s.stream, &type, nullptr, &next);
         }},
        {"no room for a value",
         [] {
             Stream s(std::vector<uint8_t>(8));
             (void)quil_tlv_get_vraw(&s.stream, 4, nullptr);
         }},
        {"a value of no bytes",
         [] {
             Stream s(std::vector<uint8_t>(8));
             uint8_t byte = 0;
             (void)quil_tlv_get_vraw(&s.stream, 0, &byte);
         }},
        {"no answer for a byte",
         [] {
             Stream s(std::vector<uint8_t>(8));
             (void)quil_tlv_get_vraw_u8(&s.stream, nullptr);
         }},
        {"a record of no source",
         [] {
             Stream s(std::vector<uint8_t>(16));
             quil_tlv_set_tlvraw(&s.stream, kAudi, 4, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT), "");
    }
}
