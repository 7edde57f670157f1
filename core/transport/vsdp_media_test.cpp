// The media section: what the offer writes of each media group, and what the answer's reader
// makes of the host's lists, codec records and unknown records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/transport/vsdp.h"
#include "core/transport/vsdp_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using namespace vorna::vsdp::testing;

// ---- offers -------------------------------------------------------------------------------

// The records of one media group of an offer, from its "mtyp" up to the next.
std::vector<Record> group(const std::vector<Record>& records, uint32_t media) {
    std::vector<Record> out;
    bool inside = false;
    for (const Record& r : records) {
        if (r.type == "mtyp") inside = r.value == Bytes({0, 0, 0, static_cast<uint8_t>(media)});
        if (inside) out.push_back(r);
    }
    return out;
}

std::vector<uint8_t> encodings(const std::vector<Record>& records) {
    std::vector<uint8_t> out;
    for (const Record& r : records)
        if (r.type == "menc") out.push_back(r.value.at(3));
    return out;
}

TEST(VsdpOffer, UsbEncodingsFollowTheirOrderWithEhciOnlyInAnExtendedOffer) {
    struct Case {
        const char* sessionTag;
        uint8_t ehciSecond;
        std::vector<uint8_t> order;
    } cases[] = {
        {"pri0", 1, {0, 3, 4, 1}},
        {"pri0", 0, {0, 3, 4}},
        {"ssig:short", 1, {0, 3, 4}},
    };
    for (const Case& c : cases) {
        auto s = session();
        fillLocal(*s);
        std::strcpy(s->session_tag, c.sessionTag);
        quil_vsdp_media& usb = s->local.media[QUIL_VSDP_MEDIA_USB];
        usb = {1, 7, 1, {1, 1, 0, 1, 1}, c.ehciSecond};
        const auto g = group(offer(*s), QUIL_VSDP_MEDIA_USB);
        ASSERT_GE(g.size(), 2u) << c.sessionTag;
        EXPECT_EQ(g[1].value, Bytes({0, 0, 0, 7}));
        EXPECT_EQ(encodings(g), c.order) << c.sessionTag << ", EHCI " << int{c.ehciSecond};
    }
}

TEST(VsdpOffer, DisabledMediaAndUhdcCarryNoEncodings) {
    auto s = session();
    fillLocal(*s);
    s->local.media[QUIL_VSDP_MEDIA_AUDIO] = {1, 0, 1, {1, 1}, 0};
    s->local.media[QUIL_VSDP_MEDIA_UHDC] = {1, 1, 1, {1}, 0};
    const auto records = offer(*s);
    const std::vector<std::string> bare = {"mtyp", "menb"};
    const auto audio = group(records, QUIL_VSDP_MEDIA_AUDIO);
    EXPECT_EQ(types(audio), bare);
    EXPECT_EQ(audio.at(1).value, Bytes({0, 0, 0, 0}));
    const auto uhdc = group(records, QUIL_VSDP_MEDIA_UHDC);
    EXPECT_EQ(types(uhdc), bare);
    EXPECT_EQ(uhdc.at(1).value, Bytes({0, 0, 0, 1}));
}

// The device limits are what the encoding says: both travel with it, in and then out, as
// 32-bit values, whatever their presence bytes hold; the other audio capabilities still need
// theirs.
TEST(VsdpOffer, MultipleAudioDevicesCarryBothLimits) {
    auto s = session();
    fillLocal(*s);
    s->local.media[QUIL_VSDP_MEDIA_AUDIO] = {1, 1, 1, {1, 0, 0, 0, 0, 0, 0, 1}, 0};
    quil_vsdp_cap_of(&s->local, QUIL_VSDP_MEDIA_AUDIO, 7, tag("audf"))->value = 2;
    quil_vsdp_cap_of(&s->local, QUIL_VSDP_MEDIA_AUDIO, 7, tag("audi"))->value = 3;
    quil_vsdp_cap_of(&s->local, QUIL_VSDP_MEDIA_AUDIO, 0, tag("audi"))->value = 1;
    const auto audio = group(offer(*s), QUIL_VSDP_MEDIA_AUDIO);
    EXPECT_EQ(types(audio),
              (std::vector<std::string>{"mtyp", "menb", "menc", "menc", "audf", "audi"}));
    ASSERT_EQ(audio.size(), 6u);
    EXPECT_EQ(audio[3].value, Bytes({0, 0, 0, 7}));
    EXPECT_EQ(audio[4].value, Bytes({0, 0, 0, 2}));
    EXPECT_EQ(audio[5].value, Bytes({0, 0, 0, 3}));
}

