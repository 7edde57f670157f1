#include "core/transport/media_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/event_log.h"
#include "core/transport/desc_buffer.h"
#include "testing/support/event_log_capture.h"

namespace {

constexpr quil_desc_config kPools{60, 300, 1600, 64};

int32_t returnToPool(quil_desc* packet) {
    return quil_desc_put(packet);
}

class MediaPacket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quil_desc_init(&kPools), QUIL_OK);
        vorna_data_list_init(returnToPool);
        const uint8_t dst_mac[6] = {0, 0, 0, 0, 0, 0};
        const uint8_t src_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const uint8_t dst_ip[4] = {10, 0, 0, 2};
        const uint8_t src_ip[4] = {10, 0, 0, 1};
        ASSERT_EQ(set_header_template(template_, 0, dst_mac, src_mac, dst_ip, src_ip), QUIL_OK);
        vorna_media_test_set_identification(0);
    }
    void TearDown() override {
        for (vorna_data_list list : cblk_.reorder_lists) {
            if (list == nullptr) continue;
            EXPECT_EQ(vorna_data_list_reorder_flush(list), QUIL_OK);
            vorna_data_list_reorder_destroy(list);
        }
        quil_desc_exit();
    }

    // A reorder list for `channel` holding the given numbers (window 1..1000).
    void holdInReorderList(uint8_t channel, const std::vector<uint16_t>& numbers) {
        ASSERT_EQ(vorna_data_list_reorder_create(&cblk_.reorder_lists[channel], 128), QUIL_OK);
        for (uint16_t s : numbers) {
            quil_desc* d = nullptr;
            ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &d), QUIL_OK);
            d->flags |= QUIL_DESC_FLAG_LAST;
            ASSERT_EQ(vorna_data_list_reorder_put(cblk_.reorder_lists[channel], s, 1, 1000, d),
                      QUIL_OK);
        }
    }

    uint8_t template_[VORNA_HEADER_BUFFER_SIZE] = {};
    vorna_protocol_cblk cblk_{};
};

TEST_F(MediaPacket, PaddingRule) {
    struct Case {
        uint32_t length;
        bool encrypted;
        uint32_t pad;
    };
    for (const Case& c : {Case{0, true, 12}, Case{13, true, 15}, Case{28, true, 0},
                          Case{12, true, 0}, Case{1152, true, 12}, Case{3, false, 3},
                          Case{6, false, 0}, Case{0, false, 6}, Case{100, false, 0}}) {
        EXPECT_EQ(vorna_media_pad_count(c.length, c.encrypted), c.pad)
            << c.length << (c.encrypted ? " encrypted" : " clear");
    }
}

TEST_F(MediaPacket, ChecksumOfAKnownIpv4Header) {
    const uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(ip_header_checksum(header), 0xb861);
    // Nine words 0xFFFF and one 0x0008: the first fold of the sum carries again (RFC 1071 sum
    // by Python: 0xfff7).
    uint8_t carries[20];
    std::memset(carries, 0xFF, sizeof carries);
    carries[18] = 0x00;
    carries[19] = 0x08;
    EXPECT_EQ(ip_header_checksum(carries), 0xfff7);
}

