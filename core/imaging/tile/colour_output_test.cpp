#include "core/imaging/tile/colour_output.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace vorna::imaging::tile {
namespace {

struct ConversionCase {
    const char* name;
    int16_t y, u, v;
    ColourGains gains;
    uint32_t blue, green, red;
};

// Worked by hand from R = (2VgR + 128Y + 32768) >> 8, B likewise, X = (30B + 77R + 32) >> 6
// and G = ((2Y + 510 - X) * 55 + 64) >> 7, each clamped to a byte.
TEST(ColourOutputTest, ConversionExamples) {
    const ConversionCase cases[] = {
        // R = B = 128, X = 214, G = (296 * 55 + 64) >> 7 = 127, not 128.
        {"grey whatever the gains", 0, 0, 0, {37, -90}, 128, 127, 128},
        {"grey with zero gains", 0, 0, 0, {0, 0}, 128, 127, 128},
        {"grey with the extreme gains", 0, 0, 0, {1023, -1024}, 128, 127, 128},
        {"white", 255, 0, 0, {128, 128}, 255, 255, 255},
        // R = B = 0, X = 0, G = ((-512 + 510) * 55 + 64) >> 7 = -1, clamped up.
        {"black", -256, 0, 0, {128, 128}, 0, 0, 0},
        // R = (2 * 40 * 128 + 12800 + 32768) >> 8 = 218, B = (-2 * 40 * 64 + 45568) >> 8 = 158,
        // X = (4740 + 16786 + 32) >> 6 = 336, G = ((200 + 510 - 336) * 55 + 64) >> 7 = 161.
        {"colour differences", 100, -40, 40, {64, 128}, 158, 161, 218},
        // R = (2 * 200 * 256 + 45568) >> 8 = 578 -> 255; X uses the unclamped 578:
        // B = 178, X = (5340 + 44506 + 32) >> 6 = 779, G = ((710 - 779) * 55 + 64) >> 7 = -29 -> 0.
        {"out of range pulls green with it", 100, 0, 200, {128, 256}, 178, 0, 255},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t pixel = 0xAB000000u;
        convertPixel(c.y, c.u, c.v, c.gains, pixel);
        EXPECT_EQ(pixel & 0xFF, c.blue);
        EXPECT_EQ(pixel >> 8 & 0xFF, c.green);
        EXPECT_EQ(pixel >> 16 & 0xFF, c.red);
        EXPECT_EQ(pixel >> 24, 0xABu) << "byte 3 is not written";
    }
}

// A gain is an 11-bit two's-complement value: the bits above it are not part of it, so a
// settings word with them set gives the colours of its low 11 bits, in the generic form as in
// the vector form (which keeps only those bits when it scales the gain by 32).
TEST(ColourOutputTest, GainsAreElevenBitValues) {
    struct GainCase {
        ColourGains given;
        ColourGains meant;
    };
    const GainCase cases[] = {
        {{0x0880, 0x0880}, {128, 128}},   // bit 11 set above 128
        {{0x07FF, 0x0400}, {-1, -1024}},  // bit 10 is the sign
        {{0x7FFF, static_cast<int16_t>(0x8000)}, {-1, 0}},
        {{-1025, 1024}, {1023, -1024}},
    };
    const int16_t samples[][3] = {
        {100, -40, 40}, {32767, 32767, 32767}, {-32768, -32768, -32768}, {0, 300, -300}};
    for (const GainCase& c : cases) {
        for (const auto& s : samples) {
            SCOPED_TRACE(::testing::Message() << "gains " << c.given.blue << "/" << c.given.red
                                              << " samples " << s[0] << "," << s[1] << "," << s[2]);
            uint32_t given = 0, meant = 0;
            convertPixel(s[0], s[1], s[2], c.given, given);
            convertPixel(s[0], s[1], s[2], c.meant, meant);
            EXPECT_EQ(given, meant);
        }
        std::array<int16_t, 256> y, u, v;
        for (uint32_t i = 0; i < 256; ++i) {
            y[i] = static_cast<int16_t>(static_cast<int32_t>(i) - 128);
            u[i] = static_cast<int16_t>((static_cast<int32_t>(i) % 16) * 5 - 40);
            v[i] = static_cast<int16_t>(40 - (static_cast<int32_t>(i) / 16) * 5);
        }
        std::array<uint32_t, 256> generic{}, vector{};
        convertBlock(y.data(), u.data(), v.data(), c.given, generic.data());
        convertBlockVector(y.data(), u.data(), v.data(), c.given, vector.data());
        for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(vector[i], generic[i]) << "pixel " << i;
    }
}

TEST(ColourOutputTest, BlockIsRasterOrderAndInvertKeepsTheFourthByte) {
    std::array<int16_t, 256> y{}, u{}, v{};
    for (uint32_t i = 0; i < 256; ++i) y[i] = static_cast<int16_t>(static_cast<int32_t>(i) - 128);
    std::array<uint32_t, 256> out;
    out.fill(0x11000000u);
    convertBlock(y.data(), u.data(), v.data(), {128, 128}, out.data());
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t one = 0x11000000u;
        convertPixel(y[i], 0, 0, {128, 128}, one);
        ASSERT_EQ(out[i], one) << "pixel " << i;
    }
    const std::array<uint32_t, 256> before = out;
    invertColours(out.data());
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(out[i], before[i] ^ 0x00FFFFFFu);
}

// Wherever the 16-bit intermediates do not saturate, the vector forms give the generic
// colours; they write byte 3 as 0.
TEST(ColourOutputTest, VectorFormsMatchTheGenericOnes) {
    std::mt19937 random(21);
    for (const ColourGains gains :
         {ColourGains{128, 128}, ColourGains{-300, 300}, ColourGains{5, -77}}) {
        std::array<int16_t, 256> y, u, v;
        for (uint32_t i = 0; i < 256; ++i) {
            y[i] = static_cast<int16_t>(static_cast<int32_t>(random() % 700) - 350);
            u[i] = static_cast<int16_t>(static_cast<int32_t>(random() % 200) - 100);
            v[i] = static_cast<int16_t>(static_cast<int32_t>(random() % 200) - 100);
        }
        std::array<uint32_t, 256> generic, vector;
        generic.fill(0xFF000000u);
        vector.fill(0xFF000000u);
        convertBlock(y.data(), u.data(), v.data(), gains, generic.data());
        convertBlockVector(y.data(), u.data(), v.data(), gains, vector.data());
        for (uint32_t i = 0; i < 256; ++i) {
            ASSERT_EQ(vector[i], generic[i] & 0x00FFFFFFu)
                << "pixel " << i << " gains " << gains.blue;
        }
        std::array<uint32_t, 16> row;
        row.fill(0xFF000000u);
        convertRowVector(y.data() + 32, u.data() + 32, v.data() + 32, gains, row.data());
        for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(row[i], generic[32 + i] & 0x00FFFFFFu);
    }
}

TEST(ColourOutputTest, SplitRowsInterleave) {
    std::array<int16_t, 768> planes;
    for (uint32_t i = 0; i < 768; ++i) {
        const uint32_t column = i % 16;
        // Even columns stored first, then the odd ones.
        const uint32_t raster = column < 8 ? 2 * column : 2 * (column - 8) + 1;
        planes[i] = static_cast<int16_t>(i - column + raster);
    }
    interleaveRowHalves(planes.data());
    for (uint32_t i = 0; i < 768; ++i) ASSERT_EQ(planes[i], static_cast<int16_t>(i));
}

}  // namespace
}  // namespace vorna::imaging::tile
