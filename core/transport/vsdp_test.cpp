#include "core/transport/vsdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/transport/session_key_crypto.h"
#include "testing/support/event_log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace crypto = vorna::transport::crypto;

uint32_t tag(const char* t) {
    return uint32_t{static_cast<uint8_t>(t[0])} << 24 | uint32_t{static_cast<uint8_t>(t[1])} << 16 |
           uint32_t{static_cast<uint8_t>(t[2])} << 8 | static_cast<uint8_t>(t[3]);
}

// A test-side TLV writer and walker, kept apart from the code under test.
struct Tlvs {
    Bytes bytes;
    Tlvs& raw(const char* type, const Bytes& value) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(type[i]));
        const uint32_t n = static_cast<uint32_t>(value.size());
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
        bytes.insert(bytes.end(), value.begin(), value.end());
        while (bytes.size() % 4 != 0) bytes.push_back(0);
        return *this;
    }
    Tlvs& u32(const char* type, uint32_t v) {
        return raw(type, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
};

struct Record {
    std::string type;
    Bytes value;
};

std::vector<Record> walk(const uint8_t* data, uint32_t length) {
    std::vector<Record> out;
    uint32_t pos = 0;
    while (pos + 8 <= length) {
        const uint32_t n = uint32_t{data[pos + 4]} << 24 | uint32_t{data[pos + 5]} << 16 |
                           uint32_t{data[pos + 6]} << 8 | data[pos + 7];
        out.push_back({std::string(reinterpret_cast<const char*>(data + pos), 4),
                       Bytes(data + pos + 8, data + pos + 8 + n)});
        pos += 8 + n + ((4 - n % 4) % 4);
    }
    EXPECT_EQ(pos, length) << "every record ends on a 4-byte boundary";
    return out;
}

std::vector<std::string> types(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) out.push_back(r.type);
    return out;
}

const Record* find(const std::vector<Record>& records, const std::string& type) {
    for (const Record& r : records)
        if (r.type == type) return &r;
    return nullptr;
}

// What the data manager and a few media managers put in the local context.
void fillLocal(quil_vsdp_session& s) {
    quil_interop_ctxt& l = s.local;
    std::strcpy(s.ssig_tag, "ssig:0A-1B-2C-3D-4E-F5");
    s.local_ea_length = 5;
    std::memcpy(s.local_ea,
                "\x0a\x03"
                "abc",
                5);
    l.udp_port_present = 1;
    l.udp_port = 50002;
    l.encodings_present = l.data_1 = l.data_2_supported = l.data_2_enabled = 1;
    l.encapsulations_present = l.encap_udp = 1;
    l.link_rate_present = 1;
    l.link_rate = 90000;
    l.mtu_present = 1;
    l.mtu = 1200;
    l.transport_header_present = l.transport_header = 1;
    l.priority_present = 1;
    l.selective_ack_present = l.selective_ack = 1;
    l.retry_timeout_present = 1;
    l.retry_timeout = 1200;
    l.stag_present = 1;
    l.encryption_present = 1;
    l.aes256.enabled = 1;
    for (int i = 0; i < 32; ++i) l.aes256.key[i] = static_cast<uint8_t>(0x40 + i);
    l.aes256.salt = 0x11223344;
    l.aes256.spi = 0x5000;
    quil_vsdp_media& kmp = l.media[QUIL_VSDP_MEDIA_KMP];
    kmp.present = kmp.enable = kmp.encodings_present = kmp.encoding[0] = 1;
    for (const char* t : {"kmpc", "kmpx", "kmps", "kmpl", "kmpr", "kmpd"}) {
        quil_vsdp_cap* cap = quil_vsdp_cap_of(&l, QUIL_VSDP_MEDIA_KMP, 0, tag(t));
        ASSERT_NE(cap, nullptr) << t;
        cap->present = 1;
        cap->value = 1;
    }
    quil_vsdp_cap* kmpb = quil_vsdp_cap_of(&l, QUIL_VSDP_MEDIA_KMP, 0, tag("kmpb"));
    kmpb->present = 1;
    kmpb->length = 2;
    kmpb->bytes[0] = 0;
    kmpb->bytes[1] = 1;
    quil_vsdp_media& video = l.media[QUIL_VSDP_MEDIA_VIDEO];
    video.present = video.enable = video.encodings_present = video.encoding[3] = 1;
    l.codecs[0] = {1, {'h', '2', '6', '4'}, 1, {'{', '}', 0}, 3};
    l.codec_use_id_present = l.codec_use_id = 1;
}

