#include "core/runtime/idna.h"

#include <gtest/gtest.h>
#include <idn2.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "core/runtime/utf_convert.h"

namespace {

struct Converted {
    quil_result result;
    std::string text;
    uint64_t capacity;
};

Converted toIdna(const std::string& name, uint64_t capacity = 256) {
    std::string out(capacity, '\x7F');
    uint64_t room = capacity;
    const quil_result result = quil_util_hostname_to_idna(name.c_str(), &room, out.data());
    return {result, out.substr(0, out.find('\0')), room};
}

std::string punycode(const std::u32string& text, uint64_t room = 256) {
    std::string out(room, '\0');
    std::vector<uint32_t> points(text.begin(), text.end());
    EXPECT_EQ(quil_util_punycode_encode(points.data(), points.size(), out.data(), &room),
              QUIL_PUNYCODE_SUCCESS);
    out.resize(room);
    return out;
}

TEST(Idna, AsciiNameComesBackUnchanged) {
    const auto c = toIdna("Vorna-Host.example.COM");
    EXPECT_EQ(c.result, QUIL_OK);
    EXPECT_EQ(c.text, "Vorna-Host.example.COM");
    EXPECT_EQ(c.capacity, c.text.size() + 1);
}

TEST(Idna, NonAsciiLabelsBecomePunycodeWithoutCaseMapping) {
    EXPECT_EQ(toIdna("b\xC3\xBC"
                     "cher")
                  .text,
              "xn--bcher-kva");
    EXPECT_EQ(toIdna("B\xC3\xBC"
                     "cher")
                  .text,
              "xn--Bcher-kva");
    const auto c = toIdna(
        "b\xC3\xBC"
        "cher.B\xC3\xBC"
        "cher");
    EXPECT_EQ(c.result, QUIL_OK);
    EXPECT_EQ(c.text, "xn--bcher-kva.xn--Bcher-kva");
    EXPECT_EQ(c.capacity, c.text.size() + 1);
}

TEST(Idna, EmptyLabelsStay) {
    EXPECT_EQ(toIdna("host.b\xC3\xBC"
                     "cher.")
                  .text,
              "host.xn--bcher-kva.");
    EXPECT_EQ(toIdna(".a..b").text, ".a..b");
    EXPECT_EQ(toIdna("").text, "");
    EXPECT_EQ(toIdna("").capacity, 1u);
}

TEST(Idna, IllFormedUtf8IsRefused) {
    for (const char* bad :
         {"a.\xC0\xAF.com", "\xED\xA0\x80.com", "host.b\xC3", "\xF4\x90\x80\x80"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(toIdna(bad).result, QUIL_ERR_FAILURE);
    }
}

TEST(Idna, RoomLimits) {
    // "ab." takes 3 bytes; the non-ASCII label then has 5 bytes left: too few.
    EXPECT_EQ(toIdna("ab.\xC3\xBC", 8).result, QUIL_ERR_NO_ROOM);
    EXPECT_EQ(toIdna("ab.\xC3\xBC"
                     ".x",
                     8)
                  .result,
              QUIL_ERR_NO_ROOM);
    // "xn--tda" needs 8 bytes with its terminator.
    EXPECT_EQ(toIdna("ab.\xC3\xBC", 11).text, "ab.xn--tda");
    // One byte short of the terminator: refused, not written past the room.
    EXPECT_EQ(toIdna("ab.\xC3\xBC", 10).result, QUIL_ERR_NO_ROOM);
    {
        std::string out(8, '\x7F');
        uint64_t room = 7;
        EXPECT_EQ(quil_util_label_to_punycode(2, "\xC3\xBC", &room, out.data()), QUIL_ERR_NO_ROOM);
        EXPECT_EQ(out[7], '\x7F');
        EXPECT_EQ(room, 7u);
    }

    // A result that fills the buffer exactly up to a dot: -500, last byte zero.
    std::string out(6, '\x7F');
    uint64_t room = out.size();
    EXPECT_EQ(quil_util_hostname_to_idna("hello.x", &room, out.data()), QUIL_ERR_FAILURE);
    EXPECT_EQ(out[5], '\0');
    EXPECT_EQ(toIdna("hellos.x", 6).result, QUIL_ERR_FAILURE);  // an inner label cut short
    EXPECT_EQ(toIdna("hello.x", 7).result, QUIL_ERR_NO_ROOM);   // one byte left for "x"
    EXPECT_EQ(toIdna("hello.x", 8).text, "hello.x");

    // A last label that does not fit is an error, not a cut name (ASCII and punycode alike).
    EXPECT_EQ(toIdna("a.bcdef", 6).result, QUIL_ERR_NO_ROOM);
    EXPECT_EQ(toIdna("a.bcdef", 8).result, QUIL_OK);
    EXPECT_EQ(toIdna("a.b\xC3\xBC"
                     "cher",
                     14)
                  .result,
              QUIL_ERR_NO_ROOM);
    EXPECT_EQ(toIdna("a.b\xC3\xBC"
                     "cher",
                     16)
                  .text,
              "a.xn--bcher-kva");
}

// Missing buffers and no room at all are refused before anything is written.
TEST(Idna, ArgumentsAreCheckedFirst) {
    char out[16] = "untouched";
    uint64_t room = 0;
    EXPECT_EQ(quil_util_hostname_to_idna("a.b", &room, out), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_util_label_to_punycode(4, "host", &room, out), QUIL_ERR_FAILURE);
    EXPECT_EQ(room, 0u);
    room = sizeof out;
    EXPECT_EQ(quil_util_label_to_punycode(4, nullptr, &room, out), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_util_label_to_punycode(4, "host", nullptr, out), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_util_label_to_punycode(4, "host", &room, nullptr), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_util_hostname_to_idna("a.b", nullptr, out), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_util_hostname_to_idna("a.b", &room, nullptr), QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_util_hostname_to_idna(nullptr, &room, out), QUIL_ERR_FAILURE);
    EXPECT_EQ(room, sizeof out);
    EXPECT_STREQ(out, "untouched");

    const uint32_t points[1] = {'a'};
    room = sizeof out;
    EXPECT_EQ(quil_util_punycode_encode(nullptr, 1, out, &room), QUIL_PUNYCODE_BAD_INPUT);
    EXPECT_EQ(quil_util_punycode_encode(points, 1, nullptr, &room), QUIL_PUNYCODE_BAD_INPUT);
    EXPECT_EQ(quil_util_punycode_encode(points, 1, out, nullptr), QUIL_PUNYCODE_BAD_INPUT);
    EXPECT_EQ(room, sizeof out);
    EXPECT_STREQ(out, "untouched");
    room = 0;
    EXPECT_EQ(quil_util_punycode_encode(nullptr, 0, nullptr, &room), QUIL_PUNYCODE_SUCCESS);
}

// An empty label may come without text: it converts to the empty label.
TEST(Idna, EmptyLabelWithoutTextIsEmpty) {
    char out[4] = "xyz";
    uint64_t room = sizeof out;
    EXPECT_EQ(quil_util_label_to_punycode(0, nullptr, &room, out), QUIL_OK);
    EXPECT_EQ(room, 0u);
    EXPECT_STREQ(out, "");
}

// A label that does not fit leaves the caller's capacity as it was.
TEST(Idna, LabelThatDoesNotFitKeepsTheCapacity) {
    char out[8];
    uint64_t room = sizeof out;
    EXPECT_EQ(quil_util_label_to_punycode(9, "abcdefghi", &room, out), QUIL_ERR_NO_ROOM);
    EXPECT_EQ(room, sizeof out);
    room = sizeof out;
    EXPECT_EQ(quil_util_label_to_punycode(7, "abcdefg", &room, out), QUIL_OK);
    EXPECT_EQ(room, 7u);
    EXPECT_STREQ(out, "abcdefg");
}

TEST(Idna, PunycodeStopsWhenTheOutputIsFull) {
    EXPECT_EQ(punycode(U"b\u00fccher", 7), "bcher-k");
    EXPECT_EQ(punycode(U"b\u00fccher", 6), "bcher-") << "full at the delimiter: no round begins";
    EXPECT_EQ(punycode(U"b\u00fccher", 5), "bcher");
    EXPECT_EQ(punycode(U"", 5), "");
    EXPECT_EQ(punycode(U"abc", 8), "abc-");
    EXPECT_EQ(punycode(U"b\u00fccher", 3), "bch") << "full among the basic code points";
    EXPECT_EQ(punycode(U"abc", 3), "abc") << "full before the delimiter";
}

// RFC 3492 section 7.1.
TEST(Idna, PunycodeMatchesTheRfcSamples) {
    const struct {
        const char* name;
        std::u32string input;
        const char* encoded;
    } samples[] = {
        {"A Arabic",
         U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
         U"\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {"B Chinese simplified", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
         "ihqwcrb4cv8a8dqg056pqjye"},
        {"C Chinese traditional", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
         "ihqwctvzc91f659drss3x8bo0yb"},
        {"D Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky",
         "Proprostnemluvesky-uyb24dma41a"},
        {"E Hebrew",
         U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1"
         U"\u05E8\u05D9\u05DD"
         U"\u05E2\u05D1\u05E8\u05D9\u05EA",
         "4dbcagdahymbxekheh6e0a7fei0b"},
        {"F Hindi",
         U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F"
         U"\u094B\u0902\u0928"
         U"\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
         "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
        {"G Japanese",
         U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C"
         U"\u306A\u3044\u306E"
         U"\u304B",
         "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
        {"H Korean",
         U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774"
         U"\uD574\uD55C\uB2E4"
         U"\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
         "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
        // The RFC prints one digit of this sample in upper case as a mixed-case annotation,
        // which this encoder does not write.
        {"I Russian",
         U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433"
         U"\u043E\u0432\u043E"
         U"\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
         "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        {"J Spanish", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
         "PorqunopuedensimplementehablarenEspaol-fmd56a"},
        {"K Vietnamese", U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
         "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
        {"L", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
        {"M", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
         "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {"N", U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
         "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
        {"O", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
        {"P", U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
        {"Q", U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
        {"R", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
        {"S", U"-> $1.00 <-", "-> $1.00 <--"},
        // Python's punycode codec: U+007F is the last basic code point, U+0080 the first not.
        {"basic limit", U"\u007F\u0080", "\x7F-ba"},
    };
    for (const auto& s : samples) {
        EXPECT_EQ(punycode(s.input), s.encoded) << s.name;
    }
}

// libidn2 as the reference for labels that IDNA2008 takes unchanged (lower case, NFC).
TEST(Idna, AgreesWithLibidn2OnRandomNames) {
    const std::u32string alphabet =
        U"abcdefghijklmnopqrstuvwxyz0123456789"
        U"\u00E0\u00E1\u00E2\u00E4\u00E7\u00E8\u00E9\u00F1\u00F6\u00F8\u00FC\u00E5\u00E6\u0153"
        U"\u0430\u0431\u0432\u0433\u0434\u0436\u0438\u043A\u043B\u043C\u043D\u043F\u044F"
        U"\u65E5\u672C\u8A9E\u4E2D\u6587\u5B57";
    std::mt19937 random(3492);
    int compared = 0;
    for (int round = 0; round < 1500; ++round) {
        std::u32string name;
        const int labels = 1 + static_cast<int>(random() % 3);
        for (int l = 0; l < labels; ++l) {
            if (l != 0) name += U'.';
            const size_t length = 1 + random() % 12;
            for (size_t i = 0; i < length; ++i) name += alphabet[random() % alphabet.size()];
        }
        const std::string utf8 = quil_util_utf32_to_utf8_string(name);
        char* expected = nullptr;
        if (idn2_to_ascii_8z(utf8.c_str(), &expected, IDN2_NONTRANSITIONAL) != IDN2_OK) continue;
        std::unique_ptr<char, decltype(&idn2_free)> owner(expected, idn2_free);
        const auto ours = toIdna(utf8);
        ASSERT_EQ(ours.result, QUIL_OK) << utf8;
        ASSERT_EQ(ours.text, expected) << utf8;
        ++compared;
    }
    EXPECT_GT(compared, 1000);
}

}  // namespace