TEST(VsdpOffer, RelativeMouseTravelsOnlyWhenEnabled) {
    auto s = session();
    fillLocal(*s);
    std::strcpy(s->session_tag, "pri0");
    quil_vsdp_cap_of(&s->local, QUIL_VSDP_MEDIA_KMP, 0, tag("kmpr"))->value = 0;
    const auto records = offer(*s);
    EXPECT_EQ(find(records, "kmpr"), nullptr);
    EXPECT_EQ(find(records, "kmpR"), nullptr);
    EXPECT_NE(find(records, "kmpd"), nullptr) << "the capabilities after it still go";
}

TEST(VsdpOffer, ImageCacheCarriesItsOptionByteOnlyWithItsFlag) {
    for (const uint8_t flag : {0, 1}) {
        auto s = session();
        fillLocal(*s);
        std::strcpy(s->session_tag, "pri0");
        s->local.media[QUIL_VSDP_MEDIA_VIDEO].encoding[2] = 1;  // video_3
        quil_vsdp_cap* cache = quil_vsdp_cap_of(&s->local, QUIL_VSDP_MEDIA_VIDEO, 2, tag("viCA"));
        cache->present = 1;
        cache->value = 0x00012345;
        cache->flag = flag;
        const auto records = offer(*s);
        const Record* record = find(records, "viCA");
        ASSERT_NE(record, nullptr);
        Bytes expected = {0, 1, 0x23, 0x45};
        if (flag != 0) expected.push_back(1);
        EXPECT_EQ(record->value, expected) << int{flag};
    }
}

// "ticl" names the present slots in order; "icp<n>" is the parameter string of the n-th named
// codec, whether or not the codecs before it had one.
TEST(VsdpOffer, CodecListNamesThePresentSlotsAndNumbersParametersByPosition) {
    auto s = session();
    fillLocal(*s);
    quil_vsdp_codec_slot* codecs = s->local.codecs;
    codecs[0] = {1, {'a', 'a', 'a', 'a'}, 0, {}, 0};
    codecs[1] = {};
    codecs[2] = {1, {'c', 'c', 'c', 'c'}, 1, {}, QUIL_VSDP_CODEC_PARAMS};
    std::memset(codecs[2].params, 'p', QUIL_VSDP_CODEC_PARAMS);
    const auto records = offer(*s);
    const auto video = group(records, QUIL_VSDP_MEDIA_VIDEO);
    EXPECT_EQ(types(video),
              (std::vector<std::string>{"mtyp", "menb", "menc", "ticl", "icp1", "icif"}));
    EXPECT_EQ(find(video, "ticl")->value, Bytes({'a', 'a', 'a', 'a', 'c', 'c', 'c', 'c'}));
    EXPECT_EQ(find(video, "icp1")->value, Bytes(QUIL_VSDP_CODEC_PARAMS, 'p'))
        << "512 bytes is still a parameter string";

    for (quil_vsdp_codec_slot& slot : s->local.codecs) slot = {};
    EXPECT_EQ(types(group(offer(*s), QUIL_VSDP_MEDIA_VIDEO)),
              (std::vector<std::string>{"mtyp", "menb", "menc", "icif"}))
        << "no codec: no list";
}

