#include "core/api/pri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/event_log.h"
#include "testing/support/event_log_capture.h"

namespace {

std::string base64(const std::vector<uint8_t>& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t bits = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) bits |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) bits |= bytes[i + 2];
        out += kAlphabet[(bits >> 18) & 63];
        out += kAlphabet[(bits >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(bits >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[bits & 63] : '=';
    }
    return out;
}

// 33 bytes: a value whose byte i is first + i, then the flag byte.
std::vector<uint8_t> tagValue(uint8_t first, uint8_t flag) {
    std::vector<uint8_t> bytes(33);
    for (size_t i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    bytes[32] = flag;
    return bytes;
}

const std::vector<uint8_t> kSessionIdBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x42};

// A version-1 tag whose session flags are flag_b * 256 + flag_a.
std::string version1Tag(char version, uint8_t flag_a, uint8_t flag_b,
                        const std::string& suffix = "trailing-ignored") {
    std::string tag = std::string("SCS") + version + base64(tagValue(0x10, flag_a)) +
                      base64(tagValue(0x80, flag_b)) + base64(kSessionIdBytes) + suffix;
    return tag;
}

// The magic 0x5A80 with flag bit 0x0001: 0x5A81.
constexpr uint8_t kMagicFlagA = 0x81;
constexpr uint8_t kMagicFlagB = 0x5A;

class PriTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0); }
    void TearDown() override { quil_pri_deinit(); }

    quil_pri_ctxt& ctxt() { return *quil_pri_ctxt_get(); }
};

TEST(PriBase64, DecodesTheStandardAlphabet) {
    struct Case {
        const char* text;
        size_t count;
        size_t out_size;
        int32_t result;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"TWFu", 4, 3, 3, {'M', 'a', 'n'}},
        {"TWE=", 4, 3, 2, {'M', 'a'}},
        {"TQ==", 4, 3, 1, {'M'}},
        {"+/+/", 4, 3, 3, {0xFB, 0xFF, 0xBF}},
        {"TWFuTQ", 6, 3, 3, {'M', 'a', 'n'}},  // the count is rounded down to a group
        {"", 0, 0, 0, {}},
        {"T=Fu", 4, 3, -500, {}},      // "=" outside the last two places
        {"TW=u", 4, 3, -500, {}},      // second-last "=" without a last one
        {"TQ==TWFu", 8, 6, -500, {}},  // padding before the last group
        {"TW u", 4, 3, -500, {}},
        {"TW-u", 4, 3, -500, {}},
        {"TWFu", 4, 2, -507, {}},
        {"TWE=", 4, 2, 2, {'M', 'a'}},
    };
    for (const Case& c : cases) {
        uint8_t out[8] = {};
        EXPECT_EQ(quil_pri_base64_decode(c.text, c.count, out, c.out_size), c.result) << c.text;
        if (c.result > 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.result), c.bytes) << c.text;
        }
    }
}

TEST(PriBase64, TagFieldSizes) {
    uint8_t out[33];
    const std::string value = base64(tagValue(0, 0));
    ASSERT_EQ(value.size(), 44u);
    EXPECT_EQ(quil_pri_base64_decode(value.c_str(), 44, out, 33), 33);
    EXPECT_EQ(quil_pri_base64_decode(value.c_str(), 44, out, 32), -507);
    EXPECT_EQ(quil_pri_base64_decode(base64(kSessionIdBytes).c_str(), 12, out, 9), 9);
}

TEST_F(PriTest, StartsWithDefaults) {
    EXPECT_EQ(quil_pri_get_num_pri(), 1u);
    EXPECT_EQ(ctxt().ssig_port, 4172);
    EXPECT_STREQ(ctxt().startup_path_1, "");
    EXPECT_STREQ(ctxt().received_tag, "");
}

TEST(PriModule, KeepsBothStartupPathsCutTo259Characters) {
    const std::string longPath(300, 'p');
    ASSERT_EQ(quil_pri_init(longPath.c_str(), "/certs/key.pem"), 0);
    EXPECT_EQ(std::string(quil_pri_ctxt_get()->startup_path_1), longPath.substr(0, 259));
    EXPECT_STREQ(quil_pri_ctxt_get()->startup_path_2, "/certs/key.pem");
    quil_pri_deinit();

    ASSERT_EQ(quil_pri_init("/certs/cert.pem", nullptr), 0);  // one path alone is not kept
    EXPECT_STREQ(quil_pri_ctxt_get()->startup_path_1, "");
    quil_pri_deinit();
}

