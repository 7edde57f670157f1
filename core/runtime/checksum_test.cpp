#include "core/runtime/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(Crc32, CheckValueWholeAndInPieces) {
    ASSERT_EQ(quil_crc_init(), 0);
    uint32_t crc = 0;
    EXPECT_EQ(quil_crc_update("123456789", 9, &crc), 0);
    EXPECT_EQ(crc, 0xCBF43926u);
    crc = 0;
    EXPECT_EQ(quil_crc_update("1234", 4, &crc), 0);
    EXPECT_EQ(quil_crc_update("56789", 5, &crc), 0);
    EXPECT_EQ(crc, 0xCBF43926u);
    crc = 0;
    EXPECT_EQ(quil_crc_update("", 0, &crc), 0);
    EXPECT_EQ(crc, 0u);
}

TEST(Crc32, BeforeInitReportsNotInitialised) {
    quil_crc_exit();
    uint32_t crc = 1234;
    EXPECT_EQ(quil_crc_update("123456789", 9, &crc), -503);
    EXPECT_EQ(crc, 0u);
    ASSERT_EQ(QUIL_OK, quil_crc_init());
}

TEST(Crc32, AgreesWithZlibOnRandomBuffersAndSplits) {
    ASSERT_EQ(quil_crc_init(), 0);
    std::mt19937 rng(20261217);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> data(std::uniform_int_distribution<size_t>(0, 5000)(rng));
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const uint32_t expected =
            static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
        const size_t split = std::uniform_int_distribution<size_t>(0, data.size())(rng);
        uint32_t crc = 0;
        ASSERT_EQ(QUIL_OK, quil_crc_update(data.data(), split, &crc));
        ASSERT_EQ(QUIL_OK, quil_crc_update(data.data() + split, data.size() - split, &crc));
        ASSERT_EQ(crc, expected) << "size " << data.size() << " split " << split;
    }
}

TEST(Murmur3, KnownValues) {
    struct Case {
        const char* data;
        size_t length;
        uint32_t seed;
        uint32_t expected[4];
    } const cases[] = {
        {"", 0, 0, {0xc54bbcf6, 0xc634b94d, 0x0615b77e, 0xc9eb844b}},
        {"abc", 3, 0, {0xa947a431, 0xd52cb9e2, 0x1cf12f4a, 0x6bddad66}},
        // Pinned from this implementation (no published vectors for the early form): the
        // multipliers step twice a block, so these need bytes past the first eight and a
        // second block.
        {"0123456789abcdef", 16, 0, {0x28c95b5d, 0x5c4f8d56, 0xdd522cce, 0xdf7cee7a}},
        {"The quick brown fox jumps over the lazy dog",
         43,
         7,
         {0xd13ad817, 0xdd5ec461, 0x138b0b87, 0x74d6e2ca}},
    };
    for (const auto& c : cases) {
        uint32_t out[4];
        quil_murmur3_x86_128(c.data, c.length, c.seed, out);
        EXPECT_EQ(out[0], c.expected[0]) << c.data;
        EXPECT_EQ(out[1], c.expected[1]) << c.data;
        EXPECT_EQ(out[2], c.expected[2]) << c.data;
        EXPECT_EQ(out[3], c.expected[3]) << c.data;
    }
}

// Every tail length is mixed in, down to a single byte.
TEST(Murmur3, EveryByteOfTheTailCounts) {
    for (size_t length = 1; length < 33; ++length) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data(length, 0x11);
        uint32_t a[4], b[4];
        quil_murmur3_x86_128(data.data(), length, 0, a);
        data.back() = 0x12;
        quil_murmur3_x86_128(data.data(), length, 0, b);
        EXPECT_NE(std::vector<uint32_t>(a, a + 4), std::vector<uint32_t>(b, b + 4));
    }
}

TEST(Murmur3, TailIsZeroPaddedBlockAndLengthCounts) {
    // 17 bytes: one whole block and one padded block. The padded tail equals a 32-byte
    // input with zeros, except for the length mixed in at the end.
    uint8_t data[32] = {};
    for (int i = 0; i < 17; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    uint32_t a[4], b[4], c[4];
    quil_murmur3_x86_128(data, 17, 5, a);
    quil_murmur3_x86_128(data, 32, 5, b);
    quil_murmur3_x86_128(data, 17, 6, c);
    EXPECT_NE(std::vector<uint32_t>(a, a + 4), std::vector<uint32_t>(b, b + 4));
    EXPECT_NE(std::vector<uint32_t>(a, a + 4), std::vector<uint32_t>(c, c + 4));
    uint32_t again[4];
    quil_murmur3_x86_128(data, 17, 5, again);
    EXPECT_EQ(std::vector<uint32_t>(a, a + 4), std::vector<uint32_t>(again, again + 4));
}

}  // namespace
