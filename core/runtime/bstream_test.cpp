#include "core/runtime/bstream.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>

namespace {

TEST(BStream, ReadsWordsInMachineOrderAndAdvances) {
    std::array<uint8_t, 7> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    quil_bstream stream;
    quil_bstream_init(&stream, bytes.data(), bytes.size());

    EXPECT_EQ(quil_bstream_getraw_u8(&stream), 0x01);
    EXPECT_EQ(quil_bstream_getraw_u16(&stream), 0x0302);
    EXPECT_EQ(quil_bstream_getraw_u32(&stream), 0x07060504u);
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 7u);
    EXPECT_EQ(quil_bstream_get_num_left(&stream), 0u);
}

TEST(BStream, ShortWordReadGivesZeroAndKeepsPosition) {
    std::array<uint8_t, 5> bytes{0xAA, 0x11, 0x22, 0x33, 0x44};
    quil_bstream stream;
    quil_bstream_init(&stream, bytes.data(), bytes.size());
    quil_bstream_getraw_u8(&stream);
    quil_bstream_getraw_u8(&stream);

    EXPECT_EQ(quil_bstream_getraw_u32(&stream), 0u);  // 3 bytes left
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 2u);
    EXPECT_EQ(quil_bstream_get_num_left(&stream), 3u);
    EXPECT_EQ(quil_bstream_getraw_u16(&stream), 0x3322);
    EXPECT_EQ(quil_bstream_getraw_u16(&stream), 0u);
    EXPECT_EQ(quil_bstream_getraw_u8(&stream), 0x44);
    EXPECT_EQ(quil_bstream_getraw_u8(&stream), 0u);
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 5u);
}

TEST(BStream, ShortCountedReadZeroFillsDestination) {
    std::array<uint8_t, 4> bytes{1, 2, 3, 4};
    quil_bstream stream;
    quil_bstream_init(&stream, bytes.data(), bytes.size());
    quil_bstream_getraw_u8(&stream);

    std::array<uint8_t, 4> dest;
    dest.fill(0xEE);
    EXPECT_FALSE(quil_bstream_getraw(&stream, 4, dest.data()));
    EXPECT_EQ(dest, (std::array<uint8_t, 4>{}));
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 1u);

    EXPECT_TRUE(quil_bstream_getraw(&stream, 3, dest.data()));
    EXPECT_EQ(dest[0], 2);
    EXPECT_EQ(dest[2], 4);
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 4u);
}

TEST(BStream, SetCurposAcceptsLengthAndIgnoresBeyond) {
    std::array<uint8_t, 8> bytes{};
    quil_bstream stream;
    quil_bstream_init(&stream, bytes.data(), bytes.size());

    quil_bstream_set_curpos(&stream, 8);
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 8u);
    EXPECT_EQ(quil_bstream_get_num_left(&stream), 0u);
    quil_bstream_set_curpos(&stream, 3);
    quil_bstream_set_curpos(&stream, 9);
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 3u);
    quil_bstream_set_curpos(&stream, 0xFFFFFFFFu);
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 3u);
}

// The fields are open to callers: a position set past the end by hand reads nothing.
TEST(BStream, PositionPastTheEndReadsNothing) {
    std::array<uint8_t, 8> bytes{1, 2, 3, 4, 5, 6, 7, 8};
    quil_bstream stream;
    quil_bstream_init(&stream, bytes.data(), 4);
    stream.curpos = 6;
    EXPECT_EQ(quil_bstream_get_num_left(&stream), 0u);
    EXPECT_EQ(quil_bstream_getraw_u8(&stream), 0u);
    uint8_t dest[1] = {0xEE};
    EXPECT_FALSE(quil_bstream_getraw(&stream, 1, dest));
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(quil_bstream_get_curpos(&stream), 6u);
}

TEST(BStream, WritesRoundTrip) {
    std::array<uint8_t, 11> bytes{};
    quil_bstream stream;
    quil_bstream_init(&stream, bytes.data(), bytes.size());
    const uint8_t raw[4] = {9, 8, 7, 6};
    quil_bstream_putraw_u8(&stream, 0x5A);
    quil_bstream_putraw_u16(&stream, 0xBEEF);
    quil_bstream_putraw_u32(&stream, 0xDEADC0DEu);
    quil_bstream_putraw(&stream, sizeof raw, raw);
    EXPECT_EQ(quil_bstream_get_num_left(&stream), 0u);

    quil_bstream_set_curpos(&stream, 0);
    EXPECT_EQ(quil_bstream_getraw_u8(&stream), 0x5A);
    EXPECT_EQ(quil_bstream_getraw_u16(&stream), 0xBEEF);
    EXPECT_EQ(quil_bstream_getraw_u32(&stream), 0xDEADC0DEu);
    uint8_t back[4];
    EXPECT_TRUE(quil_bstream_getraw(&stream, sizeof back, back));
    EXPECT_EQ(std::memcmp(back, raw, sizeof raw), 0);
}

// The array is larger than the stream, so only the length check can stop the write.
void writePastTheEnd() {
    std::array<uint8_t, 8> bytes{};
    quil_bstream stream;
    quil_bstream_init(&stream, bytes.data(), 3);
    quil_bstream_putraw_u32(&stream, 1);
}

void initWithoutLength() {
    uint8_t byte = 0;
    quil_bstream stream;
    quil_bstream_init(&stream, &byte, 0);
}

TEST(BStreamDeathTest, WritePastTheEndStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The assertion routine logs through the event log, which a test does not open.
    EXPECT_DEATH(writePastTheEnd(), "");
}

TEST(BStreamDeathTest, InitWithoutLengthStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(initWithoutLength(), "");
}

// No stream, a stream without a buffer, or a raw copy of no bytes or through no pointer is a
// caller's programming error: the assertion stops the process (an abort, not a fault).
TEST(BStreamDeathTest, MissingPointersAndEmptyCopiesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        void (*call)();
    } cases[] = {
        {"init without a stream",
         [] {
             uint8_t byte = 0;
             quil_bstream_init(nullptr, &byte, 1);
         }},
        {"init without a buffer",
         [] {
             quil_bstream stream;
             quil_bstream_init(&stream, nullptr, 1);
         }},
        {"a position of no stream", [] { (void)quil_bstream_get_curpos(nullptr); }},
        {"a read from a stream without a buffer",
         [] {
             quil_bstream stream{};
             (void)quil_bstream_getraw_u8(&stream);
         }},
        {"a raw read of no bytes",
         [] {
             std::array<uint8_t, 4> bytes{};
             quil_bstream stream;
             quil_bstream_init(&stream, bytes.data(), 4);
             uint8_t out = 0;
             (void)quil_bstream_getraw(&stream, 0, &out);
         }},
        {"a raw read into nothing",
         [] {
             std::array<uint8_t, 4> bytes{};
             quil_bstream stream;
             quil_bstream_init(&stream, bytes.data(), 4);
             (void)quil_bstream_getraw(&stream, 2, nullptr);
         }},
        {"a raw write from nothing",
         [] {
             std::array<uint8_t, 4> bytes{};
             quil_bstream stream;
             quil_bstream_init(&stream, bytes.data(), 4);
             quil_bstream_putraw(&stream, 2, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT), "");
    }
}

}  // namespace