TEST_F(PriTest, AllocatesTheSingleContextOnce) {
    EXPECT_EQ(quil_pri_client_allocate(), 0);
    EXPECT_EQ(quil_pri_client_allocate(), -510);
    EXPECT_EQ(quil_pri_free(), 0);
    EXPECT_EQ(quil_pri_free(), -510);
    EXPECT_EQ(quil_pri_client_allocate(), 0);
}

TEST_F(PriTest, DecodesAVersion1TagWithTheMagic) {
    const std::string tag = version1Tag('1', kMagicFlagA, kMagicFlagB);
    ASSERT_EQ(quil_pri_client_set_tag_wrap(tag.c_str(), true), 0);
    quil_pri_ctxt& c = ctxt();
    EXPECT_EQ(std::string(c.received_tag), tag.substr(0, 127));
    EXPECT_EQ(std::string(c.session_id_text), base64(kSessionIdBytes));
    EXPECT_EQ(c.session_flags, 0x5A81 & 0xA57F);
    EXPECT_EQ(std::vector<uint8_t>(c.session_id_value, c.session_id_value + 8),
              std::vector<uint8_t>(kSessionIdBytes.begin(), kSessionIdBytes.begin() + 8));
    EXPECT_TRUE(c.scramble_values_valid);
    EXPECT_TRUE(c.scrambling_on);
    const auto a = tagValue(0x10, 0);
    const auto b = tagValue(0x80, 0);
    EXPECT_EQ(0, std::memcmp(c.scramble_value_a, a.data(), 32));
    EXPECT_EQ(0, std::memcmp(c.scramble_value_b, b.data(), 32));
    // Peer verification: the second halves of value B, then of value A.
    EXPECT_EQ(0, std::memcmp(c.peer_verification, b.data() + 16, 16));
    EXPECT_EQ(0, std::memcmp(c.peer_verification + 16, a.data() + 16, 16));

    quil_pri_disable_udp_key_scrambling();
    EXPECT_FALSE(c.scramble_values_valid);
    EXPECT_FALSE(c.scrambling_on);
}

TEST_F(PriTest, SessionFlagsByVersionAndMagic) {
    struct Case {
        char version;
        uint8_t flag_a;
        uint8_t flag_b;
        uint16_t flags;
    };
    const Case cases[] = {
        {'1', kMagicFlagA, kMagicFlagB, 0x5A81 & 0xA57F},
        {'1', 0x80, 0x5A, 0x5A80 & 0xA57F},
        {'1', 0xBC, 0x5A, 0x003C},  // unexpected flag bits are kept, and logged
        {'1', 0x00, 0x00, 0},       // no magic: accepted with flags 0
        {'1', 0xFF, 0xFF, 0},
        {'2', 0xFF, 0xFF, 0xFFFF & 0xA57F},  // only "SCS1" carries the magic
        {'2', 0x01, 0x00, 0x0001},
    };
    for (const Case& c : cases) {
        const std::string tag = version1Tag(c.version, c.flag_a, c.flag_b);
        ctxt().session_flags = 0x1234;
        EXPECT_EQ(quil_pri_client_set_tag_wrap(tag.c_str(), true), 0);
        EXPECT_EQ(ctxt().session_flags, c.flags)
            << c.version << ' ' << int(c.flag_a) << ' ' << int(c.flag_b);
    }
}

TEST_F(PriTest, ParsesVersion1FieldsDirectly) {
    const std::string tag = version1Tag('1', 0x00, 0x00);
    uint8_t id[8];
    uint8_t verify[32];
    uint16_t flags = 7;
    EXPECT_EQ(parse_miren_session_tag(tag.c_str(), id, verify, &flags), -500);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(parse_miren_session_tag("SCS1short", id, verify, &flags), -501);
    EXPECT_EQ(parse_miren_session_tag(tag.c_str(), nullptr, nullptr, nullptr), 0);

    uint8_t a[32];
    uint8_t b[32];
    char text[13];
    std::memset(a, 0xEE, sizeof a);
    EXPECT_EQ(quil_util_parse_version_1_tag("tzk9", a, b, text), -501);
    EXPECT_EQ(a[0], 0);  // destinations zero-filled
    EXPECT_EQ(quil_util_parse_version_1_tag(tag.c_str(), a, b, text), 0);
    EXPECT_EQ(std::string(text), base64(kSessionIdBytes));
}

