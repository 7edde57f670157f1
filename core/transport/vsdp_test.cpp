#include "core/transport/vsdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/transport/endpoint_advert.h"
#include "core/transport/session_key_crypto.h"
#include "core/transport/vsdp_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using namespace vorna::vsdp::testing;
namespace crypto = vorna::transport::crypto;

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

TEST(VsdpOffer, NoSpiPreferenceLogsNoInjection) {
    auto s = session();
    fillLocal(*s);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(find(offer(*s), "2spi")->value, Bytes({0, 0, 0x50, 0}));
    log.close();
    EXPECT_TRUE(log.texts("injecting spi_preference").empty()) << log.allText();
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

TEST(VsdpOffer, AnOfferNeedsItsSessionAddressAndBuffer) {
    auto s = session();
    fillLocal(*s);
    Bytes buffer(QUIL_VSDP_OFFER_SIZE, 0xEE);
    uint32_t length = 99;
    const quil_vsdp_address a = address();
    EXPECT_EQ(quil_vsdp_create_offer(nullptr, &a, buffer.data(), &length), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_vsdp_create_offer(s.get(), nullptr, buffer.data(), &length), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_vsdp_create_offer(s.get(), &a, nullptr, &length), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_vsdp_create_offer(s.get(), &a, buffer.data(), nullptr), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(buffer, Bytes(QUIL_VSDP_OFFER_SIZE, 0xEE)) << "a refused call writes nothing";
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

TEST(VsdpOffer, TransportListsNameWhatIsOn) {
    struct Case {
        uint8_t data2Supported, data2Enabled, ip, udp, tcp;
        Bytes penc, pcap;
    } cases[] = {
        {1, 1, 0, 1, 0, {0, 1}, {1}},
        {1, 0, 1, 0, 1, {0}, {0, 2}},  // data_2 supported, not enabled
        {0, 1, 1, 1, 1, {0}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        auto s = session();
        fillLocal(*s);
        std::strcpy(s->session_tag, "pri0");
        quil_interop_ctxt& l = s->local;
        l.data_2_supported = c.data2Supported;
        l.data_2_enabled = c.data2Enabled;
        l.encap_ip = c.ip;
        l.encap_udp = c.udp;
        l.encap_tcp = c.tcp;
        const auto records = offer(*s);
        EXPECT_EQ(find(records, "penc")->value, c.penc);
        EXPECT_EQ(find(records, "pcap")->value, c.pcap);
    }
}

TEST(VsdpOffer, SubsessionTagAndAFullAdvertisementTravelWhole) {
    auto s = session();
    fillLocal(*s);
    std::strcpy(s->session_tag, "pri0");
    for (size_t i = 0; i < sizeof s->local.stag; ++i)
        s->local.stag[i] = static_cast<uint8_t>(i + 1);
    s->local_ea_length = QUIL_VSDP_EA_SIZE;
    std::memset(s->local_ea, 0x3C, QUIL_VSDP_EA_SIZE);
    const auto records = offer(*s);
    EXPECT_EQ(find(records, "stag")->value, Bytes(s->local.stag, s->local.stag + 32));
    ASSERT_NE(find(records, "eadv"), nullptr) << "1000 bytes is still an advertisement";
    EXPECT_EQ(find(records, "eadv")->value, Bytes(QUIL_VSDP_EA_SIZE, 0x3C));
}

// Scrambling takes both bytes of the record: valid pads and scrambling on.
TEST(VsdpOffer, KeyIsScrambledOnlyWithBothScramblingBytesSet) {
    for (const auto& [valid, enabled] : {std::pair<uint8_t, uint8_t>{1, 0}, {0, 1}}) {
        auto s = session();
        fillLocal(*s);
        std::memset(s->local.offer_pad, 0x5A, sizeof s->local.offer_pad);
        s->local.scramble_values_valid = valid;
        s->local.scrambling_enabled = enabled;
        EXPECT_EQ(find(offer(*s), "2key")->value,
                  Bytes(s->local.aes256.key, s->local.aes256.key + 32))
            << int{valid} << int{enabled};
    }
}

// Every cipher group in its order, each key at its own length; only the AES-256-GCM key is
// wrapped under the broker key, and the SPI preference reaches both AES groups.
TEST(VsdpOffer, EveryCipherGroupInItsOrder) {
    auto s = session();
    fillLocal(*s);
    quil_interop_ctxt& l = s->local;
    l.null_cipher = 1;
    l.salsa20 = {1, {}, 0x31, 0x32};
    std::memset(l.salsa20.key, 0x33, 32);
    l.aes128 = {1, {}, 0x11, 0x12};
    std::memset(l.aes128.key, 0x13, 32);
    s->broker_key_present = 1;
    std::memset(s->broker_key, 0x44, sizeof s->broker_key);
    s->spi_preference = 0x700;
    const auto records = offer(*s);
    std::vector<std::string> encryption;
    for (const Record& r : records) {
        if (r.type == "mtyp") break;
        if (!encryption.empty() || r.type == "psec") encryption.push_back(r.type);
    }
    EXPECT_EQ(encryption,
              (std::vector<std::string>{"psec", "psec", "s12k", "s12s", "s12t", "psec", "2key",
                                        "2slt", "2spi", "psec", "1key", "1slt", "1spi"}));
    std::vector<Bytes> securities;
    for (const Record& r : records)
        if (r.type == "psec") securities.push_back(r.value);
    EXPECT_EQ(securities,
              (std::vector<Bytes>{{0, 0, 0, 0}, {0, 0, 0, 3}, {0, 0, 0, 2}, {0, 0, 0, 1}}));
    EXPECT_EQ(find(records, "s12k")->value, Bytes(32, 0x33));
    EXPECT_EQ(find(records, "s12t")->value, Bytes({0, 0, 0, 0x32}));
    EXPECT_EQ(find(records, "2key")->value.size(), 64u);
    EXPECT_EQ(find(records, "1key")->value, Bytes(16, 0x13));
    EXPECT_EQ(find(records, "1slt")->value, Bytes({0, 0, 0, 0x11}));
    EXPECT_EQ(find(records, "1spi")->value, Bytes({0, 0, 7, 0}));
    EXPECT_EQ(find(records, "2spi")->value, Bytes({0, 0, 7, 0}));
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

// "pca2" holds the host's AES-256-GCM parameters: the dump of an answer masks it like a key.
TEST(VsdpDump, Pca2IsMasked) {
    const Tlvs answer = Tlvs().raw("pca2", Bytes(48, 0x66)).u32("plnk", 5);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
    quil_vsdp_dump(answer.bytes.data(), static_cast<uint32_t>(answer.bytes.size()));
    std::string all;
    for (const std::string& line : log.closeAndFind()) all += line + "\n";
    EXPECT_EQ(all.find("66 66"), std::string::npos) << all;
    EXPECT_NE(all.find("[0000]: 70 63 61 32   |  pca2"), std::string::npos) << all;
}

// "ctag" holds the client's session ID (for a tag of the older formats the whole session tag)
// and "stag" the subsession tag a session is resumed with: the dump masks both like keys.
TEST(VsdpDump, SessionAndSubsessionTagsAreMasked) {
    const std::string sessionId = "pri0-7f3e9c2a41d";
    const Tlvs description = Tlvs()
                                 .raw("ctag", Bytes(sessionId.begin(), sessionId.end()))
                                 .raw("stag", Bytes(32, 0x5a))
                                 .u32("plnk", 5);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
    quil_vsdp_dump(description.bytes.data(), static_cast<uint32_t>(description.bytes.size()));
    std::string all;
    for (const std::string& line : log.closeAndFind()) all += line + "\n";
    EXPECT_EQ(all.find("5a 5a"), std::string::npos) << all;
    for (size_t at = 0; at < sessionId.size(); at += 4) {
        EXPECT_EQ(all.find("|  " + sessionId.substr(at, 4)), std::string::npos) << all;
    }
    EXPECT_NE(all.find("[0000]: 63 74 61 67   |  ctag"), std::string::npos) << all;
    EXPECT_NE(all.find("73 74 61 67   |  stag"), std::string::npos) << all;
    EXPECT_NE(all.find("70 6c 6e 6b   |  plnk"), std::string::npos) << all;
}

// ---- answers ----------------------------------------------------------------------------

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
        {{2, 1, 2}, 0, {}},                                  // one above the count of triples
        {{3, 1, 1, 1, 0, 3, 2, 9, 0}, 2, {{0, 3}, {1, 1}}},  // gap at weight 2 closed
        {{1, 0, 7}, 0, {}},
        {{1, 1, 4}, 0, {}},     // one past the last cipher code
        {Bytes(99, 1), 0, {}},  // past its 96 bytes: passed over, the link rate still read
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
        {"cmac", 6, 0},     {"cmac", 8, -500},   {"cipa", 255, 0},    {"cipa", 256, -500},
        {"ctag", 127, 0},   {"ctag", 128, -500}, {"cprt", 2, 0},      {"cprt", 4, -500},
        {"pca2", 48, 0},    {"pca2", 32, -500},  {"pprf", 99, 0},     {"pprf", 4, -500},
        {"stag", 32, 0},    {"stag", 31, -500},  {"psrp", 4, 0},      {"psrp", 0, -500},
        {"plnk", 8, -500},  {"eadv", 1001, 0},   {"penc", 101, -500}, {"pclr", 4, -500},
        {"zzzz", 3, 0},     {"psec", 2, -500},   {"1key", 16, 0},     {"1key", 32, -500},
        {"2key", 32, 0},    {"2key", 48, -500},  {"2key", 64, -500},  {"s12k", 16, -500},
        {"2spi", 8, -500},  {"cpri", 4, 0},      {"cpri", 5, -500},   {"pca2", 49, -500},
        {"stag", 33, -500}, {"psec", 5, -500},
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

// Every general- and encryption-section record of a wrong length refuses the answer after its
// own line (category VSDP, level error, code -500), which names the length received and the
// one expected.
TEST(VsdpAnswer, EachRefusalOfAWrongLengthLogsItsLine) {
    const struct Case {
        const char* type;
        size_t length;
        const char* line;
    } cases[] = {
        {"cipa", 256, "Connection IP address length: 256 >= 256"},
        {"cmac", 8, "Connection MAC address length: 8 != 6"},
        {"cpri", 2, "Unexpected connection PRI address Length: 2 != 4"},
        {"ctag", 130, "Connection tag length: 130 >= 128"},
        {"cprt", 4, "Unexpected connection port Length: 4 != 2"},
        {"pca2", 32, "Unexpected crypto AES-256-GCM Length: 32 != 48"},
        {"penc", 101, "Number of Vorna encodings: 101 >= 100"},
        {"pcap", 101, "Number of Vorna encapsulations: 101 >= 100"},
        {"pclr", 4, "Unexpected Vorna transport header Length: 4 != 1"},
        {"pspr", 2, "Unexpected Vorna transport session priority length: 2 != 1"},
        {"psak", 4, "Unexpected Vorna selective ACK Length: 4 != 1"},
        {"pprf", 4, "Number of Vorna packet preference bytes: 4 is not a multiple of 3!"},
        {"psrp", 2, "Unexpected Vorna retry timeout length Length: 2 != 4"},
        {"stag", 31, "Unexpected Vorna subsession tag  Length: 31 != 32"},
        {"plnk", 8, "Unexpected Vorna link rate Length: 8 != 4"},
        {"pmtu", 2, "Unexpected Vorna MTU size Length: 2 != 4"},
        {"psec", 2, "Unexpected security type Length: 2 != 4"},
        {"1key", 32, "AES 128 key length: 32 != 16"},
        {"1slt", 8, "Unexpected AES 128 salt Length: 8 != 4"},
        {"1spi", 2, "Unexpected AES 128 spi Length: 2 != 4"},
        {"2key", 48, "AES 256 key length: 48 != 32 or 64"},
        {"2slt", 8, "Unexpected AES 256 salt Length: 8 != 4"},
        {"2spi", 8, "Unexpected AES 256 spi Length: 8 != 4"},
        {"s12k", 16, "Salsa20-256-round12 key length: 16 != 32"},
        {"s12s", 2, "Unexpected Salsa20-256-round12 salt Length: 2 != 4"},
        {"s12t", 8, "Unexpected Salsa20-256-round12 spi Length: 8 != 4"},
    };
    for (const Case& c : cases) {
        auto s = session();
        Tlvs t;
        // A key, salt or SPI comes after a "psec", as an answer places them.
        if (std::string("1key 1slt 1spi 2key 2slt 2spi s12k s12s s12t").find(c.type) !=
            std::string::npos) {
            t.u32("psec", 2);
        }
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
        EXPECT_EQ(parse(*s, t.raw(c.type, Bytes(c.length, 1))), -500) << c.type;
        log.close();
        const auto line = log.find(c.line);
        ASSERT_TRUE(line.has_value()) << c.line << "\n" << log.allText();
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR) << c.line;
        EXPECT_EQ(line->code, -500) << c.line;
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

TEST(VsdpAnswer, UnknownCipherIsLoggedAndChoosesNothing) {
    auto s = session();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
    ASSERT_EQ(parse(*s, Tlvs().u32("psec", 5).u32("mtyp", 4).u32("menb", 1)), 0);
    log.close();
    EXPECT_TRUE(log.find("[3]Unknown encryption: 0x5").has_value()) << log.allText();
    const quil_interop_ctxt& n = s->negotiated;
    EXPECT_EQ(n.null_cipher, 0);
    EXPECT_EQ(n.aes128.enabled, 0);
    EXPECT_EQ(n.aes256.enabled, 0);
    EXPECT_EQ(n.salsa20.enabled, 0);
    EXPECT_EQ(n.media[QUIL_VSDP_MEDIA_KMP].enable, 1) << "the answer is read on";

    // The first code past the table chooses nothing either.
    ASSERT_EQ(parse(*s, Tlvs().u32("psec", 4)), 0);
    EXPECT_EQ(s->negotiated.encryption_present, 1);
    EXPECT_EQ(s->negotiated.null_cipher + s->negotiated.aes128.enabled +
                  s->negotiated.aes256.enabled + s->negotiated.salsa20.enabled,
              0);
}

// From the first "mtyp" on every record belongs to a media group: the general and
// encryption readers stop there, and records of theirs inside a group are not taken.
TEST(VsdpAnswer, AnswerOfMediaRecordsOnlyLeavesTheTransportClear) {
    auto s = session();
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("mtyp", 4)
                            .u32("menb", 1)
                            .u32("plnk", 5)
                            .raw("cprt", {0xC3, 0x52})
                            .u32("menc", 0)
                            .u32("psec", 2)
                            .raw("2key", Bytes(32, 0x77))
                            .u32("kmpc", 16)),
              0);
    const quil_interop_ctxt& n = s->negotiated;
    EXPECT_EQ(n.link_rate_present, 0);
    EXPECT_EQ(n.encryption_present, 0);
    EXPECT_EQ(n.aes256.enabled, 0);
    EXPECT_EQ(s->peer.udp_port_present, 0);
    EXPECT_EQ(Bytes(s->peer.aes256.key, s->peer.aes256.key + 32), Bytes(32, 0));
    EXPECT_EQ(n.media[QUIL_VSDP_MEDIA_KMP].enable, 1);
    EXPECT_EQ(quil_vsdp_cap_of(&s->negotiated, 4, 0, tag("kmpc"))->value, 16u);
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

// The answer's keys and "pca2" come scrambled only when both scrambling bytes of the local
// context are set; with either clear they are taken as they came.
TEST(VsdpAnswer, KeysAreUnscrambledOnlyWithBothScramblingBytesSet) {
    const struct Case {
        uint8_t valid;
        uint8_t enabled;
        uint8_t key;
    } cases[] = {{1, 1, 0x77 ^ 0xFF}, {1, 0, 0x77}, {0, 1, 0x77}};
    for (const Case& c : cases) {
        auto s = session();
        s->local.scramble_values_valid = c.valid;
        s->local.scrambling_enabled = c.enabled;
        std::memset(s->local.answer_pad, 0xFF, 32);
        ASSERT_EQ(
            parse(*s,
                  Tlvs().raw("pca2", Bytes(48, 0x77)).u32("psec", 2).raw("2key", Bytes(32, 0x77))),
            0);
        const std::string which = std::to_string(c.valid) + "/" + std::to_string(c.enabled);
        EXPECT_EQ(Bytes(s->peer.aes256.key, s->peer.aes256.key + 32), Bytes(32, c.key)) << which;
        EXPECT_EQ(Bytes(s->peer.pca2, s->peer.pca2 + 32), Bytes(32, c.key)) << which;
    }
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
        {"a media type of the wrong length", Tlvs(keyed).raw("mtyp", Bytes(5, 0))},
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

// The first media type past the table is skipped with its group as any unknown one: the
// answer reads as if the group were not there.
TEST(VsdpAnswer, AMediaTypePastTheTableIsSkippedWithItsGroup) {
    auto plain = session();
    ASSERT_EQ(parse(*plain, Tlvs().u32("mtyp", 4).u32("menb", 1)), 0);
    auto s = session();
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("mtyp", QUIL_VSDP_MEDIA_TYPES)
                            .u32("menb", 1)
                            .u32("menc", 0)
                            .u32("mtyp", 4)
                            .u32("menb", 1)),
              0);
    EXPECT_EQ(std::memcmp(&s->negotiated, &plain->negotiated, sizeof s->negotiated), 0);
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
    EXPECT_EQ(parse(*s, Tlvs().u32("mtyp", 4).u32("menc", 0).raw("kmpc", Bytes(8, 1))), -500)
        << "a 32-bit value longer than 4 bytes";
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
    // The null cipher needs no key: the whole answer is good, so each cut is refused for the
    // cut alone, in the media section too.
    Tlvs whole;
    whole.u32("plnk", 5).u32("psec", 0).u32("mtyp", 4).u32("menb", 1);
    {
        auto s = session();
        ASSERT_EQ(quil_vsdp_parse_answer(s.get(), whole.bytes.data(),
                                         static_cast<uint32_t>(whole.bytes.size())),
                  0);
    }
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

TEST(VsdpAnswer, GeneralSectionValuesAndListBounds) {
    auto s = session();
    Bytes preferences;
    for (uint8_t weight = 32; weight >= 1; --weight)
        preferences.insert(preferences.end(), {weight, 1, 2});
    ASSERT_EQ(parse(*s, Tlvs()
                            .raw("cprt", {0xC3, 0x52})
                            .raw("penc", Bytes(100, 1))
                            .raw("pcap", {2})
                            .raw("pprf", preferences)),
              0);
    EXPECT_EQ(s->peer.udp_port_present, 1);
    EXPECT_EQ(s->peer.udp_port, 50002);
    const quil_interop_ctxt& n = s->negotiated;
    EXPECT_EQ(n.data_2_supported, 1);
    EXPECT_EQ(n.data_2_enabled, 1);
    EXPECT_EQ(n.data_1, 0);
    EXPECT_EQ(n.encap_tcp, 1);
    EXPECT_EQ(n.encapsulations_present, 1);
    EXPECT_EQ(n.preference_count, 32u) << "96 bytes of preferences are read";

    ASSERT_EQ(parse(*s, Tlvs().raw("penc", {2, 1})), 0);
    EXPECT_EQ(s->negotiated.data_2_enabled, 1) << "2 is no encoding: the list reads on";
    EXPECT_EQ(s->negotiated.data_1, 0);

    ASSERT_EQ(parse(*s, Tlvs().raw("penc", {0}).raw("pcap", {3})), 0);
    EXPECT_EQ(s->negotiated.encodings_present, 1);
    EXPECT_EQ(s->negotiated.data_1, 1);
    EXPECT_EQ(s->negotiated.encapsulations_present, 0) << "3 is no encapsulation";

    EXPECT_EQ(parse(*s, Tlvs().raw("pcap", Bytes(101, 1))), -500);
    EXPECT_EQ(parse(*s, Tlvs().raw("pprf", Bytes(5, 1))), -500);
    // An encapsulation other than IP and UDP discards its preference; Salsa20 is a cipher.
    ASSERT_EQ(parse(*s, Tlvs().raw("pprf", {1, 2, 2, 2, 1, 3})), 0);
    ASSERT_EQ(s->negotiated.preference_count, 1u);
    EXPECT_EQ(s->negotiated.preferences[0].encapsulation, 1u);
    EXPECT_EQ(s->negotiated.preferences[0].encryption, 3u);
}

TEST(VsdpAnswer, AdvertisementOfUpTo1000BytesIsKept) {
    for (const uint32_t length : {1000u, 1001u}) {
        auto s = session();
        ASSERT_EQ(parse(*s, Tlvs().raw("eadv", Bytes(length, 0x5A))), 0);
        EXPECT_EQ(s->peer_ea_length, length == 1000 ? 1000u : 0u) << length;
        EXPECT_EQ(s->peer_ea[length == 1000 ? 999 : 0], length == 1000 ? 0x5A : 0) << length;
    }
}

// With the advertisement module running, the host's advertisement is logged field by field
// in the session description's category; one that does not decode is kept all the same.
TEST(VsdpAnswer, AdvertisementIsLoggedWhenTheModuleRuns) {
    ASSERT_EQ(quil_mgmt_vorna_ea_init(), 0);
    struct Case {
        Bytes advertisement;
        const char* line;
    } cases[] = {
        {{0x08, 0x02}, "===> Peer Endpoint Type: Server"},
        {{0xFF, 0xFF, 0xFF}, "decode failed for protobuf message (3 bytes)"},
    };
    for (const Case& c : cases) {
        auto s = session();
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VSDP);
        ASSERT_EQ(parse(*s, Tlvs().raw("eadv", c.advertisement)), 0) << c.line;
        log.close();
        EXPECT_EQ(log.texts(c.line).size(), 1u) << log.allText();
        EXPECT_EQ(log.texts("End of peer endpoint advertisement received from peer").size(), 1u);
        EXPECT_EQ(Bytes(s->peer_ea, s->peer_ea + s->peer_ea_length), c.advertisement);
    }
    EXPECT_EQ(quil_mgmt_vorna_ea_live_allocations(), 0u);
    quil_mgmt_vorna_ea_deinit();
}

TEST(VsdpAnswer, EachCipherGroupKeepsItsSaltAndSpi) {
    auto s = session();
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("psec", 1)
                            .raw("1key", Bytes(16, 1))
                            .u32("1slt", 0x11)
                            .u32("1spi", 0x12)
                            .u32("psec", 2)
                            .raw("2key", Bytes(32, 2))
                            .u32("2slt", 0x21)
                            .u32("2spi", 0x22)
                            .u32("psec", 3)
                            .raw("s12k", Bytes(32, 3))
                            .u32("s12s", 0x31)
                            .u32("s12t", 0x32)),
              0);
    const quil_interop_ctxt& p = s->peer;
    EXPECT_EQ(p.aes128.salt, 0x11u);
    EXPECT_EQ(p.aes128.spi, 0x12u);
    EXPECT_EQ(p.aes256.salt, 0x21u);
    EXPECT_EQ(p.aes256.spi, 0x22u);
    EXPECT_EQ(p.salsa20.salt, 0x31u);
    EXPECT_EQ(p.salsa20.spi, 0x32u);
}

// An SPI is an unsigned 32-bit value: one with its top bit set is kept whole, as sent, in each
// cipher group. What of it the media transport uses is the data manager's choice.
TEST(VsdpAnswer, AnSpiWithItsTopBitSetIsKeptWhole) {
    for (const uint32_t spi : {0x80000000u, 0x80000022u, 0xFFFFFFFFu}) {
        auto s = session();
        ASSERT_EQ(parse(*s, Tlvs()
                                .u32("psec", 1)
                                .raw("1key", Bytes(16, 1))
                                .u32("1spi", spi)
                                .u32("psec", 2)
                                .raw("2key", Bytes(32, 2))
                                .u32("2spi", spi)
                                .u32("psec", 3)
                                .raw("s12k", Bytes(32, 3))
                                .u32("s12t", spi)),
                  0)
            << std::hex << spi;
        EXPECT_EQ(s->peer.aes128.spi, spi);
        EXPECT_EQ(s->peer.aes256.spi, spi);
        EXPECT_EQ(s->peer.salsa20.spi, spi);
    }
}

// With scrambling on, the key of each chosen cipher loses the answer pad: 16 bytes of it for
// AES-128-GCM, 32 for the others; a key the host sent for a cipher it did not choose, and a
// "pca2" it did not send, stay as they are.
TEST(VsdpAnswer, OnlyTheChosenCiphersKeysAreUnscrambled) {
    auto s = session();
    s->local.scramble_values_valid = s->local.scrambling_enabled = 1;
    std::memset(s->local.answer_pad, 0xFF, sizeof s->local.answer_pad);
    ASSERT_EQ(parse(*s, Tlvs()
                            .u32("psec", 1)
                            .raw("1key", Bytes(16, 0x0F))
                            .u32("psec", 3)
                            .raw("s12k", Bytes(32, 0x0F))
                            .raw("2key", Bytes(32, 0x0F))),
              0);
    const quil_interop_ctxt& p = s->peer;
    EXPECT_EQ(Bytes(p.aes128.key, p.aes128.key + 32), []() {
        Bytes key(32, 0);
        std::fill(key.begin(), key.begin() + 16, 0xF0);
        return key;
    }());
    EXPECT_EQ(Bytes(p.salsa20.key, p.salsa20.key + 32), Bytes(32, 0xF0));
    EXPECT_EQ(Bytes(p.aes256.key, p.aes256.key + 32), Bytes(32, 0x0F)) << "AES-256 not chosen";
    EXPECT_EQ(Bytes(p.pca2, p.pca2 + sizeof p.pca2), Bytes(sizeof p.pca2, 0)) << "no pca2 sent";

    ASSERT_EQ(
        parse(*s, Tlvs().u32("psec", 2).raw("2key", Bytes(32, 0x0F)).raw("1key", Bytes(16, 0x0F))),
        0);
    EXPECT_EQ(Bytes(p.aes256.key, p.aes256.key + 32), Bytes(32, 0xF0));
    EXPECT_EQ(Bytes(p.aes128.key, p.aes128.key + 16), Bytes(16, 0x0F)) << "AES-128 not chosen";
}

// A wrapped key needs the broker session key: without one it is refused, even one wrapped
// under the all-zero key the missing one would read as.
TEST(VsdpAnswer, WrappedKeyWithoutABrokerKeyIsRefused) {
    auto s = session();
    const auto zeroKey = crypto::sessionKeyFromBytes(Bytes(32, 0));
    const Bytes wrapped = crypto::encryptAesGcm(zeroKey, Bytes(32, 0x42));
    ASSERT_EQ(wrapped.size(), 64u);
    EXPECT_EQ(parse(*s, Tlvs().u32("psec", 2).raw("2key", wrapped)), -500);
    EXPECT_EQ(s->peer.aes256.key[0], 0);
}

}  // namespace
