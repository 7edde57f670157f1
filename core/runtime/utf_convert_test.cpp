#include "core/runtime/utf_convert.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

// Buffer conversions, with the capacity in bytes as the interface counts it.
template <typename Out, typename In, typename F>
std::pair<quil_result, std::vector<Out>> convert(F function, const std::vector<In>& source,
                                                 size_t roomUnits) {
    std::vector<Out> dest(roomUnits + 1, Out(0x5A));
    uint64_t capacity = roomUnits * sizeof(Out);
    const quil_result result =
        function(source.data(), source.size() * sizeof(In), dest.data(), &capacity);
    if (result != QUIL_OK) {
        EXPECT_EQ(capacity, roomUnits * sizeof(Out)) << "capacity changed on failure";
        return {result, {}};
    }
    EXPECT_EQ(capacity % sizeof(Out), 0u);
    dest.resize(capacity / sizeof(Out));
    return {result, dest};
}

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (const int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

TEST(UtfConvert, SupplementaryCharacterNeedsRoomForThePair) {
    const auto smile = bytes({0xF0, 0x9F, 0x98, 0x80});
    EXPECT_EQ(convert<uint16_t>(quil_util_utf8_to_utf16, smile, 1).first, QUIL_ERR_NO_ROOM);
    const auto [result, units] = convert<uint16_t>(quil_util_utf8_to_utf16, smile, 2);
    EXPECT_EQ(result, QUIL_OK);
    EXPECT_EQ(units, (std::vector<uint16_t>{0xD83D, 0xDE00}));
}

TEST(UtfConvert, Utf8InputMustBeWellFormed) {
    const std::vector<uint8_t> bad[] = {
        bytes({0xC0, 0x80}),              // overlong
        bytes({0xC1, 0xBF}),              // overlong
        bytes({0xE0, 0x9F, 0xBF}),        // overlong three-byte form
        bytes({0xED, 0xA0, 0x80}),        // encoded surrogate
        bytes({0xF0, 0x8F, 0xBF, 0xBF}),  // overlong four-byte form
        bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
        bytes({0xF8, 0x88, 0x80, 0x80, 0x80}),
        bytes({0x80}),
        bytes({'a', 0xE2, 0x82}),  // cut off
        bytes({0xE2, 0x28, 0xA1}),
    };
    for (const auto& input : bad) {
        EXPECT_EQ(convert<uint16_t>(quil_util_utf8_to_utf16, input, 8).first, QUIL_ERR_FAILURE);
        EXPECT_EQ(convert<uint32_t>(quil_util_utf8_to_utf32, input, 8).first, QUIL_ERR_FAILURE);
    }
    // A terminator inside the length is converted like any other character.
    const auto [result, units] =
        convert<uint32_t>(quil_util_utf8_to_utf32, bytes({'a', 0, 0xC3, 0xA9}), 3);
    EXPECT_EQ(result, QUIL_OK);
    EXPECT_EQ(units, (std::vector<uint32_t>{'a', 0, 0xE9}));
}

TEST(UtfConvert, Utf32OutOfRangeValues) {
    EXPECT_EQ(convert<uint8_t>(quil_util_utf32_to_utf8, std::vector<uint32_t>{0x110000}, 8).first,
              QUIL_ERR_FAILURE);
    EXPECT_EQ(
        convert<uint16_t>(quil_util_utf32_to_utf16, std::vector<uint32_t>{0x110000}, 2).second,
        (std::vector<uint16_t>{0xFFFD}));
    // Lenient surrogates: U+FFFD toward UTF-16, the three-byte form toward UTF-8.
    EXPECT_EQ(
        convert<uint16_t>(quil_util_utf32_to_utf16, std::vector<uint32_t>{'x', 0xD800}, 2).second,
        (std::vector<uint16_t>{'x', 0xFFFD}));
    EXPECT_EQ(convert<uint8_t>(quil_util_utf32_to_utf8, std::vector<uint32_t>{0xDC01}, 3).second,
              bytes({0xED, 0xB0, 0x81}));
    // Toward UTF-8 the out-of-range value's -500 is for output that came out whole: a character
    // after its U+FFFD that does not fit still stops the conversion with -505.
    EXPECT_EQ(
        convert<uint8_t>(quil_util_utf32_to_utf8, std::vector<uint32_t>{0x110000, 'a'}, 3).first,
        QUIL_ERR_NO_ROOM);
    // Whole characters after an out-of-range value, or a second one, keep the failure.
    EXPECT_EQ(
        convert<uint8_t>(quil_util_utf32_to_utf8, std::vector<uint32_t>{0x110000, 'a'}, 8).first,
        QUIL_ERR_FAILURE);
    EXPECT_EQ(convert<uint8_t>(quil_util_utf32_to_utf8,
                               std::vector<uint32_t>{'a', 0x110000, 0xFFFFFFFF}, 8)
                  .first,
              QUIL_ERR_FAILURE);
}

// The largest code point of the Basic Multilingual Plane is one UTF-16 unit, the next takes a
// surrogate pair.
TEST(UtfConvert, Utf16UnitsAtThePlaneLimit) {
    const std::pair<uint32_t, std::vector<uint16_t>> cases[] = {
        {0xFFFF, {0xFFFF}},
        {0x10000, {0xD800, 0xDC00}},
    };
    for (const auto& [codePoint, utf16] : cases) {
        SCOPED_TRACE(codePoint);
        EXPECT_EQ(
            convert<uint16_t>(quil_util_utf32_to_utf16, std::vector<uint32_t>{codePoint}, 2).second,
            utf16);
        EXPECT_EQ(quil_util_utf32_to_wide(std::u32string(1, char32_t(codePoint)).c_str()),
                  std::u16string(utf16.begin(), utf16.end()));
    }
}

// Each length limit from both sides; bytes from Python's UTF-8 codec.
TEST(UtfConvert, Utf32ToUtf8AtEachLengthLimit) {
    const std::pair<uint32_t, std::vector<uint8_t>> cases[] = {
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    };
    for (const auto& [codePoint, utf8] : cases) {
        SCOPED_TRACE(codePoint);
        const auto [result, units] =
            convert<uint8_t>(quil_util_utf32_to_utf8, std::vector<uint32_t>{codePoint}, 4);
        EXPECT_EQ(result, QUIL_OK);
        EXPECT_EQ(units, utf8);
        const std::string text(utf8.begin(), utf8.end());
        EXPECT_EQ(quil_util_utf32_to_utf8_string(std::u32string(1, char32_t(codePoint))), text);
    }
}

// A byte count that ends inside a unit is refused, not rounded down.
TEST(UtfConvert, SourceBytesMustHoldWholeUnits) {
    const uint16_t wide[2] = {'a', 'b'};
    const uint32_t wider[2] = {'a', 'b'};
    uint16_t to16[4];
    uint32_t to32[4];
    uint8_t to8[8];
    uint64_t capacity = sizeof to32;
    EXPECT_EQ(quil_util_utf16_to_utf32(wide, 3, to32, &capacity), QUIL_ERR_FAILURE);
    capacity = sizeof to16;
    EXPECT_EQ(quil_util_utf32_to_utf16(wider, 6, to16, &capacity), QUIL_ERR_FAILURE);
    capacity = sizeof to8;
    EXPECT_EQ(quil_util_utf32_to_utf8(wider, 5, to8, &capacity), QUIL_ERR_FAILURE);
}

TEST(UtfConvert, Utf16SurrogatesAreLenient) {
    EXPECT_EQ(
        convert<uint32_t>(quil_util_utf16_to_utf32, std::vector<uint16_t>{0xD83D, 0xDE00, 'a'}, 2)
            .second,
        (std::vector<uint32_t>{0x1F600, 'a'}));
    EXPECT_EQ(
        convert<uint32_t>(quil_util_utf16_to_utf32, std::vector<uint16_t>{0xDC00, 0xD800, 'a'}, 3)
            .second,
        (std::vector<uint32_t>{0xDC00, 0xD800, 'a'}));
    // A high surrogate as the last unit is an incomplete character.
    EXPECT_EQ(
        convert<uint32_t>(quil_util_utf16_to_utf32, std::vector<uint16_t>{'a', 0xD800}, 3).first,
        QUIL_ERR_FAILURE);
}

TEST(UtfConvert, StopsBeforeACharacterThatDoesNotFit) {
    const auto text = bytes({'a', 0xC3, 0xA9});  // a, e-acute
    EXPECT_EQ(convert<uint8_t>(quil_util_utf32_to_utf8, std::vector<uint32_t>{'a', 0xE9}, 2).first,
              QUIL_ERR_NO_ROOM);
    EXPECT_EQ(convert<uint8_t>(quil_util_utf32_to_utf8, std::vector<uint32_t>{'a', 0xE9}, 3).second,
              text);
    EXPECT_EQ(convert<uint32_t>(quil_util_utf8_to_utf32, text, 1).first, QUIL_ERR_NO_ROOM);
    EXPECT_EQ(convert<uint32_t>(quil_util_utf8_to_utf32, std::vector<uint8_t>{}, 0).first, QUIL_OK);
    // No destination and no room: an empty source converts, any other has no room.
    uint64_t none = 0;
    EXPECT_EQ(quil_util_utf8_to_utf32(text.data(), 0, nullptr, &none), QUIL_OK);
    EXPECT_EQ(quil_util_utf8_to_utf32(text.data(), text.size(), nullptr, &none), QUIL_ERR_NO_ROOM);
    EXPECT_EQ(none, 0u);
    // No destination with room to fill is refused.
    uint64_t room = 8;
    EXPECT_EQ(quil_util_utf8_to_utf32(text.data(), text.size(), nullptr, &room), QUIL_ERR_FAILURE);
    EXPECT_EQ(room, 8u);
}

TEST(UtfConvert, Utf16ToUtf8CopiesWhatFits) {
    const std::vector<uint16_t> source{'a', 0x20AC, 'b', 0, 'c'};  // a, euro, b; stops at the zero
    std::vector<uint8_t> dest(16);
    uint64_t capacity = dest.size();
    EXPECT_EQ(quil_util_utf16_to_utf8(source.data(), source.size(), dest.data(), &capacity),
              QUIL_OK);
    EXPECT_EQ(capacity, 5u);
    capacity = 3;  // cuts the euro sign
    EXPECT_EQ(quil_util_utf16_to_utf8(source.data(), source.size(), dest.data(), &capacity),
              QUIL_OK);
    EXPECT_EQ(capacity, 3u);
    EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + 3), bytes({'a', 0xE2, 0x82}));
    // Without a byte count there is nothing to fill, and the call still succeeds.
    EXPECT_EQ(quil_util_utf16_to_utf8(source.data(), source.size(), dest.data(), nullptr), QUIL_OK);
    // Without a destination nothing is copied, whatever the byte count says.
    capacity = dest.size();
    EXPECT_EQ(quil_util_utf16_to_utf8(source.data(), source.size(), nullptr, &capacity), QUIL_OK);
    EXPECT_EQ(capacity, 0u);
    // The unit count ends after a high surrogate: its low half behind the count is not read.
    const std::vector<uint16_t> pair{'a', 0xD83D, 0xDE00, 0};
    capacity = dest.size();
    EXPECT_EQ(quil_util_utf16_to_utf8(pair.data(), 2, dest.data(), &capacity), QUIL_OK);
    EXPECT_EQ(capacity, 1u);
    // Units without a zero end at the count: nothing behind it is read.
    const std::vector<uint16_t> unterminated{'a', 0x20AC, 'b'};
    capacity = dest.size();
    EXPECT_EQ(quil_util_utf16_to_utf8(unterminated.data(), 2, dest.data(), &capacity), QUIL_OK);
    EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + capacity),
              bytes({'a', 0xE2, 0x82, 0xAC}));
}