// Every capability of an encoding, all present, travels in the encoding's own order; a basic
// offer leaves out the ones only an extended offer carries.
TEST(VsdpOffer, CapabilitiesTravelInTheirOrderAndExtendedOnesOnlyInAnExtendedOffer) {
    using Types = std::vector<std::string>;
    struct Case {
        uint32_t media, encoding;
        Types extended, basic;
    } cases[] = {
        {0, 3, {"usbc", "usbs", "usba", "usbp", "usbb"}, {"usbc", "usbs", "usba"}},
        {0, 4, {"usbm"}, {"usbm"}},
        {1, 0, {"audi", "audy"}, {"audi"}},
        {1, 1, {"audf", "audi", "audy"}, {"audf"}},
        {1, 2, {"audf", "audi", "audy"}, {"audf", "audi"}},
        {1, 3, {"audf", "audi", "audy"}, {"audf", "audi"}},
        {1, 4, {"audf", "audi", "audy"}, {"audf"}},
        {1, 5, {"audf", "audi", "audy"}, {"audf", "audi"}},
        {1, 6, {"audf", "audi", "audy", "audm", "audv"}, {"audf", "audi"}},
        {2,
         0,
         {"vidt", "vidn", "vidv", "vidh", "vidp", "vidm", "vidl", "vicb", "vidu", "vidy"},
         {"vidt"}},
        {2,
         1,
         {"vidt", "vidn", "vidv", "vidh", "vidp", "vidl", "vicb", "vidu", "vidy", "vidC", "vidd"},
         {"vidt"}},
        {2,
         2,
         {"vidt", "vidn", "vidv", "vidh", "vidp", "vidC", "vidl", "vicb", "viCA", "vidu", "vidy",
          "vicf", "vidd"},
         {"vidt"}},
        {3, 0, {"ddce"}, {}},
        {4,
         0,
         {"kmpa", "kmpb", "kmpc", "kmpx", "kmps", "kmpf", "kmpm", "kmpl", "kmpu", "kmpr", "kmpR",
          "kmpt", "kmph", "kmpd", "kmpi", "kmpo", "kmpn"},
         {"kmpa", "kmpb", "kmpc", "kmpx", "kmps", "kmpf", "kmpm"}},
        {5, 0, {"vchs", "vchc", "vchx", "vcpp"}, {"vchs", "vchc", "vchx", "vcpp"}},
        {6, 0, {"uvcc"}, {"uvcc"}},
        {7, 0, {"cdis"}, {"cdis"}},
        {9, 0, {"scrd"}, {"scrd"}},
    };
    for (const Case& c : cases) {
        for (const bool extended : {true, false}) {
            auto s = session();
            fillLocal(*s);
            std::strcpy(s->session_tag, extended ? "pri0" : "ssig:short");
            for (quil_vsdp_media& part : s->local.media) part = {};
            quil_vsdp_media& part = s->local.media[c.media];
            part.present = part.enable = part.encodings_present = 1;
            part.encoding[c.encoding] = 1;
            for (const std::string& t : c.extended) {
                quil_vsdp_cap* cap =
                    quil_vsdp_cap_of(&s->local, c.media, c.encoding, tag(t.c_str()));
                if (t == "kmpR") continue;  // travels with "kmpr"
                ASSERT_NE(cap, nullptr) << t;
                cap->present = 1;
                cap->value = 1;
                cap->length = 1;
                cap->bytes[0] = 1;
            }
            Types expected = {"mtyp", "menb", "menc"};
            const Types& caps = extended ? c.extended : c.basic;
            expected.insert(expected.end(), caps.begin(), caps.end());
            EXPECT_EQ(types(group(offer(*s), c.media)), expected)
                << "media " << c.media << ", encoding " << c.encoding
                << (extended ? ", extended" : ", basic");
        }
    }
}

// ---- answers ------------------------------------------------------------------------------