// A caller may leave out any of the destinations: the others are filled (or, for a tag that
// is no version-1 tag, zeroed) all the same.
TEST_F(PriTest, Version1ParseFillsOnlyTheDestinationsGiven) {
    const std::string tag = version1Tag('1', kMagicFlagA, kMagicFlagB);
    const std::vector<uint8_t> wantA = tagValue(0x10, 0);
    const std::vector<uint8_t> wantB = tagValue(0x80, 0);
    struct Case {
        bool a;
        bool b;
        bool text;
    };
    const Case cases[] = {
        {false, true, true}, {true, false, true}, {true, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        uint8_t a[32];
        uint8_t b[32];
        char text[13];
        std::memset(a, 0xEE, sizeof a);
        std::memset(b, 0xEE, sizeof b);
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(quil_util_parse_version_1_tag(tag.c_str(), c.a ? a : nullptr, c.b ? b : nullptr,
                                                c.text ? text : nullptr),
                  0);
        EXPECT_EQ(std::vector<uint8_t>(a, a + 32),
                  c.a ? std::vector<uint8_t>(wantA.begin(), wantA.begin() + 32)
                      : std::vector<uint8_t>(32, 0xEE));
        EXPECT_EQ(std::vector<uint8_t>(b, b + 32),
                  c.b ? std::vector<uint8_t>(wantB.begin(), wantB.begin() + 32)
                      : std::vector<uint8_t>(32, 0xEE));
        EXPECT_EQ(std::string(text, sizeof text),
                  c.text ? base64(kSessionIdBytes) + '\0' : std::string(13, 'x'));

        EXPECT_EQ(quil_util_parse_version_1_tag("tzk9", c.a ? a : nullptr, c.b ? b : nullptr,
                                                c.text ? text : nullptr),
                  -501);
        EXPECT_EQ(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(32, c.a ? 0 : 0xEE));
        EXPECT_EQ(std::vector<uint8_t>(b, b + 32), std::vector<uint8_t>(32, c.b ? 0 : 0xEE));
        EXPECT_EQ(std::string(text, sizeof text),
                  c.text ? std::string(13, '\0') : std::string(13, 'x'));
    }
    EXPECT_EQ(quil_util_parse_version_1_tag(nullptr, nullptr, nullptr, nullptr), -501);
}

TEST_F(PriTest, MissingTextOrDestinationIsRefused) {
    uint8_t out[3] = {7, 7, 7};
    EXPECT_EQ(quil_pri_base64_decode(nullptr, 4, out, sizeof out), -502);
    EXPECT_EQ(quil_pri_base64_decode("AAAA", 4, nullptr, 3), -502);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(3, 7));
    const std::string before = ctxt().received_tag;
    EXPECT_EQ(quil_pri_client_set_tag(&ctxt(), nullptr, true), -502);
    EXPECT_EQ(std::string(ctxt().received_tag), before);
}

TEST_F(PriTest, OlderFormatsTakeTheDefaults) {
    struct Case {
        std::string tag;
        bool brokered;
        uint16_t flags;
    };
    const Case cases[] = {
        {"tzk9", true, 1},
        {"tzk9", false, 0},
        {"00:1a:2b:3c:4d:5e", true, 1},
        {version1Tag('1', kMagicFlagA, kMagicFlagB).substr(0, 103), true, 1},     // one short of v1
        {"SCX" + version1Tag('1', kMagicFlagA, kMagicFlagB).substr(3), true, 1},  // not "SCS"
    };
    for (const Case& c : cases) {
        std::memset(ctxt().session_id_value, 0xAA, 8);
        std::memset(ctxt().peer_verification, 0xAA, 32);
        ctxt().scrambling_on = 1;
        ctxt().scramble_values_valid = 1;
        ASSERT_EQ(quil_pri_client_set_tag_wrap(c.tag.c_str(), c.brokered), 0) << c.tag;
        EXPECT_EQ(std::string(ctxt().session_id_text), c.tag);
        EXPECT_EQ(ctxt().session_flags, c.flags) << c.tag;
        EXPECT_FALSE(ctxt().scrambling_on);
        EXPECT_FALSE(ctxt().scramble_values_valid);
        EXPECT_EQ(ctxt().session_id_value[0], 0) << c.tag;
        EXPECT_EQ(ctxt().peer_verification[31], 0) << c.tag;
    }
}