// A missing count, a missing source with bytes to read, or a missing answer is refused and
// leaves the caller's values; a missing text converts to an empty one.
TEST(UtfConvert, MissingArgumentsAreRefusedAndMissingTextsAreEmpty) {
    const auto text = bytes({'a', 0xC3, 0xA9});
    uint32_t dest[4] = {};
    EXPECT_EQ(quil_util_utf8_to_utf32(text.data(), text.size(), dest, nullptr), QUIL_ERR_FAILURE);
    uint64_t room = sizeof dest;
    EXPECT_EQ(quil_util_utf8_to_utf32(nullptr, 3, dest, &room), QUIL_ERR_FAILURE);
    EXPECT_EQ(room, sizeof dest);
    EXPECT_EQ(quil_util_utf8_to_utf32(nullptr, 0, dest, &room), QUIL_OK);
    EXPECT_EQ(room, 0u);

    EXPECT_EQ(quil_util_utf8_validate(nullptr, 5, nullptr), QUIL_OK);
    const auto broken = bytes({'a', 0xFF});
    EXPECT_EQ(quil_util_utf8_validate(broken.data(), broken.size(), nullptr), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_util_utf8_validate(text.data(), text.size(), nullptr), QUIL_OK);

    EXPECT_EQ(quil_util_utf16_equal(u"a", u"a", nullptr), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_util_utf16_length(u"a", nullptr), QUIL_ERR_FAILURE);

    EXPECT_EQ(quil_util_utf32_to_utf8_string(static_cast<const char32_t*>(nullptr)), "");
    EXPECT_EQ(quil_util_utf8_to_utf32_string(nullptr), U"");
    EXPECT_EQ(quil_util_utf8_to_wide_bmp(nullptr), u"");
    EXPECT_EQ(quil_util_utf32_to_wide(nullptr), u"");
    EXPECT_EQ(quil_util_wide_to_utf32_string(nullptr), U"");
}