// What each list code means, and the value bytes some codes take along.
TEST(VsdpAnswer, ListCodesSetTheirBits) {
    struct Case {
        uint32_t media, encoding;
        const char* type;
        Bytes codes;
        uint32_t value;
        uint8_t flag;
    } cases[] = {
        {2, 2, "vidC", {8, 3, 1}, 1u << 8 | 1u << 1, 0},  // 3 is 8's level
        {2, 2, "vidC", {5, 1}, 1u << 1, 0},               // 5 means nothing in video_3: no byte
        {2, 1, "vidC", {5, 3, 4}, 1u << 5 | 1u << 4, 0},  // ... but does in video_2
        {2, 1, "vidC", {2, 6, 1}, 1u << 1, 0},            // raster, uncompressed: video_3's
        {2, 2, "vidC", {4, 0, 9, 3}, 1u << 3, 0},         // raw mode is video_2's; 0, 9 unknown
        {2, 1, "vidC", {8}, 1u << 8, 0},                  // its byte missing
        {2, 1, "vidd", {2}, 1u << 2, 1},
        {2, 2, "vidd", {1, 2}, 1u << 1 | 1u << 2, 1},
        {2, 1, "vidd", {3}, 0, 0},
        {1, 1, "audf", {0}, 1, 0},
        {1, 1, "audf", {1}, 0, 0},
        {4, 0, "kmpa", {0}, 1, 0},
        {4, 0, "kmpa", {1}, 0, 0},
        {4, 0, "kmpb", {2}, 1u << 2, 0},
        {4, 0, "kmpb", {5, 6}, 1u << 5, 0},   // 6 is past the known types
        {4, 0, "kmpb", Bytes(100, 0), 1, 0},  // the longest list
    };
    for (const Case& c : cases) {
        auto s = session();
        ASSERT_EQ(
            parse(*s, Tlvs().u32("mtyp", c.media).u32("menc", c.encoding).raw(c.type, c.codes)), 0)
            << c.type << " of " << c.codes.size();
        const quil_vsdp_cap* cap =
            quil_vsdp_cap_of(&s->negotiated, c.media, c.encoding, tag(c.type));
        ASSERT_NE(cap, nullptr) << c.type;
        EXPECT_EQ(cap->present, 1) << c.type;
        EXPECT_EQ(cap->length, c.codes.size()) << c.type;
        EXPECT_EQ(Bytes(cap->bytes, cap->bytes + cap->length), c.codes) << c.type;
        EXPECT_EQ(cap->value, c.value) << c.type << " " << int{c.codes[0]};
        EXPECT_EQ(cap->flag, c.flag) << c.type << " " << int{c.codes[0]};
    }
}

// A capability record of the wrong length refuses the answer whichever way its row words the
// refusal, and the capability is not taken.
TEST(VsdpAnswer, CapabilitiesOfTheWrongLengthRefuseTheAnswer) {
    const struct Case {
        uint32_t media, encoding;
        const char* type;
        size_t length;
    } cases[] = {
        {1, 0, "audi", 3},    // a 32-bit value, its refusal naming the length as a long
        {1, 1, "audf", 101},  // a list one past its room
        {4, 0, "kmpb", 101},  // likewise
        {2, 1, "vidC", 101},  // "exceeds maximum allowed length"
        {2, 1, "vidd", 101},  // likewise
        {2, 2, "viCA", 3},    // an image cache record too short for its size
        {0, 3, "usbs", 8},    // a 32-bit value twice as long
        {4, 0, "kmpc", 0},    // an empty 32-bit value
    };
    for (const Case& c : cases) {
        auto s = session();
        EXPECT_EQ(parse(*s, Tlvs()
                                .u32("mtyp", c.media)
                                .u32("menc", c.encoding)
                                .raw(c.type, Bytes(c.length, 1))),
                  -500)
            << c.type << " of " << c.length;
        const quil_vsdp_cap* cap =
            quil_vsdp_cap_of(&s->negotiated, c.media, c.encoding, tag(c.type));
        ASSERT_NE(cap, nullptr) << c.type;
        EXPECT_EQ(cap->present, 0) << c.type;
    }
}

