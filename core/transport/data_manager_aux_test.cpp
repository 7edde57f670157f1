#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/transport/data_manager_stats.h"
#include "core/transport/data_manager_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::testing::PacketLayerPair;

// A stand-in for the audio module's codec: doubles every byte, or fails.
struct AuxCodecScript {
    int32_t result = 0;  // < 0: fail; 0: double the data
    uint8_t last_stream = 0;
};
AuxCodecScript g_aux_codec;

int32_t AuxDoubling(uint8_t stream, const uint8_t* data, uint32_t length, uint8_t* out,
                    uint32_t capacity) {
    g_aux_codec.last_stream = stream;
    if (g_aux_codec.result < 0) return g_aux_codec.result;
    uint32_t n = 0;
    for (uint32_t i = 0; i < length && n + 2 <= capacity; ++i) {
        out[n++] = data[i];
        out[n++] = data[i];
    }
    return static_cast<int32_t>(n);
}

// A decompression that makes no samples, which hands the data to the extraction.
int32_t AuxNoSamples(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t) {
    return 0;
}

// Legacy audio from layer a reaches layer b's receive service.
class DataManagerAudioService : public PacketLayerPair {
protected:
    void SetUp() override {
        PacketLayerPair::SetUp();
        g_aux_codec = {};
        activate(false);
        ASSERT_EQ(vorna_packet_layer_register_rx_service(b(), 12, &mgmt_vorna_data_rx_service_audio,
                                                         nullptr),
                  QUIL_OK);
    }
    void TearDown() override {
        vorna_data_set_audio_codec(nullptr);
        PacketLayerPair::TearDown();
    }

    // Sends `length` bytes on the legacy audio channel with the given word A; what b delivers.
    std::vector<uint8_t> roundTrip(uint32_t length, uint32_t word_a) {
        queue(a(), 12, 1, length, word_a);
        vorna_packet_layer_tx_step(a(), 0);
        uint8_t* data = nullptr;
        uint32_t got = 0;
        uint64_t tag = 0;
        EXPECT_EQ(vorna_packet_layer_recv(b(), 4, &data, &got, &tag), QUIL_OK);
        std::vector<uint8_t> out(data, data + got);
        if (data != nullptr) quil_desc_buffer_free(data);
        return out;
    }
};

TEST_F(DataManagerAudioService, RewritesThePacketAsMarkerSequenceAndSamples) {
    static const vorna_audio_codec codec{&AuxDoubling, nullptr};
    vorna_data_set_audio_codec(&codec);
    EXPECT_TRUE(roundTrip(100, 0x203).empty())
        << "12 + 200 bytes do not fit the received 150: delivered empty";
    const std::vector<uint8_t> small = roundTrip(30, 0x201);
    ASSERT_EQ(small.size(), VORNA_AUDIO_HEADER_SIZE + 60u);
    uint16_t marker = 0;
    uint16_t seq = 0;
    std::memcpy(&marker, small.data(), 2);
    std::memcpy(&seq, small.data() + 2, 2);
    EXPECT_EQ(marker, 2880);
    EXPECT_EQ(seq, 1) << "the second packet sent on the channel";
    EXPECT_EQ(g_aux_codec.last_stream, 1) << "the low byte of word A";
    for (uint32_t i = 4; i < VORNA_AUDIO_HEADER_SIZE; ++i) EXPECT_EQ(small[i], 0);
    EXPECT_EQ(small[VORNA_AUDIO_HEADER_SIZE], 0);
    EXPECT_EQ(small[VORNA_AUDIO_HEADER_SIZE + 1], 0);
    EXPECT_EQ(small[VORNA_AUDIO_HEADER_SIZE + 2], 1);
}

TEST_F(DataManagerAudioService, WithoutACodecOrOnItsFailure) {
    const struct {
        bool codec;
        int32_t result;
        size_t delivered;
    } cases[] = {{false, 0, VORNA_AUDIO_HEADER_SIZE}, {true, -1, 0}};
    for (const auto& c : cases) {
        static const vorna_audio_codec codec{&AuxDoubling, nullptr};
        vorna_data_set_audio_codec(c.codec ? &codec : nullptr);
        g_aux_codec.result = c.result;
        EXPECT_EQ(roundTrip(20, 1).size(), c.delivered) << c.codec;
    }
}

// When the decompression makes no samples the extraction gives them; its failure leaves the
// packet with the audio header alone, logged as an error.
TEST_F(DataManagerAudioService, TheExtractionStandsInForADecompressionOfNoSamples) {
    const struct {
        vorna_audio_decompress decompress;
        int32_t result;
        size_t delivered;
        bool logged;
    } cases[] = {
        {nullptr, 0, VORNA_AUDIO_HEADER_SIZE + 40u, false},
        {&AuxNoSamples, 0, VORNA_AUDIO_HEADER_SIZE + 40u, false},
        {nullptr, -1, VORNA_AUDIO_HEADER_SIZE, true},
        {&AuxNoSamples, -1, VORNA_AUDIO_HEADER_SIZE, true},
    };
    for (const auto& c : cases) {
        const vorna_audio_codec codec{c.decompress, &AuxDoubling};
        vorna_data_set_audio_codec(&codec);
        g_aux_codec.result = c.result;
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        EXPECT_EQ(roundTrip(20, 0x102).size(), c.delivered) << c.result;
        capture.close();
        EXPECT_EQ(g_aux_codec.last_stream, 2) << "the low byte of word A";
        const auto line = capture.find("audio_cmprs_pkt_extract_stream_data() failed");
        ASSERT_EQ(line.has_value(), c.logged) << capture.allText();
        if (line) {
            EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
        }
    }
}

// A packet handed to the service without a whole media header in front of its data is
// delivered empty, and logged, rather than read past its buffer.
TEST_F(DataManagerAudioService, APacketWithoutItsMediaHeaderIsDeliveredEmpty) {
    quil_desc* packet = nullptr;
    ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &packet), QUIL_OK);
    const struct {
        uint32_t start;
        uint32_t length;
    } cases[] = {
        {VORNA_PREFIX_OFFSET + 1, 60},  // data elsewhere than behind the prefix
        {VORNA_PREFIX_OFFSET, 10},      // shorter than the media header
    };
    for (const auto& c : cases) {
        std::memset(packet->buffer, 0, VORNA_HEADER_BUFFER_SIZE + 20);
        packet->data_start = packet->buffer + c.start;
        packet->data_end = packet->data_start + c.length;
        quil_desc* out = nullptr;
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        EXPECT_EQ(mgmt_vorna_data_rx_service_audio(nullptr, packet, &out, nullptr), QUIL_OK);
        capture.close();
        EXPECT_EQ(out, packet) << c.start;
        EXPECT_EQ(packet->data_end, packet->data_start) << c.start;
        const std::string text = "mgmt_vorna_data_rx_service_audio: malformed packet of " +
                                 std::to_string(c.length) + " bytes";
        EXPECT_EQ(capture.count(text), 1u) << capture.allText();
    }
    EXPECT_EQ(quil_desc_put(packet), QUIL_OK);
}

}  // namespace