std::unique_ptr<quil_vsdp_session> session() {
    auto s = std::make_unique<quil_vsdp_session>();
    std::memset(s.get(), 0, sizeof *s);
    return s;
}

quil_vsdp_address address() {
    quil_vsdp_address a{};
    std::memcpy(a.mac, "\x0a\x1b\x2c\x3d\x4e\xf5", 6);
    std::strcpy(a.local_address, "198.51.100.2");
    return a;
}

std::vector<Record> offer(quil_vsdp_session& s, int32_t expected = 0) {
    Bytes buffer(QUIL_VSDP_OFFER_SIZE);
    uint32_t length = 0;
    const quil_vsdp_address a = address();
    EXPECT_EQ(quil_vsdp_create_offer(&s, &a, buffer.data(), &length), expected);
    return walk(buffer.data(), length);
}

TEST(VsdpOffer, ExtendedOfferFollowsTheSessionTag) {
    struct Case {
        std::string tag;
        bool extended;
    } cases[] = {
        {"pri0", true},
        {"pri0-anything", true},
        {"ssig:" + std::string(17, 'x'), true},
        {"ssig:" + std::string(16, 'x'), false},
        {"ssig:" + std::string(18, 'x'), false},
        {"SCS1" + std::string(100, 'A'), true},
        {"SCS1" + std::string(99, 'A'), false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quil_vsdp_is_extended_tag(c.tag.c_str()), c.extended) << c.tag;
}

TEST(VsdpOffer, BasicAndExtendedOffersCarryTheirTlvsInOrder) {
    auto s = session();
    fillLocal(*s);
    std::strcpy(s->session_tag, "ssig:short");
    const auto basic = offer(*s);
    EXPECT_EQ(s->extended_offer, 0);
    const std::vector<std::string> basicTypes = {
        "eadv", "cipa", "cmac", "cpri", "ctag", "cprt", "penc", "pcap", "plnk",
        "pmtu", "psec", "2key", "2slt", "2spi", "mtyp", "menb", "menc", "ticl",
        "icp0", "icif", "mtyp", "menb", "menc", "kmpb", "kmpc", "kmpx", "kmps"};
    EXPECT_EQ(types(basic), basicTypes);
    EXPECT_EQ(find(basic, "penc")->value, Bytes({0}));
    EXPECT_EQ(find(basic, "cprt")->value, Bytes({0xC3, 0x52}));
    EXPECT_EQ(find(basic, "ctag")->value, Bytes(s->ssig_tag, s->ssig_tag + 22));

    std::strcpy(s->session_tag, "pri0");
    const auto extended = offer(*s);
    EXPECT_EQ(s->extended_offer, 1);
    for (const char* t : {"pclr", "pspr", "psak", "psrp", "stag", "kmpl", "kmpr", "kmpR", "kmpd"}) {
        EXPECT_NE(find(extended, t), nullptr) << t;
    }
    EXPECT_EQ(find(extended, "penc")->value, Bytes({0, 1}));
    EXPECT_EQ(find(extended, "pclr")->value, Bytes({1}));
}

TEST(VsdpOffer, ConnectionTagOfAVersion1TagIsItsSessionIdText) {
    auto s = session();
    fillLocal(*s);
    const std::string tag = "SCS1" + std::string(88, 'P') + "SESSIONid123";
    std::strcpy(s->ssig_tag, tag.c_str());
    const Bytes expected = {'S', 'E', 'S', 'S', 'I', 'O', 'N', 'i', 'd', '1', '2', '3'};
    EXPECT_EQ(find(offer(*s), "ctag")->value, expected);
}

TEST(VsdpOffer, NoEncryptionGroupWhenTheCipherIsOff) {
    auto s = session();
    fillLocal(*s);
    s->local.aes256.enabled = 0;
    EXPECT_EQ(find(offer(*s), "psec"), nullptr);
}

TEST(VsdpOffer, KeyIsScrambledWithTheOfferPadAndWrappedUnderTheBrokerKey) {
    auto s = session();
    fillLocal(*s);
    for (int i = 0; i < 32; ++i) {
        s->local.offer_pad[i] = static_cast<uint8_t>(0x90 + i);
        s->local.answer_pad[i] = static_cast<uint8_t>(0x11 * (i % 7));
    }
    const Bytes plain(s->local.aes256.key, s->local.aes256.key + 32);
    Bytes scrambled = plain;
    for (int i = 0; i < 32; ++i) scrambled[i] ^= s->local.offer_pad[i];

    EXPECT_EQ(find(offer(*s), "2key")->value, plain) << "scrambling needs both bytes set";
    s->local.scramble_values_valid = s->local.scrambling_enabled = 1;
    EXPECT_EQ(find(offer(*s), "2key")->value, scrambled);
    EXPECT_EQ(Bytes(s->local.aes256.key, s->local.aes256.key + 32), plain);

    s->broker_key_present = 1;
    for (int i = 0; i < 32; ++i) s->broker_key[i] = static_cast<uint8_t>(i * 3);
    const Bytes wrapped = find(offer(*s), "2key")->value;
    ASSERT_EQ(wrapped.size(), 64u);
    const auto key = crypto::sessionKeyFromBytes(Bytes(s->broker_key, s->broker_key + 32));
    EXPECT_EQ(crypto::decryptAesGcm(key, wrapped), scrambled);
}

TEST(VsdpOffer, SpiPreferenceIsInjectedBeforeTheOffer) {
    auto s = session();
    fillLocal(*s);
    static uint32_t injected;  // reached from a plain function pointer
    injected = 0;
    s->set_external_aes_spi = [](void*, uint32_t spi) { injected = spi; };
    EXPECT_EQ(find(offer(*s), "2spi")->value, Bytes({0, 0, 0x50, 0}));
    EXPECT_EQ(injected, 0u);
    s->spi_preference = 300;
    EXPECT_EQ(find(offer(*s), "2spi")->value, Bytes({0, 0, 1, 44}));
    EXPECT_EQ(injected, 300u);
}

// The injection is the data manager's business: its line goes to the data manager's category,
// where whoever follows the crypto contexts looks for it.
TEST(VsdpOffer, SpiInjectionIsLoggedUnderTheDataManager) {
    auto s = session();
    fillLocal(*s);
    s->spi_preference = 300;
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    (void)offer(*s);
    log.close();
    const auto line = log.find(
        "quil_vsdp_create_offer: injecting spi_preference of 300 from pri_ctxt into crypto "
        "before creating offer");
    ASSERT_TRUE(line) << log.allText();
    EXPECT_EQ(line->category, "MGMT_VORNA_DATA");
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_CRITICAL);
}