// Each capability of a wrong length refuses the answer after its own line (category VSDP,
// level error) naming the length received and the one allowed.
TEST(VsdpAnswer, EachCapabilityRefusalLogsItsLine) {
    const struct Case {
        uint32_t media, encoding;
        const char* type;
        size_t length;
        const char* line;
        int32_t result = -500;
    } cases[] = {
        {0, 3, "usbc", 8, "Unexpected num channels Length: 8 != 4"},
        {0, 3, "usbs", 8, "Unexpected compact iso Length: 8 != 4"},
        {0, 3, "usba", 8, "Unexpected authorized list Length: 8 != 4"},
        {0, 3, "usbp", 8, "Unexpected plugin version Length: 8 != 4"},
        {0, 3, "usbb", 8, "Unexpected client parameter version Length: 8 != 4"},
        {0, 4, "usbm", 8, "Unexpected mass storage opt level Length: 8 != 4"},
        {1, 1, "audf", 101, "Number of FEC modes: 101 >= 100"},
        {1, 2, "audi", 8, "Unexpected audio input enable: 8 != 4"},
        {1, 3, "audy", 8, "Unexpected audio standby mode enable: 8 != 4"},
        {1, 0, "audy", 8, "Unexpected standby mode length: 8 != 4"},
        {1, 6, "audm", 8, "Unexpected audio channel mode: 8 != 4"},
        {1, 6, "audv", 8, "Unexpected audio vbr nable: 8 != 4"},
        {1, 7, "audf", 8, "Unexpected multiple audio device max input value length: 8 != 4"},
        {1, 7, "audi", 8, "Unexpected multiple audio device max output value length: 8 != 4"},
        {2, 0, "vidt", 8, "Unexpected topology caching enable: 8 != 4"},
        {2, 1, "vidn", 8, "Unexpected max displays Length: 8 != 4"},
        {2, 2, "vidv", 8, "Unexpected vertical extended motion enable: 8 != 4"},
        {2, 0, "vidh", 8, "Unexpected horizontal extended motion enable: 8 != 4"},
        {2, 1, "vidp", 8, "Unexpected SACK enable: 8 != 4"},
        {2, 0, "vidm", 8, "Unexpected monitor pwr saving enable: 8 != 4"},
        {2, 0, "vidl", 8, "Unexpected display lossless detect mode Length: 8 != 4"},
        {2, 1, "vidl", 8, "Unexpected lossless detect mode Length: 8 != 4"},
        {2, 2, "vidl", 8, "Unexpected lossless detect mode Length: 8 != 4"},
        {2, 2, "vicb", 8, "Unexpected image caching Length: 8 != 4"},
        {2, 0, "vidu", 8, "Unexpected user config Length: 8 != 4"},
        {2, 1, "vidy", 8, "Unexpected standby mode Length: 8 != 4"},
        {2, 2, "vicf", 8, "Unexpected framebuffer rotation Length: 8 != 4"},
        {2, 1, "vidC", 101, "Color coding length (101) exceeds maximum allowed length (100)"},
        {2, 2, "vidC", 101, "Unexpected color coding length: 101 > 100"},
        {2, 2, "vidd", 101, "Video Decimation length (101) exceeds maximum allowed length (100)"},
        {2, 2, "viCA", 101, "Unexpected image cache length: 101 > 100"},
        {2, 3, "ticl", 6,
         "Unexpected value length for QUIL_VSDP_IMAGE_CODEC_LIST: 6 is not multiple of 4"},
        {2, 3, "icp2", 513,
         "Unexpected value length for QUIL_VSDP_IMAGE_CODEC_PARAMETERS_x: 513 > 512"},
        {2, 3, "icif", 2, "Unexpected Codec ID Field length: 2 != 1"},
        {2, 3, "ticc", 4, "Unexpected max codec count length: 4 != 1"},
        {3, 0, "ddce", 8, "Unexpected asynchronous EDID update length: 8 != 4"},
        {4, 0, "kmpa", 101, "Number of auto repeat modes: 101 >= 100"},
        {4, 0, "kmpb", 101, "Number of pointer shape bitmap types: 101 >= 100"},
        {4, 0, "kmpc", 8, "Unexpected pointer shape caches Length: 8 != 4"},
        {4, 0, "kmpx", 8, "Unexpected pointer shape cache size Length: 8 != 4"},
        {4, 0, "kmps", 8, "Unexpected pointer shape max size Length: 8 != 4"},
        {4, 0, "kmpf", 8, "Unexpected pointer shape fadeout enable: 8 != 4"},
        {4, 0, "kmpm", 8, "Unexpected mouse speed update enable: 8 != 4"},
        {4, 0, "kmpl", 8, "Unexpected multiple locale enable: 8 != 4"},
        {4, 0, "kmpu", 8, "Unexpected unicode keys enable: 8 != 4"},
        {4, 0, "kmpr", 8, "Unexpected relative mouse enable: 8 != 4"},
        {4, 0, "kmpR", 2, "Unexpected relative mouse enable: 2 != 4"},
        {4, 0, "kmpt", 8, "Unexpected touch input enable: 8 != 4"},
        {4, 0, "kmph", 8, "Unexpected horizontal mouse scroll enable: 8 != 4"},
        {4, 0, "kmpd", 8, "Unexpected unified input APDU enable: 8 != 4"},
        {4, 0, "kmpi", 8, "Size of HoIP Enable is wrong: 8 != 4"},
        {4, 0, "kmpo", 8, "Size of Floor Control Enable is wrong: 8 != 4"},
        {4, 0, "kmpn", 8, "Size of numpad keyboard flag Enable is wrong: 8 != 4"},
        {5, 0, "vchs", 8, "Unexpected buffer size Length: 8 != 4"},
        {5, 0, "vchc", 8, "Unexpected num channels Length: 8 != 4"},
        {5, 0, "vchx", 8, "Unexpected compression types Length: 8 != 4"},
        {5, 0, "vcpp", 8, "Unexpected probe_peer types Length: 8 != 4"},
        {6, 0, "uvcc", 8, "Unexpected num channels Length: 8 != 4"},
        {7, 0, "cdis", 8, "Invalid length for collaboration discoverability tlv: 8 (expected: 4)",
         -509},
        {9, 0, "scrd", 2, "Invalid length for smart card discoverability tlv: 2 (expected: 4)",
         -509},
    };
    for (const Case& c : cases) {
        auto s = session();
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
        EXPECT_EQ(parse(*s, Tlvs()
                                .u32("mtyp", c.media)
                                .u32("menc", c.encoding)
                                .raw(c.type, Bytes(c.length, 1))),
                  c.result)
            << c.type << " of " << c.length;
        log.close();
        const auto line = log.find(c.line);
        ASSERT_TRUE(line.has_value()) << c.line << "\n" << log.allText();
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR) << c.line;
        EXPECT_EQ(line->code, c.result) << c.line;
    }
}