TEST_F(MediaPacket, HeaderBytesOfAHundredBytePayload) {
    uint8_t header[VORNA_HEADER_BUFFER_SIZE] = {};
    ASSERT_EQ(build_packet_header(header, 100, 0, 9, VORNA_FLAG_DATA | VORNA_FLAG_ACK, 0x1234,
                                  0x0FED, 12, 0xAABBCCDD, 0x00112233, 0x21),
              QUIL_OK);
    const std::vector<uint8_t> prefix(header + 2, header + 36);
    const std::vector<uint8_t> expected_prefix = {
        0,          0,          0,    0,    0,    0,    0x02, 0x11, 0x22, 0x33,
        0x44,       0x55,       0x08, 0x00,                                      // Ethernet
        0x45,       0x00,       0x00, 0x88, 0x00, 0x00, 0x40, 0x00, 0x80, 0x32,  // IPv4 ...
        header[26], header[27], 10,   0,    0,    1,    10,   0,    0,    2};
    EXPECT_EQ(prefix, expected_prefix);
    EXPECT_EQ(ip_header_checksum(header + VORNA_IP_HEADER_OFFSET), 0)
        << "a header with its checksum in place sums to zero";
    const std::vector<uint8_t> media(header + 36, header + 52);
    EXPECT_EQ(media, (std::vector<uint8_t>{9, 0x03, 12, 0x21, 0x12, 0x34, 0x0F, 0xED, 0xAA, 0xBB,
                                           0xCC, 0xDD, 0x00, 0x11, 0x22, 0x33}));
    vorna_media_header_fields fields{};
    ASSERT_EQ(vorna_media_read_header(header, sizeof header, &fields), QUIL_OK);
    EXPECT_EQ(fields.ip_total_length, 136);
    EXPECT_EQ(fields.seq, 0x1234);
    EXPECT_EQ(fields.word_b, 0x00112233u);
    EXPECT_EQ(vorna_media_read_header(header, sizeof header - 1, &fields), QUIL_ERR_FAILURE);
    header[25] = 6;
    EXPECT_EQ(vorna_media_read_header(header, sizeof header, &fields), QUIL_ERR_FAILURE);
    EXPECT_EQ(build_packet_header(header, 100, VORNA_HEADER_TEMPLATES, 9, 0, 0, 0, 0, 0, 0, 0),
              QUIL_ERR_INVALID_ARG);
}

TEST_F(MediaPacket, IdentificationCountsAcrossChannelsAndWraps) {
    uint8_t header[VORNA_HEADER_BUFFER_SIZE] = {};
    std::vector<uint16_t> seen;
    vorna_media_test_set_identification(65534);
    for (uint8_t channel : {2, 9, 13, 2}) {
        ASSERT_EQ(build_packet_header(header, 10, 0, channel, 1, 0, 0, 0, 0, 0, 0), QUIL_OK);
        seen.push_back(static_cast<uint16_t>(header[20] << 8 | header[21]));
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{65534, 65535, 0, 1}));
}

TEST_F(MediaPacket, AccessorsRewriteLengthAndChecksum) {
    uint8_t header[VORNA_HEADER_BUFFER_SIZE] = {};
    ASSERT_EQ(build_packet_header(header, 10, 0, 2, 1, 7, 0, 0, 1, 2, 0), QUIL_OK);
    vorna_media_write_words(header, 0xCAFEBABE, 0x00ABCDEF);
    vorna_media_write_pad_count(header, 5);
    vorna_media_write_total_length(header, 500);
    EXPECT_EQ(vorna_media_read_word_a(header), 0xCAFEBABEu);
    EXPECT_EQ(vorna_media_read_word_b(header), 0x00ABCDEFu);
    EXPECT_EQ(vorna_media_read_pad_count(header), 5);
    EXPECT_EQ(vorna_media_read_seq(header), 7);
    EXPECT_EQ(header[18] << 8 | header[19], 536);
    EXPECT_EQ(ip_header_checksum(header + VORNA_IP_HEADER_OFFSET), 0);
}

TEST_F(MediaPacket, TransportWordTable) {
    uint8_t header[VORNA_HEADER_BUFFER_SIZE] = {};
    quil_desc desc{};
    desc.buffer = header;
    struct Case {
        uint8_t ecn, peer_ecn, session_priority;
        uint8_t channel;
        bool control;
        uint32_t word_a;
        uint32_t expected;
    };
    const Case cases[] = {
        {1, 1, 1, 9, false, 0, 0x8B020000},  // data on channel 9
        {1, 0, 1, 9, false, 0, 0x93020000},  // after the peer said it has no ECN
        {1, 1, 1, 0, true, 2, 0x8B200000},   // PING
        {1, 0, 1, 0, true, 4, 0x93200000},   // PONG without the peer's ECN
        {1, 1, 1, 0, true, 0, 0x8FA00000},   // stand-alone acknowledgement
        {0, 1, 1, 9, false, 0, 0x83020000},  // our ECN off: EC 00
        {1, 1, 1, 8, false, 0, 0x8F810000},  // channel 8: SP 3, PP 6, MCI 1
        {1, 1, 0, 8, false, 0, 0x8F810000},  // ... whatever the session priority
        {1, 1, 2, 2, false, 0, 0x8D000000},
        {1, 1, 2, 5, false, 0, 0x8CC70000},
        {1, 1, 2, 6, false, 0, 0x8CC90000},
        {1, 1, 2, 7, false, 0, 0x8D080000},
        {1, 1, 2, 11, false, 0, 0x8D430000},
        {1, 1, 2, 13, false, 0, 0x8D440000},
        {1, 1, 2, 16, false, 0, 0x8CC70000},
        {1, 1, 2, 3, false, 0, 0x8C000000},  // unknown channel: no PP and MCI
    };
    for (const Case& c : cases) {
        cblk_.encrypt = cblk_.selective_ack = cblk_.verify_transport_header = 0;
        cblk_.transport_header = 1;
        cblk_.ecn = c.ecn;
        cblk_.peer_ecn = c.peer_ecn;
        cblk_.session_priority = c.session_priority;
        ASSERT_EQ(build_packet_header(header, 0, 0, c.channel, c.control ? 8 : 3, 0, 0, 0, c.word_a,
                                      0, 0),
                  QUIL_OK);
        EXPECT_EQ(make_transport_hdr(&cblk_, &desc, c.control), c.expected)
            << "channel " << int{c.channel} << " control " << c.control << " word A " << c.word_a;
    }
    cblk_.transport_header = 0;
    EXPECT_EQ(make_transport_hdr(&cblk_, &desc, false), 0x80000000u);
}