TEST(VsdpOffer, OfferThatDoesNotFitIsAnErrorNotAStop) {
    auto s = session();
    fillLocal(*s);
    s->local_ea_length = QUIL_VSDP_EA_SIZE;
    for (quil_vsdp_codec_slot& slot : s->local.codecs) {
        slot = {1, {'c', 'o', 'd', 'e'}, 1, {}, QUIL_VSDP_CODEC_PARAMS};
    }
    Bytes buffer(QUIL_VSDP_OFFER_SIZE, 0xEE);
    uint32_t length = 99;
    const quil_vsdp_address a = address();
    EXPECT_EQ(quil_vsdp_create_offer(s.get(), &a, buffer.data(), &length), QUIL_VSDP_ERR_NO_ROOM);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer, Bytes(QUIL_VSDP_OFFER_SIZE, 0)) << "nothing usable is left in the buffer";
}

// The advertisement record is 1000 bytes: a length past it would offer the bytes behind it,
// the host's advertisement and the broker key among them.
TEST(VsdpOffer, AdvertisementWithoutBytesOrPastItsRecordIsLeftOut) {
    for (const uint32_t length : {0u, QUIL_VSDP_EA_SIZE + 1, 2100u}) {
        auto s = session();
        fillLocal(*s);
        s->local_ea_length = length;
        std::memset(s->peer_ea, 0xA5, sizeof s->peer_ea);
        s->broker_key_present = 1;
        std::memset(s->broker_key, 0xB7, sizeof s->broker_key);
        const auto records = offer(*s);
        EXPECT_EQ(find(records, "eadv"), nullptr) << length;
        ASSERT_FALSE(records.empty()) << length;
        EXPECT_EQ(records.front().type, "cipa") << length;
    }
}