// The records that open a group and name its encodings refuse the answer in the same way,
// each naming its media.
TEST(VsdpAnswer, EachGroupRecordRefusalLogsItsLine) {
    const struct Case {
        Tlvs records;
        const char* line;
    } cases[] = {
        {Tlvs().raw("mtyp", Bytes(8, 0)), "Unexpected media type Length: 8 != 4"},
        {Tlvs().u32("mtyp", 0).raw("menb", Bytes(2, 1)),
         "Unexpected USB media enable Length: 2 != 4"},
        {Tlvs().u32("mtyp", 1).raw("menb", Bytes(8, 1)),
         "Unexpected audio media enable Length: 8 != 4"},
        {Tlvs().u32("mtyp", 8).raw("menb", Bytes(8, 1)),
         "Unexpected UHDC media enable Length: 8 != 4"},
        {Tlvs().u32("mtyp", 1).raw("menc", Bytes(8, 0)),
         "Unexpected audio encoding type Length: 8 != 4"},
        {Tlvs().u32("mtyp", 4).raw("menc", Bytes(2, 0)),
         "Unexpected KMP encoding type Length: 2 != 4"},
        {Tlvs().u32("mtyp", 6).raw("menc", Bytes(8, 0)),
         "Unexpected UVCHAN encoding type Length: 8 != 4"},
    };
    for (const Case& c : cases) {
        auto s = session();
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
        EXPECT_EQ(parse(*s, c.records), -500) << c.line;
        log.close();
        const auto line = log.find(c.line);
        ASSERT_TRUE(line.has_value()) << c.line << "\n" << log.allText();
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR) << c.line;
        EXPECT_EQ(line->code, -500) << c.line;
    }
}

