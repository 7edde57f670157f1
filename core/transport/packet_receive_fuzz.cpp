// libFuzzer target: a packet arriving at the packet layer's receive path after the media
// transport. Byte 0 picks the receive classification, byte 1 the transport word's congestion
// bits; the rest is the media packet (16-byte media header and payload). The layer has
// reliable packets outstanding so that acknowledgements, runs of missing and arrived packets
// and the reorder list are all reached. Nothing may read outside the packet or crash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager.h"
#include "core/transport/packet_layer_fuzz_testing.h"

namespace {

vorna_packet_layer* makeLayer() {
    if (!vorna::transport::fuzzing::startRuntime()) return nullptr;
    vorna_packet_layer* layer = vorna::transport::fuzzing::makeDiscardingLayer();
    if (layer == nullptr) return nullptr;
    layer->proto.selective_ack = 1;
    layer->proto.transport_header = 1;
    const vorna_media_capabilities all{true, true, true, false, true, true, true, true, true, true};
    vorna_packet_layer_set_media_activation(layer, &all, true);
    return layer;
}

// Reliable packets in flight on the reliable channels, as a running session has them.
void sendSome(vorna_packet_layer* layer) {
    for (uint32_t channel : {4u, 10u, 8u}) {
        const int32_t handle = vorna_packet_layer_chan_handle(layer, channel);
        for (int i = 0; i < 4; ++i) {
            quil_desc* d = nullptr;
            if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) return;
            d->data_start = d->buffer;
            d->data_end = d->buffer + 32;
            d->flags |= QUIL_DESC_FLAG_LAST;
            (void)vorna_packet_layer_send(layer, handle, d->buffer, 0);  // errors are fine here
        }
        uint32_t remaining = 0;
        uint8_t pending = 0;
        (void)vorna_packet_layer_service_media(layer, static_cast<uint32_t>(handle), false,
                                               &remaining, &pending);
    }
}

void drainAll(vorna_packet_layer* layer) {
    for (int32_t handle = 0; handle < layer->row_count; ++handle) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        while (vorna_packet_layer_recv(layer, handle, &data, &length, &tag) == QUIL_OK) {
            quil_desc_buffer_free(data);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vorna_packet_layer* layer = makeLayer();
    if (layer == nullptr || size < 2 || size - 2 > 1600 - VORNA_MEDIA_HEADER_OFFSET) return 0;
    static uint32_t runs = 0;
    if (runs++ % 64 == 0) {
        vorna_packet_layer_reset(layer);
        sendSome(layer);
    }
    quil_desc* d = nullptr;
    if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) return 0;
    std::memset(d->buffer, 0, VORNA_MEDIA_HEADER_OFFSET);
    d->buffer[25] = VORNA_IP_PROTOCOL;  // the transport's emulated prefix says so
    std::memcpy(d->buffer + VORNA_MEDIA_HEADER_OFFSET, data + 2, size - 2);
    d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
    d->data_end = d->buffer + VORNA_MEDIA_HEADER_OFFSET + (size - 2);
    d->flags |= QUIL_DESC_FLAG_LAST;
    const uint32_t word = 0x80000000u | static_cast<uint32_t>(data[1] & 3) << 27;
    (void)vorna_packet_layer_rx_handler(layer, d, word, data[0] % 11u,
                                        static_cast<uint32_t>(size) + 40);  // any result
    drainAll(layer);
    return 0;
}