TEST_F(PriTest, LongTagsAreCutTo127Characters) {
    const std::string tag(200, 'x');
    ASSERT_EQ(quil_pri_client_set_tag_wrap(tag.c_str(), true), 0);
    EXPECT_EQ(std::string(ctxt().received_tag), tag.substr(0, 127));
    EXPECT_EQ(std::string(ctxt().session_id_text), tag.substr(0, 127));
}

TEST_F(PriTest, BadSessionIdCharactersKeepTheValueAndFlags) {
    std::string tag = version1Tag('1', kMagicFlagA, kMagicFlagB);
    tag[95] = '*';
    std::memset(ctxt().session_id_value, 0x5C, 8);
    ctxt().session_flags = 0x1234;
    ASSERT_EQ(quil_pri_client_set_tag_wrap(tag.c_str(), true), 0);
    EXPECT_EQ(ctxt().session_id_value[0], 0x5C);
    EXPECT_EQ(ctxt().session_flags, 0x1234);
    EXPECT_EQ(ctxt().peer_verification[0], tagValue(0x80, 0)[16]);  // written before the failure
    EXPECT_EQ(std::string(ctxt().session_id_text), tag.substr(92, 12));
}

TEST_F(PriTest, MalformedScrambleValuesFailAndKeepTheReceivedTag) {
    const std::string good = version1Tag('1', kMagicFlagA, kMagicFlagB);
    const std::vector<uint8_t> a = tagValue(0x10, kMagicFlagA);
    const std::vector<uint8_t> b = tagValue(0x80, kMagicFlagB);
    std::string badCharacter = good;
    badCharacter[10] = '!';
    // 44 characters that end in padding decode to fewer than 33 bytes: no flag byte.
    std::string shortA = good;
    shortA.replace(4, 44, base64({a.begin(), a.end() - 1}));
    std::string shortB = good;
    shortB.replace(48, 44, base64({b.begin(), b.end() - 2}));
    ASSERT_EQ(shortA.size(), good.size());
    ASSERT_EQ(shortB.size(), good.size());
    for (const std::string& tag : {badCharacter, shortA, shortB}) {
        ASSERT_EQ(quil_pri_client_set_tag_wrap(good.c_str(), true), 0);
        EXPECT_EQ(quil_pri_client_set_tag_wrap(tag.c_str(), true), -500) << tag;
        EXPECT_EQ(std::string(ctxt().received_tag), tag.substr(0, 127));
        // Nothing of the good tag before it is left to pass for this one's.
        const quil_pri_ctxt& c = ctxt();
        const auto allZero = [](const auto& bytes) {
            return std::all_of(std::begin(bytes), std::end(bytes), [](auto v) { return v == 0; });
        };
        EXPECT_TRUE(allZero(c.scramble_value_a) && allZero(c.scramble_value_b)) << tag;
        EXPECT_TRUE(allZero(c.peer_verification) && allZero(c.session_id_value)) << tag;
        EXPECT_STREQ(c.session_id_text, "") << tag;
        EXPECT_FALSE(c.scramble_values_valid || c.scrambling_on) << tag;
        uint8_t id[8];
        uint8_t verify[32];
        uint16_t flags = 0x1234;
        EXPECT_EQ(parse_miren_session_tag(tag.c_str(), id, verify, &flags), -500) << tag;
        EXPECT_EQ(flags, 0x1234) << tag;
        uint8_t valueA[32];
        uint8_t valueB[32];
        EXPECT_EQ(quil_util_parse_version_1_tag(tag.c_str(), valueA, valueB, nullptr), -500) << tag;
    }
    EXPECT_EQ(quil_pri_client_set_tag(nullptr, "tzk9", true), -502);
}

TEST_F(PriTest, BrokerSessionKeyIsHeldReplacedAndForgotten) {
    const std::array<uint8_t, 32> key{1, 2, 3};
    EXPECT_FALSE(quil_pri_has_broker_session_key());
    EXPECT_EQ(quil_pri_client_set_broker_session_key(key.data(), key.size()), 0);
    EXPECT_TRUE(quil_pri_has_broker_session_key());
    EXPECT_EQ(quil_pri_client_set_broker_session_key(key.data(), 31), -501);
    EXPECT_TRUE(quil_pri_has_broker_session_key());  // the previous key stays
    std::array<uint8_t, 32> copy{};
    EXPECT_TRUE(quil_pri_copy_broker_session_key(copy.data()));
    EXPECT_EQ(copy, key);
    std::array<uint8_t, 32> replacement;
    replacement.fill(9);
    EXPECT_EQ(quil_pri_client_set_broker_session_key(replacement.data(), replacement.size()), 0);
    EXPECT_TRUE(quil_pri_copy_broker_session_key(copy.data()));
    EXPECT_EQ(copy, replacement);
    EXPECT_EQ(quil_pri_client_set_broker_session_key(nullptr, 0), 0);
    EXPECT_FALSE(quil_pri_has_broker_session_key());
    copy.fill(0x77);
    EXPECT_FALSE(quil_pri_copy_broker_session_key(copy.data()));
    EXPECT_EQ(copy[0], 0x77) << "nothing copied";
}