TEST(VsdpOffer, EmptyListFromTheSettingsIsAnError) {
    auto s = session();
    fillLocal(*s);
    s->local.encap_udp = 0;  // UDP and TCP both off
    offer(*s, QUIL_VSDP_ERR_EMPTY_LIST);
    fillLocal(*s);
    quil_vsdp_cap_of(&s->local, QUIL_VSDP_MEDIA_KMP, 0, tag("kmpb"))->length = 0;
    offer(*s, QUIL_VSDP_ERR_EMPTY_LIST);
}

TEST(VsdpOffer, OverlongCodecParametersEndOnlyTheCodecGroup) {
    auto s = session();
    fillLocal(*s);
    s->local.codecs[0].params_length = QUIL_VSDP_CODEC_PARAMS + 1;
    s->local.media[QUIL_VSDP_MEDIA_VCHAN] = {1, 1, 0, {}, 0};
    const auto records = offer(*s);
    EXPECT_EQ(find(records, "icp0"), nullptr);
    EXPECT_EQ(find(records, "icif"), nullptr);
    EXPECT_EQ(types(records).back(), "menb") << "the VCHAN group still follows";
}

TEST(VsdpDump, KeysAreMasked) {
    auto s = session();
    fillLocal(*s);
    Bytes buffer(QUIL_VSDP_OFFER_SIZE);
    uint32_t length = 0;
    const quil_vsdp_address a = address();
    ASSERT_EQ(quil_vsdp_create_offer(s.get(), &a, buffer.data(), &length), 0);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
    quil_vsdp_dump(buffer.data(), length);
    const auto lines = log.closeAndFind();
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_EQ(all.find("40 41 42 43"), std::string::npos) << "the key's first bytes";
    EXPECT_EQ(all.find("5c 5d 5e 5f"), std::string::npos) << "the key's last bytes";
    EXPECT_NE(all.find("[0000]: 65 61 64 76   |  eadv"), std::string::npos) << all;
    EXPECT_NE(all.find("** ** ** **"), std::string::npos);
    EXPECT_NE(all.find("VSDP contains: " + std::to_string(length) + " bytes"), std::string::npos);
}

// A description cut inside a key record (an answer that arrived short, or one longer than the
// dump shows) still holds that key's first bytes: they are masked like a whole record's.
TEST(VsdpDump, KeyOfARecordCutShortIsMasked) {
    const Tlvs whole = Tlvs().u32("psec", 2).raw("2key", Bytes(32, 0x77)).u32("2spi", 9);
    for (const size_t cut : {size_t{12 + 8 + 4}, size_t{12 + 8 + 31}, whole.bytes.size() - 4}) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
        quil_vsdp_dump(whole.bytes.data(), static_cast<uint32_t>(cut));
        // Only the dump's own lines: the log's heading holds a time and a process number.
        std::string all;
        std::string bytes;
        for (const std::string& line : log.closeAndFind()) {
            all += line + "\n";
            if (line.rfind("[", 0) == 0) bytes += line + "\n";
        }
        EXPECT_EQ(bytes.find("77"), std::string::npos) << cut << "\n" << all;
        EXPECT_NE(all.find("** ** ** **"), std::string::npos) << cut << "\n" << all;
        EXPECT_NE(all.find("[0012]: 32 6b 65 79   |  2key"), std::string::npos) << all;
    }
}

// ---- answers ----------------------------------------------------------------------------