// A data packet of a channel the sending table does not name is logged and its word carries
// no PP and no MCI.
TEST_F(MediaPacket, TransportWordOfAnUnexpectedChannelIsLogged) {
    uint8_t header[VORNA_HEADER_BUFFER_SIZE] = {};
    quil_desc desc{};
    desc.buffer = header;
    cblk_.transport_header = 1;
    cblk_.ecn = 1;
    cblk_.session_priority = 1;
    ASSERT_EQ(build_packet_header(header, 0, 0, 12, 3, 0, 0, 0, 0, 0, 0), QUIL_OK);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(make_transport_hdr(&cblk_, &desc, false), 0x92000000u);
    EXPECT_EQ(log.closeAndFind("make_transport_hdr"),
              std::vector<std::string>{
                  "make_transport_hdr: detected and unexpected media channel (12)!"});
}

TEST_F(MediaPacket, ReceivedWordsAreCheckedAgainstTheCheckingTable) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    cblk_.session_priority = 1;
    uint8_t media[16] = {12};
    verify_transport_hdr(&cblk_, media, 0x93450000);  // channel 12: P, EC 10, SP 1, PP 5, MCI 5
    media[0] = 11;
    verify_transport_hdr(&cblk_, media, 0x93430000);
    media[0] = 8;
    verify_transport_hdr(&cblk_, media, 0x97810000);  // channel 8: SP 3 whatever the session's
    media[0] = 9;
    verify_transport_hdr(&cblk_, media, 0x93030000);  // MCI 3 where 2 is expected
    verify_transport_hdr(&cblk_, media, 0x93120000);  // MCI 18: the field has five bits
    verify_transport_hdr(&cblk_, media, 0x91420000);  // PP 5 and SP 0 where 4 and 1 are expected
    const auto lines = log.closeAndFind("verify_transport_hdr");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "verify_transport_hdr: Detected an unexpected media channel number "
                         "(0x93430000)!",
                         "verify_transport_hdr: Detected a non-control pkt with unexpected MCI "
                         "(0x93030000)!",
                         "verify_transport_hdr:    ... media_chan=9  expected_MCI=2  rxed_MCI=3 ",
                         "verify_transport_hdr: Detected a non-control pkt with unexpected MCI "
                         "(0x93120000)!",
                         "verify_transport_hdr:    ... media_chan=9  expected_MCI=2  rxed_MCI=18 ",
                         "verify_transport_hdr: Detected a non-control pkt with unexpected PP "
                         "(0x91420000)!",
                         "verify_transport_hdr:    ... media_chan=9  expected_PP=4  rxed_PP=5 ",
                         "verify_transport_hdr: Detected a non-control pkt with unexpected SP "
                         "(0x91420000)!",
                         "verify_transport_hdr:    ... media_chan=9  expected_SP=1  rxed_SP=0 "}));
}