// A high surrogate followed by a unit past the low surrogates is no pair.
TEST(UtfConvert, HighSurrogateBeforeAUnitPastTheLowOnesIsRefused) {
    const char16_t text[] = {'x', 0xD800, 0xE000, 0};
    EXPECT_EQ(quil_util_wide_to_utf8(text), "");
    EXPECT_EQ(quil_util_wide_to_utf32_string(text), U"");
    const char16_t paired[] = {'x', 0xDBFF, 0xDFFF, 0};
    EXPECT_EQ(quil_util_wide_to_utf32_string(paired), U"x􏿿");
}

TEST(UtfConvert, Validate) {
    const auto good = bytes({'a', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0, 0xFF});
    const uint8_t* bad = good.data();
    EXPECT_EQ(quil_util_utf8_validate(good.data(), good.size(), &bad),
              QUIL_OK);  // stops at the zero
    EXPECT_EQ(bad, nullptr);
    const auto broken = bytes({'a', 'b', 0xED, 0xA0, 0x80});
    EXPECT_EQ(quil_util_utf8_validate(broken.data(), broken.size(), &bad), QUIL_ERR_FAILURE);
    EXPECT_EQ(bad, broken.data() + 2);
    const auto cut = bytes({'a', 0xE2, 0x82});
    EXPECT_EQ(quil_util_utf8_validate(cut.data(), cut.size(), &bad), QUIL_ERR_FAILURE);
    EXPECT_EQ(bad, cut.data() + 1);
}