int32_t parse(quil_vsdp_session& s, const Tlvs& t) {
    return quil_vsdp_parse_answer(&s, t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
}

TEST(VsdpAnswer, PacketPreferencesAreKeptByWeight) {
    struct Case {
        Bytes pprf;
        uint32_t count;
        std::vector<quil_vsdp_preference> list;
    } cases[] = {
        {{2, 1, 2, 1, 0, 0}, 2, {{0, 0}, {1, 2}}},
        {{1, 1, 2, 1, 1, 3}, 1, {{1, 2}}},
        {{0, 1, 2}, 0, {}},
        {{5, 1, 2}, 0, {}},
        {{3, 1, 1, 1, 0, 3, 2, 9, 0}, 2, {{0, 3}, {1, 1}}},  // gap at weight 2 closed
        {{1, 0, 7}, 0, {}},
    };
    for (const Case& c : cases) {
        auto s = session();
        ASSERT_EQ(parse(*s, Tlvs().raw("pprf", c.pprf).u32("plnk", 7)), 0);
        EXPECT_EQ(s->negotiated.preference_count, c.count);
        EXPECT_EQ(s->negotiated.preferences_present, c.count != 0);
        for (size_t i = 0; i < c.list.size(); ++i) {
            EXPECT_EQ(s->negotiated.preferences[i].encapsulation, c.list[i].encapsulation);
            EXPECT_EQ(s->negotiated.preferences[i].encryption, c.list[i].encryption);
        }
        EXPECT_EQ(s->negotiated.link_rate, 7u);
    }
}

TEST(VsdpAnswer, LengthRules) {
    struct Case {
        const char* type;
        size_t length;
        int32_t result;
    } cases[] = {
        {"cmac", 6, 0},     {"cmac", 8, -500},   {"cipa", 255, 0},   {"cipa", 256, -500},
        {"ctag", 127, 0},   {"ctag", 128, -500}, {"cprt", 2, 0},     {"cprt", 4, -500},
        {"pca2", 48, 0},    {"pca2", 32, -500},  {"pprf", 99, 0},    {"pprf", 4, -500},
        {"stag", 32, 0},    {"stag", 31, -500},  {"psrp", 4, 0},     {"psrp", 0, -500},
        {"eadv", 1001, 0},  {"penc", 101, -500}, {"pclr", 4, -500},  {"zzzz", 3, 0},
        {"psec", 2, -500},  {"1key", 16, 0},     {"1key", 32, -500}, {"2key", 32, 0},
        {"2key", 48, -500}, {"2key", 64, -500},  {"s12k", 16, -500}, {"2spi", 8, -500},
    };
    for (const Case& c : cases) {
        auto s = session();
        Tlvs t;
        const std::string type = c.type;
        // Each key under the group of its own cipher.
        if (type == "1key") t.u32("psec", 1);
        if (type == "2key" || type == "2spi") t.u32("psec", 2);
        if (type == "s12k") t.u32("psec", 3);
        EXPECT_EQ(parse(*s, t.raw(c.type, Bytes(c.length, 1))), c.result)
            << c.type << " of " << c.length;
    }
}

// The data manager opens the chosen cipher under the peer key: an answer without that key
// would have it decrypt and accept packets under an all-zero key.
TEST(VsdpAnswer, ChosenCipherWithoutItsKeyIsRejected) {
    const Bytes key16(16, 0x61), key32(32, 0x62);
    const struct Case {
        const char* what;
        Tlvs answer;
        int32_t result;
    } cases[] = {
        {"AES-256-GCM without 2key", Tlvs().u32("psec", 2).u32("2slt", 5).u32("2spi", 9), -500},
        {"AES-256-GCM with only another group's key",
         Tlvs().u32("psec", 2).raw("1key", key16).u32("2spi", 9), -500},
        {"AES-128-GCM without 1key", Tlvs().u32("psec", 1).u32("1spi", 9), -500},
        {"Salsa20 without s12k", Tlvs().u32("psec", 3).u32("s12t", 9), -500},
        {"second of two chosen ciphers without its key",
         Tlvs().u32("psec", 2).raw("2key", key32).u32("psec", 3), -500},
        {"AES-256-GCM with its key", Tlvs().u32("psec", 2).raw("2key", key32).u32("2spi", 9), 0},
        {"key before the media section",
         Tlvs().u32("psec", 2).raw("2key", key32).u32("mtyp", 4).u32("menb", 1), 0},
        {"NULL needs no key", Tlvs().u32("psec", 0), 0},
        {"an unknown cipher chooses nothing", Tlvs().u32("psec", 5), 0},
    };
    for (const Case& c : cases) {
        auto s = session();
        EXPECT_EQ(parse(*s, c.answer), c.result) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(s->negotiated.encryption_present, 0) << c.what;
            EXPECT_EQ(s->peer.aes128.key[0], 0) << c.what;
        }
    }
}