TEST_F(PriTest, LogsNeitherTheTagNorTheSessionIdWhole) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_PRI);
    ASSERT_EQ(QUIL_OK, quil_event_set_category_log_level(QUIL_EVENT_CAT_COMMON,
                                                         QUIL_EVENT_LEVEL_PROMISCUOUS));
    const std::string v1 = version1Tag('1', kMagicFlagA, kMagicFlagB);
    const std::string legacy = "legacy-session-tag-0123456789";
    std::array<uint8_t, 32> key;
    key.fill('K');
    ASSERT_EQ(quil_pri_client_set_tag_wrap(v1.c_str(), true), 0);
    ASSERT_EQ(quil_pri_client_set_tag_wrap(legacy.c_str(), false), 0);
    ASSERT_EQ(quil_pri_client_set_broker_session_key(key.data(), 31), -501);
    ASSERT_EQ(quil_pri_client_set_broker_session_key(key.data(), 32), 0);

    const auto all = log.closeAndFind("");
    ASSERT_FALSE(all.empty());
    const std::string sessionId = base64(kSessionIdBytes);
    for (const std::string& line : all) {
        EXPECT_EQ(line.find(v1.substr(4, 20)), std::string::npos) << line;
        EXPECT_EQ(line.find(sessionId), std::string::npos) << line;
        EXPECT_EQ(line.find(legacy), std::string::npos) << line;
        EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos)
            << line;  // the session ID value
        EXPECT_EQ(line.find("KKKKKKKK"), std::string::npos) << line;
    }
    EXPECT_EQ(log.closeAndFind("Client Session ID Tag: '" + sessionId.substr(0, 3) + "...#").size(),
              1u);
    EXPECT_EQ(log.closeAndFind("Client Session ID: 'lega...#").size(), 1u);
    // The value's stand-in starts as the value does, read big-endian: 0x0123456789abcdef.
    EXPECT_EQ(log.closeAndFind("' Value:0123...#").size(), 1u);
    EXPECT_EQ(log.closeAndFind("pri_client_set_tag: Version 1 format. ssig_tag is set").size(), 1u);
    EXPECT_EQ(log.closeAndFind("parse_miren_session_tag: session tag flags = 0x5A81").size(), 1u);
    EXPECT_EQ(
        log.closeAndFind("direct connection mode detected, forcing session_flags to 0").size(), 1u);
    EXPECT_EQ(log.closeAndFind("Invalid client session key size: 31 (expected 32)").size(), 1u);
    EXPECT_EQ(log.closeAndFind("scramble values are not valid, scrambling will not occur").size(),
              1u);
}

TEST(PriRedact, ShowsAShortPrefixAndAHash) {
    char out[QUIL_PRI_REDACTED_SIZE];
    quil_pri_redact("abcdefghijklmnopqrstuvwxyz", out);
    EXPECT_EQ(std::string(out).substr(0, 8), "abcd...#");
    EXPECT_EQ(std::strlen(out), 16u);
    quil_pri_redact("tzk9", out);
    EXPECT_EQ(std::string(out).substr(0, 5), "t...#");
    char other[QUIL_PRI_REDACTED_SIZE];
    quil_pri_redact("tzk8", other);
    EXPECT_STRNE(out, other);
    quil_pri_redact("", out);
    EXPECT_EQ(std::string(out).substr(0, 4), "...#");
}

TEST(PriDeathTest, UseBeforeInitStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(quil_pri_ctxt_get(), "");
    EXPECT_DEATH(quil_pri_ctxt_lock(), "");
    EXPECT_DEATH(quil_pri_client_set_tag_wrap("tzk9", true), "");
}

TEST(PriDeathTest, SecondInitStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0);
    EXPECT_DEATH(quil_pri_init(nullptr, nullptr), "");
    quil_pri_deinit();
}

}  // namespace
