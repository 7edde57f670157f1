#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/transport/data_manager_stats.h"
#include "core/transport/data_manager_testing.h"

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

}  // namespace