TEST(VsdpAnswer, WrappedKeyIsUnwrappedAndUnscrambled) {
    auto s = session();
    s->broker_key_present = 1;
    for (int i = 0; i < 32; ++i) s->broker_key[i] = static_cast<uint8_t>(200 - i);
    s->local.scramble_values_valid = s->local.scrambling_enabled = 1;
    for (int i = 0; i < 32; ++i) s->local.answer_pad[i] = static_cast<uint8_t>(i + 1);
    Bytes plain(32);
    for (int i = 0; i < 32; ++i) plain[i] = static_cast<uint8_t>(0xA0 + i);
    Bytes scrambled = plain;
    for (int i = 0; i < 32; ++i) scrambled[i] ^= s->local.answer_pad[i];
    const auto key = crypto::sessionKeyFromBytes(Bytes(s->broker_key, s->broker_key + 32));
    const Bytes wrapped = crypto::encryptAesGcm(key, scrambled);
    ASSERT_EQ(parse(*s, Tlvs().u32("psec", 2).raw("2key", wrapped).u32("2spi", 9)), 0);
    EXPECT_EQ(Bytes(s->peer.aes256.key, s->peer.aes256.key + 32), plain);
    EXPECT_EQ(s->peer.aes256.spi, 9u);

    Bytes damaged = wrapped;
    damaged[40] ^= 1;
    EXPECT_EQ(parse(*s, Tlvs().u32("psec", 2).raw("2key", damaged)), -500);
}

TEST(VsdpAnswer, Pca2IsUnscrambledInItsFirst32Bytes) {
    auto s = session();
    s->local.scramble_values_valid = s->local.scrambling_enabled = 1;
    std::memset(s->local.answer_pad, 0xFF, 32);
    ASSERT_EQ(parse(*s, Tlvs().raw("pca2", Bytes(48, 0x0F))), 0);
    EXPECT_EQ(Bytes(s->peer.pca2, s->peer.pca2 + 32), Bytes(32, 0xF0));
    EXPECT_EQ(Bytes(s->peer.pca2 + 32, s->peer.pca2 + 48), Bytes(16, 0x0F));
}

TEST(VsdpAnswer, NoValueOfAnEarlierAnswerSurvives) {
    auto s = session();
    ASSERT_EQ(parse(*s, Tlvs()
                            .raw("eadv", {1, 2, 3})
                            .raw("cprt", {0xC3, 0x52})
                            .u32("psec", 2)
                            .raw("2key", Bytes(32, 0x77))
                            .u32("2slt", 5)),
              0);
    EXPECT_EQ(s->peer.aes256.key[0], 0x77);
    EXPECT_EQ(s->peer_ea_length, 3u);
    ASSERT_EQ(parse(*s, Tlvs().u32("plnk", 1)), 0);
    EXPECT_EQ(Bytes(s->peer.aes256.key, s->peer.aes256.key + 32), Bytes(32, 0));
    EXPECT_EQ(s->peer.aes256.salt, 0u);
    EXPECT_EQ(s->peer.udp_port_present, 0);
    EXPECT_EQ(s->peer_ea_length, 0u);
    EXPECT_EQ(s->negotiated.aes256.enabled, 0);
}

