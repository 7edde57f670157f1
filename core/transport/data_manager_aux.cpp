// Auxiliary frames and services of the data manager: Wake-on-LAN frames and the receive
// service of the legacy audio channel.
#include <atomic>
#include <cstring>

#include "core/transport/data_manager_internal.h"
#include "core/transport/data_manager_stats.h"

namespace {

enum : uint32_t {
    kMagicTransportWord = 0x90200000,
    kMagicFlags = 0xAA,
    kMagicTemplate = 0,
    kAudioMarker = 2880,
    kHeaderOnWire = VORNA_HEADER_BUFFER_SIZE - VORNA_PREFIX_OFFSET,  // 50
};

uint8_t g_magic_template[VORNA_HEADER_BUFFER_SIZE];

std::atomic<vorna_audio_decompress> g_decompress{nullptr};
std::atomic<vorna_audio_extract> g_extract{nullptr};

void releaseChain(quil_desc* header) {
    (void)quil_desc_put(header);  // the chain goes back whole
}

int32_t sendOneMagicFrame(vorna_data_sender sender, void* argument, const uint8_t source_mac[6],
                          const uint8_t payload[VORNA_MAGIC_PAYLOAD_SIZE], uint32_t local,
                          uint32_t target) {
    static const uint8_t kZeroMac[6] = {};
    (void)set_header_template(g_magic_template, kMagicTemplate, kZeroMac, source_mac,
                              reinterpret_cast<const uint8_t*>(&target),
                              reinterpret_cast<const uint8_t*>(&local));  // number 0 is valid
    quil_desc* header = nullptr;
    quil_desc* body = nullptr;
    if (quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &header) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "failed to allocate a descriptor");
        return QUIL_ERR_POOL_EMPTY;
    }
    if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &body) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "failed to allocate a descriptor");
        (void)quil_desc_put(header);
        return QUIL_ERR_POOL_EMPTY;
    }
    (void)build_packet_header(header->buffer, VORNA_MAGIC_PAYLOAD_SIZE, kMagicTemplate, 0,
                              kMagicFlags, 0, 0, 0, 0, 0, 0);  // template 0 exists
    header->data_start = header->buffer + VORNA_PREFIX_OFFSET;
    header->data_end = header->buffer + VORNA_HEADER_BUFFER_SIZE;
    std::memcpy(body->buffer, payload, VORNA_MAGIC_PAYLOAD_SIZE);
    body->data_start = body->buffer;
    body->data_end = body->buffer + VORNA_MAGIC_PAYLOAD_SIZE;
    header->flags &= ~QUIL_DESC_FLAG_LAST;
    header->next = body;
    body->flags |= QUIL_DESC_FLAG_LAST;
    uint32_t bytes = 0;
    const int32_t sent = sender(argument, header, kMagicTransportWord, &bytes);
    if (sent != QUIL_OK) {
        DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, sent,
                      "Tx thread error: failed to send magic packet to VGMAC");
        releaseChain(header);
        return sent;
    }
    const int32_t put = quil_desc_put(header);
    if (put != QUIL_OK) {
        DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, put,
                      "Failed to put descriptor after magic packet tx ");
    }
    return put;
}

// Delivers the packet empty (its data length 0).
int32_t deliverEmpty(quil_desc* packet, quil_desc** out) {
    packet->data_end = packet->data_start;
    *out = packet;
    return QUIL_OK;
}

}  // namespace

void vorna_data_magic_payload(const uint8_t mac[6], uint8_t payload[VORNA_MAGIC_PAYLOAD_SIZE]) {
    std::memset(payload, 0xFF, 6);
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(payload + 6 + 6 * i, mac, 6);
}

int32_t vorna_data_send_magic_frames(vorna_data_sender sender, void* argument,
                                     const uint8_t source_mac[6], const uint8_t target_mac[6],
                                     uint32_t local, uint32_t subnet_mask, uint32_t target) {
    uint8_t payload[VORNA_MAGIC_PAYLOAD_SIZE];
    vorna_data_magic_payload(target_mac, payload);
    for (uint32_t address : {target | ~subnet_mask, target}) {
        const int32_t sent =
            sendOneMagicFrame(sender, argument, source_mac, payload, local, address);
        if (sent != QUIL_OK) return sent;
    }
    return QUIL_OK;
}

void vorna_data_set_audio_codec(const vorna_audio_codec* codec) {
    g_decompress = codec != nullptr ? codec->decompress : nullptr;
    g_extract = codec != nullptr ? codec->extract : nullptr;
}

int32_t mgmt_vorna_data_rx_service_audio(void*, quil_desc* packet, quil_desc** out, uint32_t*) {
    *out = nullptr;
    if (packet == nullptr) return QUIL_OK;
    const uint32_t length = static_cast<uint32_t>(packet->data_end - packet->data_start);
    vorna_media_header_fields h{};
    if (packet->data_start != packet->buffer + VORNA_PREFIX_OFFSET ||
        vorna_media_read_header(packet->buffer, length + VORNA_PREFIX_OFFSET, &h) != QUIL_OK ||
        length < kHeaderOnWire + h.pad_count) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "mgmt_vorna_data_rx_service_audio: malformed packet of %u bytes", length);
        return deliverEmpty(packet, out);
    }
    const uint8_t stream = static_cast<uint8_t>(h.word_a & 0xFF);
    const uint8_t* data = packet->buffer + VORNA_HEADER_BUFFER_SIZE;
    const uint32_t data_length = length - kHeaderOnWire - h.pad_count;
    uint8_t samples[VORNA_AUDIO_SAMPLES_MAX];
    // Without the audio module's codec nothing decodes: the packet carries no samples.
    const vorna_audio_decompress decompress = g_decompress.load();
    int32_t made =
        decompress != nullptr ? decompress(stream, data, data_length, samples, sizeof samples) : 0;
    if (made < 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "mgmt_vorna_data_rx_service_audio: quil_audio_cmprs_decompress() failed");
        return deliverEmpty(packet, out);
    }
    if (made == 0) {
        const vorna_audio_extract extract = g_extract.load();
        made = extract != nullptr ? extract(stream, data, data_length, samples, sizeof samples) : 0;
        if (made < 0) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "audio_cmprs_pkt_extract_stream_data() failed");
            made = 0;
        }
    }
    const uint32_t count = static_cast<uint32_t>(made);
    // The rewritten packet stays within the received one; samples that would not fit leave
    // the packet empty rather than write past it.
    if (count > sizeof samples || VORNA_AUDIO_HEADER_SIZE + count > length) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "mgmt_vorna_data_rx_service_audio: %u sample bytes do not fit the packet", count);
        return deliverEmpty(packet, out);
    }
    uint8_t* p = packet->data_start;
    const uint16_t marker = kAudioMarker;
    std::memcpy(p, &marker, 2);
    std::memcpy(p + 2, &h.seq, 2);
    std::memset(p + 4, 0, 8);
    std::memcpy(p + VORNA_AUDIO_HEADER_SIZE, samples, count);
    packet->data_end = p + VORNA_AUDIO_HEADER_SIZE + count;
    *out = packet;
    return QUIL_OK;
}
