// Two packet layers, a and b, with every media channel active: the runtime, the descriptor
// pools and both layers made, each layer's sent packets handed to a Link of the benchmark's
// own (a `vorna_packet_layer* peer` and a static `send` of the layer's sender type), and all of
// it undone at the end.
#pragma once

#include <cstdlib>
#include <memory>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager.h"

namespace vorna::bench {

inline constexpr quil_desc_config kPacketLayerPools{60, 4096, 1600, 4096};

template <typename Link>
class PacketLayerPair {
public:
    explicit PacketLayerPair(bool selectiveAck) {
        if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK ||
            quil_desc_init(&kPacketLayerPools) != QUIL_OK ||
            vorna_packet_layer_create(a_.get()) != QUIL_OK ||
            vorna_packet_layer_create(b_.get()) != QUIL_OK) {
            std::abort();
        }
        a_to_b_.peer = b_.get();
        b_to_a_.peer = a_.get();
        vorna_packet_layer_set_sender(a_.get(), &Link::send, &a_to_b_);
        vorna_packet_layer_set_sender(b_.get(), &Link::send, &b_to_a_);
        const vorna_media_capabilities caps{true, true, false, false, true,
                                            true, true, true,  true,  true};
        for (vorna_packet_layer* layer : {a_.get(), b_.get()}) {
            layer->proto.selective_ack = selectiveAck ? 1 : 0;
            vorna_packet_layer_set_media_activation(layer, &caps, true);
        }
    }
    ~PacketLayerPair() {
        vorna_packet_layer_destroy(b_.get());
        vorna_packet_layer_destroy(a_.get());
        quil_desc_exit();
        (void)quil_rtos_exit();
    }
    PacketLayerPair(const PacketLayerPair&) = delete;
    PacketLayerPair& operator=(const PacketLayerPair&) = delete;

protected:
    // Value-initialised, as the layer expects of its storage.
    std::unique_ptr<vorna_packet_layer> a_ = std::make_unique<vorna_packet_layer>();
    std::unique_ptr<vorna_packet_layer> b_ = std::make_unique<vorna_packet_layer>();
    Link a_to_b_;
    Link b_to_a_;
};

}  // namespace vorna::bench