TEST_F(MediaPacket, ControlWordFindings) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    cblk_.session_priority = 1;
    uint8_t media[16] = {9, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};  // word A 2: PING
    verify_transport_hdr(&cblk_, media, 0x0B200001);
    verify_transport_hdr(&cblk_, media, 0x93210000);  // a good PING word but for MCI 1
    verify_transport_hdr(&cblk_, media, 0x94E00000);  // a PING word with PP 3 and SP 2
    media[11] = 0;                                    // word A 0: any other control packet
    verify_transport_hdr(&cblk_, media, 0x93200000);  // with the PING's PP 4 and SP 1
    verify_transport_hdr(&cblk_, media, 0x97A00000);  // SP 3, PP 6: as it should be
    const auto lines = log.closeAndFind("verify_transport_hdr");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "verify_transport_hdr: Failed to detect PRESENSE bit (0x0B200001)!",
                         "verify_transport_hdr: Detected a header with non-zero EC bits "
                         "(0x0B200001)!",
                         "verify_transport_hdr: Detected a header with non-zero reserved bits "
                         "(0x0B200001)!",
                         "verify_transport_hdr: Detected a control pkt with MCI!=0 "
                         "(0x93210000)!",
                         "verify_transport_hdr: Detected a PING pkt with PP!=4 (0x94E00000)!",
                         "verify_transport_hdr: Detected a PING pkt with unexpected SP "
                         "(0x94E00000)!",
                         "verify_transport_hdr:    ...  expected_SP=1  rxed_SP=2 ",
                         "verify_transport_hdr: Detected a control pkt with PP!=6 (0x93200000)!",
                         "verify_transport_hdr: Detected a control pkt with SP!=3 "
                         "(0x93200000)!"}));
}

TEST_F(MediaPacket, PiggybackedSelectiveAckByte) {
    struct Case {
        std::vector<uint16_t> held;
        uint8_t expected;
        std::string limited;  // the debug line a run past the nibble logs
    };
    // Acknowledgement 10: the first run starts at 11.
    const Case cases[] = {
        {{31, 32, 33}, 0x0F, "Limiting missing-pkt-run to 15 on media chan 4 (was 20)!"},
        {{13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
         0xF2,
         "Limiting arrived-pkt-run to 15 on media chan 5 (was 18)!"},
        {{}, 0x00, ""},
        {{13, 14, 17}, 0x22, ""},
        {{26, 27}, 0x2F, ""},  // 15 missing, as many as the nibble holds
        {{27}, 0x0F, "Limiting missing-pkt-run to 15 on media chan 9 (was 16)!"},
        {{13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}, 0xF2, ""},
        {{13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28},
         0xF2,
         "Limiting arrived-pkt-run to 15 on media chan 11 (was 16)!"},
    };
    uint8_t channel = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(int{channel});
        holdInReorderList(channel, c.held);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        // Data and application packets both carry the byte in the header.
        for (uint8_t flags : {VORNA_FLAG_DATA, VORNA_FLAG_APPLICATION}) {
            uint8_t sack = 0xEE;
            EXPECT_EQ(encode_selective_ack_data(&cblk_, nullptr, channel, 10, flags, &sack),
                      QUIL_OK);
            EXPECT_EQ(sack, c.expected) << "flags " << int{flags};
        }
        log.close();
        const std::vector<std::string> expected =
            c.limited.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{c.limited, c.limited};
        EXPECT_EQ(log.texts("Limiting"), expected);
        for (const auto& line : log.lines()) {
            if (line.text == c.limited) {
                EXPECT_EQ(line.level, QUIL_EVENT_LEVEL_DEBUG);
            }
        }
        ++channel;
    }
}