TEST(VsdpAnswer, RejectedAnswerKeepsNoKeyItRead) {
    const Tlvs keyed = Tlvs().u32("psec", 2).raw("2key", Bytes(32, 0x77)).u32("2spi", 9);
    Tlvs cutMedia = keyed;
    cutMedia.u32("mtyp", 4).bytes.resize(cutMedia.bytes.size() - 2);
    const struct Case {
        const char* fault;
        Tlvs answer;
    } cases[] = {
        {"a wrong length later in the encryption section", Tlvs(keyed).raw("2slt", Bytes(8, 1))},
        {"a media record cut short", cutMedia},
    };
    for (const Case& c : cases) {
        auto s = session();
        ASSERT_EQ(parse(*s, c.answer), -500) << c.fault;
        EXPECT_EQ(Bytes(s->peer.aes256.key, s->peer.aes256.key + 32), Bytes(32, 0)) << c.fault;
        EXPECT_EQ(s->peer.aes256.spi, 0u) << c.fault;
        EXPECT_EQ(s->negotiated.aes256.enabled, 0) << c.fault;
    }
}

TEST(VsdpAnswer, CodecListLongerThanItsSlotsFillsTheSlotsOnly) {
    auto s = session();
    Bytes names;
    for (int i = 0; i < 20; ++i)
        names.insert(names.end(), {'c', 'o', 'd', static_cast<uint8_t>('a' + i)});
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("mtyp", 2)
                            .u32("menb", 1)
                            .u32("menc", 3)
                            .raw("icif", {1})
                            .raw("ticl", names)
                            .raw("icp3", {'{', '}'})),
              0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(s->negotiated.codecs[i].present, 1);
        EXPECT_EQ(s->negotiated.codecs[i].name[3], 'a' + i);
    }
    EXPECT_EQ(s->negotiated.codecs[3].params_length, 2u);
    EXPECT_EQ(s->negotiated.codec_use_id, 1) << "the fields after the slots stay as read";
    EXPECT_EQ(s->negotiated.max_codecs_present, 0);
    EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 2).u32("menc", 3).raw("ticl", {1, 2, 3})), -500);
    EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 2).u32("menc", 3).raw("icp0", Bytes(513, 'x'))), -500);
}

TEST(VsdpAnswer, MediaGroupsAndTheirCapabilities) {
    auto s = session();
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("mtyp", 12)
                            .u32("menb", 1)
                            .u32("mtyp", 4)
                            .u32("menb", 1)
                            .u32("menc", 0)
                            .raw("kmpb", {5})
                            .u32("kmpr", 1)
                            .u32("kmpR", 0)
                            .u32("kmps", 128 << 16 | 64)
                            .u32("mtyp", 8)
                            .u32("menb", 0)
                            .u32("menc", 0)
                            .u32("mtyp", 1)
                            .u32("menb", 2)
                            .u32("mtyp", 0)
                            .u32("menb", 2)
                            .u32("mtyp", 7)
                            .u32("menc", 0)
                            .u32("cdis", 0x101)),
              0);
    const quil_interop_ctxt& n = s->negotiated;
    EXPECT_EQ(quil_vsdp_cap_of(&s->negotiated, 4, 0, tag("kmpb"))->value, 1u << 5);
    EXPECT_EQ(quil_vsdp_cap_of(&s->negotiated, 4, 0, tag("kmpr"))->value, 1u);
    EXPECT_EQ(quil_vsdp_cap_of(&s->negotiated, 4, 0, tag("kmps"))->value, 128u << 16 | 64);
    EXPECT_EQ(n.media[QUIL_VSDP_MEDIA_UHDC].present, 1);
    EXPECT_EQ(n.media[QUIL_VSDP_MEDIA_UHDC].enable, 0);
    EXPECT_EQ(n.media[QUIL_VSDP_MEDIA_AUDIO].enable, 1);
    EXPECT_EQ(n.media[QUIL_VSDP_MEDIA_USB].enable, 2);
    EXPECT_EQ(n.media[QUIL_VSDP_MEDIA_COLLABORATION].enable, 1);
    EXPECT_EQ(quil_vsdp_cap_of(&s->negotiated, 7, 0, tag("cdis"))->value, 1u);

    EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 9).u32("menc", 0).raw("scrd", {1})), -509);
    EXPECT_EQ(parse(*s, Tlvs().raw("mtyp", {1, 2})), -500);
    EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 4).raw("menb", {1})), -500);
    EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 4).u32("menc", 0).raw("kmpc", {1, 2})), -500);
    EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 2).u32("menc", 2).raw("vidC", Bytes(101, 1))), -500);
}