TEST(UtfConvert, Utf16EqualAndLength) {
    bool equal = false;
    uint64_t count = 9;
    EXPECT_EQ(quil_util_utf16_equal(u"abc", u"abc", &equal), QUIL_OK);
    EXPECT_TRUE(equal);
    EXPECT_EQ(quil_util_utf16_equal(u"abc", u"abd", &equal), QUIL_OK);
    EXPECT_FALSE(equal);
    EXPECT_EQ(quil_util_utf16_equal(u"ab", u"abc", &equal), QUIL_OK);
    EXPECT_FALSE(equal);
    EXPECT_EQ(quil_util_utf16_length(u"h\u00e9llo", &count), QUIL_OK);
    EXPECT_EQ(count, 5u);
    // A null text is empty, and equal only to another null.
    EXPECT_EQ(quil_util_utf16_length(nullptr, &count), QUIL_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(quil_util_utf16_equal(nullptr, nullptr, &equal), QUIL_OK);
    EXPECT_TRUE(equal);
    EXPECT_EQ(quil_util_utf16_equal(u"", nullptr, &equal), QUIL_OK);
    EXPECT_FALSE(equal);
}

TEST(UtfConvert, OwnedWideToUtf8) {
    EXPECT_EQ(quil_util_wide_to_utf8(u"a\u20ac\U0001F600"), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
    const char16_t highThenLetter[] = {'x', 0xD800, 'A', 0};
    EXPECT_EQ(quil_util_wide_to_utf8(highThenLetter), "");
    const char16_t highAtEnd[] = {'x', 'y', 0xD800, 0};
    EXPECT_EQ(quil_util_wide_to_utf8(highAtEnd), "xy");
    const char16_t loneLow[] = {'x', 0xDC00, 0};
    EXPECT_EQ(quil_util_wide_to_utf8(loneLow), "x\xED\xB0\x80");
    EXPECT_EQ(quil_util_wide_to_utf8(nullptr), "");
}

TEST(UtfConvert, OwnedUtf8DecodingRules) {
    // Five- and six-byte forms, and a surrogate pair in three-byte forms.
    EXPECT_EQ(quil_util_utf8_to_utf32_string("\xF8\x88\x80\x80\x80"),
              std::u32string(1, char32_t(0x200000)));
    EXPECT_EQ(quil_util_utf8_to_utf32_string("\xFD\xBF\xBF\xBF\xBF\xBF"),
              std::u32string(1, char32_t(0x7FFFFFFF)));
    EXPECT_EQ(quil_util_utf8_to_utf32_string("\xED\xA0\xBD\xED\xB8\x80"), U"\U0001F600");
    EXPECT_EQ(quil_util_utf8_to_wide("\xED\xA0\xBD\xED\xB8\x80"), u"\U0001F600");
    for (const char* bad : {"\xC0\x80", "\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xF8\x80\x80\x80\xAF",
                            "\xFC\x80\x80\x80\x80\xAF", "\xED\xA0\x80", "\xED\xB0\x80",
                            "\xED\xA0\xBDx", "\x80", "\xFE", "a\xC3\x28",
                            "\xF8\x84\x80\x80\x80",      // U+100000 in five bytes: overlong
                            "\xFE\x84\x80\x80\x80\x80",  // no lead byte above 0xFD
                            "\xED\xB0\x80\xED\xB0\x80",  // two low surrogates
                            "\xED\xA0\x80\xED\xA0\x80",  // two high surrogates
                            "\xED\xA0\xBD\xE2\x82\xAC",  // a high surrogate, then U+20AC
                            "\xC3\xC0"}) {               // 0xC0 where a continuation byte belongs
        SCOPED_TRACE(bad);
        EXPECT_EQ(quil_util_utf8_to_utf32_string(bad), U"");
        EXPECT_EQ(quil_util_utf8_to_wide(bad), u"");
    }
    // A zero byte ends the text, also inside a form.
    EXPECT_EQ(quil_util_utf8_to_wide("ab\xE2\x82"), u"ab");
    EXPECT_EQ(quil_util_utf8_to_wide(nullptr), u"");
}

TEST(UtfConvert, OwnedRangeLimits) {
    EXPECT_EQ(quil_util_utf8_to_wide("\xF4\x8F\xBF\xBF"), u"\U0010FFFF");
    EXPECT_EQ(quil_util_utf8_to_wide("\xF4\x90\x80\x80"), u"");
    EXPECT_EQ(quil_util_utf8_to_wide_bmp("a\xEF\xBF\xBF"), u"a\uFFFF");
    EXPECT_EQ(quil_util_utf8_to_wide_bmp("a\xF0\x90\x80\x80"), u"");

    const char32_t surrogate[] = {'a', 0xD800, 0};
    const char32_t tooLarge[] = {'a', 0x110000, 0};
    const char32_t supplementary[] = {'a', 0x10000, 0};
    EXPECT_EQ(quil_util_utf32_to_wide(supplementary), u"a\U00010000");
    EXPECT_EQ(quil_util_utf32_to_wide(surrogate), u"");
    EXPECT_EQ(quil_util_utf32_to_wide(tooLarge), u"");
    EXPECT_EQ(quil_util_utf32_to_wide_bmp(supplementary), u"");
    EXPECT_EQ(quil_util_utf32_to_wide_bmp(U"a\uFFFD"), u"a\uFFFD");

    EXPECT_EQ(quil_util_utf32_to_utf8_string(tooLarge), "a\xF4\x90\x80\x80");
    EXPECT_EQ(quil_util_utf32_to_utf8_string(std::u32string(1, char32_t(0x7FFFFFFF))),
              "\xFD\xBF\xBF\xBF\xBF\xBF");
    EXPECT_EQ(quil_util_utf32_to_utf8_string(std::u32string(1, char32_t(0x80000000))), "");
    EXPECT_EQ(quil_util_utf32_to_utf8_string(surrogate), "");
    // The older five- and six-byte forms at their limits.
    const std::pair<uint32_t, const char*> legacy[] = {
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
        {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
    };
    for (const auto& [codePoint, text] : legacy) {
        EXPECT_EQ(quil_util_utf32_to_utf8_string(std::u32string(1, char32_t(codePoint))), text);
        EXPECT_EQ(quil_util_utf8_to_utf32_string(text), std::u32string(1, char32_t(codePoint)));
    }

    const char16_t loneLow[] = {'a', 0xDC00, 0};
    const char16_t highThenLetter[] = {'a', 0xD800, 'b', 0};
    const char16_t highAtEnd[] = {'a', 0xD800, 0};
    EXPECT_EQ(quil_util_wide_to_utf32_string(u"a\U0001F600"), U"a\U0001F600");
    EXPECT_EQ(quil_util_wide_to_utf32_string(loneLow), U"");
    EXPECT_EQ(quil_util_wide_to_utf32_string(highThenLetter), U"");
    EXPECT_EQ(quil_util_wide_to_utf32_string(highAtEnd), U"a");
}

// A cut inside a character drops the part before the cut; a cut between characters keeps all.
TEST(UtfConvert, WholeCharactersLength) {
    const struct {
        std::string text;
        size_t cut;
        size_t kept;
    } cases[] = {
        {"abc", 2, 2},
        {"a\xC3\xA9", 2, 1},
        {"a\xC3\xA9", 3, 3},
        {"a\xE2\x82\xAC", 2, 1},
        {"a\xE2\x82\xAC", 3, 1},
        {"a\xE2\x82\xAC", 4, 4},
        {"a\xF0\x9D\x84\x9E", 2, 1},
        {"a\xF0\x9D\x84\x9E", 4, 1},
        {"a\xF0\x9D\x84\x9E", 5, 5},
        {"\xC3\xA9", 1, 0},
        {"", 0, 0},
        {"a\x80\x80\x80\x80", 5, 5},  // no character begins in reach of the cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " cut at " + std::to_string(c.cut));
        EXPECT_EQ(vorna::utf::wholeCharactersLength(c.text.data(), c.cut), c.kept);
    }
}

// ---- glibc's iconv as the reference for well-formed text ----

class Iconv {
public:
    Iconv(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~Iconv() { iconv_close(handle_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

    // nullopt when iconv refuses the input.
    std::optional<std::vector<uint8_t>> run(const void* data, size_t size) {
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        std::vector<char> input(static_cast<const char*>(data),
                                static_cast<const char*>(data) + size);
        std::vector<uint8_t> output(size * 4 + 16);
        char* in = input.data();
        auto* out = reinterpret_cast<char*>(output.data());
        size_t inLeft = input.size(), outLeft = output.size();
        if (iconv(handle_, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1))
            return std::nullopt;
        output.resize(output.size() - outLeft);
        return output;
    }

private:
    iconv_t handle_;
};

template <typename T>
std::vector<T> as(const std::vector<uint8_t>& raw) {
    std::vector<T> out(raw.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
    return out;
}

uint32_t randomScalar(std::mt19937& random) {
    switch (random() % 4) {
        case 0:
            return random() % 0x80;
        case 1:
            return 0x80 + random() % 0x780;
        case 2: {
            uint32_t v;
            do v = 0x800 + random() % 0xF800;
            while (v >= 0xD800 && v <= 0xDFFF);
            return v;
        }
        default:
            return 0x10000 + random() % 0x100000;
    }
}

TEST(UtfConvert, AgreesWithIconvOnRandomText) {
    Iconv toUtf8("UTF-8", "UTF-32LE"), toUtf16("UTF-16LE", "UTF-32LE");
    ASSERT_TRUE(toUtf8.ok() && toUtf16.ok());
    std::mt19937 random(1217);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint32_t> text(random() % 40);
        for (auto& c : text) c = randomScalar(random);
        const auto utf8 = *toUtf8.run(text.data(), text.size() * 4);
        const auto utf16 = as<uint16_t>(*toUtf16.run(text.data(), text.size() * 4));

        EXPECT_EQ(convert<uint8_t>(quil_util_utf32_to_utf8, text, utf8.size()).second, utf8);
        EXPECT_EQ(convert<uint16_t>(quil_util_utf32_to_utf16, text, utf16.size()).second, utf16);
        EXPECT_EQ(convert<uint16_t>(quil_util_utf8_to_utf16, utf8, utf16.size()).second, utf16);
        EXPECT_EQ(convert<uint32_t>(quil_util_utf8_to_utf32, utf8, text.size()).second, text);
        EXPECT_EQ(convert<uint32_t>(quil_util_utf16_to_utf32, utf16, text.size()).second, text);

        std::u16string wide(utf16.begin(), utf16.end());
        const std::string narrow(utf8.begin(), utf8.end());
        if (std::find(text.begin(), text.end(), 0u) == text.end()) {
            EXPECT_EQ(quil_util_wide_to_utf8(wide.c_str()), narrow);
            EXPECT_EQ(quil_util_utf8_to_wide(narrow.c_str()), wide);
        }
    }
}

TEST(UtfConvert, RefusesWhatIconvRefuses) {
    Iconv fromUtf8("UTF-32LE", "UTF-8");
    ASSERT_TRUE(fromUtf8.ok());
    std::mt19937 random(99);
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> input(1 + random() % 6);
        for (auto& b : input)
            b = static_cast<uint8_t>(random() % 3 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
        const auto reference = fromUtf8.run(input.data(), input.size());
        const auto [result, ours] = convert<uint32_t>(quil_util_utf8_to_utf32, input, input.size());
        ASSERT_EQ(result == QUIL_OK, reference.has_value()) << ::testing::PrintToString(input);
        if (reference) {
            ASSERT_EQ(ours, as<uint32_t>(*reference));
        }
        refused += reference ? 0 : 1;
    }
    EXPECT_GT(refused, 1000);
}

}  // namespace