TEST(VsdpAnswer, CodecFieldLengths) {
    const struct Case {
        const char* type;
        size_t length;
        int32_t result;
    } cases[] = {
        {"icp0", QUIL_VSDP_CODEC_PARAMS, 0},
        {"icif", 1, 0},
        {"icif", 2, -500},
        {"ticc", 1, 0},
        {"ticc", 2, -500},
        {"ticc", 0, -500},
    };
    for (const Case& c : cases) {
        auto s = session();
        EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 2).u32("menc", 3).raw(c.type, Bytes(c.length, 7))),
                  c.result)
            << c.type << " of " << c.length;
    }
    auto s = session();
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("mtyp", 2)
                            .u32("menc", 3)
                            .raw("icp0", Bytes(QUIL_VSDP_CODEC_PARAMS, 'q'))
                            .raw("ticc", {7})),
              0);
    EXPECT_EQ(s->negotiated.codecs[0].params_length, QUIL_VSDP_CODEC_PARAMS);
    EXPECT_EQ(s->negotiated.codecs[0].params[QUIL_VSDP_CODEC_PARAMS - 1], 'q');
    EXPECT_EQ(s->negotiated.max_codecs_present, 1);
    EXPECT_EQ(s->negotiated.max_codecs, 7);
}

// Each 32-bit capability is kept in the width of its field: enables, flags and the audio and
// KMP options in a byte; the USB counts and versions, "kmpc" and the channel counts in 16 bits;
// the video capabilities, "audm", "kmpx", "kmps", "usbm", "ddce" and the VCHAN buffer size,
// compression mask and probe flag whole.
TEST(VsdpAnswer, CapabilitiesAreKeptInTheWidthOfTheirField) {
    const struct Case {
        uint32_t media, encoding;
        const char* type;
        uint32_t sent, kept;
    } cases[] = {
        {1, 0, "audi", 0x100, 0},
        {1, 6, "audy", 0x101, 1},
        {1, 6, "audv", 0x200, 0},
        {1, 6, "audm", 0x10003, 0x10003},
        {4, 0, "kmpl", 0x100, 0},
        {4, 0, "kmpu", 0x1FF, 0xFF},
        {4, 0, "kmpt", 0x100, 0},
        {4, 0, "kmpn", 0x101, 1},
        {4, 0, "kmpc", 0x10010, 0x10},
        {4, 0, "kmpx", 0x12000, 0x12000},
        {4, 0, "kmps", 0x00800040, 0x00800040},
        {0, 3, "usbc", 0x10001, 1},
        {0, 3, "usba", 0x100C8, 0xC8},
        {0, 3, "usbs", 0x101, 1},
        {0, 3, "usbp", 0x10002, 2},
        {0, 4, "usbm", 0x10002, 0x10002},
        {5, 0, "vchc", 0x10018, 0x18},
        {5, 0, "vchs", 0x10000, 0x10000},
        {5, 0, "vchx", 0x100, 0x100},
        {6, 0, "uvcc", 0x10018, 0x18},
        {2, 0, "vidt", 0x100, 0x100},
        {3, 0, "ddce", 0x100, 0x100},
    };
    for (const Case& c : cases) {
        auto s = session();
        ASSERT_EQ(
            parse(*s, Tlvs().u32("mtyp", c.media).u32("menc", c.encoding).u32(c.type, c.sent)), 0)
            << c.type;
        const quil_vsdp_cap* cap =
            quil_vsdp_cap_of(&s->negotiated, c.media, c.encoding, tag(c.type));
        ASSERT_NE(cap, nullptr) << c.type;
        EXPECT_EQ(cap->present, 1) << c.type;
        EXPECT_EQ(cap->value, c.kept) << c.type << " of " << std::hex << c.sent;
    }
}

