#include "core/runtime/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include "testing/support/bytes.h"

namespace {

using vorna::testing::bytesOf;

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    const std::pair<std::vector<uint8_t>, const char*> vectors[] = {
        // RFC 4648, section 10.
        {{}, ""},
        {bytesOf("f"), "Zg=="},
        {bytesOf("fo"), "Zm8="},
        {bytesOf("foo"), "Zm9v"},
        {bytesOf("foob"), "Zm9vYg=="},
        {bytesOf("fooba"), "Zm9vYmE="},
        {bytesOf("foobar"), "Zm9vYmFy"},
        {bytesOf("M"), "TQ=="},
        {bytesOf("Ma"), "TWE="},
        {bytesOf("Man"), "TWFu"},
        {{0xFB, 0xFF, 0xBF}, "+/+/"},
        {{0x00, 0x10, 0x83, 0x10}, "ABCDEA=="},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(quil_base64_encode(bytes), text);
        std::vector<uint8_t> decoded(bytes.size());
        EXPECT_TRUE(quil_base64_decode_groups(text, decoded)) << text;
        EXPECT_EQ(decoded, bytes) << text;
    }
}

TEST(Base64, DecodesWholeGroupsIntoExactlyTheBytesAskedFor) {
    struct Case {
        const char* text;
        size_t outSize;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"Zm9vYmFy", 6, true, bytesOf("foobar")},
        {"Zm9vYmE=", 5, true, bytesOf("fooba")},
        {"Zm9vYg==", 4, true, bytesOf("foob")},
        {"Zm9vYg==", 2, true, bytesOf("fo")},               // fewer bytes than the groups give
        {"Zm9vYg==", 6, true, {'f', 'o', 'o', 'b', 0, 0}},  // "=" reads as zero bits
        {"A=BC", 3, true, {0x00, 0x00, 0x42}},              // wherever it stands
        {"", 0, true, {}},
        {"Zm9vYg==", 7, false, {}},  // more bytes than the groups hold
        {"Zm9", 2, false, {}},       // not whole groups
        {"Zm9vY", 3, false, {}},     // a whole group and a stray digit
        {" Zm9v", 3, false, {}},     // the block coder would skip the white space
        {"Zm9v\n", 3, false, {}},
        {"Zm9vYmE-", 5, false, {}},  // nor a character outside the alphabet
        {"Zm*v", 3, false, {}},
        {"Zm9v-_-_", 3, false, {}},
    };
    for (const Case& c : cases) {
        // A guard byte behind the bytes asked for shows nothing is written past them.
        std::vector<uint8_t> out(c.outSize + 1, 0xA5);
        const bool ok = quil_base64_decode_groups(c.text, std::span(out.data(), c.outSize));
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(out.back(), 0xA5) << c.text;
        if (c.ok) {
            out.pop_back();
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(Base64, AlphabetHasSixtyFourDigitsAndNoPadding) {
    int digits = 0;
    for (int c = 0; c < 256; ++c) digits += quil_base64_is_digit(static_cast<char>(c)) ? 1 : 0;
    EXPECT_EQ(digits, 64);
    EXPECT_TRUE(quil_base64_is_digit('+'));
    EXPECT_TRUE(quil_base64_is_digit('/'));
    EXPECT_FALSE(quil_base64_is_digit('='));
    EXPECT_FALSE(quil_base64_is_digit('-'));
}

// The block coder takes an int length, so long texts go through it in slices: texts that
// span several slices, whose whole groups end at a slice's end or inside one, and that end
// inside a group, come back whole, with nothing written past the bytes asked for.
TEST(Base64, LongDataCrossingSlicesRoundTrips) {
    const size_t slice = size_t{3} << 20;  // bytes of one slice of whole groups
    for (const size_t size : {slice * 2 + 2, slice + 3 * 5 + 1}) {
        std::vector<uint8_t> data(size);
        std::mt19937 random(20261217);
        for (uint8_t& b : data) b = static_cast<uint8_t>(random());
        const std::string text = quil_base64_encode(data);
        ASSERT_EQ(text.size(), (data.size() + 2) / 3 * 4) << size;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << size;
        std::vector<uint8_t> decoded(data.size() + 3, 0xA5);  // guard bytes behind the data
        ASSERT_TRUE(quil_base64_decode_groups(text, std::span(decoded.data(), data.size())))
            << size;
        EXPECT_EQ(std::vector<uint8_t>(decoded.end() - 3, decoded.end()),
                  (std::vector<uint8_t>{0xA5, 0xA5, 0xA5}))
            << size;
        decoded.resize(data.size());
        EXPECT_EQ(decoded, data) << size;
    }
}

}  // namespace