TEST_F(MediaPacket, StandAloneSelectiveAckPayload) {
    holdInReorderList(2, {14, 17, 18, 19, 20});
    quil_desc* header = nullptr;
    quil_desc* payload = nullptr;
    ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &header), QUIL_OK);
    ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &payload), QUIL_OK);
    header->flags &= ~QUIL_DESC_FLAG_LAST;
    header->next = payload;
    payload->data_start = payload->data_end = payload->buffer;
    uint8_t sack = 0;
    EXPECT_EQ(encode_selective_ack_data(&cblk_, header, 2, 10, VORNA_FLAG_ACK, &sack), QUIL_OK);
    EXPECT_EQ(sack, 4);
    EXPECT_EQ(std::vector<uint8_t>(payload->data_start, payload->data_end),
              (std::vector<uint8_t>{3, 1, 2, 4}));
    EXPECT_NE(payload->flags & QUIL_DESC_FLAG_LAST, 0u);
    EXPECT_EQ(vorna_media_pad_count(4, false), 2u) << "two filler bytes follow without encryption";

    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    sack = 0xEE;  // the payload now holds data: nothing more is encoded
    EXPECT_EQ(encode_selective_ack_data(&cblk_, header, 2, 10, VORNA_FLAG_ACK, &sack), QUIL_OK);
    EXPECT_EQ(sack, 0);
    header->flags |= QUIL_DESC_FLAG_LAST;  // no payload descriptor at all
    sack = 0xEE;
    EXPECT_EQ(encode_selective_ack_data(&cblk_, header, 2, 10, VORNA_FLAG_ACK, &sack), QUIL_OK);
    EXPECT_EQ(sack, 0);
    header->flags &= ~QUIL_DESC_FLAG_LAST;
    EXPECT_EQ(log.closeAndFind("encode_selective_ack_data"),
              (std::vector<std::string>{
                  "encode_selective_ack_data: Can not encode SACK data. Data exists in large "
                  "descriptor! (media_chan=2)",
                  "encode_selective_ack_data: Can not encode SACK data. No large descriptor! "
                  "(media_chan=2)"}));
    EXPECT_EQ(quil_desc_put(header), QUIL_OK);
}

// A stand-alone acknowledgement carries whole run pairs: past 255 run bytes it is cut to the
// most whole pairs that fit, 254 bytes. An odd count (half a pair) is one the receiving side
// refuses whole as an invalid acknowledgement, and would lose every run it told.
TEST_F(MediaPacket, StandAloneRunsPastTheByteAreCutToWholePairs) {
    struct Case {
        uint32_t entries;  // held every other number after the acknowledgement: one pair each
        uint8_t expected;
        bool limited;
    };
    const Case cases[] = {{127, 254, false}, {128, 254, true}};
    uint8_t channel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        std::vector<uint16_t> held;
        for (uint32_t i = 1; i <= c.entries; ++i) held.push_back(static_cast<uint16_t>(2 * i));
        holdInReorderList(channel, held);
        quil_desc* header = nullptr;
        quil_desc* payload = nullptr;
        ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &header), QUIL_OK);
        ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &payload), QUIL_OK);
        header->flags &= ~QUIL_DESC_FLAG_LAST;
        header->next = payload;
        payload->data_start = payload->data_end = payload->buffer;
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        uint8_t sack = 0;
        EXPECT_EQ(encode_selective_ack_data(&cblk_, header, channel, 0, VORNA_FLAG_ACK, &sack),
                  QUIL_OK);
        EXPECT_EQ(sack, c.expected);
        EXPECT_EQ(std::vector<uint8_t>(payload->data_start, payload->data_end),
                  std::vector<uint8_t>(c.expected, 1))
            << "pairs of one missing, one arrived";
        const std::vector<std::string> limits = log.closeAndFind("Limiting number of pkt-runs");
        if (c.limited) {
            ASSERT_EQ(limits.size(), 1u);
            EXPECT_NE(limits[0].find("to 254 (was 256)!"), std::string::npos) << limits[0];
        } else {
            EXPECT_TRUE(limits.empty());
        }
        EXPECT_EQ(quil_desc_put(header), QUIL_OK);
        ++channel;
    }
}

TEST_F(MediaPacket, DescBufferOwnsItsBuffer) {
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    auto* data = static_cast<uint8_t*>(quil_desc_buffer_alloc(100));
    ASSERT_NE(data, nullptr);
    {
        vorna::transport::DescBuffer first(data, 100, 0x00ABCDEF12345678ull);
        vorna::transport::DescBuffer second(std::move(first));
        EXPECT_EQ(first.data(), nullptr);
        EXPECT_EQ(first.length(), 0u);
        EXPECT_EQ(second.data(), data);
        EXPECT_EQ(second.tag(), 0x00ABCDEF12345678ull);
        vorna::transport::DescBuffer third;
        third.swap(second);
        EXPECT_EQ(third.length(), 100u);
        EXPECT_EQ(second.data(), nullptr);
    }
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before) << "the last owner freed the buffer once";
}

}  // namespace