// "icp<n>" fills the slot of list position n, whether or not the list named a codec there.
TEST(VsdpAnswer, CodecParametersFillTheSlotOfTheirPosition) {
    auto s = session();
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("mtyp", 2)
                            .u32("menb", 1)
                            .u32("menc", 3)
                            .raw("ticl", {'h', '2', '6', '4', 'k', 'i', 'c', '2'})
                            .raw("icp1", {'{', '}', 0})
                            .raw("icp3", {'x'})),
              0);
    const quil_vsdp_codec_slot* codecs = s->negotiated.codecs;
    EXPECT_EQ(codecs[0].present, 1);
    EXPECT_EQ(std::string(codecs[0].name, 4), "h264");
    EXPECT_EQ(codecs[0].params_present, 0);
    EXPECT_EQ(codecs[1].present, 1);
    EXPECT_EQ(std::string(codecs[1].name, 4), "kic2");
    EXPECT_EQ(codecs[1].params_present, 1);
    EXPECT_EQ(Bytes(codecs[1].params, codecs[1].params + codecs[1].params_length),
              Bytes({'{', '}', 0}));
    EXPECT_EQ(codecs[2].present, 0);
    EXPECT_EQ(codecs[3].present, 0) << "no name at position 3";
    EXPECT_EQ(codecs[3].params_present, 1);
    EXPECT_EQ(codecs[3].params_length, 1u);
    EXPECT_EQ(codecs[3].params[0], 'x');
}

TEST(VsdpAnswer, EitherRelativeMouseRecordEnablesIt) {
    const struct Case {
        uint32_t first, second;
        uint32_t value;
    } cases[] = {{0, 1, 1}, {1, 0, 1}, {0, 0, 0}, {0, 0x100, 0}};
    for (const Case& c : cases) {
        auto s = session();
        ASSERT_EQ(
            parse(*s,
                  Tlvs().u32("mtyp", 4).u32("menc", 0).u32("kmpr", c.first).u32("kmpR", c.second)),
            0);
        EXPECT_EQ(quil_vsdp_cap_of(&s->negotiated, 4, 0, tag("kmpr"))->value, c.value)
            << c.first << ", " << c.second;
    }
}

// After the encodings a "menb" is not expected: it is skipped, and the enable stays.
TEST(VsdpAnswer, EnableAfterTheEncodingsIsNotRead) {
    auto s = session();
    ASSERT_EQ(parse(*s, Tlvs().u32("mtyp", 4).u32("menb", 1).u32("menc", 0).u32("menb", 0)), 0);
    EXPECT_EQ(s->negotiated.media[QUIL_VSDP_MEDIA_KMP].enable, 1);
    ASSERT_EQ(parse(*s, Tlvs().u32("mtyp", 0).u32("menb", 7).u32("menc", 1)), 0);
    EXPECT_EQ(s->negotiated.media[QUIL_VSDP_MEDIA_USB].encoding[1], 1);
    EXPECT_EQ(s->negotiated.media[QUIL_VSDP_MEDIA_USB].ehci_second, 1) << "EHCI needs both bytes";
}

// Records the reader does not know leave the negotiated context as it would be without them.
TEST(VsdpAnswer, UnknownRecordsChangeNothing) {
    const Tlvs base = Tlvs().u32("mtyp", 2).u32("menc", 3).u32("mtyp", 1).u32("menb", 1);
    const Tlvs extra = Tlvs()
                           .u32("mtyp", 2)
                           .u32("menc", 3)
                           .raw("icp@", {'x'})  // position 16: past the slots
                           .u32("mtyp", 1)
                           .u32("menb", 1)
                           .u32("menc", QUIL_VSDP_ENCODINGS)  // no such encoding
                           .u32("audi", 1)
                           .u32("mtyp", 8)
                           .u32("menc", 0);  // UHDC has no encodings
    auto plain = session();
    auto other = session();
    ASSERT_EQ(parse(*plain, base), 0);
    plain->negotiated.media[QUIL_VSDP_MEDIA_UHDC].present = 1;
    ASSERT_EQ(parse(*other, extra), 0);
    EXPECT_EQ(std::memcmp(&plain->negotiated, &other->negotiated, sizeof plain->negotiated), 0);
}

}  // namespace