// The image cache record is its 32-bit size and option bytes: one too short to hold the size
// is refused, not read past its end.
TEST(VsdpAnswer, ImageCacheRecordHoldsItsSizeAndOptionFlag) {
    struct Case {
        Bytes value;
        int32_t result;
        uint32_t size;
        uint8_t flag;
    } cases[] = {
        {{}, -500, 0, 0},
        {{0, 0, 1}, -500, 0, 0},
        {{0, 0, 1, 0}, 0, 256, 0},
        {{0, 1, 0, 0, 0, 1}, 0, 65536, 1},
        {{0, 0, 0, 9, 2, 3, 4}, 0, 9, 0},
        {Bytes(100, 1), 0, 0x01010101u, 1},
        {Bytes(101, 1), -500, 0, 0},
    };
    for (const Case& c : cases) {
        auto s = session();
        EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 2).u32("menc", 2).raw("viCA", c.value)), c.result)
            << c.value.size() << " bytes";
        if (c.result != 0) continue;
        const quil_vsdp_cap* cap = quil_vsdp_cap_of(&s->negotiated, 2, 2, tag("viCA"));
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(cap->present, 1);
        EXPECT_EQ(cap->value, c.size) << c.value.size() << " bytes";
        EXPECT_EQ(cap->flag, c.flag) << c.value.size() << " bytes";
    }
}

TEST(VsdpAnswer, ValuesKeptAsTheirLowByteAreLoggedWithTheirMeaning) {
    auto s = session();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("mtyp", 7)
                            .u32("menc", 0)
                            .u32("cdis", 0x101)
                            .u32("mtyp", 9)
                            .u32("menc", 0)
                            .u32("scrd", 0x100)
                            .u32("mtyp", 1)
                            .u32("menc", 7)
                            .u32("audf", 0x102)
                            .u32("audi", 3)),
              0);
    ASSERT_NE(quil_vsdp_cap_of(&s->negotiated, 9, 0, tag("scrd")), nullptr);
    EXPECT_EQ(quil_vsdp_cap_of(&s->negotiated, 9, 0, tag("scrd"))->value, 0u);
    ASSERT_NE(quil_vsdp_cap_of(&s->negotiated, 1, 7, tag("audf")), nullptr);
    EXPECT_EQ(quil_vsdp_cap_of(&s->negotiated, 1, 7, tag("audf"))->value, 2u);
    const auto lines = log.closeAndFind("[6]");
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    for (const char* text :
         {"[6]Found collaboration discoverability: enabled",
          "[6]Found smart card SCard API remoting: disabled",
          "[6]Multiple Audio Device Max Input: 2", "[6]Multiple Audio Device Max Output: 3"})
        EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
}

TEST(VsdpAnswer, RecordsThatRunPastTheEndAreRejectedWithoutReadingThem) {
    Tlvs whole;
    whole.u32("plnk", 5).u32("psec", 2).u32("mtyp", 4).u32("menb", 1);
    for (size_t cut = 1; cut < whole.bytes.size(); ++cut) {
        if (cut % 12 == 0) continue;  // whole records
        auto s = session();
        const Bytes part(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(cut));
        EXPECT_EQ(quil_vsdp_parse_answer(s.get(), part.data(), static_cast<uint32_t>(cut)), -500)
            << cut;
    }
    Bytes huge = Tlvs().u32("plnk", 5).bytes;
    huge[7] = 0xFF;  // a length that passes the end
    auto s = session();
    EXPECT_EQ(quil_vsdp_parse_answer(s.get(), huge.data(), static_cast<uint32_t>(huge.size())),
              -500);
}

}  // namespace
